// Match finder and lazy evaluation of the compressor.
//
// The window holds two halves of WSIZE bytes; when the current position gets
// within MIN_LOOKAHEAD of the end, the upper half moves down and every hash
// entry is adjusted. head_table holds the most recent position of each hash;
// links chains each position to earlier ones with the same hash. Position 0
// doubles as "none".
//
// The loops keep the position state in locals and store it back into the
// object only around the calls that use it (refills, block ends): stores
// into the block coder's byte buffers could otherwise alias it and force it
// through memory at every symbol.
#include "deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "deflate_inline.h"
#include "error.h"

namespace vrak::enc {

namespace {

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

}  // namespace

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
// into the lazy loop it costs more than it saves; that loop and the chunk
// parser call longest_match.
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
        best_start = candidate;
        best_len = len;
        if (len >= nice) return true;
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

    // The entry of scan_pos, written by the insertion just before the search,
    // starts with cur_match and its next three positions; the entry of the
    // last of four gives the next four.
    uint64_t e = links_of(scan_pos);
    if (examine(cur_match) || step(lane(e, 1)) || step(lane(e, 2)) || step(lane(e, 3)))
        return {best_len, best_start};
    for (;;) {
        e = links_of(lane(e, 3));
        __builtin_prefetch(&links[4 * (lane(e, 3) & WMASK)]);
        if (step(lane(e, 0)) || step(lane(e, 1)) || step(lane(e, 2)) || step(lane(e, 3))) break;
    }
    return {best_len, best_start};
}

MatchFinder::best_match MatchFinder::longest_match(unsigned cur_match, unsigned scan_pos,
                                                   best_match best) const {
    return find_longest(cur_match, scan_pos, best);
}

unsigned MatchFinder::read_buf(uint8_t* buf, unsigned size) {
    unsigned got = 0;
    while (got < size && !input_ended) {
        ptrdiff_t n = src->read(buf + got, size - got);
        if (n == 0) {
            input_ended = true;
        } else if (n < 0) {
            throw Error(ErrorCode::read, "read error", errno);
        } else {
            got += static_cast<unsigned>(n);
        }
    }
    if (got == 0) return 0;
    crc.update(buf, got);
    bytes_in += got;
    return got;
}

// Slides the window when strstart has reached WSIZE + MAX_DIST, then reads
// more input into the free space after the valid bytes.
void MatchFinder::fill_window() {
    uint8_t* const win = window.data();
    unsigned more = WINDOW_SIZE - lookahead - strstart;

    if (strstart >= WSIZE + MAX_DIST) {
        std::memcpy(win, win + WSIZE, WSIZE);
        match_start -= WSIZE;  // may wrap for a match held back across the slide
        strstart -= WSIZE;
        block_start -= static_cast<int32_t>(WSIZE);

        // head_table and the links: positions in the lower half are gone.
        for (uint16_t& m : head_table) m = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
        for (uint16_t& m : links) m = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
        more += WSIZE;
    }
    if (eofile) return;

    unsigned end = strstart + lookahead;
    unsigned n = read_buf(win + end, more);
    if (n == 0) {
        eofile = true;
        // Searches near the end compare up to MAX_MATCH - 1 bytes past strstart,
        // beyond the input: give them fixed bytes, so that the member depends on
        // the input only and not on what the window held before.
        std::memset(win + end, 0, std::min<size_t>(WINDOW_SPARE, window.size() - end));
    } else {
        lookahead += n;
    }
}

void MatchFinder::lm_init(int pack_level, Source& source, uint16_t* flags) {
    if (pack_level < 1 || pack_level > 9) throw Error(ErrorCode::bad_level, "bad pack level");
    compr_level = pack_level;
    src = &source;
    input_ended = false;
    crc.reset();
    bytes_in = 0;

    // Links need no clearing: a chain is only entered through head_table, and
    // every link reached from it was written for this input.
    head_table.fill(0);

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

    lookahead = read_buf(window.data(), WINDOW_SIZE);
    if (lookahead == 0) {
        eofile = true;
        return;
    }
    eofile = false;
    while (lookahead < MIN_LOOKAHEAD && !eofile) fill_window();

    ins_h = hash_of_two(window.data(), 0);
}

void MatchFinder::deflate() {
    if (compr_level <= 3) {
        deflate_fast();
    } else {
        deflate_lazy();
    }
}

// Levels 1 to 3: every match is taken as found; positions inside a match
// longer than max_lazy_match are not inserted.
void MatchFinder::deflate_fast() {
    BlockCoder& tally = coder;
    const uint8_t* const win = window.data();
    const unsigned max_insert = max_lazy_match;

    position s = load();
    unsigned match_length = 0;
    prev_length = MIN_MATCH - 1;

    while (s.lookahead != 0) {
        unsigned hash_head = chain_insert(s.ins_h, s.strstart);
        if (hash_head != 0 && s.strstart - hash_head <= MAX_DIST) {
            best_match found = find_longest(hash_head, s.strstart, {MIN_MATCH - 1, s.match_start});
            match_length = found.length;
            s.match_start = found.start;
            if (match_length > s.lookahead) match_length = s.lookahead;
        }

        int flush;
        if (match_length >= MIN_MATCH) {
            flush = tally.ct_tally(static_cast<int>(s.strstart - s.match_start),
                                   static_cast<int>(match_length - MIN_MATCH), s.covered());
            s.lookahead -= match_length;
            if (match_length <= max_insert) {
                match_length--;
                do {
                    s.strstart++;
                    chain_insert(s.ins_h, s.strstart);
                } while (--match_length != 0);
                s.strstart++;
            } else {
                s.strstart += match_length;
                match_length = 0;
                s.ins_h = hash_of_two(win, s.strstart);
            }
        } else {
            flush = tally.ct_tally(0, win[s.strstart], s.covered());
            s.lookahead--;
            s.strstart++;
        }
        if (flush) {
            tally.flush_block(s.block_buffer(win), s.block_length(), 0);
            s.block_start = static_cast<int32_t>(s.strstart);
        }

        if (s.lookahead < MIN_LOOKAHEAD && !eofile) {
            save(s);
            while (lookahead < MIN_LOOKAHEAD && !eofile) fill_window();
            s = load();
        }
    }
    tally.flush_block(s.block_buffer(win), s.block_length(), 1);
    save(s);
}

// Levels 4 to 9: a match is held back for one position and dropped when the
// next position starts a longer one.
void MatchFinder::deflate_lazy() {
    BlockCoder& tally = coder;
    const uint8_t* const win = window.data();
    const unsigned max_lazy = max_lazy_match;

    position s = load();
    auto flush_and_restart = [&] {
        tally.flush_block(s.block_buffer(win), s.block_length(), 0);
        s.block_start = static_cast<int32_t>(s.strstart);
    };
    unsigned match_length = MIN_MATCH - 1;
    unsigned prev_len = MIN_MATCH - 1;
    bool match_available = false;

    while (s.lookahead != 0) {
        unsigned hash_head = chain_insert(s.ins_h, s.strstart);

        prev_len = match_length;
        unsigned prev_match = s.match_start;
        match_length = lazy_match(s, hash_head, prev_len, max_lazy);

        if (prev_len >= MIN_MATCH && match_length <= prev_len) {
            // The held-back match, which started at strstart - 1, wins.
            int flush = tally.ct_tally(static_cast<int>(s.strstart - 1 - prev_match),
                                       static_cast<int>(prev_len - MIN_MATCH), s.covered());
            s.lookahead -= prev_len - 1;
            for (unsigned k = prev_len - 2; k != 0; k--) {
                s.strstart++;
                chain_insert(s.ins_h, s.strstart);
            }
            match_available = false;
            match_length = MIN_MATCH - 1;
            s.strstart++;
            if (flush) flush_and_restart();
        } else if (match_available) {
            // No match at strstart - 1, or a longer one at strstart: the byte
            // before is a literal.
            if (tally.ct_tally(0, win[s.strstart - 1], s.covered())) flush_and_restart();
            s.strstart++;
            s.lookahead--;
        } else {
            match_available = true;
            s.strstart++;
            s.lookahead--;
        }

        if (s.lookahead < MIN_LOOKAHEAD && !eofile) {
            save(s);
            while (lookahead < MIN_LOOKAHEAD && !eofile) fill_window();
            s = load();
        }
    }
    if (match_available) tally.ct_tally(0, win[s.strstart - 1], s.covered());
    tally.flush_block(s.block_buffer(win), s.block_length(), 1);
    prev_length = prev_len;
    save(s);
}

}  // namespace vrak::enc
