// Inline parts of the match finder: the hash, the chain entries and the parse
// loops, with the contract of the policies the serial encoder (match_finder.cpp)
// and the parallel encoder's chunk parser (parallel.cpp) run them with.
#pragma once

#include <bit>
#include <cstring>

#include "match_finder.h"

namespace vrak::enc {

inline constexpr unsigned WINDOW_MASK = WSIZE - 1;
inline constexpr unsigned HASH_MASK = HASH_SIZE - 1;
inline constexpr unsigned HASH_SHIFT = 5;  // three steps push a byte out of the 15-bit hash

namespace detail {

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Number of equal leading bytes of a and b, at most n (a multiple of 8).
inline unsigned common_prefix(const uint8_t* a, const uint8_t* b, unsigned n) {
    for (unsigned k = 0; k < n; k += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (uint64_t d = x ^ y) {
            if constexpr (std::endian::native == std::endian::little)
                return k + static_cast<unsigned>(std::countr_zero(d)) / 8;
            else
                return k + static_cast<unsigned>(std::countl_zero(d)) / 8;
        }
    }
    return n;
}

}  // namespace detail

// Lanes are 16-bit array elements; on a big-endian machine the low lane of the
// 64-bit value is the first element only after swapping the lanes.
[[maybe_unused]] inline constexpr uint64_t swap_lanes(uint64_t v) {
    return (v >> 48) | (v >> 16 & 0xffff0000u) | (v << 16 & 0xffff00000000u) | (v << 48);
}

inline void update_hash(unsigned& h, unsigned c) { h = ((h << HASH_SHIFT) ^ c) & HASH_MASK; }

// The hash of the two bytes at p, before the third is added by the insertion.
inline unsigned hash_of_two(const uint8_t* win, unsigned p) {
    unsigned h = win[p];
    update_hash(h, win[p + 1]);
    return h;
}

// links[p & WINDOW_MASK] holds, from the low bits up, the next four positions along
// the hash chain of position p: a walk reads four candidates with one load
// instead of following one link per candidate. Entry p is written once, when p
// is inserted, from its chain's head h: h, then the first three of h's own
// entry. The walk stops at the first position not above its limit; every
// position above it was inserted less than WSIZE positions ago, so its entry
// is still its own and the four positions read from it are exact.
inline uint64_t MatchFinder::links_of(unsigned p) const {
    uint64_t v;
    std::memcpy(&v, &links[4 * (p & WINDOW_MASK)], 8);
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
    std::memcpy(&links[4 * (p & WINDOW_MASK)], &e, 8);
    head_table[h] = static_cast<uint16_t>(p);
    return head;
}

// Starts fetching what the insertion of position p will read: its chain's
// head (which may still change before then) and that head's entry.
inline void MatchFinder::prefetch_insertion(unsigned p) const {
    unsigned h = ((window[p] << (2 * HASH_SHIFT)) ^ (window[p + 1] << HASH_SHIFT) ^ window[p + 2]) &
                 HASH_MASK;
    __builtin_prefetch(&links[4 * (head_table[h] & WINDOW_MASK)]);
}

inline MatchFinder::position MatchFinder::load() const {
    return {pos, block_start, lookahead, match_start, insert_hash};
}

inline void MatchFinder::save(const position& s) {
    pos = s.pos;
    block_start = s.block_start;
    lookahead = s.lookahead;
    match_start = s.match_start;
    insert_hash = s.insert_hash;
}

// Longest match at scan_pos along the chain from cur_match that is longer
// than best.length; returns it, or best when there is none. Near the end of
// the input the length may exceed lookahead: the callers cut it.
//
// Candidates are examined in chain order, at most max_chain_length of them (a
// quarter once best.length reaches good_match), and the first one that beats
// the best length so far takes its place.
//
// find_longest is the search itself, forced inline into the greedy loop:
// there a search examines only a few candidates, and a call, with the pair
// packed into and out of a register and the loop's live values saved around
// it, costs some 40 instructions a search, of about 110 at level 1. Inlined
// into the lazy loop it costs more than it saves; that loop calls
// longest_match.
[[gnu::always_inline]] inline MatchFinder::best_match MatchFinder::find_longest(
    unsigned cur_match, unsigned scan_pos, best_match best) const {
    const uint8_t* const win = window.data();
    unsigned chain_length = max_chain_length;
    const uint8_t* const scan = win + scan_pos;
    unsigned best_len = best.length;
    unsigned best_start = best.start;
    const unsigned limit = scan_pos > MAX_DIST ? scan_pos - MAX_DIST : 0;
    const unsigned nice = nice_match;

    if (best_len >= good_match) chain_length >>= 2;

    const uint16_t scan_start = detail::load16(scan);
    uint16_t scan_end = detail::load16(scan + best_len - 1);

    // Returns true when the search is over (a match of nice_match or more).
    auto examine = [&](unsigned candidate) {
        const uint8_t* match = win + candidate;
        // A candidate can only be longer if it agrees at the end of the current
        // best length and at its start; most candidates fail there.
        if (((detail::load16(match + best_len - 1) ^ scan_end) |
             (detail::load16(match) ^ scan_start)) != 0)
            return false;
        // scan + MAX_MATCH - 1 is at most 65535 + 257, inside the window's
        // spare bytes, which are zeroed past the end of the input.
        unsigned len = 2 + detail::common_prefix(scan + 2, match + 2, MAX_MATCH - 2);
        if (len <= best_len) return false;
        best_start = candidate;
        best_len = len;
        if (len >= nice) return true;
        scan_end = detail::load16(scan + best_len - 1);
        return false;
    };

    // Examines the candidate after those counted so far; true when the walk
    // is over: the chain has left the window, the count is used up, or a
    // long enough match was found.
    auto step = [&](unsigned candidate) {
        return --chain_length == 0 || candidate <= limit || examine(candidate);
    };
    auto lane = [](uint64_t e, int k) { return static_cast<unsigned>(e >> 16 * k & 0xffff); };

    // The entry of scan_pos, written by the insertion just before the search,
    // starts with cur_match and its next three positions; the entry of the
    // last of four gives the next four.
    uint64_t e = links_of(scan_pos);
    if (examine(cur_match) || step(lane(e, 1)) || step(lane(e, 2)) || step(lane(e, 3)))
        return {best_len, best_start};
    for (;;) {
        e = links_of(lane(e, 3));
        __builtin_prefetch(&links[4 * (lane(e, 3) & WINDOW_MASK)]);
        if (step(lane(e, 0)) || step(lane(e, 1)) || step(lane(e, 2)) || step(lane(e, 3))) break;
    }
    return {best_len, best_start};
}

// The lazy levels' search at s.pos, against the match of prev_len held
// back from the position before: the length of a match worth taking there
// (MIN_MATCH - 1 for none), with its start in s.match_start.
inline unsigned MatchFinder::lazy_match(position& s, unsigned hash_head, unsigned prev_len,
                                        unsigned max_lazy) {
    if (hash_head == 0 || prev_len >= max_lazy || s.pos - hash_head > MAX_DIST)
        return MIN_MATCH - 1;
    prefetch_insertion(s.pos + 1);
    best_match found = longest_match(hash_head, s.pos, {prev_len, s.match_start});
    unsigned length = found.length;
    s.match_start = found.start;
    if (length > s.lookahead) length = s.lookahead;
    if (length == MIN_MATCH && s.pos - s.match_start > TOO_FAR) length = MIN_MATCH - 1;
    return length;
}

// What a parse loop hands its policy, out. Every member is called inline,
// once per step or symbol: a policy does little and is forced inline, so that
// the serial loops cost what they would with the tally written into them.
//
//   bool out.step(const position& s, unsigned held_length, bool held)
//       At the start of every step, with the length found at the position
//       before (lazy levels; 0 at the greedy ones) and whether a match or a
//       literal is held back; false stops the parse there.
//   void out.inserted(unsigned p)
//       Greedy loop: position p has entered the chains.
//   bool out.literal(unsigned c, const position& s)
//   bool out.match(unsigned dist, unsigned length, const position& s)
//       A literal byte, or a match of length bytes dist back; s is the state
//       at the step that decides it (at the lazy levels s.pos is then one
//       past the symbol's first byte). True when the block must end after
//       the step.
//   void out.end_block(const uint8_t* buf, unsigned length)
//       The block ends: its length bytes, buf when still in the window.
//   void out.slid()
//       A refill has moved the window down by WSIZE.

template <class Inserted>
void MatchFinder::resume_at(unsigned from, Inserted inserted, unsigned held_match_start) {
    const uint8_t* const win = window.data();
    for (unsigned p = 0; p < from; p++) {
        if (!inserted(p)) continue;
        unsigned h = hash_of_two(win, p);
        chain_insert(h, p);
    }
    pos = from;
    lookahead -= from;
    block_start = 0;
    while (lookahead < MIN_LOOKAHEAD && !end_in_window) fill_window();
    insert_hash = hash_of_two(win, from);
    match_start = held_match_start;
}

// Levels 1 to 3: every match is taken as found; positions inside a match
// longer than max_lazy_match are not inserted.
// Reads more input once the lookahead runs low, telling the policy when the
// window slid.
template <class Policy>
[[gnu::always_inline]] inline void MatchFinder::refill_if_low(position& s, Policy& out) {
    if (s.lookahead < MIN_LOOKAHEAD && !end_in_window) {
        const unsigned before = s.pos;
        save(s);
        while (lookahead < MIN_LOOKAHEAD && !end_in_window) fill_window();
        s = load();
        if (s.pos < before) out.slid();
    }
}

template <class Policy>
void MatchFinder::parse_greedy(Policy& out) {
    const uint8_t* const win = window.data();
    const unsigned max_insert = max_lazy_match;

    position s = load();
    unsigned match_length = 0;

    while (s.lookahead != 0) {
        if (!out.step(s, 0, false)) break;
        unsigned hash_head = chain_insert(s.insert_hash, s.pos);
        out.inserted(s.pos);
        if (hash_head != 0 && s.pos - hash_head <= MAX_DIST) {
            best_match found = find_longest(hash_head, s.pos, {MIN_MATCH - 1, s.match_start});
            match_length = found.length;
            s.match_start = found.start;
            if (match_length > s.lookahead) match_length = s.lookahead;
        }

        bool flush;
        if (match_length >= MIN_MATCH) {
            flush = out.match(s.pos - s.match_start, match_length, s);
            s.lookahead -= match_length;
            if (match_length <= max_insert) {
                match_length--;
                do {
                    s.pos++;
                    chain_insert(s.insert_hash, s.pos);
                    out.inserted(s.pos);
                } while (--match_length != 0);
                s.pos++;
            } else {
                s.pos += match_length;
                match_length = 0;
                s.insert_hash = hash_of_two(win, s.pos);
            }
        } else {
            flush = out.literal(win[s.pos], s);
            s.lookahead--;
            s.pos++;
        }
        if (flush) {
            out.end_block(s.block_buffer(win), s.block_length());
            s.block_start = static_cast<int32_t>(s.pos);
        }

        refill_if_low(s, out);
    }
    save(s);
}

// Levels 4 to 9: a match is held back for one position and dropped when the
// next position starts a longer one.
template <class Policy>
bool MatchFinder::parse_lazy(Policy& out, unsigned held_length, bool held) {
    const uint8_t* const win = window.data();
    const unsigned max_lazy = max_lazy_match;

    position s = load();
    auto end_block = [&] {
        out.end_block(s.block_buffer(win), s.block_length());
        s.block_start = static_cast<int32_t>(s.pos);
    };
    unsigned match_length = held_length;
    bool match_available = held;

    while (s.lookahead != 0) {
        if (!out.step(s, match_length, match_available)) {
            save(s);
            return false;
        }
        unsigned hash_head = chain_insert(s.insert_hash, s.pos);

        const unsigned prev_len = match_length;
        const unsigned prev_match = s.match_start;
        match_length = lazy_match(s, hash_head, prev_len, max_lazy);

        if (prev_len >= MIN_MATCH && match_length <= prev_len) {
            // The held-back match, which started at pos - 1, wins.
            const bool flush = out.match(s.pos - 1 - prev_match, prev_len, s);
            s.lookahead -= prev_len - 1;
            for (unsigned k = prev_len - 2; k != 0; k--) {
                s.pos++;
                chain_insert(s.insert_hash, s.pos);
            }
            match_available = false;
            match_length = MIN_MATCH - 1;
            s.pos++;
            if (flush) end_block();
        } else if (match_available) {
            // No match at pos - 1, or a longer one at pos: the byte
            // before is a literal.
            if (out.literal(win[s.pos - 1], s)) end_block();
            s.pos++;
            s.lookahead--;
        } else {
            match_available = true;
            s.pos++;
            s.lookahead--;
        }

        refill_if_low(s, out);
    }
    // The last block follows at once: the answer is not needed.
    if (match_available) out.literal(win[s.pos - 1], s);
    save(s);
    return match_available;
}

}  // namespace vrak::enc
