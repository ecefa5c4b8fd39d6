// Inline parts of the match finder shared by its loops (deflate.cpp) and the
// parallel encoder's chunk parser (parallel.cpp): the hash, the chain entries
// and the position state the loops keep in locals.
#pragma once

#include <bit>
#include <cstring>

#include "deflate.h"

namespace vrak::enc {

inline constexpr unsigned WMASK = WSIZE - 1;
inline constexpr unsigned HASH_MASK = HASH_SIZE - 1;
inline constexpr unsigned H_SHIFT = 5;  // three steps push a byte out of the 15-bit hash

// Lanes are 16-bit array elements; on a big-endian machine the low lane of the
// 64-bit value is the first element only after swapping the lanes.
[[maybe_unused]] inline constexpr uint64_t swap_lanes(uint64_t v) {
    return (v >> 48) | (v >> 16 & 0xffff0000u) | (v << 16 & 0xffff00000000u) | (v << 48);
}

inline void update_hash(unsigned& h, unsigned c) { h = ((h << H_SHIFT) ^ c) & HASH_MASK; }

// The hash of the two bytes at p, before the third is added by the insertion.
inline unsigned hash_of_two(const uint8_t* win, unsigned p) {
    unsigned h = win[p];
    update_hash(h, win[p + 1]);
    return h;
}

// links[p & WMASK] holds, from the low bits up, the next four positions along
// the hash chain of position p: a walk reads four candidates with one load
// instead of following one link per candidate. Entry p is written once, when p
// is inserted, from its chain's head h: h, then the first three of h's own
// entry. The walk stops at the first position not above its limit; every
// position above it was inserted less than WSIZE positions ago, so its entry
// is still its own and the four positions read from it are exact.
inline uint64_t MatchFinder::links_of(unsigned p) const {
    uint64_t v;
    std::memcpy(&v, &links[4 * (p & WMASK)], 8);
    if constexpr (std::endian::native == std::endian::big) v = swap_lanes(v);
    return v;
}

// Enters position p into its hash chain and returns the previous head of the
// chain. The hash h must already include the bytes at p and p + 1.
inline unsigned MatchFinder::chain_insert(unsigned& h, unsigned p) {
    update_hash(h, window[p + MIN_MATCH - 1]);
    unsigned head = head_table[h];
    uint64_t e = links_of(head) << 16 | head;
    if constexpr (std::endian::native == std::endian::big) e = swap_lanes(e);
    std::memcpy(&links[4 * (p & WMASK)], &e, 8);
    head_table[h] = static_cast<uint16_t>(p);
    return head;
}

// Starts fetching what the insertion of position p will read: its chain's
// head (which may still change before then) and that head's entry.
inline void MatchFinder::prefetch_insertion(unsigned p) const {
    unsigned h =
        ((window[p] << (2 * H_SHIFT)) ^ (window[p + 1] << H_SHIFT) ^ window[p + 2]) & HASH_MASK;
    __builtin_prefetch(&links[4 * (head_table[h] & WMASK)]);
}

// The position state the loops keep in a local copy, taken from the object
// at the start and put back around the calls that use it.
struct MatchFinder::position {
    unsigned strstart;
    int32_t block_start;
    unsigned lookahead;
    unsigned match_start;
    unsigned ins_h;

    const uint8_t* block_buffer(const uint8_t* win) const {
        return block_start >= 0 ? win + block_start : nullptr;
    }
    unsigned block_length() const {
        return static_cast<unsigned>(static_cast<int64_t>(strstart) - block_start);
    }
    // Input bytes the block spans so far.
    uint32_t covered() const { return strstart - static_cast<uint32_t>(block_start); }
};

inline MatchFinder::position MatchFinder::load() const {
    return {strstart, block_start, lookahead, match_start, ins_h};
}

inline void MatchFinder::save(const position& s) {
    strstart = s.strstart;
    block_start = s.block_start;
    lookahead = s.lookahead;
    match_start = s.match_start;
    ins_h = s.ins_h;
}

// The lazy levels' search at s.strstart, against the match of prev_len held
// back from the position before: the length of a match worth taking there
// (MIN_MATCH - 1 for none), with its start in s.match_start.
inline unsigned MatchFinder::lazy_match(position& s, unsigned hash_head, unsigned prev_len,
                                        unsigned max_lazy) {
    if (hash_head == 0 || prev_len >= max_lazy || s.strstart - hash_head > MAX_DIST)
        return MIN_MATCH - 1;
    prefetch_insertion(s.strstart + 1);
    best_match found = longest_match(hash_head, s.strstart, {prev_len, s.match_start});
    unsigned length = found.length;
    s.match_start = found.start;
    if (length > s.lookahead) length = s.lookahead;
    if (length == MIN_MATCH && s.strstart - s.match_start > TOO_FAR) length = MIN_MATCH - 1;
    return length;
}

}  // namespace vrak::enc
