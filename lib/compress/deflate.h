// Match finder of the compressor: reads the input into a 64 KiB sliding
// window, keeps hash chains of 3-byte strings in prev (upper half: head_table),
// finds matches with longest_match and hands literals and matches to ct_tally,
// with a greedy loop at levels 1 to 3 and lazy evaluation at levels 4 to 9.
// It decides where blocks end and calls flush_block for each.
//
// Owns the window position state (strstart, block_start, lookahead, ...) and
// the per-level tuning values.
#pragma once

#include <cstdint>

namespace vrak {

constexpr unsigned MIN_MATCH = 3;
constexpr unsigned MAX_MATCH = 258;
constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;  // refill below this
constexpr unsigned MAX_DIST = 0x8000 - MIN_LOOKAHEAD;          // 32506: farthest match
constexpr unsigned TOO_FAR = 4096;  // 3-byte matches farther back are not worth it (lazy)

extern unsigned strstart;    // next window position to code
extern int32_t block_start;  // window position where the block began; < 0 once slid out

// Prepares a new input at pack_level (1 to 9, else fatal) and reads its first
// part; ORs the extra-flags hint (4 fastest, 2 best) into *flags.
void lm_init(int pack_level, uint16_t* flags);

// Compresses the whole input and emits every block, the last with the end flag.
void deflate();

}  // namespace vrak
