// Parallel compressor: chunk parses on worker threads, joined into the serial
// parse by the calling thread, which decides the block ends; the blocks are
// coded on the workers and their bits appended in order by the calling thread.
//
// Why a join is exact. Past the first bytes, the match finder's decisions at a
// position depend only on
// - the bytes (the hash of three bytes, the candidates, the comparisons; past
//   the end of the input the window holds zeros, in every parse alike);
// - the positions in the hash chains within MAX_DIST before it (a walk stops
//   at the first candidate that is not above its limit, and a slide only drops
//   positions that are beyond that limit already);
// - the loop's state at the start of a step: the position, and at the lazy
//   levels the held-back match (its length, its distance when it is one) and
//   whether one is held.
// The lazy levels insert every position, so a parse whose chains hold the
// 32 KiB before a position has the serial chains there. The greedy levels
// skip the insides of long matches: two parses at the same step position
// have the same chains when they inserted the same positions over the
// MAX_DIST before it. Two parses in the same state at the same step position
// with the same chains take the same steps from there on.
//
// A greedy parse started with empty chains soon steps on the serial parse's
// positions, but not on its chains: it inserted other positions before, so
// its searches see other candidates (a search stops after a few), and the
// two part again. On mixed data they agree for good only some 100 to 300
// KiB after the start, hence the long greedy lead; where they do not, the
// calling thread parses the chunk from the true state.
//
// What depends on the window's placement rather than the parse is reproduced
// from the true step positions: the serial window slides at the first step
// that ends within MIN_LOOKAHEAD of its end, and a block whose start has slid
// out cannot be stored.
//
// The calling thread reads (the source is the caller's), joins, counts and
// appends; the CRC of each chunk is computed by its parse's worker and
// combined in order. Chunks, parses and blocks are recycled, so their buffers
// keep their pages; what is in flight is bounded by the queue depth. The
// threads are a WorkerPool made for the call: parses and blocks are its jobs
// (blocks queued ahead of parses, since they free the parses' symbols and
// let the output go on); each thread has its own parser and block coder,
// made on its first job, which the job is told to use by the pool.
//
// State owned, all by the call (Run): the chunks read and not yet dropped,
// the parse and block jobs in flight with their recycled buffers, each
// thread's parser and coder, the serial window's placement replayed, the block
// being counted, the CRC so far, and the pool.
//
// Block ends need only the counts of the tally (symbols, matches, matches per
// distance code), which the calling thread keeps: a worker sums them over
// every 256 symbols of its parse, and the calling thread adds up those sums
// between the counts where a block may end, symbol by symbol only around
// them and where the serial window refills. A worker then tallies the
// block's symbols, builds its trees and codes it from bit offset 0; its bits
// do not depend on where it starts, so they are appended at the true offset.
// A stored block is the exception (it pads to a byte from the true offset):
// the worker hands back LEN, NLEN and the bytes, and the calling thread sends
// the three header bits and aligns. The last block is coded by the calling
// thread, after every other has been written.
#include "parallel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bits.h"
#include "block_coder.h"
#include "crc32.h"
#include "error.h"
#include "format.h"
#include "match_finder.h"
#include "match_finder_inline.h"
#include "member_writer.h"
#include "processors.h"
#include "worker_pool.h"

namespace vrak {

namespace enc {

class ChunkParser;

namespace parallel_detail {
class BlockWorker;

// The parser and the block coder of each thread, made on its first job that
// needs one: by the pool's thread index, the calling thread's last. Each
// is only ever used by its own thread, so that its memory stays in that
// thread's caches.
class Tools {
  public:
    explicit Tools(unsigned threads);
    ~Tools();
    ChunkParser& parser(unsigned thread);
    BlockWorker& coder(unsigned thread);

  private:
    std::vector<std::unique_ptr<ChunkParser>> parsers_;
    std::vector<std::unique_ptr<BlockWorker>> coders_;
};
}  // namespace parallel_detail

// Named rather than unnamed: the tables of these classes (and of the
// thread states they start) are then shared read-only data, not local
// writable symbols.
namespace parallel_detail {

constexpr uint64_t LAZY_LEAD = WSIZE;            // chains built before a lazy chunk
constexpr uint64_t JOIN_REACH = 8192;            // bytes past a chunk start where joins are sought
constexpr uint64_t READ_MARGIN = 2 * MAX_MATCH;  // read past a parse's end: full lookahead there
constexpr unsigned GREEDY_TRIES = 64;            // failed greedy join checks before giving up

// Input bytes per chunk parse when the caller leaves it to the level. The
// lazy levels need little lead and gain from more chunks in flight; at level 9
// single chunks take long, and smaller ones keep a slow one from holding up
// the rest; the greedy levels' long lead is paid once per chunk.
size_t chunk_for_level(int level) {
    if (level <= 3) return size_t{512} << 10;
    if (level == 9) return size_t{128} << 10;
    return size_t{256} << 10;
}

// Chunk parses queued or running at once: enough that no worker waits while
// the calling thread joins, and what bounds the memory (each holds its chunk
// and its symbols until its blocks are written).
size_t queue_depth(int level, unsigned threads) {
    const size_t n = threads;
    if (level <= 3) return n + 2;
    if (level == 9) return 3 * n;
    return 2 * n + 1;
}

// Parser state at the start of a step.
struct Record {
    uint64_t pos;        // step position
    uint32_t sym_index;  // symbols emitted before this step
    uint16_t len_avail;  // lazy: length found at pos - 1; bit 15: a match or literal is held back
    uint16_t dist;       // lazy: its distance when held back as a match
    Record() = default;
    Record(uint64_t at, size_t index, unsigned len, unsigned distance, bool avail)
        : pos(at),
          sym_index(static_cast<uint32_t>(index)),
          len_avail(static_cast<uint16_t>(len | (avail ? 0x8000u : 0))),
          dist(static_cast<uint16_t>(distance)) {}
    unsigned len() const { return len_avail & 0x7fffu; }
    bool avail() const { return (len_avail & 0x8000u) != 0; }
    bool same_state(const Record& o) const { return len_avail == o.len_avail && dist == o.dist; }
};

// Input bytes start..end(). The buffer is kept when the chunk is recycled.
struct Chunk {
    uint64_t start = 0;
    size_t size = 0;
    size_t capacity = 0;
    std::unique_ptr<uint8_t[]> buf;
    const uint8_t* bytes() const { return buf.get(); }
    uint64_t end() const { return start + size; }
    void clear() noexcept {}
};
using ChunkPtr = std::shared_ptr<const Chunk>;

// Objects handed out as shared pointers and kept, when the last owner lets
// go, for the next get(): their buffers keep their memory (and their pages
// stay mapped) instead of being allocated and cleared for every chunk.
// It must outlive every pointer it handed out.
template <class T>
class Recycler {
  public:
    Recycler() = default;
    Recycler(const Recycler&) = delete;
    Recycler& operator=(const Recycler&) = delete;

    std::shared_ptr<T> get() {
        std::unique_ptr<T> p;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                p = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!p) p = std::make_unique<T>();
        // Should the shared pointer fail to be made, its deleter keeps raw.
        T* raw = p.release();
        return std::shared_ptr<T>(raw, [this](T* t) { put(t); });
    }

  private:
    void put(T* t) noexcept {
        std::unique_ptr<T> p(t);
        p->clear();
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(p));
        } catch (...) {
            // Not kept: p frees it.
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> free_;
};

// The input bytes from..to, out of consecutive chunks.
class SpanSource final : public Source {
  public:
    SpanSource(const std::vector<ChunkPtr>& chunks, uint64_t from, uint64_t to)
        : chunks_(chunks), pos_(from), end_(to) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        size_t got = 0;
        while (got < n && pos_ < end_) {
            while (chunks_[k_]->end() <= pos_) k_++;
            const Chunk& c = *chunks_[k_];
            size_t take =
                static_cast<size_t>(std::min<uint64_t>({n - got, end_ - pos_, c.end() - pos_}));
            std::memcpy(buf + got, c.bytes() + (pos_ - c.start), take);
            got += take;
            pos_ += take;
        }
        return static_cast<ptrdiff_t>(got);
    }

  private:
    const std::vector<ChunkPtr>& chunks_;
    size_t k_ = 0;
    uint64_t pos_;
    uint64_t end_;
};

// Sums over a parse's symbols before every MARK_EVERY-th one: the input bytes
// they cover, the matches, the matches per distance code. The sums wrap; the
// differences between two marks are exact (a block holds fewer than 2^16
// symbols), so the calling thread counts whole stretches at once.
constexpr size_t MARK_EVERY = 256;
struct Mark {
    uint32_t bytes;
    uint32_t matches;
    std::array<uint16_t, D_CODES> dcodes;
};

// One parse: of a chunk from its own start, or of a stretch from the true
// state (when no join came).
struct ParseJob {
    int level = 6;
    bool lazy = true;
    uint64_t data_start = 0;   // first input byte given to the parser
    uint64_t data_end = 0;     // past the last
    uint64_t parse_start = 0;  // first step; positions before it are only inserted
    uint64_t stop_pos =
        UINT64_MAX;  // ends at the first step at or after it (else at the input's end)
    uint64_t head_lo = 0, head_hi = 0, tail_lo = UINT64_MAX;  // steps recorded
    Record start{};                                           // state at parse_start
    std::vector<uint64_t> prelude;  // greedy: inserted positions before parse_start (bits)
    std::vector<ChunkPtr> chunks;

    ChunkPtr crc_chunk;  // the chunk whose CRC the job computes, if any (until it has)
    bool has_crc = false;
    uint32_t crc = 0;  // of the input bytes crc_from..crc_from + crc_len
    uint64_t crc_from = 0;
    uint64_t crc_len = 0;

    // Literal: the byte. Match: length - 3 | distance << 8 | (distance code + 1) << 24.
    std::vector<uint32_t> syms;
    std::vector<Record> recs;
    std::vector<Mark> marks;         // marks[m]: sums over syms[0, m * MARK_EVERY)
    std::vector<uint64_t> inserted;  // greedy: bit p - parse_start set when p was inserted
    bool pending_end = false;        // lazy: the last symbol was tallied after the loop

    Job task;  // the pool's handle, running it on its thread's parser
    Tools* tools = nullptr;

    // Back to a new job's state; the buffers keep their memory.
    void clear() noexcept {
        level = 6;
        lazy = true;
        data_start = data_end = parse_start = 0;
        stop_pos = UINT64_MAX;
        head_lo = head_hi = 0;
        tail_lo = UINT64_MAX;
        start = Record{};
        prelude.clear();
        chunks.clear();
        crc_chunk.reset();
        has_crc = false;
        crc = 0;
        crc_from = crc_len = 0;
        syms.clear();
        recs.clear();
        marks.clear();
        inserted.clear();
        pending_end = false;
    }

    bool to_end() const { return stop_pos == UINT64_MAX; }
    bool inserted_at(uint64_t p) const {
        if (p < parse_start) return false;
        uint64_t i = p - parse_start;
        return (inserted[i >> 6] >> (i & 63)) & 1;
    }
    // Bit k: whether p + k was inserted (p + 63 before the parse's end).
    uint64_t inserted_word(uint64_t p) const {
        const uint64_t i = p - parse_start;
        const size_t w = static_cast<size_t>(i >> 6);
        const unsigned shift = static_cast<unsigned>(i & 63);
        const uint64_t low = inserted[w] >> shift;
        return shift == 0 ? low : low | inserted[w + 1] << (64 - shift);
    }
};

inline uint32_t match_symbol(unsigned length, unsigned dist) {
    return (length - MIN_MATCH) | dist << 8 | (dist_code_of(dist - 1) + 1) << 24;
}
inline unsigned symbol_dist(uint32_t v) { return v >> 8 & 0xffff; }

// Symbols of one job, from..to.
struct Segment {
    std::shared_ptr<ParseJob> job;
    size_t from;
    size_t to;
};

// One block whose end is known: coded on a worker from bit offset 0, then
// appended at its true offset by the calling thread.
struct BlockJob {
    int level = 6;
    std::vector<Segment> segments;
    uint64_t start = 0;            // input position of its first byte
    unsigned length = 0;           // input bytes it covers
    bool storable = false;         // its bytes are still in the serial window
    std::vector<ChunkPtr> chunks;  // over its bytes, when storable

    bool stored = false;       // sent stored: out holds LEN, NLEN and the bytes
    std::vector<uint8_t> out;  // otherwise its bits, nbits of them
    uint64_t nbits = 0;

    Job task;  // the pool's handle, coding it on its thread's coder
    Tools* tools = nullptr;

    // Back to a new block's state; the buffers keep their memory.
    void clear() noexcept {
        level = 6;
        segments.clear();
        start = 0;
        length = 0;
        storable = false;
        chunks.clear();
        stored = false;
        out.clear();
        nbits = 0;
    }
};

// Tallies a block's symbols into coder.
void tally_block(const BlockJob& block, BlockCoder& coder) {
    for (const Segment& seg : block.segments) {
        const uint32_t* syms = seg.job->syms.data();
        for (size_t i = seg.from; i < seg.to; i++)
            coder.tally(static_cast<int>(symbol_dist(syms[i])), static_cast<int>(syms[i] & 0xff),
                        0);
    }
}

// The block's bytes, contiguous: inside one chunk, or copied into scratch.
const uint8_t* block_bytes(const BlockJob& block, std::vector<uint8_t>& scratch) {
    const uint64_t from = block.start;
    const uint64_t len = block.length;
    for (const ChunkPtr& c : block.chunks) {
        if (c->end() <= from) continue;
        if (from + len <= c->end()) return c->bytes() + (from - c->start);
        break;
    }
    scratch.resize(static_cast<size_t>(len) + 1);
    uint64_t done = 0;
    for (const ChunkPtr& c : block.chunks) {
        if (c->end() <= from + done || done == len) continue;
        uint64_t take = std::min<uint64_t>(len - done, c->end() - (from + done));
        std::memcpy(scratch.data() + done, c->bytes() + (from + done - c->start), take);
        done += take;
    }
    return scratch.data();
}

// A worker's block coder, writing into the block's own buffer.
class BlockWorker {
  public:
    BlockWorker() : coder_(bits_) {}
    void run(BlockJob& block) {
        VectorSink sink(block.out);
        bits_.start_output(sink);
        coder_.start_member(block.level);
        tally_block(block, coder_);
        const uint8_t* buf = block.storable ? block_bytes(block, scratch_) : nullptr;
        coder_.flush_block(buf, block.length, 0);
        if (coder_.last_stored) {
            block.stored = true;
            block.out.clear();
            const unsigned len = block.length;
            const uint8_t head[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                     static_cast<uint8_t>(~len), static_cast<uint8_t>(~len >> 8)};
            block.out.insert(block.out.end(), head, head + 4);
            block.out.insert(block.out.end(), buf, buf + len);
            return;
        }
        block.nbits = 8 * static_cast<uint64_t>(bits_.bytes_out + bits_.out_count) +
                      static_cast<unsigned>(bits_.bit_count);
        if (bits_.bit_count != 0) bits_.store_u16(bits_.bit_buf);
        bits_.flush_output();
        bits_.sink = nullptr;
    }

  private:
    BitWriter bits_;
    BlockCoder coder_;
    std::vector<uint8_t> scratch_;
};

}  // namespace parallel_detail

using namespace parallel_detail;

// Runs the match finder's loops over one job's stretch, recording symbols
// and step states instead of tallying them.
class ChunkParser {
  public:
    void run(ParseJob& job);

  private:
    static void mark_symbols(ParseJob& job);

    MatchFinder finder;
};

namespace {

// The chunk parser's policy: records the step states the joins compare and
// the symbols, which the calling thread tallies; at the greedy levels also
// which positions entered the chains. Blocks are never ended here.
template <bool Greedy>
class RecordPolicy {
  public:
    explicit RecordPolicy(ParseJob& job)
        : job_(job), out_(job.syms), off_(job.data_start), ins_(job.inserted.data()) {}

    [[gnu::always_inline]] bool step(const MatchFinder::position& s, unsigned held_length,
                                     bool held) {
        at_ = s.pos + off_;
        if ((at_ >= job_.head_lo && at_ < job_.head_hi) || at_ >= job_.tail_lo) {
            const uint16_t dist = held && held_length >= MIN_MATCH
                                      ? static_cast<uint16_t>(s.pos - 1 - s.match_start)
                                      : 0;
            job_.recs.push_back({at_, out_.size(), held_length, dist, held});
        }
        return at_ < job_.stop_pos;
    }
    [[gnu::always_inline]] void inserted(unsigned p) {
        const uint64_t i = p + off_ - job_.parse_start;
        ins_[i >> 6] |= uint64_t{1} << (i & 63);
    }
    [[gnu::always_inline]] bool literal(unsigned c, const MatchFinder::position&) {
        if (emitting()) out_.push_back(c);
        return false;
    }
    [[gnu::always_inline]] bool match(unsigned dist, unsigned length,
                                      const MatchFinder::position&) {
        if (emitting()) out_.push_back(match_symbol(length, dist));
        return false;
    }
    [[gnu::always_inline]] void end_block(const uint8_t*, unsigned) {}
    [[gnu::always_inline]] void slid() { off_ += WSIZE; }

  private:
    // The greedy steps before the first recorded one only build the chains:
    // no join comes before it, so their symbols are never used.
    bool emitting() const { return !Greedy || at_ >= job_.head_lo; }

    ParseJob& job_;
    std::vector<uint32_t>& out_;
    uint64_t off_;     // input position of window position 0
    uint64_t* ins_;    // greedy: job.inserted
    uint64_t at_ = 0;  // input position of the step
};

}  // namespace

void ChunkParser::run(ParseJob& job) {
    if (job.crc_chunk) {
        const Chunk& c = *job.crc_chunk;
        job.crc = crc32_update(0xffffffffu, c.bytes(), c.size) ^ 0xffffffffu;
        job.crc_from = c.start;
        job.crc_len = c.size;
        job.has_crc = true;
        job.crc_chunk.reset();
    }
    SpanSource src(job.chunks, job.data_start, job.data_end);
    uint16_t flags = 0;
    finder.start_input(job.level, src, &flags);
    const unsigned local = static_cast<unsigned>(job.parse_start - job.data_start);
    const bool lazy = job.lazy;
    const std::vector<uint64_t>& prelude = job.prelude;
    finder.resume_at(
        local, [&](unsigned p) { return lazy || ((prelude[p >> 6] >> (p & 63)) & 1) != 0; },
        job.start.avail() && job.start.len() >= MIN_MATCH ? local - 1 - job.start.dist : 0);
    if (!job.lazy) job.inserted.assign((job.data_end - job.parse_start) / 64 + 2, 0);
    job.syms.reserve(static_cast<size_t>(job.data_end - std::max(job.parse_start, job.head_lo)) /
                     2);
    if (job.lazy) {
        RecordPolicy<false> record(job);
        job.pending_end = finder.parse_lazy(record, job.start.len(), job.start.avail());
    } else {
        RecordPolicy<true> record(job);
        finder.parse_greedy(record);
    }
    mark_symbols(job);
    // The input is no longer needed: its chunks can be recycled while the
    // symbols wait for their blocks.
    job.chunks.clear();
}

void ChunkParser::mark_symbols(ParseJob& job) {
    const size_t n = job.syms.size();
    job.marks.resize(n / MARK_EVERY + 1);
    Mark sum{};
    const uint32_t* syms = job.syms.data();
    for (size_t m = 0; m < job.marks.size(); m++) {
        job.marks[m] = sum;
        const size_t to = std::min(n, (m + 1) * MARK_EVERY);
        for (size_t i = m * MARK_EVERY; i < to; i++) {
            const uint32_t v = syms[i];
            const unsigned slot = v >> 24;
            if (slot != 0) {
                sum.bytes += (v & 0xff) + MIN_MATCH;
                sum.matches++;
                sum.dcodes[slot - 1]++;
            } else {
                sum.bytes++;
            }
        }
    }
}

namespace parallel_detail {

Tools::Tools(unsigned threads) {
    memory_guarded([&] {
        parsers_.resize(threads + 1);
        coders_.resize(threads + 1);
    });
}
Tools::~Tools() = default;

ChunkParser& Tools::parser(unsigned thread) {
    std::unique_ptr<ChunkParser>& p = parsers_[thread];
    if (!p) p = std::make_unique<ChunkParser>();
    return *p;
}

BlockWorker& Tools::coder(unsigned thread) {
    std::unique_ptr<BlockWorker>& c = coders_[thread];
    if (!c) c = std::make_unique<BlockWorker>();
    return *c;
}

// The pool's job functions: a parse, a block, on the tools of the thread
// that runs it.
void parse_on_worker(void* arg, unsigned thread) {
    ParseJob& job = *static_cast<ParseJob*>(arg);
    job.tools->parser(thread).run(job);
}

void code_on_worker(void* arg, unsigned thread) {
    BlockJob& block = *static_cast<BlockJob*>(arg);
    block.tools->coder(thread).run(block);
}

// A stretch of the true parse taken from one job: its symbols from..to cover
// the positions pos_from..pos_to.
struct Piece {
    std::shared_ptr<ParseJob> job;
    uint64_t pos_from;
    uint64_t pos_to;
};

// The calling thread's part: reading, joining, tallying, coding.
class Run {
  public:
    Run(Source& src, BitWriter& bits, BlockCoder& coder, int level, unsigned threads,
        size_t chunk_size, size_t greedy_lead)
        : src_(src),
          bits_(bits),
          coder_(coder),
          level_(level),
          lazy_(level >= 4),
          chunk_(std::max<size_t>(chunk_size, 1)),
          lead_(lazy_ ? LAZY_LEAD : greedy_lead),
          threads_(threads),
          tools_(threads),
          queue_depth_(queue_depth(level, threads)) {}

    void deflate();
    uint32_t crc() const { return crc_; }
    uint64_t total = 0;  // bytes read

  private:
    void read_chunk();
    void take_crc(const ParseJob& job);
    void finish_crc();
    void ensure_read(uint64_t p) {
        while (!eof_ && total < p) read_chunk();
    }
    std::vector<ChunkPtr> chunks_over(uint64_t from, uint64_t to) const;
    std::shared_ptr<ParseJob> new_job() {
        return memory_guarded([&] {
            std::shared_ptr<ParseJob> job = job_store_.get();
            job->task.set(&parse_on_worker, job.get());
            job->tools = &tools_;
            return job;
        });
    }
    std::shared_ptr<BlockJob> new_block() {
        return memory_guarded([&] {
            std::shared_ptr<BlockJob> block = block_store_.get();
            block->task.set(&code_on_worker, block.get());
            block->tools = &tools_;
            return block;
        });
    }
    std::shared_ptr<ParseJob> make_job(uint64_t c);
    // Parses job on the calling thread.
    void parse_here(ParseJob& job) {
        memory_guarded([&]() -> ChunkParser& { return tools_.parser(threads_); }).run(job);
    }
    bool true_inserted(uint64_t p) const;
    bool join(const ParseJob& cur, uint64_t valid_from, const ParseJob& next, uint64_t chunk_start,
              Record& cur_rec, Record& next_rec) const;
    std::shared_ptr<ParseJob> fallback(const Record& at, const ParseJob& like);
    void consume(const std::shared_ptr<ParseJob>& job, size_t from, size_t to, uint64_t valid_from);
    void fill_events(uint64_t b);
    const uint8_t* stored_bytes(uint64_t from, uint64_t len);
    void trim();
    bool count(unsigned dist, uint32_t covered);
    void end_block(uint64_t end);
    void drain(bool all);
    void finish();

    Source& src_;
    BitWriter& bits_;
    BlockCoder& coder_;
    int level_;
    bool lazy_;
    uint64_t chunk_;
    uint64_t lead_;  // the input a chunk parse starts from before its chunk
    unsigned threads_;
    Tools tools_;
    size_t queue_depth_;  // chunk parses queued or running
    bool eof_ = false;
    // Before everything that may hold what they hand out.
    Recycler<Chunk> chunk_store_;
    Recycler<ParseJob> job_store_;
    Recycler<BlockJob> block_store_;
    uint64_t next_job_start_ = 0;  // no chunk parse is made for an earlier chunk
    uint32_t crc_ = 0;             // of the input before crc_upto_
    uint64_t crc_upto_ = 0;
    std::deque<ChunkPtr> chunks_;
    std::deque<Piece> pieces_;  // the recent true parse, for the greedy chains
    std::vector<uint8_t> scratch_;

    // Blocks: the one being counted, and those ended but not yet written.
    WorkerPool* pool_ = nullptr;  // none: blocks are coded here as they end
    std::shared_ptr<BlockJob> block_ = new_block();
    std::deque<std::shared_ptr<BlockJob>> pending_;
    std::vector<Job*> batch_;   // ended, not yet handed to the workers
    unsigned block_lits_ = 0;   // symbols in the block
    unsigned block_dists_ = 0;  // matches in the block
    std::array<uint16_t, D_CODES> block_dcodes_{};

    // The serial window's placement and the block being tallied.
    uint64_t next_pos_ = 0;
    uint64_t block_start_ = 0;
    uint64_t base_ = 0;        // input position at window index 0
    uint64_t window_end_ = 0;  // input bytes the window has been filled to
    bool window_eof_ = false;  // the finder has seen the end of the input
};

void Run::read_chunk() {
    std::shared_ptr<Chunk> c = memory_guarded([&] {
        std::shared_ptr<Chunk> got = chunk_store_.get();
        if (got->capacity != chunk_) {
            got->buf.reset();
            got->buf = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunk_));
            got->capacity = static_cast<size_t>(chunk_);
        }
        return got;
    });
    c->start = total;
    size_t got = 0;
    uint8_t* const buf = c->buf.get();
    while (got < c->capacity) {
        ptrdiff_t n = src_.read(buf + got, c->capacity - got);
        if (n == 0) {
            eof_ = true;
            break;
        }
        if (n < 0) throw Error(ErrorCode::read, errno);
        got += static_cast<size_t>(n);
    }
    c->size = got;
    if (got == 0) return;
    total += got;
    chunks_.push_back(std::move(c));
}

// The CRC of a chunk parse's own chunk, computed on the worker; the chunks
// come in order.
void Run::take_crc(const ParseJob& job) {
    if (!job.has_crc || job.crc_from != crc_upto_) return;
    crc_ = crc32_combine(crc_, job.crc, job.crc_len);
    crc_upto_ = job.crc_from + job.crc_len;
}

// The CRC of the chunks no worker has taken.
void Run::finish_crc() {
    for (const ChunkPtr& c : chunks_) {
        if (c->end() <= crc_upto_) continue;
        const uint64_t skip = crc_upto_ - c->start;
        const size_t n = static_cast<size_t>(c->end() - crc_upto_);
        const uint32_t part = crc32_update(0xffffffffu, c->bytes() + skip, n) ^ 0xffffffffu;
        crc_ = crc32_combine(crc_, part, n);
        crc_upto_ = c->end();
    }
}

std::vector<ChunkPtr> Run::chunks_over(uint64_t from, uint64_t to) const {
    std::vector<ChunkPtr> v;
    for (const ChunkPtr& c : chunks_)
        if (c->end() > from && c->start < to) v.push_back(c);
    return v;
}

std::shared_ptr<ParseJob> Run::make_job(uint64_t c) {
    const uint64_t b = c * chunk_;
    const uint64_t next = b + chunk_;
    ensure_read(next + JOIN_REACH + READ_MARGIN);
    if (total <= b) return nullptr;
    std::shared_ptr<ParseJob> job = new_job();
    job->level = level_;
    job->lazy = lazy_;
    job->data_end = std::min(total, next + JOIN_REACH + READ_MARGIN);
    if (!(eof_ && job->data_end == total)) job->stop_pos = next + JOIN_REACH;
    const uint64_t lead = lead_;
    job->data_start = b > lead ? b - lead : 0;
    // trim() keeps the chunks of every lead. Were one gone, a greedy parse
    // could still start later (its joins check the chains); a lazy parse
    // must have the whole lead, which its joins take for granted.
    if (!lazy_ && !chunks_.empty())
        job->data_start = std::max(job->data_start, chunks_.front()->start);
    job->parse_start = lazy_ ? b : job->data_start;
    job->start = {job->parse_start, 0, MIN_MATCH - 1, 0, false};
    job->head_lo = b;
    next_job_start_ = next;
    job->head_hi = b + JOIN_REACH;
    job->tail_lo = next;
    job->chunks = chunks_over(job->data_start, job->data_end);
    for (const ChunkPtr& ch : job->chunks)
        if (ch->start == b) job->crc_chunk = ch;
    return job;
}

bool Run::true_inserted(uint64_t p) const {
    for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it)
        if (p >= it->pos_from && p < it->pos_to) return it->job->inserted_at(p);
    return false;  // not reached: the pieces cover the reach of a match
}

// First step at or after chunk_start, and past valid_from (where cur became
// true), at which next is in cur's full state.
bool Run::join(const ParseJob& cur, uint64_t valid_from, const ParseJob& next, uint64_t chunk_start,
               Record& cur_rec, Record& next_rec) const {
    size_t i = 0, j = 0;
    unsigned tries = 0;
    uint64_t clean_after = 0;  // greedy: a mismatch of inserted positions below this
    auto t_inserted = [&](uint64_t p) {
        return p >= valid_from ? cur.inserted_at(p) : true_inserted(p);
    };
    while (i < cur.recs.size() && j < next.recs.size()) {
        const Record& a = cur.recs[i];
        const Record& b = next.recs[j];
        if (a.pos < b.pos || a.pos < valid_from || a.pos < chunk_start) {
            i++;
            continue;
        }
        if (b.pos < a.pos) {
            j++;
            continue;
        }
        if (a.same_state(b) && a.pos >= clean_after) {
            bool same = true;
            if (!lazy_) {
                // A step at or after a.pos reaches back MAX_DIST at most.
                // Downwards from a.pos, 64 positions at a time where cur
                // holds the true ones; the first difference found is kept.
                const uint64_t lo = a.pos > MAX_DIST ? a.pos - MAX_DIST : 0;
                uint64_t p = a.pos;
                while (p > lo) {
                    if (p - lo >= 64 && p - 64 >= valid_from && p - 64 >= next.parse_start) {
                        const uint64_t d = next.inserted_word(p - 64) ^ cur.inserted_word(p - 64);
                        if (d != 0) {
                            same = false;
                            clean_after = p - 64 + static_cast<unsigned>(63 - std::countl_zero(d)) +
                                          MAX_DIST + 1;
                            break;
                        }
                        p -= 64;
                        continue;
                    }
                    p--;
                    if (next.inserted_at(p) != t_inserted(p)) {
                        same = false;
                        clean_after = p + MAX_DIST + 1;
                        break;
                    }
                }
                if (!same && ++tries == GREEDY_TRIES) return false;
            }
            if (same) {
                cur_rec = a;
                next_rec = b;
                return true;
            }
        }
        i++;
        j++;
    }
    return false;
}

// The stretch of like, parsed from cur's true state at its last step.
std::shared_ptr<ParseJob> Run::fallback(const Record& at, const ParseJob& like) {
    std::shared_ptr<ParseJob> job = new_job();
    job->level = level_;
    job->lazy = lazy_;
    job->parse_start = at.pos;
    job->data_start = at.pos > WSIZE ? at.pos - WSIZE : 0;
    job->data_end = like.data_end;
    job->stop_pos = like.stop_pos;
    job->tail_lo = like.tail_lo;
    job->start = at;
    if (!lazy_) {
        const uint64_t n = at.pos - job->data_start;
        job->prelude.assign(n / 64 + 1, 0);
        for (uint64_t p = 0; p < n; p++)
            if (true_inserted(job->data_start + p)) job->prelude[p >> 6] |= uint64_t{1} << (p & 63);
    }
    job->chunks = chunks_over(job->data_start, job->data_end);
    parse_here(*job);
    return job;
}

// Replays the serial window's refills at step position b: below MIN_LOOKAHEAD
// bytes ahead it slides (once the position is WSIZE + MAX_DIST in) and reads
// up to the window's end, until the end of the input has been seen.
void Run::fill_events(uint64_t b) {
    while (!window_eof_ && b + MIN_LOOKAHEAD > window_end_) {
        if (b - base_ >= WSIZE + MAX_DIST) base_ += WSIZE;
        ensure_read(window_end_ + 1);
        if (eof_ && total == window_end_) {
            window_eof_ = true;
            break;
        }
        ensure_read(base_ + WINDOW_SIZE);
        window_end_ = std::min<uint64_t>(total, base_ + WINDOW_SIZE);
    }
}

const uint8_t* Run::stored_bytes(uint64_t from, uint64_t len) {
    if (from < base_ || len > 0xffff) return nullptr;
    for (const ChunkPtr& c : chunks_) {
        if (c->end() <= from) continue;
        if (from + len <= c->end()) return c->bytes() + (from - c->start);
        break;
    }
    scratch_.resize(static_cast<size_t>(len) + 1);
    uint64_t done = 0;
    for (const ChunkPtr& c : chunks_) {
        if (c->end() <= from + done || done == len) continue;
        uint64_t take = std::min<uint64_t>(len - done, c->end() - (from + done));
        std::memcpy(scratch_.data() + done, c->bytes() + (from + done - c->start), take);
        done += take;
    }
    return scratch_.data();
}

// The block coder's tally rule, on counts alone: the block ends at
// LIT_BUFSIZE - 1 symbols, or early at a multiple of 4096 symbols by
// block_ends_early, the rule BlockCoder::early_end_check applies.
bool Run::count(unsigned dist, uint32_t covered) {
    block_lits_++;
    if (dist != 0) {
        block_dists_++;
        block_dcodes_[dist_code_of(dist - 1)]++;
    }
    if ((block_lits_ & 0xfff) != 0) return block_lits_ == LIT_BUFSIZE - 1;
    return block_ends_early(level_, block_lits_, block_dists_, covered,
                            [this](int dcode) { return block_dcodes_[dcode]; });
}

// Ends the block at input position end: codes it here without workers, or
// hands it to them.
void Run::end_block(uint64_t end) {
    BlockJob& b = *block_;
    b.level = level_;
    b.start = block_start_;
    b.length = static_cast<unsigned>(end - block_start_);
    b.storable = block_start_ >= base_ && b.length <= 0xffff;
    if (pool_ == nullptr) {
        tally_block(b, coder_);
        coder_.flush_block(stored_bytes(b.start, b.length), b.length, 0);
    } else {
        if (b.storable) b.chunks = chunks_over(b.start, end);
        batch_.push_back(&block_->task);
        pending_.push_back(std::move(block_));
    }
    block_ = new_block();
    block_lits_ = block_dists_ = 0;
    block_dcodes_.fill(0);
    block_start_ = end;
}

// Writes the coded blocks in order: those done, or all of them; waits for
// the first when too many are pending.
void Run::drain(bool all) {
    if (!batch_.empty()) {
        pool_->submit_ahead(batch_);
        batch_.clear();
    }
    // At the greedy levels blocks are long (32767 symbols at levels 1 and 2)
    // and so are the parses' leads: the parses behind the blocks waiting
    // here are then the largest part of the memory, and fewer may wait.
    const size_t max_pending = (lazy_ ? 4 : 2) * static_cast<size_t>(threads_);
    while (!pending_.empty()) {
        BlockJob& b = *pending_.front();
        if (!all && pending_.size() <= max_pending && !b.task.done()) break;
        pool_->wait(b.task, WorkerPool::Waiting::no_help);
        if (b.stored) {
            bits_.send_bits(0, 3);  // stored, not the last
            bits_.copy_stored(b.out.data(), static_cast<unsigned>(b.out.size()), false);
        } else {
            bits_.append_bits(b.out.data(), b.nbits);
        }
        pending_.pop_front();
    }
}

// The last block, coded here after every other has been written.
void Run::finish() {
    fill_events(next_pos_);
    if (pool_ != nullptr) drain(true);
    tally_block(*block_, coder_);
    coder_.flush_block(stored_bytes(block_start_, next_pos_ - block_start_),
                       static_cast<unsigned>(next_pos_ - block_start_), 1);
}

void Run::consume(const std::shared_ptr<ParseJob>& job, size_t from, size_t to,
                  uint64_t valid_from) {
    const uint32_t* syms = job->syms.data();
    const size_t last_pending = job->pending_end ? job->syms.size() - 1 : SIZE_MAX;
    uint64_t pos = next_pos_;
    const uint64_t step_shift = lazy_ ? 1 : 0;  // a lazy symbol is tallied one step on
    size_t seg_from = from;
    for (size_t i = from; i < to; i++) {
        // Up to the next count where a block may end, and while no refill of
        // the serial window falls due, only the counts change.
        const unsigned next_check = std::min((block_lits_ + 0x1000) & ~0xfffu, LIT_BUFSIZE - 1);
        const size_t quiet = next_check > block_lits_ + 1 ? next_check - block_lits_ - 1 : 0;
        if (quiet > 0) {
            const uint64_t lead = MIN_LOOKAHEAD + step_shift;
            const uint64_t pos_below = window_eof_           ? UINT64_MAX
                                       : window_end_ >= lead ? window_end_ - lead + 1
                                                             : 0;
            const size_t end = std::min(to, i + quiet);
            std::array<std::array<uint32_t, D_CODES + 1>, 4> slots{};
            std::array<uint16_t, D_CODES> jumped{};
            unsigned jumped_matches = 0;
            size_t one_by_one = 0;
            const std::vector<Mark>& marks = job->marks;
            size_t k = i;
            for (;;) {
                // Whole stretches between two marks that end before the refill.
                while (k % MARK_EVERY == 0 && k / MARK_EVERY + 1 < marks.size() &&
                       k + MARK_EVERY <= end) {
                    const Mark& a = marks[k / MARK_EVERY];
                    const Mark& b = marks[k / MARK_EVERY + 1];
                    const uint32_t bytes = b.bytes - a.bytes;
                    if (pos_below - pos < bytes || pos >= pos_below) break;
                    pos += bytes;
                    jumped_matches += b.matches - a.matches;
                    for (unsigned d = 0; d < D_CODES; d++)
                        jumped[d] = static_cast<uint16_t>(jumped[d] + b.dcodes[d] - a.dcodes[d]);
                    k += MARK_EVERY;
                }
                const size_t stop = std::min(end, (k / MARK_EVERY + 1) * MARK_EVERY);
                const size_t from_k = k;
                for (; k < stop && pos < pos_below; k++) {
                    const uint32_t v = syms[k];
                    const unsigned slot = v >> 24;
                    slots[k & 3][slot]++;
                    // Without a branch: literals and matches alternate unpredictably.
                    const uint32_t match_mask = 0u - static_cast<uint32_t>(slot != 0);
                    pos += 1 + (((v & 0xff) + MIN_MATCH - 1) & match_mask);
                }
                one_by_one += k - from_k;
                if (k != stop || k == end) break;
            }
            const unsigned n = static_cast<unsigned>(k - i);
            block_lits_ += n;
            block_dists_ += jumped_matches + static_cast<unsigned>(one_by_one) -
                            (slots[0][0] + slots[1][0] + slots[2][0] + slots[3][0]);
            for (unsigned d = 0; d < D_CODES; d++)
                block_dcodes_[d] =
                    static_cast<uint16_t>(block_dcodes_[d] + jumped[d] + slots[0][d + 1] +
                                          slots[1][d + 1] + slots[2][d + 1] + slots[3][d + 1]);
            i = k;
            if (i == to) break;
        }
        const uint32_t v = syms[i];
        const unsigned dist = symbol_dist(v);
        const unsigned lc = v & 0xff;
        const uint64_t tally_at = pos + step_shift;
        if (tally_at + MIN_LOOKAHEAD > window_end_ && !window_eof_) {
            fill_events(pos);
            fill_events(tally_at);
        }
        const bool flush = count(dist, static_cast<uint32_t>(tally_at - block_start_));
        pos += dist != 0 ? lc + MIN_MATCH : 1;
        if (flush && i != last_pending) {
            block_->segments.push_back({job, seg_from, i + 1});
            seg_from = i + 1;
            end_block(pos);
        }
    }
    if (seg_from < to) block_->segments.push_back({job, seg_from, to});
    if (!lazy_ && from < to) {
        pieces_.push_back({job, valid_from, pos});
        while (pieces_.size() > 1 && pieces_.front().pos_to + 2 * WINDOW_SIZE < pos)
            pieces_.pop_front();
    }
    next_pos_ = pos;
    trim();
    if (pool_ != nullptr) drain(false);
}

// Drops the chunks that nothing can need any more: a stored block, a parse
// from the true state, a chunk parse still to be made (its lead reaches back
// before its chunk), the CRC.
void Run::trim() {
    const uint64_t lead = lead_;
    uint64_t keep = std::min({block_start_ >= base_ ? block_start_ : next_pos_,
                              next_pos_ > 2 * WINDOW_SIZE ? next_pos_ - 2 * WINDOW_SIZE : 0,
                              next_job_start_ > lead ? next_job_start_ - lead : 0, crc_upto_});
    while (!chunks_.empty() && chunks_.front()->end() <= keep) chunks_.pop_front();
}

void Run::deflate() {
    ensure_read(WINDOW_SIZE + 1);
    window_end_ = std::min<uint64_t>(total, WINDOW_SIZE);
    if (total == 0) {
        crc_ = 0;
        const uint8_t none = 0;
        coder_.flush_block(&none, 0, 1);
        return;
    }

    // An input that ends within its first chunk is parsed here, without workers.
    if (std::shared_ptr<ParseJob> only = make_job(0); only->to_end()) {
        parse_here(*only);
        take_crc(*only);
        consume(only, 0, only->syms.size(), 0);
        finish();
        finish_crc();
        return;
    }

    // The jobs a worker may be running are held by what is declared before
    // the pool (or by members): when the call leaves by an exception, the
    // pool withdraws what is queued and joins every thread before any job
    // it could run is let go.
    std::deque<std::shared_ptr<ParseJob>> queued;
    std::shared_ptr<ParseJob> cur, next;
    WorkerPool pool(threads_);
    // Fewer threads than asked for are a shortfall of the resources the
    // caller chose the parallel encoder for: it hears of it before any
    // output, as of any other.
    if (pool.size() < threads_) throw_memory_error();
    pool_ = &pool;
    uint64_t next_chunk = 0;
    bool no_more = false;
    auto top_up = [&] {
        while (!no_more && queued.size() < queue_depth_) {
            std::shared_ptr<ParseJob> j = make_job(next_chunk);
            if (!j) {
                no_more = true;
                break;
            }
            next_chunk++;
            pool.submit(j->task);
            queued.push_back(std::move(j));
        }
    };
    top_up();

    cur = queued.front();
    queued.pop_front();
    pool.wait(cur->task, WorkerPool::Waiting::no_help);
    take_crc(*cur);
    size_t cur_from = 0;
    uint64_t valid_from = 0;
    uint64_t chunk_start = 0;

    for (;;) {
        top_up();
        if (cur->to_end() || queued.empty()) break;
        next = queued.front();
        queued.pop_front();
        chunk_start += chunk_;
        drain(false);
        pool.wait(next->task, WorkerPool::Waiting::no_help);
        take_crc(*next);

        Record a{}, b{};
        if (join(*cur, valid_from, *next, chunk_start, a, b)) {
            consume(cur, cur_from, a.sym_index, valid_from);
            cur = std::move(next);
            cur_from = b.sym_index;
            valid_from = b.pos;
        } else {
            const Record at = cur->recs.back();
            consume(cur, cur_from, at.sym_index, valid_from);
            cur = fallback(at, *next);
            cur_from = 0;
            valid_from = at.pos;
        }
    }
    consume(cur, cur_from, cur->syms.size(), valid_from);
    finish();
    // Parses past the end of the true one: only their chunks' CRCs are of
    // use. One not started is not run, and one that failed for memory is
    // not needed; finish_crc computes what they did not.
    for (const std::shared_ptr<ParseJob>& j : queued) {
        if (pool.withdraw(j->task)) continue;
        try {
            pool.wait(j->task, WorkerPool::Waiting::no_help);
            take_crc(*j);
        } catch (const Error& e) {
            if (e.code() != ErrorCode::memory) throw;
        }
    }
    finish_crc();
    pool_ = nullptr;
}

}  // namespace parallel_detail

}  // namespace enc

ParallelEncoder::ParallelEncoder(unsigned threads, size_t chunk_size, size_t greedy_lead)
    : threads_(threads == 0 ? available_processors() : threads),
      chunk_size_(std::min(chunk_size, max_chunk_size)),
      greedy_lead_(std::min(greedy_lead, max_chunk_size)) {}

unsigned ParallelEncoder::available_processors() { return vrak::available_processors(); }

EncodeResult ParallelEncoder::compress(Source& src, Sink& sink, const EncodeOptions& options) {
    if (options.level < 1 || options.level > 9) {
        throw Error(ErrorCode::bad_level);
    }
    std::unique_ptr<enc::BitWriter> bits_owner =
        memory_guarded([] { return std::make_unique<enc::BitWriter>(); });
    std::unique_ptr<enc::BlockCoder> coder_owner =
        memory_guarded([&] { return std::make_unique<enc::BlockCoder>(*bits_owner); });
    enc::BitWriter& bits = *bits_owner;
    enc::BlockCoder& coder = *coder_owner;
    uint16_t deflate_flags = options.level == 1 ? 4 : options.level == 9 ? 2 : 0;

    bits.start_output(sink);
    enc::store_header_start(bits, options);
    coder.start_member(options.level);

    const size_t chunk = chunk_size_ != 0 ? chunk_size_ : enc::chunk_for_level(options.level);
    enc::Run run(src, bits, coder, options.level, threads_, chunk, greedy_lead_);

    enc::store_header_end(bits, deflate_flags, options.name);
    EncodeResult result;
    result.header_bytes = bits.bytes_out + bits.out_count;

    run.deflate();

    enc::store_trailer(bits, run.crc(), static_cast<int64_t>(run.total));
    result.header_bytes += 8;
    bits.flush_output();

    result.bytes_in = static_cast<int64_t>(run.total);
    result.bytes_out = bits.bytes_out;
    result.crc = run.crc();
    return result;
}

}  // namespace vrak
