// The encoder of the smallest members: pieces of the input, each encoded by
// a PieceCoder, and the pipeline that reads them, hands them to workers and
// writes them in order.
//
// A piece is encoded in these steps:
// 1. Match finding: positions go into binary search trees of the strings
//    that start there (one tree per hash of three bytes), the 32 KiB before
//    the piece first. Walking down the tree at a position meets every
//    candidate in the window that could be longer than the best so far, in
//    order of increasing distance, up to a bounded depth; each match longer
//    than all before is kept, and of matches whose distances share a code
//    only the longest (they cost the same). Inside a match of the effort's
//    nice length or more, positions are only inserted and keep what is left
//    of that match.
// 2. Parse: the cheapest path from the start of a stretch to its end, where
//    each byte is a literal or the start of a match of any length up to one
//    found there, priced by a cost model in 1/64 bits. The parse level 9
//    makes (the lazy matcher of the other levels, run over the piece with
//    its window) gives the first statistics; each parse (how many: the
//    effort) is priced with the statistics of the one before.
// 3. Blocks: the parse is cut into segments that are merged, pair with the
//    greatest saving first, while a merge makes the exact coded size smaller;
//    then each boundary moves by whole symbols where the two blocks beside
//    it get smaller.
// 4. Each block is parsed again, as many times as the effort says: at the
//    lower efforts with its own statistics and the code lengths of its best
//    parse in turn, from effort 6 on in rounds, each started from the best
//    parse's statistics with every count scaled by a factor that follows
//    from the block's start, then priced by the code lengths and the
//    statistics of the parse before in turn; the level-9 parse of the
//    block's bytes is a candidate too. The cheapest parse (exact size) is
//    kept and sent in the cheapest of the three forms, the description of
//    its dynamic trees coded by exact cost too; neighbouring blocks sent
//    stored become the fewest stored blocks the length field allows.
// 5. The first and the last block of a piece, when coded, are sent by the
//    thread that writes the member, which joins the blocks on either side of
//    a piece boundary into one when that is smaller (the matches of one
//    distance across the boundary, which the pieces cut, made the fewest
//    again).
//
// The steps run as tasks whose results never depend on the thread count:
// the match finding in shares of the trees (the matches are those of a
// single finder, so the number of shares may follow the threads that have
// no piece) and the merge of their lists in runs of positions, with the
// level-9 parse as one more task of that step; the whole-piece parses in
// chunks of PARSE_CHUNK bytes, fixed by the input; the first costs of the
// block choice; the block parses block by block, and a long block's parses
// in chunks whose paths are joined to the one path a single parse finds
// (parse_shared), so the chunk size is free. The thread encoding the piece
// runs its tasks too, and the threads without a piece take the rest.
//
// A PieceCoder owns the piece's match lists (with the distance code of each
// match, for the parses), parses and a block coder with a bit writer into
// the piece's output; a Scratch (tree finder, the level-9 matcher, parse
// arrays, a measuring block coder) serves the tasks one thread runs. Each
// thread builds its own when it first needs them and reuses them for every
// piece.
#include "optimal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <semaphore>
#include <span>
#include <vector>

#include "bits.h"
#include "block_coder.h"
#include "crc32.h"
#include "encoder.h"
#include "error.h"
#include "match_finder_inline.h"
#include "member_writer.h"
#include "processors.h"
#include "relax.h"
#include "worker_pool.h"

namespace vrak {

namespace enc {

namespace optimal_detail {

constexpr uint32_t WINDOW = 32768;  // farthest distance
constexpr uint32_t NONE = UINT32_MAX;
constexpr unsigned HASH_BITS = 16;
constexpr uint32_t TREE_SLOTS = 65536;  // positions a tree node lives for, more than WINDOW
constexpr unsigned MATCH_MAX = 258;
constexpr unsigned MATCH_MIN = 3;
constexpr unsigned SEGMENT = 1024;             // symbols per segment before merging
constexpr unsigned MAX_BLOCK_SYMBOLS = 30000;  // below the block coder's 32767
constexpr unsigned COST_ONE = 64;              // cost units per bit
constexpr uint32_t COST_NONE = UINT32_MAX;
constexpr uint8_t BEST_FLAGS = 2;           // extra flags of maximum compression
constexpr unsigned UNSEEN_BITS = 14;        // price of a symbol the block's codes lack
constexpr double SETTLED = 1000;            // piece parses stop below a gain of 1/SETTLED
constexpr uint32_t PARSE_CHUNK = 8192;      // bytes of a piece parsed at once in the piece parses
constexpr uint32_t BLOCK_CHUNK = 4096;      // bytes of a block relaxed at once in a shared parse
constexpr unsigned MAX_SHARES = 64;         // shares of the trees found at once
constexpr unsigned SHARES_PER_THREAD = 4;   // so that a thread with light trees takes more
constexpr uint32_t MIN_SHARE_BYTES = 4096;  // piece bytes per share at least
constexpr uint32_t MERGE_CHUNK = 16384;     // positions merged at once
constexpr size_t READ_STEP = 65536;         // input bytes a piece first has room for

static_assert(TREE_SLOTS > WINDOW && (TREE_SLOTS & (TREE_SLOTS - 1)) == 0);

struct effort_setting {
    uint16_t depth;          // tree nodes visited per position
    uint16_t nice;           // a match this long is taken whole: the positions inside are skipped
    uint8_t piece_passes;    // parses of the whole piece, after the second, with the statistics of
                             // the one before
    uint8_t block_passes;    // parses of each block with its own statistics
    uint8_t restarts;        // in place of those, rounds of parses of each block, each started
                             // from its best parse's statistics, perturbed
    uint8_t restart_parses;  // parses of a round
};

constexpr std::array<effort_setting, 10> efforts = {{
    {0, 0, 0, 0, 0, 0},
    {8, 32, 0, 0, 0, 0},
    {12, 64, 1, 1, 0, 0},
    {16, 96, 1, 1, 0, 0},
    {24, 128, 2, 1, 0, 0},
    {32, 258, 3, 2, 0, 0},
    {48, 258, 1, 0, 1, 4},
    {64, 258, 2, 0, 1, 6},
    {96, 258, 3, 0, 2, 5},
    {128, 258, 6, 0, 3, 4},
}};

// One symbol of a parse: a literal (len 1, dist 0; the byte is the input's)
// or a match.
struct Sym {
    uint16_t len;
    uint16_t dist;
};

struct Counts {
    std::array<uint32_t, L_CODES> lit{};
    std::array<uint32_t, D_CODES> dist{};

    void add(const Sym& s, uint8_t byte) {
        if (s.dist == 0) {
            lit[byte]++;
        } else {
            lit[LITERALS + 1 + length_code[s.len - MATCH_MIN]]++;
            dist[dist_code_of(s.dist - 1u)]++;
        }
    }
    // Size of the symbols coded at their information content, extra bits
    // included.
    double entropy_bits() const {
        auto part = [](const uint32_t* count, int n, const uint8_t* extra, int extra_from) {
            double total = 0, bits = 0;
            for (int k = 0; k < n; k++) total += count[k];
            for (int k = 0; k < n; k++) {
                if (count[k] == 0) continue;
                bits += count[k] * (std::log2(total / count[k]) +
                                    (k >= extra_from ? extra[k - extra_from] : 0));
            }
            return bits;
        };
        return part(lit.data(), L_CODES, length_extra.data(), LITERALS + 1) +
               part(dist.data(), D_CODES, dist_extra.data(), 0);
    }
    void add(const Counts& o) {
        for (int n = 0; n < L_CODES; n++) lit[n] += o.lit[n];
        for (int n = 0; n < D_CODES; n++) dist[n] += o.dist[n];
    }
};

// Prices of symbols in 1/64 bits, extra bits included.
struct CostModel {
    std::array<uint32_t, 256> lit;
    std::array<uint32_t, MATCH_MAX + 1 + RELAX_PAD> len;  // by match length, then relax's padding
    std::array<uint32_t, D_CODES> dcode;                  // by distance code

    void set_lengths(const std::array<uint32_t, L_CODES>& litlen) {
        for (int n = 0; n < 256; n++) lit[n] = litlen[n];
        for (unsigned l = MATCH_MIN; l <= MATCH_MAX; l++) {
            const unsigned code = length_code[l - MATCH_MIN];
            len[l] =
                litlen[LITERALS + 1 + code] + static_cast<uint32_t>(length_extra[code]) * COST_ONE;
        }
        len[0] = len[1] = len[2] = 0;
        std::fill(len.begin() + MATCH_MAX + 1, len.end(), 0);
    }

    static CostModel fixed() {
        CostModel m;
        std::array<uint32_t, L_CODES> litlen;
        for (int n = 0; n < L_CODES; n++) litlen[n] = fixed_ltree[n].parent_len * COST_ONE;
        m.set_lengths(litlen);
        for (int c = 0; c < D_CODES; c++)
            m.dcode[c] = (5 + static_cast<uint32_t>(dist_extra[c])) * COST_ONE;
        return m;
    }

    // The information content of each symbol under these counts; one never
    // seen is priced as if seen once.
    static CostModel from(const Counts& c) {
        auto prices = [](const uint32_t* count, int n, uint32_t* out) {
            uint64_t total = 0;
            for (int k = 0; k < n; k++) total += count[k];
            const double log_total = total != 0 ? std::log2(static_cast<double>(total)) : 0;
            for (int k = 0; k < n; k++) {
                const double bits =
                    log_total - (count[k] != 0 ? std::log2(static_cast<double>(count[k])) : 0);
                out[k] = static_cast<uint32_t>(std::max(bits, 1.0) * COST_ONE + 0.5);
            }
        };
        CostModel m;
        std::array<uint32_t, L_CODES> lit_count = c.lit;
        lit_count[END_BLOCK] = 1;
        std::array<uint32_t, L_CODES> litlen;
        prices(lit_count.data(), L_CODES, litlen.data());
        m.set_lengths(litlen);
        uint64_t dists = 0;
        for (uint32_t v : c.dist) dists += v;
        if (dists == 0) {
            m = CostModel::fixed().with_literals(m);
        } else {
            prices(c.dist.data(), D_CODES, m.dcode.data());
            for (int k = 0; k < D_CODES; k++)
                m.dcode[k] += static_cast<uint32_t>(dist_extra[k]) * COST_ONE;
        }
        return m;
    }

    // This model's distances with the literals and lengths of o.
    CostModel with_literals(const CostModel& o) const {
        CostModel m = o;
        m.dcode = dcode;
        return m;
    }
};

// Binary search trees of the strings at the positions of a buffer, one per
// hash of their first three bytes. Each node has two children in son: the
// smaller strings left, the larger right.
class TreeFinder {
  public:
    static uint32_t hash(const uint8_t* cur) {
        return (((uint32_t{cur[0]} << 16) | (uint32_t{cur[1]} << 8) | cur[2]) * 2654435761u) >>
               (32 - HASH_BITS);
    }

    // The first index from `from` on where a and b differ, or limit; both
    // readable up to limit.
    static uint32_t common_length(const uint8_t* a, const uint8_t* b, uint32_t from,
                                  uint32_t limit) {
        uint32_t len = from;
        for (; len + 8 <= limit; len += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            if (const uint64_t d = x ^ y; d != 0) {
                if constexpr (std::endian::native == std::endian::little) {
                    return len + static_cast<uint32_t>(std::countr_zero(d)) / 8;
                } else {
                    return len + static_cast<uint32_t>(std::countl_zero(d)) / 8;
                }
            }
        }
        while (len < limit && a[len] == b[len]) len++;
        return len;
    }

    // Which of shares parts of the hashes h falls in: each part a run of
    // consecutive hashes.
    static unsigned share_of(uint32_t h, unsigned shares) { return (h * shares) >> HASH_BITS; }
    static uint32_t share_first(unsigned s, unsigned shares) {
        return static_cast<uint32_t>(((uint64_t{s} << HASH_BITS) + shares - 1) / shares);
    }

    // Empties the trees of share s of shares (only its positions are
    // inserted after). The arrays are built on first use, by the thread
    // that uses them, and left unwritten where its positions never reach.
    void reset(const uint8_t* buf, unsigned depth, unsigned s, unsigned shares) {
        if (!head_) {
            head_ = std::make_unique_for_overwrite<uint32_t[]>(size_t{1} << HASH_BITS);
            son_ = std::make_unique_for_overwrite<uint32_t[]>(2 * TREE_SLOTS);
            pos_of_ = std::make_unique_for_overwrite<uint32_t[]>(TREE_SLOTS);
        }
        buf_ = buf;
        depth_ = depth;
        hash_from_ = share_first(s, shares);
        std::fill_n(head_.get(), share_first(s + 1, shares) - hash_from_, NONE);
    }

    // Inserts position pos, whose string is cut at limit bytes (3 to
    // MATCH_MAX), and, when Record, stores in out each match longer than all
    // before it, in order of increasing distance; returns their count.
    // The tree nodes are numbered by node, one more for each position
    // inserted: the position itself, or, when Compact, the count of the
    // share's positions before it, so that a share of the trees touches
    // only as much memory as it has positions.
    template <bool Record, bool Compact>
    unsigned step(uint32_t pos, uint32_t node, uint32_t limit, Match* out) {
        const uint8_t* const cur = buf_ + pos;
        const uint32_t h = hash(cur) - hash_from_;
        uint32_t cand = head_[h];
        head_[h] = node;
        if constexpr (Compact) pos_of_[node & (TREE_SLOTS - 1)] = pos;
        uint32_t* left = &son_[2 * (node & (TREE_SLOTS - 1))];
        uint32_t* right = left + 1;
        uint32_t left_len = 0;   // common prefix with every string below the left link
        uint32_t right_len = 0;  // likewise right
        uint32_t best = MATCH_MIN - 1;
        unsigned found = 0;
        for (unsigned depth = depth_;; depth--) {
            // A node more than TREE_SLOTS back has had its slot reused, and
            // is out of the window.
            uint32_t cand_pos = cand;
            if constexpr (Compact) {
                if (cand != NONE && node - cand < TREE_SLOTS)
                    cand_pos = pos_of_[cand & (TREE_SLOTS - 1)];
                else
                    cand = NONE;
            }
            if (cand == NONE || pos - cand_pos > WINDOW || depth == 0) {
                *left = *right = NONE;
                break;
            }
            uint32_t* pair = &son_[2 * (cand & (TREE_SLOTS - 1))];
            const uint8_t* const pb = buf_ + cand_pos;
            uint32_t len = std::min(left_len, right_len);
            if (pb[len] == cur[len]) {
                len = common_length(pb, cur, len + 1, limit);
                if (len > best) {
                    best = len;
                    if constexpr (Record) {
                        out[found++] = {static_cast<uint16_t>(len),
                                        static_cast<uint16_t>(pos - cand_pos)};
                    }
                    if (len >= limit) {
                        // The candidate's string equals ours as far as we
                        // look: ours takes its place and its children.
                        *left = pair[0];
                        *right = pair[1];
                        break;
                    }
                }
            }
            if (pb[len] < cur[len]) {
                *left = cand;
                left = pair + 1;
                cand = *left;
                left_len = len;
            } else {
                *right = cand;
                right = pair;
                cand = *right;
                right_len = len;
            }
        }
        return found;
    }

  private:
    const uint8_t* buf_ = nullptr;
    unsigned depth_ = 0;
    uint32_t hash_from_ = 0;  // the first hash of the share
    std::unique_ptr<uint32_t[]> head_;
    std::unique_ptr<uint32_t[]> son_;     // written for each node as it is inserted
    std::unique_ptr<uint32_t[]> pos_of_;  // by node, when Compact
};

// Where a piece's output stands: coded bits, or a stored block the writer
// sends itself since its padding depends on the true bit position.
struct Segment {
    size_t byte_offset = 0;  // of the coded bits in Piece::bits
    uint64_t nbits = 0;
    uint32_t stored_from = 0;  // stored block: its input bytes in the piece
    uint32_t stored_len = 0;
    bool stored = false;
};

// A symbol as the block coder tallies it: a literal (dist 0, lc the byte)
// or a match (dist, lc its length - 3).
struct Tallied {
    uint16_t dist;
    uint16_t lc;
};

// The level-9 member of an input of one piece: its options, and its bytes
// once the piece's level-9 parse has written them.
struct NineMember {
    EncodeOptions options;
    std::vector<uint8_t> bytes;
};

struct Piece {
    std::vector<uint8_t> buf;  // the window before the piece, then the piece
    size_t prefix = 0;
    size_t size = 0;
    bool last = false;
    NineMember* nine = nullptr;  // the input's only piece: its level-9 member is wanted too

    std::vector<uint8_t> bits;
    std::vector<Segment> segments;
    ExtremeStats stats;
    // The first and the last block, when coded, are left to the writer,
    // which may join each with the block of the piece next to it: head
    // comes before the segments, tail after. A piece of one coded block
    // has only a head.
    std::vector<Tallied> head, tail;
    bool has_head = false;
    bool has_tail = false;

    const uint8_t* data() const { return buf.data() + prefix; }
};

struct Range {
    uint32_t from;
    uint32_t to;
};

// What one thread needs to run any task of a piece: a tree finder, the
// level-9 matcher, the arrays of a parse and a block coder that only
// measures.
struct Scratch {
    TreeFinder finder;
    std::vector<uint32_t> cost, from;
    std::vector<uint32_t> block_from;  // of a shared parse
    std::vector<Sym> syms;
    std::array<Match, MATCH_MAX + 1> found;
    CostModel model, best_model;
    BitWriter bits;  // never written: the coder only measures
    BlockCoder coder{bits};
    MatchFinder lazy;  // the level-9 matcher, for the piece's lazy parse
};

// Runs tasks 0 to count - 1 of one step of a piece, on whichever threads
// are free, the caller among them, and returns once all are done. The
// tasks write only their own results, so the outcome does not depend on
// which thread ran which.
// A task's body: a callable held by reference, without type information
// (the library keeps no data symbols).
class TaskFn {
  public:
    template <typename F>
    explicit TaskFn(const F& f)
        : call_([](const void* c, Scratch& w, unsigned i) { (*static_cast<const F*>(c))(w, i); }),
          ctx_(&f) {}
    void operator()(Scratch& w, unsigned i) const { call_(ctx_, w, i); }

  private:
    void (*call_)(const void*, Scratch&, unsigned);
    const void* ctx_;
};

class Tasks {
  public:
    virtual ~Tasks() = default;
    virtual void run(Scratch& own, unsigned count, const TaskFn& task) = 0;
    // Threads that may share tasks whose number does not change the
    // outcome: those not already taken by other pieces.
    virtual unsigned spare_width() = 0;
};

void tally(BlockCoder& coder, const uint8_t* data, uint32_t from, const std::vector<Sym>& syms) {
    coder.start_block();
    uint32_t pos = from;
    for (const Sym& s : syms) {
        if (s.dist == 0) {
            coder.tally(0, data[pos], 0);
        } else {
            coder.tally(s.dist, s.len - static_cast<int>(MATCH_MIN), 0);
        }
        pos += s.len;
    }
}

// The size of the block in its better coded form; model receives the prices
// of its codes.
uint32_t exact_bits(BlockCoder& coder, const uint8_t* data, uint32_t from,
                    const std::vector<Sym>& syms, CostModel& model) {
    tally(coder, data, from, syms);
    const BlockCoder::coded_sizes s = coder.measure_block();
    if (s.dynamic_bits < s.fixed_bits) {
        std::array<uint32_t, L_CODES> litlen;
        for (int n = 0; n < L_CODES; n++) {
            unsigned l = coder.literal_tree[n].parent_len;
            litlen[n] = (l == 0 || l > MAX_BITS ? UNSEEN_BITS : l) * COST_ONE;
        }
        model.set_lengths(litlen);
        for (int n = 0; n < D_CODES; n++) {
            unsigned l = coder.dist_tree[n].parent_len;
            model.dcode[n] = ((l == 0 || l > MAX_BITS ? UNSEEN_BITS : l) +
                              static_cast<uint32_t>(dist_extra[n])) *
                             COST_ONE;
        }
    } else {
        model = CostModel::fixed();
    }
    coder.start_block();
    return std::min(s.dynamic_bits, s.fixed_bits);
}

RelaxPrices prices_of(const CostModel& model) {
    return {model.lit.data(), model.len.data(), model.dcode.data()};
}

// The path from a to b that relax left in from (indexed by position): the
// match of a step is found again, the first at its start long enough, as
// relax took it.
void trace_back(const MatchLists& ml, uint32_t a, uint32_t b, const uint32_t* from,
                std::vector<Sym>& out) {
    const uint32_t* const first = ml.first;
    const Match* const matches = ml.matches;
    out.clear();
    for (uint32_t j = b; j > a;) {
        const uint32_t i = from[j];
        const uint32_t l = j - i;
        if (l == 1) {
            out.push_back({1, 0});
        } else {
            uint32_t k = first[i];
            while (std::min<uint32_t>(matches[k].len, b - i) < l) k++;
            out.push_back({static_cast<uint16_t>(l), matches[k].dist});
        }
        j = i;
    }
    std::reverse(out.begin(), out.end());
}

// Shortest path from position a to b of the piece (indexes into data);
// matches are cut at b.
void parse(Scratch& w, const MatchLists& ml, const uint8_t* data, uint32_t a, uint32_t b,
           const CostModel& model, std::vector<Sym>& out) {
    const uint32_t m = b - a;
    w.cost.assign(size_t{m} + 1 + RELAX_PAD, COST_NONE);
    w.from.resize(size_t{m} + 1 + RELAX_PAD);
    w.cost[0] = 0;
    uint32_t* const cost = w.cost.data() - a;  // indexed by position
    uint32_t* const from = w.from.data() - a;
    relax(ml, data, a, b, b, prices_of(model), cost, from);
    trace_back(ml, a, b, from, out);
}

// The level-9 lazy matcher's policy: its symbols, recorded as a parse, and,
// with a coder, tallied and sent in blocks as the level-9 encoder does.
class LazyRecord {
  public:
    LazyRecord(std::vector<Sym>& out, BlockCoder* coder) : out_(out), coder_(coder) {}
    [[gnu::always_inline]] bool step(const MatchFinder::position&, unsigned, bool) { return true; }
    [[gnu::always_inline]] void inserted(unsigned) {}
    [[gnu::always_inline]] bool literal(unsigned c, const MatchFinder::position& s) {
        out_.push_back({1, 0});
        return coder_ != nullptr && coder_->tally(0, static_cast<int>(c), s.covered()) != 0;
    }
    [[gnu::always_inline]] bool match(unsigned dist, unsigned length,
                                      const MatchFinder::position& s) {
        out_.push_back({static_cast<uint16_t>(length), static_cast<uint16_t>(dist)});
        return coder_ != nullptr &&
               coder_->tally(static_cast<int>(dist), static_cast<int>(length - MATCH_MIN),
                             s.covered()) != 0;
    }
    [[gnu::always_inline]] void end_block(const uint8_t* buf, unsigned length) {
        coder_->flush_block(buf, length, 0);
    }
    [[gnu::always_inline]] void slid() {}

  private:
    std::vector<Sym>& out_;
    BlockCoder* coder_;
};

// The parse level 9 makes of the piece, with the window before it. For the
// input's only piece it is the level-9 encoder's parse of the input, and its
// member is written on the way (piece.nine).
void lazy_parse(Scratch& w, const Piece& piece, std::vector<Sym>& out) {
    out.clear();
    MemorySource src(piece.buf);
    auto run = [&](BlockCoder* coder) {
        if (piece.size == 0) return;
        w.lazy.resume_at(
            static_cast<unsigned>(piece.prefix), [](unsigned) { return true; }, 0);
        LazyRecord record(out, coder);
        w.lazy.parse_lazy(record, MATCH_MIN - 1, false);
    };
    if (piece.nine == nullptr) {
        uint16_t flags = 0;
        w.lazy.start_input(9, src, &flags);
        run(nullptr);
        return;
    }
    struct Writer {
        BitWriter bits;
        BlockCoder coder{bits};
    };
    const auto writer = std::make_unique<Writer>();
    VectorSink sink(piece.nine->bytes);
    write_member(writer->bits, writer->coder, w.lazy, src, sink, piece.nine->options,
                 [&](MatchFinder& finder, BlockCoder& coder) {
                     run(&coder);
                     finder.end_last_block(coder);
                 });
}

// The symbols of a parse of the piece that lie in r, in out: a match that
// crosses an end of r keeps its distance for the bytes inside, or turns
// into literals when fewer than three are left. *at and *pos: the first
// symbol not yet passed and its position, carried from one range to the
// next (ranges in order).
void cut(const std::vector<Sym>& syms, Range r, size_t* at, uint32_t* pos, std::vector<Sym>& out) {
    out.clear();
    while (*at < syms.size() && *pos < r.to) {
        const Sym s = syms[*at];
        const uint32_t from = std::max(*pos, r.from);
        const uint32_t to = std::min(*pos + s.len, r.to);
        if (s.dist != 0 && to - from >= MATCH_MIN) {
            out.push_back({static_cast<uint16_t>(to - from), s.dist});
        } else {
            for (uint32_t k = from; k < to; k++) out.push_back({1, 0});
        }
        if (*pos + s.len > r.to) break;  // the rest belongs to the next range
        *pos += s.len;
        ++*at;
    }
}

// The most bits a stored block of these bytes takes: header, the most
// padding, and the length and its complement.
constexpr uint64_t stored_bits_most(uint32_t bytes) { return 3 + 7 + 32 + 8 * uint64_t{bytes}; }

// The statistics of the parse syms of the bytes from data[from] on.
Counts counts_of(const uint8_t* data, uint32_t from, const std::vector<Sym>& syms) {
    Counts c;
    for (const Sym& sym : syms) {
        c.add(sym, data[from]);
        from += sym.len;
    }
    return c;
}

// The factors a restart scales counts by, in 1/RESTART_ONE: 2^x for 16
// steps of x from -0.7 to 0.7.
constexpr uint32_t RESTART_ONE = 1024;
constexpr std::array<uint32_t, 16> restart_factor = {
    630, 672, 717, 765, 817, 871, 929, 991, 1058, 1128, 1204, 1284, 1370, 1462, 1559, 1663};

// Parses the block r again, starting from its parse in best, and leaves the
// cheapest parse there, giving its coded size; the level-9 parse of the
// block, lazy, is one of the candidates. parse_block(model, out) parses the
// block into out.
template <typename Parse>
uint32_t optimize_block(Scratch& w, const uint8_t* data, Range r, const effort_setting& e,
                        const std::vector<Sym>& lazy, std::vector<Sym>& best,
                        const Parse& parse_block) {
    uint32_t best_bits = exact_bits(w.coder, data, r.from, best, w.best_model);
    if (!lazy.empty() && lazy.size() <= MAX_BLOCK_SYMBOLS) {
        const uint32_t bits = exact_bits(w.coder, data, r.from, lazy, w.model);
        if (bits < best_bits) {
            best_bits = bits;
            best = lazy;
            w.best_model = w.model;
        }
    }
    // The parse in w.syms, priced exactly, kept when smaller than the best.
    auto keep_if_smaller = [&] {
        const uint32_t bits = exact_bits(w.coder, data, r.from, w.syms, w.model);
        if (bits < best_bits) {
            best_bits = bits;
            best = w.syms;
            w.best_model = w.model;
        }
    };
    for (unsigned pass = 0; pass < e.block_passes; pass++) {
        const Counts c = counts_of(data, r.from, pass == 0 ? best : w.syms);
        // Passes alternate between the statistics of the last parse and
        // the code lengths of the best one.
        parse_block(pass % 2 == 1 ? w.best_model : CostModel::from(c), w.syms);
        if (w.syms.size() > MAX_BLOCK_SYMBOLS) break;
        keep_if_smaller();
    }
    // Restarts: the parses alone settle where pricing by a parse's own
    // statistics gives that parse again; a start from the best parse's
    // statistics, each count scaled by a factor of 0.62 to 1.62, leaves such
    // a point, and each parse after it is priced by the code lengths and the
    // statistics of the one before, in turn. The factors follow from the
    // block's start, so the member depends on the input alone.
    uint64_t seed = 0x6a09e667f3bcc909u ^ (uint64_t{r.from} * 0x9e3779b97f4a7c15u);
    for (unsigned round = 0; round < e.restarts; round++) {
        Counts c = counts_of(data, r.from, best);
        auto perturb = [&](std::span<uint32_t> counts) {
            for (uint32_t& v : counts) {
                seed = seed * 6364136223846793005u + 1442695040888963407u;
                v = static_cast<uint32_t>(
                    (uint64_t{v} * restart_factor[seed >> 60] + RESTART_ONE / 2) / RESTART_ONE);
            }
        };
        perturb(c.lit);
        perturb(c.dist);
        CostModel model = CostModel::from(c);
        for (unsigned pass = 0; pass < e.restart_parses; pass++) {
            parse_block(model, w.syms);
            if (w.syms.size() > MAX_BLOCK_SYMBOLS) break;
            keep_if_smaller();
            model = pass % 2 == 0 ? w.model : CostModel::from(counts_of(data, r.from, w.syms));
        }
    }
    return best_bits;
}

// The match of the nice length or more that covers the positions after its
// start: they are only inserted, and each keeps that match, shortened to
// where it still reaches (same distance), so that a parse can leave the
// match at any of them.
struct Cover {
    uint32_t start = 0;  // buffer positions
    uint32_t until = 0;
    uint16_t dist = 0;

    void set(uint32_t p, const Match& m) {
        start = p;
        until = p + m.len;
        dist = m.dist;
    }
    // The count of matches left at p, inside the cover: 0 or 1.
    uint16_t left_at(uint32_t p) const { return p < until && until - p >= MATCH_MIN ? 1 : 0; }
    Match match_at(uint32_t p) const { return {static_cast<uint16_t>(until - p), dist}; }
    // Appends the match left at p to list; its count.
    uint16_t inherit(uint32_t p, std::vector<Match>& list) const {
        const uint16_t k = left_at(p);
        if (k != 0) list.push_back(match_at(p));
        return k;
    }
};

class PieceCoder {
  public:
    // own: what the calling thread keeps for the tasks it runs.
    void encode(Piece& piece, int effort, Tasks& tasks, Scratch& own);

  private:
    // The matches found by one share of the trees: for each position of
    // the piece whose hash falls in the share, in order, the count of its
    // matches, which follow one another in list.
    struct FoundShare {
        std::vector<uint16_t> counts;
        std::vector<Match> list;
    };

    void find_matches(const Piece& piece, const effort_setting& e, Tasks& tasks);
    void parse_piece(const uint8_t* data, uint32_t n, const CostModel& model, Tasks& tasks);
    // Each chunk's arrivals from its own positions only, for parse_shared.
    struct ChunkArrivals {
        std::vector<uint32_t> cost, from;
    };
    void parse_shared(Scratch& w, std::vector<ChunkArrivals>& chunk, const uint8_t* data, Range r,
                      const CostModel& model, Tasks& tasks, std::vector<Sym>& out);
    std::vector<Range> split(const uint8_t* data, uint32_t n, const std::vector<Sym>& syms,
                             Tasks& tasks);
    uint64_t form_cost(const BlockCoder::coded_sizes& s, uint32_t bytes) const;
    void shift_boundary(const uint8_t* data, std::vector<Range>& ranges, size_t k);
    void emit(Piece& piece, Range r, const std::vector<Sym>& syms);
    void end_segment(Piece& piece);
    void store(Piece& piece, uint32_t from, uint32_t bytes);

    // Where the merge of the shares' lists stands for each share: the
    // next entry of its counts and of its list.
    struct Cursors {
        std::array<uint32_t, MAX_SHARES> count, match;
        uint32_t to = 0;  // matches kept before
        Cover cover;      // positions inside keep only what is left of it
    };

    MatchLists ml_;
    std::vector<uint8_t> codes_;         // of ml_
    std::unique_ptr<uint32_t[]> first_;  // of ml_, n + 1 entries
    size_t first_size_ = 0;
    std::unique_ptr<Match[]> merged_;  // the shares' lists merged, when more than one
    size_t merged_size_ = 0;
    std::vector<uint8_t> share_of_;  // by buffer position
    std::vector<FoundShare> shares_;
    std::vector<Cursors> merge_at_;  // at the start of each MERGE_CHUNK positions
    std::vector<std::vector<Sym>> chunk_syms_;
    std::vector<Counts> chunk_counts_;
    Counts counts_;                                         // of syms_
    std::vector<std::vector<ChunkArrivals>> block_chunks_;  // by block
    std::vector<std::vector<Sym>> block_syms_;
    std::vector<std::vector<Sym>> block_lazy_;  // the lazy parse of each block
    std::vector<Sym> lazy_;                     // of the piece
    std::vector<uint32_t> block_bits_;          // coded size of each block's best parse
    std::vector<Sym> syms_;
    BitWriter bits_;
    BlockCoder coder_{bits_};
    Scratch* scratch_ = nullptr;  // of the thread running encode
    uint64_t segment_start_ = 0;  // byte of Piece::bits where the current coded segment starts
};

// Each tree is touched only by the positions of its hash, so the trees are
// shared out by runs of hashes among the threads: every share inserts its
// positions in order, the window first, and records their matches, and the
// lists are then merged in position order. The matches are those of one
// finder over all positions, whatever the number of shares, which may then
// follow the threads that are free.
void PieceCoder::find_matches(const Piece& piece, const effort_setting& e, Tasks& tasks) {
    const uint32_t prefix = static_cast<uint32_t>(piece.prefix);
    const uint32_t n = static_cast<uint32_t>(piece.size);
    const uint32_t total = prefix + n;
    const uint8_t* const buf = piece.buf.data();
    const uint32_t insertable = total >= MATCH_MIN ? total - (MATCH_MIN - 1) : 0;
    const unsigned width = tasks.spare_width();
    const unsigned count =
        width <= 1 ? 1
                   : std::clamp<unsigned>(std::min(width * SHARES_PER_THREAD, n / MIN_SHARE_BYTES),
                                          1, MAX_SHARES);
    if (shares_.size() < count) shares_.resize(count);

    if (count > 1) {
        share_of_.resize(insertable);
        const unsigned parts = (insertable + MERGE_CHUNK - 1) / MERGE_CHUNK;
        tasks.run(*scratch_, parts, TaskFn([&](Scratch&, unsigned c) {
            const uint32_t to = std::min(insertable, (c + 1) * MERGE_CHUNK);
            for (uint32_t p = c * MERGE_CHUNK; p < to; p++)
                share_of_[p] =
                    static_cast<uint8_t>(TreeFinder::share_of(TreeFinder::hash(buf + p), count));
        }));
    }

    // Task 0 is the level-9 parse of the piece, the others the shares.
    tasks.run(*scratch_, count + 1, TaskFn([&](Scratch& w, unsigned t) {
        if (t == 0) {
            lazy_parse(w, piece, lazy_);
            return;
        }
        const unsigned s = t - 1;
        FoundShare& out = shares_[s];
        out.counts.clear();
        out.list.clear();
        w.finder.reset(buf, e.depth, s, count);
        // A single share sees every position and skips as the merge would.
        Cover cover;
        uint32_t node = 0;
        const uint8_t* const share_of = share_of_.data();
        for (uint32_t p = 0; p < insertable; p++) {
            if (count != 1 && share_of[p] != s) {
                // The next position of this share.
                const void* next = std::memchr(share_of + p, static_cast<int>(s), insertable - p);
                if (next == nullptr) break;
                p = static_cast<uint32_t>(static_cast<const uint8_t*>(next) - share_of);
            }
            const uint32_t limit = std::min<uint32_t>(MATCH_MAX, total - p);
            if (p < prefix || (count == 1 && p < cover.until)) {
                if (count == 1) {
                    w.finder.step<false, false>(p, p, limit, nullptr);
                } else {
                    w.finder.step<false, true>(p, node++, limit, nullptr);
                }
                if (p >= prefix) out.counts.push_back(cover.inherit(p, out.list));
                continue;
            }
            const unsigned found =
                count == 1 ? w.finder.step<true, false>(p, p, limit, w.found.data())
                           : w.finder.step<true, true>(p, node++, limit, w.found.data());
            uint16_t kept = 0;
            for (unsigned j = 0; j < found; j++) {
                if (j + 1 < found &&
                    dist_code_of(w.found[j].dist - 1u) == dist_code_of(w.found[j + 1].dist - 1u))
                    continue;
                out.list.push_back(w.found[j]);
                kept++;
            }
            out.counts.push_back(kept);
            if (count == 1 && kept != 0 && out.list.back().len >= e.nice)
                cover.set(p, out.list.back());
        }
    }));

    // Written unzeroed: every entry is set below.
    if (first_size_ < size_t{n} + 1) {
        first_.reset();
        first_ = std::make_unique_for_overwrite<uint32_t[]>(size_t{n} + 1);
        first_size_ = size_t{n} + 1;
    }
    uint32_t* const first = first_.get();
    ml_.first = first;
    if (count == 1) {
        // Skipped already.
        const std::vector<uint16_t>& counts = shares_[0].counts;
        uint32_t at = 0;
        for (uint32_t i = 0; i < n; i++) {
            first[i] = at;
            if (i < counts.size()) at += counts[i];
        }
        first[n] = at;
        ml_.matches = shares_[0].list.data();
        return;
    }
    // Inside a match of the nice length or more the positions keep only
    // what is left of it. Which they are is found in order, noting where the shares
    // stand every MERGE_CHUNK positions; the lists are then placed by those
    // runs at once.
    const unsigned runs = (n + MERGE_CHUNK - 1) / MERGE_CHUNK;
    merge_at_.resize(runs);
    Cursors at{};
    for (uint32_t i = 0; i < n; i++) {
        if (i % MERGE_CHUNK == 0) merge_at_[i / MERGE_CHUNK] = at;
        if (prefix + i >= insertable) continue;
        const unsigned s = share_of_[prefix + i];
        const FoundShare& sh = shares_[s];
        const unsigned k = sh.counts[at.count[s]++];
        const uint32_t m = at.match[s];
        at.match[s] += k;
        if (prefix + i < at.cover.until) {
            at.to += at.cover.left_at(prefix + i);
            continue;
        }
        at.to += k;
        if (k != 0 && sh.list[m + k - 1].len >= e.nice)
            at.cover.set(prefix + i, sh.list[m + k - 1]);
    }
    const uint32_t to = at.to;
    if (merged_size_ < to) {
        merged_.reset();
        merged_ = std::make_unique_for_overwrite<Match[]>(to);
        merged_size_ = to;
    }
    Match* const merged = merged_.get();
    tasks.run(*scratch_, runs, TaskFn([&](Scratch&, unsigned r) {
        Cursors c = merge_at_[r];
        const uint32_t end = std::min(n, (r + 1) * MERGE_CHUNK);
        for (uint32_t i = r * MERGE_CHUNK; i < end; i++) {
            first[i] = c.to;
            if (prefix + i >= insertable) continue;
            const unsigned s = share_of_[prefix + i];
            const FoundShare& sh = shares_[s];
            const unsigned k = sh.counts[c.count[s]++];
            const Match* const m = sh.list.data() + c.match[s];
            c.match[s] += k;
            if (prefix + i < c.cover.until) {
                if (c.cover.left_at(prefix + i) != 0) merged[c.to++] = c.cover.match_at(prefix + i);
                continue;
            }
            std::copy_n(m, k, merged + c.to);
            c.to += k;
            if (k != 0 && m[k - 1].len >= e.nice) c.cover.set(prefix + i, m[k - 1]);
        }
        if (end == n) first[n] = c.to;
    }));
    ml_.matches = merged;
}

// A parse of the whole piece, in chunks of PARSE_CHUNK bytes parsed at once
// (matches cut at a chunk's end), into syms_.
void PieceCoder::parse_piece(const uint8_t* data, uint32_t n, const CostModel& model,
                             Tasks& tasks) {
    const unsigned chunks = std::max<unsigned>(1, (n + PARSE_CHUNK - 1) / PARSE_CHUNK);
    if (chunk_syms_.size() < chunks) {
        chunk_syms_.resize(chunks);
        chunk_counts_.resize(chunks);
    }
    tasks.run(*scratch_, chunks, TaskFn([&](Scratch& w, unsigned c) {
        const uint32_t a = c * PARSE_CHUNK;
        parse(w, ml_, data, a, std::min(n, a + PARSE_CHUNK), model, chunk_syms_[c]);
        Counts& counts = chunk_counts_[c];
        counts = {};
        uint32_t pos = a;
        for (const Sym& sym : chunk_syms_[c]) {
            counts.add(sym, data[pos]);
            pos += sym.len;
        }
    }));
    syms_.clear();
    counts_ = {};
    for (unsigned c = 0; c < chunks; c++) {
        syms_.insert(syms_.end(), chunk_syms_[c].begin(), chunk_syms_[c].end());
        counts_.add(chunk_counts_[c]);
    }
}

// The parse of block r, the same as parse gives, with the work shared: the
// block is cut into chunks of PARSE_CHUNK bytes, each relaxed at once as if
// the path started at its start. Then, chunk after chunk, the true arrivals
// are taken on from the end of the chunk before until, over MATCH_MAX
// positions in a row, they cost the same as the chunk's own plus one
// constant: every step after has then the same sources, prices and order
// in both, so the chunk's own choices hold from there to its end, and its
// arrivals past the end, plus the constant, are the true ones.
void PieceCoder::parse_shared(Scratch& w, std::vector<ChunkArrivals>& chunk, const uint8_t* data,
                              Range r, const CostModel& model, Tasks& tasks,
                              std::vector<Sym>& out) {
    const uint32_t a = r.from;
    const uint32_t b = r.to;
    const unsigned chunks = (b - a + BLOCK_CHUNK - 1) / BLOCK_CHUNK;
    auto start = [&](unsigned k) { return a + k * BLOCK_CHUNK; };
    auto end = [&](unsigned k) { return std::min(b, a + (k + 1) * BLOCK_CHUNK); };
    // A chunk's arrays run from its start to MATCH_MAX past its end.
    auto reach = [&](unsigned k) { return std::min(b, end(k) + MATCH_MAX); };
    const RelaxPrices prices = prices_of(model);
    if (chunk.size() < chunks) chunk.resize(chunks);
    tasks.run(w, chunks, TaskFn([&](Scratch&, unsigned k) {
                  const uint32_t c = start(k);
                  chunk[k].cost.assign(size_t{reach(k) - c} + 1 + RELAX_PAD, COST_NONE);
                  chunk[k].from.resize(size_t{reach(k) - c} + 1 + RELAX_PAD);
                  chunk[k].cost[0] = 0;
                  relax(ml_, data, c, end(k), b, prices, chunk[k].cost.data() - c,
                        chunk[k].from.data() - c);
              }));

    w.block_from.resize(size_t{b - a} + 1);
    uint32_t* const from = w.block_from.data() - a;
    std::copy(chunk[0].from.begin() + 1, chunk[0].from.begin() + (end(0) - a) + 1, from + a + 1);
    // The true arrivals from before chunk k at its first MATCH_MAX + 1
    // positions, from the chunk before.
    std::array<uint32_t, MATCH_MAX + 1> in_cost, in_from;
    auto take_tail = [&](const uint32_t* cost, const uint32_t* tail_from, uint32_t e,
                         uint32_t delta) {
        for (uint32_t x = e; x <= std::min(b, e + MATCH_MAX); x++) {
            in_cost[x - e] = cost[x] == COST_NONE ? COST_NONE : cost[x] + delta;
            in_from[x - e] = tail_from[x];
        }
    };
    take_tail(chunk[0].cost.data() - a, chunk[0].from.data() - a, end(0), 0);
    for (unsigned k = 1; k < chunks; k++) {
        const uint32_t c = start(k);
        const uint32_t e = end(k);
        const uint32_t* const own_cost = chunk[k].cost.data() - c;
        const uint32_t* const own_from = chunk[k].from.data() - c;
        w.cost.assign(size_t{reach(k) - c} + 1 + RELAX_PAD, COST_NONE);
        w.from.resize(size_t{reach(k) - c} + 1 + RELAX_PAD);
        uint32_t* const cost = w.cost.data() - c;
        uint32_t* const fix_from = w.from.data() - c;
        for (uint32_t x = c; x <= std::min(b, c + MATCH_MAX); x++) {
            cost[x] = in_cost[x - c];
            fix_from[x] = in_from[x - c];
        }
        uint32_t i = c;
        uint32_t same = 0;  // positions in a row at the same offset
        uint32_t offset = 0;
        for (; i < e; i++) {
            const uint32_t d = cost[i] - own_cost[i];
            same = same != 0 && d == offset ? same + 1 : 1;
            offset = d;
            from[i] = fix_from[i];
            if (same == MATCH_MAX) break;
            relax(ml_, data, i, i + 1, b, prices, cost, fix_from);
        }
        if (i < e) {
            // Joined the chunk's own path at i.
            std::copy(own_from + i + 1, own_from + e + 1, from + i + 1);
            if (k + 1 < chunks) take_tail(own_cost, own_from, e, offset);
        } else {
            from[e] = fix_from[e];
            if (k + 1 < chunks) take_tail(cost, fix_from, e, 0);
        }
    }
    trace_back(ml_, a, b, from, out);
}

constexpr int64_t SHIFT_REACH = 1024;  // symbols a block boundary may move either way
constexpr std::array<int64_t, 3> SHIFT_STEPS = {128, 16, 2};  // its search, coarse to fine

// The boundary between blocks k and k + 1 (their symbols in block_syms_,
// their exact sizes in block_bits_), moved by whole symbols to where the
// two cost least at the information content of their symbols, searched
// coarse to fine around the best so far; the move is kept only when the two
// blocks' exact sizes together (coded or stored) are smaller.
void PieceCoder::shift_boundary(const uint8_t* data, std::vector<Range>& ranges, size_t k) {
    std::vector<Sym>& a = block_syms_[k];
    std::vector<Sym>& b = block_syms_[k + 1];
    const Range ra = ranges[k];
    const Range rb = ranges[k + 1];
    // Shift s > 0 moves the last s symbols of a to b, s < 0 the first -s of b to a.
    const auto room = [](const std::vector<Sym>& from, const std::vector<Sym>& to) {
        const size_t most =
            std::min<size_t>({size_t{SHIFT_REACH}, from.size() - std::min<size_t>(from.size(), 1),
                              MAX_BLOCK_SYMBOLS - std::min<size_t>(to.size(), MAX_BLOCK_SYMBOLS)});
        return static_cast<int64_t>(most);
    };
    const int64_t lo = -room(b, a);
    const int64_t hi = room(a, b);
    if (lo == 0 && hi == 0) return;
    const Counts ca0 = counts_of(data, ra.from, a);
    const Counts cb0 = counts_of(data, rb.from, b);
    auto move = [&](Counts& to, Counts& out, const Sym& sym, uint8_t byte) {
        to.add(sym, byte);
        if (sym.dist == 0) {
            out.lit[byte]--;
        } else {
            out.lit[LITERALS + 1 + length_code[sym.len - MATCH_MIN]]--;
            out.dist[dist_code_of(sym.dist - 1u)]--;
        }
    };
    // The boundary's position after shift s and the estimated size of the
    // two blocks.
    auto cost = [&](int64_t shift, uint32_t* at) {
        Counts ca = ca0, cb = cb0;
        *at = ra.to;
        if (shift > 0) {
            for (int64_t x = 1; x <= shift; x++) {
                const Sym& sym = a[a.size() - static_cast<size_t>(x)];
                *at -= sym.len;
                move(cb, ca, sym, data[*at]);
            }
        } else {
            for (int64_t x = 0; x < -shift; x++) {
                const Sym& sym = b[static_cast<size_t>(x)];
                move(ca, cb, sym, data[*at]);
                *at += sym.len;
            }
        }
        return ca.entropy_bits() + cb.entropy_bits();
    };
    uint32_t at = 0;
    double best = cost(0, &at);
    int64_t best_shift = 0;
    int64_t reach = SHIFT_REACH;
    for (const int64_t step : SHIFT_STEPS) {
        const int64_t center = best_shift;
        for (int64_t x = std::max(lo, center - reach); x <= std::min(hi, center + reach);
             x += step) {
            if (x == center) continue;
            const double c = cost(x, &at);
            if (c < best) {
                best = c;
                best_shift = x;
            }
        }
        reach = step;
    }
    if (best_shift == 0) return;

    auto sent = [](uint32_t coded, uint32_t bytes) {
        return bytes <= 0xffff ? std::min(uint64_t{coded}, stored_bits_most(bytes)) : coded;
    };
    auto exact = [&](Range r, const std::vector<Sym>& syms, uint32_t* coded) {
        CostModel unused;
        *coded = exact_bits(scratch_->coder, data, r.from, syms, unused);
        return sent(*coded, r.to - r.from);
    };
    const uint64_t before =
        sent(block_bits_[k], ra.to - ra.from) + sent(block_bits_[k + 1], rb.to - rb.from);
    std::vector<Sym> na, nb;
    const size_t moved = static_cast<size_t>(best_shift > 0 ? best_shift : -best_shift);
    if (best_shift > 0) {
        na.assign(a.begin(), a.end() - static_cast<ptrdiff_t>(moved));
        nb.assign(a.end() - static_cast<ptrdiff_t>(moved), a.end());
        nb.insert(nb.end(), b.begin(), b.end());
    } else {
        na = a;
        na.insert(na.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(moved));
        nb.assign(b.begin() + static_cast<ptrdiff_t>(moved), b.end());
    }
    cost(best_shift, &at);
    uint32_t coded_a = 0, coded_b = 0;
    const uint64_t after = exact({ra.from, at}, na, &coded_a) + exact({at, rb.to}, nb, &coded_b);
    if (after >= before) return;
    a.swap(na);
    b.swap(nb);
    ranges[k].to = at;
    ranges[k + 1].from = at;
    block_bits_[k] = coded_a;
    block_bits_[k + 1] = coded_b;
}

uint64_t PieceCoder::form_cost(const BlockCoder::coded_sizes& s, uint32_t bytes) const {
    uint64_t best = std::min(s.dynamic_bits, s.fixed_bits);
    if (bytes <= 0xffff) best = std::min(best, stored_bits_most(bytes));
    return best;
}

// Block boundaries by cost: segments of SEGMENT symbols, merged greedily,
// the pair whose merge saves most first, while a merge saves anything.
std::vector<Range> PieceCoder::split(const uint8_t* data, uint32_t n, const std::vector<Sym>& syms,
                                     Tasks& tasks) {
    struct Part {
        Range r;
        uint32_t symbols;
        Counts counts;
        uint64_t cost;
    };
    std::vector<Part> parts;
    uint32_t pos = 0;
    for (size_t s = 0; s < syms.size();) {
        Part p{{pos, pos}, 0, {}, 0};
        for (; s < syms.size() && p.symbols < SEGMENT; s++, p.symbols++) {
            p.counts.add(syms[s], data[pos]);
            pos += syms[s].len;
        }
        p.r.to = pos;
        parts.push_back(p);
    }
    if (parts.empty()) return {{0, n}};

    std::vector<size_t> live(parts.size());
    for (size_t k = 0; k < live.size(); k++) live[k] = k;
    // merged[k]: cost of live[k] and live[k + 1] as one block, or none.
    auto merged_cost_by = [&](BlockCoder& coder, const Part& x, const Part& y) -> uint64_t {
        if (x.symbols + y.symbols > MAX_BLOCK_SYMBOLS) return UINT64_MAX;
        Counts c = x.counts;
        c.add(y.counts);
        return form_cost(coder.measure_counts(c.lit, c.dist), y.r.to - x.r.from);
    };
    auto merged_cost = [&](const Part& x, const Part& y) { return merged_cost_by(coder_, x, y); };
    std::vector<uint64_t> merged(live.size());
    // The first costs at once, each measured by the coder of the thread
    // that takes it (a coder only measures here).
    tasks.run(*scratch_, static_cast<unsigned>(parts.size()), TaskFn([&](Scratch& w, unsigned k) {
        Part& p = parts[k];
        p.cost = form_cost(w.coder.measure_counts(p.counts.lit, p.counts.dist), p.r.to - p.r.from);
        if (k + 1 < parts.size()) merged[k] = merged_cost_by(w.coder, p, parts[k + 1]);
    }));
    for (;;) {
        size_t best_k = SIZE_MAX;
        uint64_t best_gain = 0;
        for (size_t k = 0; k + 1 < live.size(); k++) {
            if (merged[k] == UINT64_MAX) continue;
            const uint64_t apart = parts[live[k]].cost + parts[live[k + 1]].cost;
            if (merged[k] < apart && apart - merged[k] > best_gain) {
                best_gain = apart - merged[k];
                best_k = k;
            }
        }
        if (best_k == SIZE_MAX) break;
        Part& x = parts[live[best_k]];
        const Part& y = parts[live[best_k + 1]];
        x.counts.add(y.counts);
        x.symbols += y.symbols;
        x.r.to = y.r.to;
        x.cost = merged[best_k];
        live.erase(live.begin() + static_cast<ptrdiff_t>(best_k) + 1);
        merged.erase(merged.begin() + static_cast<ptrdiff_t>(best_k) + 1);
        if (best_k + 1 < live.size()) merged[best_k] = merged_cost(x, parts[live[best_k + 1]]);
        if (best_k > 0) merged[best_k - 1] = merged_cost(parts[live[best_k - 1]], x);
    }
    std::vector<Range> ranges;
    for (size_t k : live) ranges.push_back(parts[k].r);
    return ranges;
}

void PieceCoder::emit(Piece& piece, Range r, const std::vector<Sym>& syms) {
    const uint8_t* const data = piece.data();
    tally(coder_, data, r.from, syms);
    const BlockCoder::coded_sizes s = coder_.measure_block();
    const uint64_t at =
        (bits_.bytes_out + bits_.out_count) * 8 + static_cast<uint64_t>(bits_.bit_count);
    const uint32_t bytes = r.to - r.from;
    const uint64_t stored_bits = 3 + (8 - (at + 3) % 8) % 8 + 32 + 8 * uint64_t{bytes};
    if (bytes <= 0xffff && stored_bits < std::min(s.dynamic_bits, s.fixed_bits)) {
        coder_.start_block();
        store(piece, r.from, bytes);
        return;
    }
    const bool dynamic = s.dynamic_bits < s.fixed_bits;
    coder_.send_measured_block(dynamic, s, 0);
    (dynamic ? piece.stats.dynamic : piece.stats.fixed)++;
}

// Ends the coded segment at a byte boundary and lists it in the piece.
void PieceCoder::end_segment(Piece& piece) {
    const uint64_t at =
        (bits_.bytes_out + bits_.out_count) * 8 + static_cast<uint64_t>(bits_.bit_count);
    const uint64_t nbits = at - segment_start_ * 8;
    bits_.align_to_byte();
    bits_.flush_output();
    if (nbits != 0) piece.segments.push_back({segment_start_, nbits, 0, 0, false});
}

// Ends the coded segment and sends bytes from..from + bytes of the piece as
// stored blocks, as few as their length field allows.
void PieceCoder::store(Piece& piece, uint32_t from, uint32_t bytes) {
    end_segment(piece);
    for (uint32_t done = 0; done < bytes;) {
        const uint32_t take = std::min<uint32_t>(bytes - done, 0xffff);
        piece.segments.push_back({0, 0, from + done, take, true});
        piece.stats.stored++;
        done += take;
    }
    segment_start_ = static_cast<uint64_t>(bits_.bytes_out);
}

void PieceCoder::encode(Piece& piece, int effort, Tasks& tasks, Scratch& own) {
    scratch_ = &own;
    const effort_setting& e = efforts[static_cast<size_t>(effort)];
    const uint8_t* const data = piece.data();
    const uint32_t n = static_cast<uint32_t>(piece.size);
    piece.bits.clear();
    piece.segments.clear();
    piece.stats = {};
    VectorSink sink(piece.bits);
    bits_.start_output(sink);
    segment_start_ = 0;

    find_matches(piece, e, tasks);
    // The distance code of each match, once for all the parses.
    const uint32_t listed = ml_.first[n];
    codes_.resize(listed);
    for (uint32_t k = 0; k < listed; k++) codes_[k] = dist_code_of(ml_.matches[k].dist - 1u);
    ml_.codes = codes_.data();
    // The level-9 parse gives the first statistics.
    syms_ = lazy_;
    counts_ = {};
    for (uint32_t i = 0, pos = 0; i < syms_.size(); pos += syms_[i].len, i++)
        counts_.add(syms_[i], data[pos]);
    // Parses with the statistics of the one before, up to the effort's count;
    // they stop early once a parse's estimated size is less than a thousandth
    // below the one before (mostly long matches: each parse costs much, and
    // the statistics settle fast).
    double last_estimate = 0;
    for (unsigned pass = 0; pass <= e.piece_passes; pass++) {
        const double estimate = counts_.entropy_bits();
        if (pass > 0 && last_estimate - estimate < last_estimate / SETTLED) break;
        last_estimate = estimate;
        parse_piece(data, n, CostModel::from(counts_), tasks);
    }
    std::vector<Range> ranges = split(data, n, syms_, tasks);
    if (block_syms_.size() < ranges.size()) block_syms_.resize(ranges.size());
    size_t s = 0;
    for (size_t k = 0; k < ranges.size(); k++) {
        std::vector<Sym>& b = block_syms_[k];
        b.clear();
        for (uint32_t pos = ranges[k].from; pos < ranges[k].to; pos += syms_[s].len, s++)
            b.push_back(syms_[s]);
    }
    // The boundaries between the blocks move where the blocks of the piece
    // parse get smaller, before the blocks are parsed again.
    block_bits_.resize(ranges.size());
    tasks.run(*scratch_, static_cast<unsigned>(ranges.size()), TaskFn([&](Scratch& w, unsigned k) {
        CostModel unused;
        block_bits_[k] = exact_bits(w.coder, data, ranges[k].from, block_syms_[k], unused);
    }));
    for (size_t k = 0; k + 1 < ranges.size(); k++) shift_boundary(data, ranges, k);
    if (block_lazy_.size() < ranges.size()) block_lazy_.resize(ranges.size());
    size_t lazy_at = 0;
    uint32_t lazy_pos = 0;
    for (size_t k = 0; k < ranges.size(); k++)
        cut(lazy_, ranges[k], &lazy_at, &lazy_pos, block_lazy_[k]);
    // The blocks are parsed again each on its own, at once, the longest
    // taken first.
    std::vector<uint32_t> order(ranges.size());
    for (uint32_t k = 0; k < order.size(); k++) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        return ranges[x].to - ranges[x].from > ranges[y].to - ranges[y].from;
    });
    block_bits_.resize(ranges.size());
    // With threads to spare, the parses of a block of several chunks are
    // shared too.
    const bool share = tasks.spare_width() > 1;
    if (block_chunks_.size() < ranges.size()) block_chunks_.resize(ranges.size());
    tasks.run(*scratch_, static_cast<unsigned>(ranges.size()), TaskFn([&](Scratch& w, unsigned t) {
        const uint32_t k = order[t];
        const Range r = ranges[k];
        block_bits_[k] =
            optimize_block(w, data, r, e, block_lazy_[k], block_syms_[k],
                           [&](const CostModel& model, std::vector<Sym>& out) {
                               if (share && r.to - r.from >= 2 * BLOCK_CHUNK) {
                                   parse_shared(w, block_chunks_[k], data, r, model, tasks, out);
                               } else {
                                   parse(w, ml_, data, r.from, r.to, model, out);
                               }
                           });
    }));
    // Neighbouring blocks that are each smaller stored, even with the most
    // padding, go out as one stretch of stored blocks: the fewest headers.
    auto stored_smaller = [&](size_t k) {
        return stored_bits_most(ranges[k].to - ranges[k].from) < block_bits_[k];
    };
    auto keep = [&](size_t k, std::vector<Tallied>& out) {
        out.clear();
        uint32_t pos = ranges[k].from;
        for (const Sym& sym : block_syms_[k]) {
            out.push_back(sym.dist == 0
                              ? Tallied{0, data[pos]}
                              : Tallied{sym.dist, static_cast<uint16_t>(sym.len - MATCH_MIN)});
            pos += sym.len;
        }
    };
    piece.has_head = piece.has_tail = false;
    for (size_t k = 0; k < ranges.size();) {
        size_t j = k;
        while (j < ranges.size() && stored_smaller(j)) j++;
        if (j == k) {
            if (k == 0) {
                keep(k, piece.head);
                piece.has_head = true;
            } else if (k + 1 == ranges.size()) {
                keep(k, piece.tail);
                piece.has_tail = true;
            } else {
                emit(piece, ranges[k], block_syms_[k]);
            }
            k++;
        } else {
            store(piece, ranges[k].from, ranges[j - 1].to - ranges[k].from);
            k = j;
        }
    }
    end_segment(piece);
}

// The threads that encode pieces besides their callers: a worker pool, and
// a PieceCoder and a Scratch for each worker, which the worker builds when it
// first needs them (a thread with nothing to do costs no memory, and the
// pages are touched in parallel) and keeps for every piece it takes; and the
// count of the pieces in flight on them. One call's own, or shared by the
// calls of several callers at once.
struct Crew {
    // shared: a crew for several calls at once, whose threads at work, the
    // workers and the calling threads together, are never more than the
    // workers and one.
    Crew(unsigned workers, bool shared)
        : coders(workers), scratch(workers), pool(workers, WorkerPool::Priority::equal) {
        if (shared) turns = std::make_unique<std::counting_semaphore<>>(pool.size() + 1);
    }

    // A thread's turn at work, held while it runs a piece's tasks and given
    // back while it waits for other threads.
    void begin_turn() {
        if (turns) turns->acquire();
    }
    void end_turn() {
        if (turns) turns->release();
    }

    std::vector<std::unique_ptr<PieceCoder>> coders;  // by worker
    std::vector<std::unique_ptr<Scratch>> scratch;
    std::atomic<unsigned> in_flight{0};                // pieces of every call
    std::unique_ptr<std::counting_semaphore<>> turns;  // of a shared crew
    // Last: gone first, so that no worker outlives what it uses.
    WorkerPool pool;
};

// The pieces of one call in flight as jobs of a crew's pool, oldest first,
// and the calling thread's PieceCoder and Scratch. A thread encoding a piece
// shares the tasks of its steps with the threads that are free through
// helper jobs queued ahead of the pieces, claims tasks itself, and then
// takes back the helpers no thread has started and waits, without running
// other jobs, for the rest: a thread's coder is never used by two jobs at
// once. With a crew of its own the calling thread runs queued jobs while it
// waits; with a shared crew it encodes the call's first piece and otherwise
// only waits, the workers standing in for it (it would run other calls'
// jobs, and the threads at work would be more than the crew's turns).
class Pipeline final {
  public:
    Pipeline(Crew& crew, int effort, bool shared) : effort_(effort), shared_(shared), crew_(crew) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // Takes back the pieces not started and waits for the others (after a
    // failure).
    ~Pipeline() {
        for (const std::unique_ptr<Entry>& e : pieces_) {
            if (!e->held && !crew_.pool.withdraw(e->job)) {
                try {
                    crew_.pool.wait(e->job, WorkerPool::Waiting::no_help);
                } catch (...) {
                    // The first failure has been thrown already.
                }
            }
            crew_.in_flight.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    size_t in_flight() const { return pieces_.size(); }
    // Whether another piece may be read: fewer than depth of the call's in
    // flight, and of all calls', unless the call has none.
    bool has_room(size_t depth) const {
        return pieces_.size() < depth &&
               (pieces_.empty() || crew_.in_flight.load(std::memory_order_relaxed) < depth);
    }

    void submit(std::shared_ptr<Piece> p) {
        auto entry = std::make_unique<Entry>();
        entry->pipeline = this;
        entry->piece = std::move(p);
        entry->job.set(&Pipeline::encode_piece, entry.get());
        entry->held = shared_ && pieces_.empty();
        pieces_.push_back(std::move(entry));
        crew_.in_flight.fetch_add(1, std::memory_order_relaxed);
        // With a shared crew the pieces of every call go before the helpers:
        // each piece's own thread does the steps that are not shared out,
        // and the sooner it starts the sooner its call ends.
        Job* const job[] = {&pieces_.back()->job};
        if (pieces_.back()->held) {
            // The calling thread's own.
        } else if (shared_) {
            crew_.pool.submit_ahead(job);
        } else {
            crew_.pool.submit(job);
        }
    }

    // The oldest piece once it is encoded, the calling thread running the
    // call's queued jobs meanwhile; it leaves the pipeline. Rethrows its
    // failure.
    std::shared_ptr<Piece> next_done() {
        std::unique_ptr<Entry> entry = std::move(pieces_.front());
        pieces_.pop_front();
        struct Leave {
            std::atomic<unsigned>& n;
            ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
        } leave{crew_.in_flight};
        if (entry->held) {
            try {
                encode_piece(entry.get(), crew_.pool.size());
            } catch (const std::bad_alloc&) {
                throw_memory_error();
            }
        } else {
            crew_.pool.wait(entry->job,
                            shared_ ? WorkerPool::Waiting::sleep : WorkerPool::Waiting::help);
        }
        return std::move(entry->piece);
    }

  private:
    struct Entry {
        Pipeline* pipeline = nullptr;
        std::shared_ptr<Piece> piece;
        Job job;
        bool held = false;  // never queued: the calling thread encodes it
    };

    // The tasks of one step, claimed in order by the thread of the piece
    // and its helpers.
    struct Step {
        Pipeline* pipeline;
        const TaskFn* task;
        unsigned count;
        std::atomic<unsigned> next{0};
    };

    // The tasks of a piece encoded on one thread.
    class PieceTasks final : public Tasks {
      public:
        explicit PieceTasks(Pipeline& pl) : pl_(pl) {}

        // With as many pieces as threads in flight, each thread has a piece
        // to encode and splitting one costs only.
        unsigned spare_width() override {
            const unsigned width = pl_.crew_.pool.size() + 1;
            return width / std::max(1u, pl_.crew_.in_flight.load(std::memory_order_relaxed));
        }

        void run(Scratch& own, unsigned count, const TaskFn& task) override {
            WorkerPool& pool = pl_.crew_.pool;
            Step step{&pl_, &task, count};
            const unsigned helpers = count > 1 ? std::min(count - 1, pool.size()) : 0;
            std::unique_ptr<Job[]> jobs;
            std::vector<Job*> queued;
            if (helpers != 0) {
                jobs = std::make_unique<Job[]>(helpers);
                queued.resize(helpers);
                for (unsigned h = 0; h < helpers; h++) {
                    jobs[h].set(&Pipeline::help, &step);
                    queued[h] = &jobs[h];
                }
                if (pl_.shared_) {
                    pool.submit(queued);
                } else {
                    pool.submit_ahead(queued);
                }
            }
            std::exception_ptr failure;
            try {
                claim(step, own);
            } catch (...) {
                failure = std::current_exception();
                step.next.store(count, std::memory_order_relaxed);
            }
            bool waits = false;
            for (unsigned h = 0; h < helpers; h++) waits |= !pool.withdraw(jobs[h]);
            if (waits) pl_.crew_.end_turn();
            for (unsigned h = 0; h < helpers; h++) {
                try {
                    pool.wait(jobs[h], WorkerPool::Waiting::no_help);
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            if (waits) pl_.crew_.begin_turn();
            if (failure) std::rethrow_exception(failure);
        }

      private:
        Pipeline& pl_;
    };

    static void claim(Step& step, Scratch& w) {
        for (;;) {
            const unsigned i = step.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= step.count) return;
            (*step.task)(w, i);
        }
    }

    // A thread's own: a worker's are the crew's, the calling thread's the
    // pipeline's.
    Scratch& scratch(unsigned thread) {
        std::unique_ptr<Scratch>& s =
            thread < crew_.pool.size() ? crew_.scratch[thread] : own_scratch_;
        if (!s) s = std::make_unique<Scratch>();
        return *s;
    }
    PieceCoder& coder(unsigned thread) {
        std::unique_ptr<PieceCoder>& c =
            thread < crew_.pool.size() ? crew_.coders[thread] : own_coder_;
        if (!c) c = std::make_unique<PieceCoder>();
        return *c;
    }

    // A thread's turn, given back on every way out.
    struct Turn {
        explicit Turn(Crew& c) : crew(c) { crew.begin_turn(); }
        ~Turn() { crew.end_turn(); }
        Crew& crew;
    };

    static void help(void* arg, unsigned thread) {
        Step& step = *static_cast<Step*>(arg);
        const Turn turn(step.pipeline->crew_);
        claim(step, step.pipeline->scratch(thread));
    }

    static void encode_piece(void* arg, unsigned thread) {
        Entry& entry = *static_cast<Entry*>(arg);
        Pipeline& pl = *entry.pipeline;
        PieceTasks tasks(pl);
        const Turn turn(pl.crew_);
        pl.coder(thread).encode(*entry.piece, pl.effort_, tasks, pl.scratch(thread));
    }

    int effort_;
    bool shared_;
    Crew& crew_;
    std::unique_ptr<PieceCoder> own_coder_;
    std::unique_ptr<Scratch> own_scratch_;
    std::deque<std::unique_ptr<Entry>> pieces_;
};

// Reads the input into pieces, each with the window before it, and keeps
// the CRC and the count of the bytes.
class PieceReader {
  public:
    PieceReader(Source& src, size_t piece_size) : src_(src), piece_size_(piece_size) {}

    std::shared_ptr<Piece> read() {
        auto p = std::make_shared<Piece>();
        p->prefix = tail_.size();
        // Grown as the bytes come, so that a short input touches no more
        // memory than it fills.
        p->buf.resize(p->prefix + std::min(piece_size_, READ_STEP));
        if (!tail_.empty()) std::memcpy(p->buf.data(), tail_.data(), tail_.size());
        size_t got = 0;
        while (got < piece_size_ && !ended_) {
            if (p->prefix + got == p->buf.size())
                p->buf.resize(p->prefix + std::min(piece_size_, 2 * got));
            const ptrdiff_t n =
                src_.read(p->buf.data() + p->prefix + got, p->buf.size() - p->prefix - got);
            if (n == 0) {
                ended_ = true;
            } else if (n < 0) {
                throw Error(ErrorCode::read, errno);
            } else {
                got += static_cast<size_t>(n);
            }
        }
        p->size = got;
        p->buf.resize(p->prefix + got);
        crc.update(p->buf.data() + p->prefix, got);
        bytes_in += static_cast<int64_t>(got);
        const size_t keep = std::min<size_t>(WINDOW, p->buf.size());
        tail_.assign(p->buf.end() - static_cast<ptrdiff_t>(keep), p->buf.end());
        return p;
    }

    bool ended() const { return ended_; }

    Crc32 crc;
    int64_t bytes_in = 0;

  private:
    Source& src_;
    size_t piece_size_;
    bool ended_ = false;
    std::vector<uint8_t> tail_;
};

// The blocks at the ends of the pieces, which the writer sends: a block
// held back is joined with the next one when the two are smaller as one.
class EdgeBlocks {
  public:
    EdgeBlocks(BitWriter& bits, ExtremeStats& stats) : coder_(bits), stats_(stats) {}

    void join(const std::vector<Tallied>& next) {
        if (!held_) {
            held_syms_ = next;
            held_ = true;
            held_bits_ = UINT64_MAX;
            return;
        }
        if (held_syms_.size() + next.size() <= MAX_BLOCK_SYMBOLS) {
            if (held_bits_ == UINT64_MAX) held_bits_ = measure(held_syms_);
            const uint64_t apart = held_bits_ + measure(next);
            joined_ = held_syms_;
            auto from = next.begin();
            // Matches of one distance on either side of the piece boundary,
            // which cuts every match, copy one stretch from that distance:
            // it is sent again as the fewest matches.
            if (!joined_.empty() && joined_.back().dist != 0) {
                const uint16_t d = joined_.back().dist;
                uint32_t run = joined_.back().lc + MATCH_MIN;
                joined_.pop_back();
                for (; from != next.end() && from->dist == d; ++from) run += from->lc + MATCH_MIN;
                while (run != 0) {
                    uint32_t take = std::min<uint32_t>(run, MATCH_MAX);
                    if (run - take != 0 && run - take < MATCH_MIN) take = run - MATCH_MIN;
                    joined_.push_back({d, static_cast<uint16_t>(take - MATCH_MIN)});
                    run -= take;
                }
            }
            joined_.insert(joined_.end(), from, next.end());
            const uint64_t together = measure(joined_);
            if (together < apart) {
                std::swap(held_syms_, joined_);
                held_bits_ = together;
                return;
            }
        }
        flush(false);
        join(next);
    }

    // Sends the block held back, if any; last: as the last of the member.
    void flush(bool last) {
        if (!held_) return;
        tally(held_syms_);
        const BlockCoder::coded_sizes s = coder_.measure_block();
        const bool dynamic = s.dynamic_bits < s.fixed_bits;
        coder_.send_measured_block(dynamic, s, last ? 1 : 0);
        (dynamic ? stats_.dynamic : stats_.fixed)++;
        held_ = false;
    }

  private:
    void tally(const std::vector<Tallied>& syms) {
        coder_.start_block();
        for (const Tallied& t : syms) coder_.tally(t.dist, t.lc, 0);
    }
    uint64_t measure(const std::vector<Tallied>& syms) {
        tally(syms);
        const BlockCoder::coded_sizes s = coder_.measure_block();
        coder_.start_block();
        return std::min(s.dynamic_bits, s.fixed_bits);
    }

    BlockCoder coder_;
    ExtremeStats& stats_;
    std::vector<Tallied> held_syms_, joined_;
    bool held_ = false;
    uint64_t held_bits_ = UINT64_MAX;
};

// Holds the member back while the input may still be a single piece, whose
// member is then weighed against the level-9 encoder's; once a second piece
// comes, passes everything on.
class HoldingSink final : public Sink {
  public:
    explicit HoldingSink(Sink& to) : to_(to) {}
    void write(const uint8_t* buf, size_t n) override {
        if (holding_) {
            held_.insert(held_.end(), buf, buf + n);
        } else {
            to_.write(buf, n);
        }
    }
    void release() {
        if (!holding_) return;
        holding_ = false;
        if (!held_.empty()) to_.write(held_.data(), held_.size());
        held_ = {};
    }
    bool holding() const { return holding_; }
    const std::vector<uint8_t>& held() const { return held_; }

  private:
    Sink& to_;
    bool holding_ = true;
    std::vector<uint8_t> held_;
};

}  // namespace optimal_detail

}  // namespace enc

ExtremeWorkers::ExtremeWorkers(unsigned workers)
    : crew_(std::make_unique<enc::optimal_detail::Crew>(workers, true)) {}

ExtremeWorkers::~ExtremeWorkers() = default;

ExtremeEncoder::ExtremeEncoder(unsigned threads, size_t piece_size)
    : threads_(threads == 0 ? available_processors() : threads),
      piece_size_(std::clamp<size_t>(piece_size, 4096, size_t{1} << 20)) {}

ExtremeEncoder::ExtremeEncoder(ExtremeWorkers& shared, size_t piece_size)
    : threads_(shared.crew_->pool.size() + 1),
      piece_size_(std::clamp<size_t>(piece_size, 4096, size_t{1} << 20)),
      shared_(&shared) {}

EncodeResult ExtremeEncoder::compress(Source& src, Sink& sink, const EncodeOptions& options) {
    using namespace enc::optimal_detail;
    if (options.level < 1 || options.level > 9) {
        throw Error(ErrorCode::bad_level);
    }
    stats_ = {};
    std::unique_ptr<enc::BitWriter> bits_owner;
    try {
        bits_owner = std::make_unique<enc::BitWriter>();
    } catch (const std::bad_alloc&) {
        throw_memory_error();
    }
    enc::BitWriter& bits = *bits_owner;
    HoldingSink hold(sink);
    bits.start_output(hold);
    std::unique_ptr<EdgeBlocks> edges_owner;
    try {
        edges_owner = std::make_unique<EdgeBlocks>(bits, stats_);
    } catch (const std::bad_alloc&) {
        throw_memory_error();
    }
    EdgeBlocks& edges = *edges_owner;
    enc::store_header_start(bits, options);
    enc::store_header_end(bits, BEST_FLAGS, options.name);
    EncodeResult result;
    result.header_bytes = bits.bytes_out + bits.out_count + 8;

    PieceReader reader(src, piece_size_);
    std::shared_ptr<Piece> pending = reader.read();
    // An input of one short piece has work for a thread per MIN_SHARE_BYTES
    // at most.
    unsigned threads = threads_;
    if (pending->size < piece_size_ && shared_ == nullptr)
        threads = std::clamp<unsigned>(static_cast<unsigned>(pending->size / MIN_SHARE_BYTES), 1,
                                       threads);
    // The level-9 member of an input of one piece, written by its level-9
    // parse.
    NineMember nine;
    std::unique_ptr<Crew> own_crew;
    if (shared_ == nullptr) own_crew = std::make_unique<Crew>(threads - 1, false);
    Crew& crew = shared_ != nullptr ? *shared_->crew_ : *own_crew;
    Pipeline pipeline(crew, options.level, shared_ != nullptr);
    const size_t depth = threads + 1;
    bool all_read = false;

    auto write = [&](const Piece& p) {
        if (p.has_head) {
            edges.join(p.head);
        } else {
            edges.flush(false);
        }
        if (!p.segments.empty()) edges.flush(false);
        const bool ends_stored = !p.has_tail && !(p.has_head && p.segments.empty());
        for (const Segment& s : p.segments) {
            if (s.stored) {
                const bool final_block = p.last && ends_stored && &s == &p.segments.back();
                bits.send_bits(final_block ? 1 : 0, 3);
                bits.copy_stored(p.data() + s.stored_from, s.stored_len, true);
            } else {
                bits.append_bits(p.bits.data() + s.byte_offset, s.nbits);
            }
        }
        if (p.has_tail) {
            edges.flush(false);
            edges.join(p.tail);
        }
        if (p.last) edges.flush(true);
        stats_.stored += p.stats.stored;
        stats_.fixed += p.stats.fixed;
        stats_.dynamic += p.stats.dynamic;
    };

    for (;;) {
        while (!all_read && pipeline.has_room(depth)) {
            if (pending->size < piece_size_ || reader.ended()) {
                pending->last = true;
            } else {
                std::shared_ptr<Piece> next = reader.read();
                if (next->size == 0) {
                    pending->last = true;
                } else {
                    hold.release();
                    pipeline.submit(std::move(pending));
                    pending = std::move(next);
                    continue;
                }
            }
            if (hold.holding() && pipeline.in_flight() == 0) {
                nine.options = options;
                nine.options.level = 9;
                pending->nine = &nine;
            }
            pipeline.submit(std::move(pending));
            all_read = true;
        }
        if (pipeline.in_flight() == 0) break;
        std::shared_ptr<Piece> p = pipeline.next_done();
        write(*p);
    }
    bits.align_to_byte();
    enc::store_trailer(bits, reader.crc.value(), reader.bytes_in);
    bits.flush_output();
    result.bytes_out = bits.bytes_out;

    if (hold.holding()) {
        // One piece: the level-9 member of the same input, when smaller, is
        // the member.
        if (nine.bytes.size() < hold.held().size()) {
            sink.write(nine.bytes.data(), nine.bytes.size());
            result.bytes_out = static_cast<int64_t>(nine.bytes.size());
            stats_ = {};
            stats_.level_nine = true;
        } else {
            hold.release();
        }
    }

    result.bytes_in = reader.bytes_in;
    result.crc = reader.crc.value();
    return result;
}

}  // namespace vrak
