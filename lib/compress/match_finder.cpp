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
#include "match_finder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "error.h"
#include "match_finder_inline.h"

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

}  // namespace

MatchFinder::best_match MatchFinder::longest_match(unsigned cur_match, unsigned scan_pos,
                                                   best_match best) const {
    return find_longest(cur_match, scan_pos, best);
}

unsigned MatchFinder::read_input(uint8_t* buf, unsigned size) {
    unsigned got = 0;
    while (got < size && !input_ended) {
        ptrdiff_t n = src->read(buf + got, size - got);
        if (n == 0) {
            input_ended = true;
        } else if (n < 0) {
            throw Error(ErrorCode::read, errno);
        } else {
            got += static_cast<unsigned>(n);
        }
    }
    if (got == 0) return 0;
    crc.update(buf, got);
    bytes_in += got;
    return got;
}

// Slides the window when pos has reached WSIZE + MAX_DIST, then reads
// more input into the free space after the valid bytes.
void MatchFinder::fill_window() {
    uint8_t* const win = window.data();
    unsigned more = WINDOW_SIZE - lookahead - pos;

    if (pos >= WSIZE + MAX_DIST) {
        std::memcpy(win, win + WSIZE, WSIZE);
        match_start -= WSIZE;  // may wrap for a match held back across the slide
        pos -= WSIZE;
        block_start -= static_cast<int32_t>(WSIZE);

        // head_table and the links: positions in the lower half are gone.
        for (uint16_t& m : head_table) m = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
        for (uint16_t& m : links) m = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
        more += WSIZE;
    }
    if (end_in_window) return;

    unsigned end = pos + lookahead;
    unsigned n = read_input(win + end, more);
    if (n == 0) {
        end_in_window = true;
        // Searches near the end compare up to MAX_MATCH - 1 bytes past pos,
        // beyond the input: give them fixed bytes, so that the member depends on
        // the input only and not on what the window held before.
        std::memset(win + end, 0, std::min<size_t>(WINDOW_SPARE, window.size() - end));
    } else {
        lookahead += n;
    }
}

void MatchFinder::start_input(int pack_level, Source& source, uint16_t* flags) {
    if (pack_level < 1 || pack_level > 9) throw Error(ErrorCode::bad_level);
    level = pack_level;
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

    pos = 0;
    block_start = 0;
    match_start = 0;

    lookahead = read_input(window.data(), WINDOW_SIZE);
    if (lookahead == 0) {
        end_in_window = true;
        return;
    }
    end_in_window = false;
    while (lookahead < MIN_LOOKAHEAD && !end_in_window) fill_window();

    insert_hash = hash_of_two(window.data(), 0);
}

namespace {

// The serial encoder's policy: every symbol is tallied into the block coder,
// which says when the block ends and sends it.
class TallyPolicy {
  public:
    explicit TallyPolicy(BlockCoder& coder) : coder_(coder) {}
    [[gnu::always_inline]] bool step(const MatchFinder::position&, unsigned, bool) { return true; }
    [[gnu::always_inline]] void inserted(unsigned) {}
    [[gnu::always_inline]] bool literal(unsigned c, const MatchFinder::position& s) {
        return coder_.tally(0, static_cast<int>(c), s.covered()) != 0;
    }
    [[gnu::always_inline]] bool match(unsigned dist, unsigned length,
                                      const MatchFinder::position& s) {
        return coder_.tally(static_cast<int>(dist), static_cast<int>(length - MIN_MATCH),
                            s.covered()) != 0;
    }
    [[gnu::always_inline]] void end_block(const uint8_t* buf, unsigned length) {
        coder_.flush_block(buf, length, 0);
    }
    [[gnu::always_inline]] void slid() {}

  private:
    BlockCoder& coder_;
};

// One function per loop, each with its own policy object, which then lives in
// registers: the loops are register-bound, and sharing one function they
// would cost some 2 % more instructions at level 1.
[[gnu::noinline]] void tally_greedy(MatchFinder& finder, BlockCoder& coder) {
    TallyPolicy tally(coder);
    finder.parse_greedy(tally);
}

[[gnu::noinline]] void tally_lazy(MatchFinder& finder, BlockCoder& coder) {
    TallyPolicy tally(coder);
    finder.parse_lazy(tally, MIN_MATCH - 1, false);
}

}  // namespace

void MatchFinder::deflate(BlockCoder& coder) {
    if (level <= 3) {
        tally_greedy(*this, coder);
    } else {
        tally_lazy(*this, coder);
    }
    end_last_block(coder);
}

void MatchFinder::end_last_block(BlockCoder& coder) const {
    const position s = load();
    coder.flush_block(s.block_buffer(window.data()), s.block_length(), 1);
}

}  // namespace vrak::enc
