// Match finder and lazy evaluation of the compressor.
//
// The window holds two halves of WSIZE bytes; when the current position gets
// within MIN_LOOKAHEAD of the end, the upper half moves down and every hash
// entry is adjusted. prev[p & WMASK] links position p to the previous position
// with the same hash; head_table (the upper half of prev) holds the most recent
// position of each hash. Position 0 doubles as "none".
//
// Owns strstart, block_start and the module-private window state and tuning
// values below.
#include "deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "bits.h"
#include "trees.h"
#include "util.h"

namespace vrak {

unsigned strstart;
int32_t block_start;

namespace {

constexpr unsigned WINDOW_SIZE = 2 * WSIZE;
constexpr unsigned WMASK = WSIZE - 1;
constexpr unsigned HASH_MASK = HASH_SIZE - 1;
constexpr unsigned H_SHIFT = 5;  // three steps push a byte out of the 15-bit hash

struct config {
    uint16_t good_length;  // shorten the chain search once a match this long is held
    uint16_t max_lazy;     // lazy: no search beyond this; greedy: longest match inserted
    uint16_t nice_length;  // stop the search at a match this long
    uint16_t max_chain;    // candidates examined at most
};

constexpr std::array<config, 10> configuration_table = {{
    {0, 0, 0, 0},
    {4, 4, 8, 4},  // levels 1 to 3: greedy
    {4, 5, 16, 8},
    {4, 6, 32, 32},
    {4, 4, 16, 16},  // levels 4 to 9: lazy
    {8, 16, 32, 32},
    {8, 16, 128, 128},
    {8, 32, 128, 256},
    {32, 128, 258, 1024},
    {32, 258, 258, 4096},
}};

uint8_t* const win = window.data();

// links[p & WMASK] holds, from the low bits up, the next four positions along
// the hash chain of position p: a walk reads four candidates with one load
// instead of following one link per candidate. Entry p is written once, when p
// is inserted, from its chain's head h: h, then the first three of h's own
// entry. The walk stops at the first position not above its limit; every
// position above it was inserted less than WSIZE positions ago, so its entry
// is still its own and the four positions read from it are exact.
alignas(64) std::array<uint16_t, 4 * WSIZE> links;

// Lanes are 16-bit array elements; on a big-endian machine the low lane of the
// 64-bit value is the first element only after swapping the lanes.
[[maybe_unused]] constexpr uint64_t swap_lanes(uint64_t v) {
    return (v >> 48) | (v >> 16 & 0xffff0000u) | (v << 16 & 0xffff00000000u) | (v << 48);
}

inline uint64_t links_of(unsigned p) {
    uint64_t v;
    std::memcpy(&v, &links[4 * (p & WMASK)], 8);
    if constexpr (std::endian::native == std::endian::big) v = swap_lanes(v);
    return v;
}

unsigned ins_h;        // hash of the bytes at the position being inserted
unsigned lookahead;    // valid bytes from strstart on
int eofile;            // read_buf has reported the end of the input
unsigned match_start;  // start of the match found by the last successful search
unsigned prev_length;  // best match at the previous position; the length to beat
unsigned good_match;
unsigned max_lazy_match;
unsigned nice_match;
unsigned max_chain_length;
int compr_level;

inline void update_hash(unsigned& h, unsigned c) { h = ((h << H_SHIFT) ^ c) & HASH_MASK; }

// Enters position p into its hash chain and returns the previous head of the
// chain. The hash must already include the bytes at p and p + 1.
inline unsigned chain_insert(unsigned p) {
    update_hash(ins_h, win[p + MIN_MATCH - 1]);
    unsigned head = head_table[ins_h];
    uint64_t e = links_of(head) << 16 | head;
    if constexpr (std::endian::native == std::endian::big) e = swap_lanes(e);
    std::memcpy(&links[4 * (p & WMASK)], &e, 8);
    head_table[ins_h] = static_cast<uint16_t>(p);
    return head;
}

// Starts fetching what the insertion of position p will read: its chain's
// head (which may still change before then) and that head's entry.
inline void prefetch_insertion(unsigned p) {
    unsigned h = ((win[p] << (2 * H_SHIFT)) ^ (win[p + 1] << H_SHIFT) ^ win[p + 2]) & HASH_MASK;
    __builtin_prefetch(&links[4 * (head_table[h] & WMASK)]);
}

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

// Longest match at strstart along the chain from cur_match. Sets match_start
// when it finds one longer than prev_length; returns the best length found
// (prev_length when none is longer). Near the end of the input the length may
// exceed lookahead: the callers cut it.
//
// Candidates are examined in chain order, at most max_chain_length of them (a
// quarter once prev_length reaches good_match), and the first one that beats
// the best length so far takes its place.
unsigned longest_match(unsigned cur_match) {
    unsigned chain_length = max_chain_length;
    const uint8_t* const scan = win + strstart;
    unsigned best_len = prev_length;
    const unsigned limit = strstart > MAX_DIST ? strstart - MAX_DIST : 0;

    if (prev_length >= good_match) chain_length >>= 2;

    const uint16_t scan_start = load16(scan);
    uint16_t scan_end = load16(scan + best_len - 1);

    // Returns true when the search is over (a match of nice_match or more).
    auto examine = [&](unsigned candidate) {
        const uint8_t* match = win + candidate;
        // A candidate can only be longer if it agrees at the end of the current
        // best length and at its start; most candidates fail there.
        if (((load16(match + best_len - 1) ^ scan_end) | (load16(match) ^ scan_start)) != 0)
            return false;
        // scan + MAX_MATCH - 1 is at most 65535 + 257, inside the window's
        // spare bytes, which are zeroed past the end of the input.
        unsigned len = 2 + common_prefix(scan + 2, match + 2, MAX_MATCH - 2);
        if (len <= best_len) return false;
        match_start = candidate;
        best_len = len;
        if (len >= nice_match) return true;
        scan_end = load16(scan + best_len - 1);
        return false;
    };

    // Examines the candidate after those counted so far; true when the walk
    // is over: the chain has left the window, the count is used up, or a
    // long enough match was found.
    auto step = [&](unsigned candidate) {
        return --chain_length == 0 || candidate <= limit || examine(candidate);
    };
    auto lane = [](uint64_t e, int k) { return static_cast<unsigned>(e >> 16 * k & 0xffff); };

    // The entry of strstart, written by the insertion just before the search,
    // starts with cur_match and its next three positions; the entry of the
    // last of four gives the next four.
    uint64_t e = links_of(strstart);
    if (examine(cur_match) || step(lane(e, 1)) || step(lane(e, 2)) || step(lane(e, 3)))
        return best_len;
    for (;;) {
        e = links_of(lane(e, 3));
        __builtin_prefetch(&links[4 * (lane(e, 3) & WMASK)]);
        if (step(lane(e, 0)) || step(lane(e, 1)) || step(lane(e, 2)) || step(lane(e, 3))) break;
    }
    return best_len;
}

// Slides the window when strstart has reached WSIZE + MAX_DIST, then reads
// more input into the free space after the valid bytes.
void fill_window() {
    unsigned more = WINDOW_SIZE - lookahead - strstart;

    if (strstart >= WSIZE + MAX_DIST) {
        std::memcpy(win, win + WSIZE, WSIZE);
        match_start -= WSIZE;  // may wrap for a match held back across the slide
        strstart -= WSIZE;
        block_start -= static_cast<int32_t>(WSIZE);

        // head_table and the links: positions in the lower half are gone.
        for (unsigned n = 0; n < HASH_SIZE; n++) {
            unsigned m = head_table[n];
            head_table[n] = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
        }
        for (uint16_t& m : links) m = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
        more += WSIZE;
    }
    if (eofile) return;

    unsigned end = strstart + lookahead;
    int n = read_buf(win + end, more);
    if (n == 0) {
        eofile = 1;
        // Searches near the end compare up to MAX_MATCH - 1 bytes past strstart,
        // beyond the input: give them fixed bytes, so that the member depends on
        // the input only and not on what the window held before.
        std::memset(win + end, 0, std::min<size_t>(WINDOW_SPARE, window.size() - end));
    } else {
        lookahead += static_cast<unsigned>(n);
    }
}

inline const uint8_t* block_buffer() { return block_start >= 0 ? win + block_start : nullptr; }

inline unsigned block_length() {
    return static_cast<unsigned>(static_cast<int64_t>(strstart) - block_start);
}

inline void flush_and_restart(int eof) {
    flush_block(block_buffer(), block_length(), eof);
    block_start = static_cast<int32_t>(strstart);
}

// Levels 1 to 3: every match is taken as found; positions inside a match
// longer than max_lazy_match are not inserted.
void deflate_fast() {
    unsigned match_length = 0;
    prev_length = MIN_MATCH - 1;

    while (lookahead != 0) {
        unsigned hash_head = chain_insert(strstart);
        if (hash_head != 0 && strstart - hash_head <= MAX_DIST) {
            match_length = longest_match(hash_head);
            if (match_length > lookahead) match_length = lookahead;
        }

        int flush;
        if (match_length >= MIN_MATCH) {
            flush = ct_tally(static_cast<int>(strstart - match_start),
                             static_cast<int>(match_length - MIN_MATCH));
            lookahead -= match_length;
            if (match_length <= max_lazy_match) {
                match_length--;
                do {
                    strstart++;
                    chain_insert(strstart);
                } while (--match_length != 0);
                strstart++;
            } else {
                strstart += match_length;
                match_length = 0;
                ins_h = win[strstart];
                update_hash(ins_h, win[strstart + 1]);
            }
        } else {
            flush = ct_tally(0, win[strstart]);
            lookahead--;
            strstart++;
        }
        if (flush) flush_and_restart(0);

        while (lookahead < MIN_LOOKAHEAD && !eofile) fill_window();
    }
    flush_block(block_buffer(), block_length(), 1);
}

}  // namespace

void lm_init(int pack_level, uint16_t* flags) {
    if (pack_level < 1 || pack_level > 9) error("bad pack level");
    compr_level = pack_level;

    // Links need no clearing: a chain is only entered through head_table, and
    // every link reached from it was written for this input.
    std::fill(head_table, head_table + HASH_SIZE, uint16_t{0});

    const config& c = configuration_table[static_cast<size_t>(pack_level)];
    good_match = c.good_length;
    max_lazy_match = c.max_lazy;
    nice_match = c.nice_length;
    max_chain_length = c.max_chain;
    if (pack_level == 1) {
        *flags |= 4;  // fastest
    } else if (pack_level == 9) {
        *flags |= 2;  // best
    }

    strstart = 0;
    block_start = 0;
    match_start = 0;

    lookahead = static_cast<unsigned>(read_buf(win, WINDOW_SIZE));
    if (lookahead == 0) {
        eofile = 1;
        return;
    }
    eofile = 0;
    while (lookahead < MIN_LOOKAHEAD && !eofile) fill_window();

    ins_h = 0;
    for (unsigned j = 0; j < MIN_MATCH - 1; j++) update_hash(ins_h, win[j]);
}

// Levels 4 to 9: a match is held back for one position and dropped when the
// next position starts a longer one.
void deflate() {
    if (compr_level <= 3) {
        deflate_fast();
        return;
    }

    unsigned match_length = MIN_MATCH - 1;
    int match_available = 0;

    while (lookahead != 0) {
        unsigned hash_head = chain_insert(strstart);

        prev_length = match_length;
        unsigned prev_match = match_start;
        match_length = MIN_MATCH - 1;

        if (hash_head != 0 && prev_length < max_lazy_match && strstart - hash_head <= MAX_DIST) {
            prefetch_insertion(strstart + 1);
            match_length = longest_match(hash_head);
            if (match_length > lookahead) match_length = lookahead;
            if (match_length == MIN_MATCH && strstart - match_start > TOO_FAR)
                match_length = MIN_MATCH - 1;
        }

        if (prev_length >= MIN_MATCH && match_length <= prev_length) {
            // The held-back match, which started at strstart - 1, wins.
            int flush = ct_tally(static_cast<int>(strstart - 1 - prev_match),
                                 static_cast<int>(prev_length - MIN_MATCH));
            lookahead -= prev_length - 1;
            for (unsigned k = prev_length - 2; k != 0; k--) {
                strstart++;
                chain_insert(strstart);
            }
            match_available = 0;
            match_length = MIN_MATCH - 1;
            strstart++;
            if (flush) flush_and_restart(0);
        } else if (match_available) {
            // No match at strstart - 1, or a longer one at strstart: the byte
            // before is a literal.
            if (ct_tally(0, win[strstart - 1])) flush_and_restart(0);
            strstart++;
            lookahead--;
        } else {
            match_available = 1;
            strstart++;
            lookahead--;
        }

        while (lookahead < MIN_LOOKAHEAD && !eofile) fill_window();
    }
    if (match_available) ct_tally(0, win[strstart - 1]);
    flush_block(block_buffer(), block_length(), 1);
}

}  // namespace vrak
