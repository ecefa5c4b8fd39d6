// Match finder of the compressor: reads the input into a 64 KiB sliding
// window, keeps hash chains of 3-byte strings (head_table, links), finds
// matches with longest_match and parses the input into literals and matches,
// with a greedy loop at levels 1 to 3 and lazy evaluation at levels 4 to 9.
// The loops (match_finder_inline.h) hand every step and symbol to a policy: the
// serial encoder's tallies them into the block coder and ends the blocks, the
// parallel encoder's records them for the thread that joins the parses.
//
// A MatchFinder owns the window, the chains, the window position state
// (pos, block_start, lookahead, ...), the per-level tuning values and the
// input side: the source, the CRC-32 and the count of the bytes read.
#pragma once

#include <array>
#include <cstdint>

#include "block_coder.h"
#include "crc32.h"
#include "deflate_format.h"
#include "io.h"

namespace vrak::enc {

constexpr unsigned WINDOW_SIZE = 2 * WSIZE;                    // the two halves of the window
constexpr unsigned HASH_SIZE = 0x8000;                         // entries of head_table
constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;  // refill below this
constexpr unsigned MAX_DIST = WSIZE - MIN_LOOKAHEAD;           // 32506: farthest match
constexpr unsigned TOO_FAR = 4096;  // 3-byte matches farther back are not worth it (lazy)

class MatchFinder {
  public:
    MatchFinder() = default;
    MatchFinder(const MatchFinder&) = delete;
    MatchFinder& operator=(const MatchFinder&) = delete;

    // Prepares a new input from src at pack_level (1 to 9, else throws
    // Error bad_level) and reads its first part; ORs the extra-flags hint
    // (4 fastest, 2 best) into *flags.
    void start_input(int pack_level, Source& src, uint16_t* flags);

    // Compresses the whole input into coder, which sends every block, the
    // last with the end flag.
    void deflate(BlockCoder& coder);
    // Sends what is left of the input's last block, as the last of the member,
    // once a parse loop has run to the end of the input.
    void end_last_block(BlockCoder& coder) const;

    // The position state the loops keep in a local copy, taken from the
    // object at the start and put back around the calls that use it.
    struct position {
        unsigned pos;
        int32_t block_start;
        unsigned lookahead;
        unsigned match_start;
        unsigned insert_hash;

        const uint8_t* block_buffer(const uint8_t* win) const {
            return block_start >= 0 ? win + block_start : nullptr;
        }
        unsigned block_length() const {
            return static_cast<unsigned>(static_cast<int64_t>(pos) - block_start);
        }
        // Input bytes the block spans so far.
        uint32_t covered() const { return pos - static_cast<uint32_t>(block_start); }
    };

    // The parse loops, run over the input from the current position to its
    // end or until the policy stops them (the contract of a policy is in
    // match_finder_inline.h). The lazy loop starts with held_length (MIN_MATCH - 1
    // for none) found at the position before, held back when held; it
    // returns whether it ended by handing over the byte held back as a
    // literal, after the last step.
    template <class Policy>
    void parse_greedy(Policy& out);
    template <class Policy>
    bool parse_lazy(Policy& out, unsigned held_length, bool held);

    // Turns the input that start_input began into one parsed up to window
    // position from: the positions before it for which inserted(p) holds
    // enter the chains, the block begins there, and held_match_start is the
    // start of a match held back from the position before, if any.
    template <class Inserted>
    void resume_at(unsigned from, Inserted inserted, unsigned held_match_start);

    // Fills up to size bytes of buf from the source, as many as it gives
    // before its end, folding them into crc and bytes_in; returns the count,
    // 0 at the end of the input (after which the source is not read again).
    // A failed read throws Error read with errno.
    unsigned read_input(uint8_t* buf, unsigned size);

    unsigned pos = 0;         // next window position to code
    int32_t block_start = 0;  // window position where the block began; < 0 once slid out
    Crc32 crc;                // of the input read so far
    int64_t bytes_in = 0;     // input bytes read

  private:
    position load() const;
    void save(const position& s);
    template <class Policy>
    void refill_if_low(position& s, Policy& out);

    struct best_match {
        unsigned length;
        unsigned start;
    };

    uint64_t links_of(unsigned p) const;
    unsigned chain_insert(unsigned& h, unsigned p);
    void prefetch_insertion(unsigned p) const;
    best_match longest_match(unsigned cur_match, unsigned scan_pos, best_match best) const;
    best_match find_longest(unsigned cur_match, unsigned scan_pos, best_match best) const;
    unsigned lazy_match(position& s, unsigned hash_head, unsigned prev_len, unsigned max_lazy);
    void fill_window();

    Source* src = nullptr;
    bool input_ended = false;  // a read has returned 0

    unsigned insert_hash = 0;    // hash of the bytes at the position being inserted
    unsigned lookahead = 0;      // valid bytes from pos on
    bool end_in_window = false;  // read_input has reported the end of the input
    unsigned match_start = 0;    // start of the match found by the last successful search
    unsigned good_match = 0;     // shorten the chain search once a match this long is held
    unsigned max_lazy_match = 0;
    unsigned nice_match = 0;
    unsigned max_chain_length = 0;
    int level = 0;

    // window holds two halves of WSIZE bytes and the spare bytes compared
    // past the end of the input; head_table the latest position of each hash,
    // links the next four positions along the chain of each position (see
    // match_finder.cpp). The window and the links are left uninitialised: every
    // byte the output depends on is written before it is read (the spare
    // past the input is cleared when the input ends), and memory that is
    // never touched costs nothing.
    alignas(4096) std::array<uint8_t, WINDOW_SIZE + WINDOW_SPARE> window;
    alignas(64) std::array<uint16_t, HASH_SIZE> head_table{};
    alignas(64) std::array<uint16_t, 4 * WSIZE> links;
};

}  // namespace vrak::enc
