// Parallel compressor: chunk parses on worker threads, joined into the serial
// parse by the calling thread, which tallies, codes and writes the member.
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
// have the same chains when they inserted the same positions over the 32 KiB
// before it. Two parses in the same state at the same step position with the
// same chains take the same steps from there on.
//
// What depends on the window's placement rather than the parse is reproduced
// from the true step positions: the serial window slides at the first step
// that ends within MIN_LOOKAHEAD of its end, and a block whose start has slid
// out cannot be stored.
#include "parallel.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bits.h"
#include "crc32.h"
#include "deflate.h"
#include "deflate_inline.h"
#include "error.h"
#include "format.h"
#include "trees.h"
#include "zip.h"

namespace vrak {

namespace enc {

namespace {

constexpr uint64_t LAZY_LEAD = WSIZE;            // chains built before a lazy chunk
constexpr uint64_t GREEDY_LEAD = 48 * 1024;      // greedy parse started before a chunk
constexpr uint64_t JOIN_REACH = 8192;            // bytes past a chunk start where joins are sought
constexpr uint64_t READ_MARGIN = 2 * MAX_MATCH;  // read past a parse's end: full lookahead there
constexpr unsigned HASH_BITS_SHIFT = H_SHIFT;    // the match finder's hash step
constexpr unsigned GREEDY_TRIES = 64;            // failed greedy join checks before giving up

// Parser state at the start of a step.
struct Record {
    uint64_t pos;      // step position
    size_t sym_index;  // symbols emitted before this step
    uint16_t len;      // lazy: length found at pos - 1
    uint16_t dist;     // lazy: its distance when held back as a match
    bool avail;        // lazy: a match or literal is held back
    bool same_state(const Record& o) const {
        return len == o.len && dist == o.dist && avail == o.avail;
    }
};

struct Chunk {
    uint64_t start = 0;
    std::vector<uint8_t> data;
    uint64_t end() const { return start + data.size(); }
};
using ChunkPtr = std::shared_ptr<const Chunk>;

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
            std::memcpy(buf + got, c.data.data() + (pos_ - c.start), take);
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

    std::vector<uint32_t> syms;  // literal: the byte; match: length - 3 | distance << 8
    std::vector<Record> recs;
    std::vector<uint64_t> inserted;  // greedy: bit p - parse_start set when p was inserted
    bool pending_end = false;        // lazy: the last symbol was tallied after the loop

    std::exception_ptr error;
    bool done = false;  // under the pool's mutex

    bool to_end() const { return stop_pos == UINT64_MAX; }
    bool inserted_at(uint64_t p) const {
        uint64_t i = p - parse_start;
        return (inserted[i >> 6] >> (i & 63)) & 1;
    }
};

}  // namespace

// Runs the match finder's loops over one job's stretch, emitting symbols
// instead of tallying them.
class ChunkParser {
  public:
    ChunkParser() : coder(bits), finder(coder) {}
    void run(ParseJob& job);

  private:
    void parse_lazy(ParseJob& job, uint64_t off);
    void parse_fast(ParseJob& job, uint64_t off);
    void refill(MatchFinder::position& s, uint64_t& off);

    BitWriter bits;
    BlockCoder coder;
    MatchFinder finder;
};

void ChunkParser::refill(MatchFinder::position& s, uint64_t& off) {
    unsigned before = s.strstart;
    finder.save(s);
    while (finder.lookahead < MIN_LOOKAHEAD && !finder.eofile) finder.fill_window();
    s = finder.load();
    if (s.strstart < before) off += WSIZE;
}

void ChunkParser::run(ParseJob& job) {
    SpanSource src(job.chunks, job.data_start, job.data_end);
    uint16_t flags = 0;
    finder.lm_init(job.level, src, &flags);
    uint8_t* const win = finder.window.data();
    const unsigned local = static_cast<unsigned>(job.parse_start - job.data_start);
    for (unsigned p = 0; p < local; p++) {
        if (!job.lazy && !((job.prelude[p >> 6] >> (p & 63)) & 1)) continue;
        unsigned h = (static_cast<unsigned>(win[p]) << HASH_BITS_SHIFT) ^ win[p + 1];
        finder.chain_insert(h, p);
    }
    finder.strstart = local;
    finder.lookahead -= local;
    finder.block_start = 0;
    while (finder.lookahead < MIN_LOOKAHEAD && !finder.eofile) finder.fill_window();
    finder.ins_h = (static_cast<unsigned>(win[local]) << HASH_BITS_SHIFT) ^ win[local + 1];
    finder.match_start =
        job.start.avail && job.start.len >= MIN_MATCH ? local - 1 - job.start.dist : 0;
    if (!job.lazy) job.inserted.assign((job.data_end - job.parse_start) / 64 + 2, 0);
    job.syms.reserve(static_cast<size_t>(job.data_end - job.parse_start) / 2);
    if (job.lazy) {
        parse_lazy(job, job.data_start);
    } else {
        parse_fast(job, job.data_start);
    }
}

void ChunkParser::parse_lazy(ParseJob& job, uint64_t off) {
    const uint8_t* const win = finder.window.data();
    const unsigned max_lazy = finder.max_lazy_match;
    std::vector<uint32_t>& out = job.syms;

    MatchFinder::position s = finder.load();
    unsigned match_length = job.start.len;
    bool match_available = job.start.avail;

    while (s.lookahead != 0) {
        const uint64_t at = s.strstart + off;
        if ((at >= job.head_lo && at < job.head_hi) || at >= job.tail_lo) {
            uint16_t dist = match_available && match_length >= MIN_MATCH
                                ? static_cast<uint16_t>(s.strstart - 1 - s.match_start)
                                : 0;
            job.recs.push_back(
                {at, out.size(), static_cast<uint16_t>(match_length), dist, match_available});
        }
        if (at >= job.stop_pos) return;

        unsigned hash_head = finder.chain_insert(s.ins_h, s.strstart);
        unsigned prev_len = match_length;
        unsigned prev_match = s.match_start;
        match_length = MIN_MATCH - 1;

        if (hash_head != 0 && prev_len < max_lazy && s.strstart - hash_head <= MAX_DIST) {
            finder.prefetch_insertion(s.strstart + 1);
            MatchFinder::best_match found =
                finder.longest_match(hash_head, s.strstart, {prev_len, s.match_start});
            match_length = found.length;
            s.match_start = found.start;
            if (match_length > s.lookahead) match_length = s.lookahead;
            if (match_length == MIN_MATCH && s.strstart - s.match_start > TOO_FAR)
                match_length = MIN_MATCH - 1;
        }

        if (prev_len >= MIN_MATCH && match_length <= prev_len) {
            out.push_back((prev_len - MIN_MATCH) | (s.strstart - 1 - prev_match) << 8);
            s.lookahead -= prev_len - 1;
            for (unsigned k = prev_len - 2; k != 0; k--) {
                s.strstart++;
                finder.chain_insert(s.ins_h, s.strstart);
            }
            match_available = false;
            match_length = MIN_MATCH - 1;
            s.strstart++;
        } else if (match_available) {
            out.push_back(win[s.strstart - 1]);
            s.strstart++;
            s.lookahead--;
        } else {
            match_available = true;
            s.strstart++;
            s.lookahead--;
        }

        if (s.lookahead < MIN_LOOKAHEAD && !finder.eofile) refill(s, off);
    }
    if (match_available) {
        out.push_back(win[s.strstart - 1]);
        job.pending_end = true;
    }
}

void ChunkParser::parse_fast(ParseJob& job, uint64_t off) {
    const uint8_t* const win = finder.window.data();
    const unsigned max_insert = finder.max_lazy_match;
    std::vector<uint32_t>& out = job.syms;
    uint64_t* const ins = job.inserted.data();
    auto mark = [&](unsigned p) {
        uint64_t i = p + off - job.parse_start;
        ins[i >> 6] |= uint64_t{1} << (i & 63);
    };

    MatchFinder::position s = finder.load();
    unsigned match_length = 0;

    while (s.lookahead != 0) {
        const uint64_t at = s.strstart + off;
        if ((at >= job.head_lo && at < job.head_hi) || at >= job.tail_lo)
            job.recs.push_back({at, out.size(), 0, 0, false});
        if (at >= job.stop_pos) return;

        unsigned hash_head = finder.chain_insert(s.ins_h, s.strstart);
        mark(s.strstart);
        if (hash_head != 0 && s.strstart - hash_head <= MAX_DIST) {
            MatchFinder::best_match found =
                finder.longest_match(hash_head, s.strstart, {MIN_MATCH - 1, s.match_start});
            match_length = found.length;
            s.match_start = found.start;
            if (match_length > s.lookahead) match_length = s.lookahead;
        }

        if (match_length >= MIN_MATCH) {
            out.push_back((match_length - MIN_MATCH) | (s.strstart - s.match_start) << 8);
            s.lookahead -= match_length;
            if (match_length <= max_insert) {
                match_length--;
                do {
                    s.strstart++;
                    finder.chain_insert(s.ins_h, s.strstart);
                    mark(s.strstart);
                } while (--match_length != 0);
                s.strstart++;
            } else {
                s.strstart += match_length;
                match_length = 0;
                s.ins_h = (static_cast<unsigned>(win[s.strstart]) << HASH_BITS_SHIFT) ^
                          win[s.strstart + 1];
            }
        } else {
            out.push_back(win[s.strstart]);
            s.lookahead--;
            s.strstart++;
        }

        if (s.lookahead < MIN_LOOKAHEAD && !finder.eofile) refill(s, off);
    }
}

namespace {

// Workers that run parse jobs, with every signal blocked.
class WorkerPool {
  public:
    explicit WorkerPool(unsigned n) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            for (unsigned i = 0; i < n; i++) threads_.emplace_back([this] { work(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            stop();
            throw Error(ErrorCode::memory, "out of memory");
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::shared_ptr<ParseJob> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(job));
        }
        work_ready_.notify_one();
    }

    void wait(const ParseJob& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_done_.wait(lock, [&] { return job.done; });
    }

  private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    void work() {
        std::unique_ptr<ChunkParser> parser;
        for (;;) {
            std::shared_ptr<ParseJob> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                if (!parser) parser = std::make_unique<ChunkParser>();
                parser->run(*job);
            } catch (...) {
                job->error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job->done = true;
            }
            job_done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<ParseJob>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

void rethrow_job_error(const ParseJob& job) {
    if (!job.error) return;
    try {
        std::rethrow_exception(job.error);
    } catch (const std::bad_alloc&) {
        throw Error(ErrorCode::memory, "out of memory");
    }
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
        size_t chunk_size)
        : src_(src),
          bits_(bits),
          coder_(coder),
          level_(level),
          lazy_(level >= 4),
          chunk_(std::max<size_t>(chunk_size, 1)),
          threads_(threads) {}

    void deflate();
    Crc32 crc;
    uint64_t total = 0;  // bytes read

  private:
    void read_chunk();
    void ensure_read(uint64_t p) {
        while (!eof_ && total < p) read_chunk();
    }
    std::vector<ChunkPtr> chunks_over(uint64_t from, uint64_t to) const;
    std::shared_ptr<ParseJob> make_job(uint64_t c);
    bool true_inserted(uint64_t p) const;
    bool join(const ParseJob& cur, uint64_t valid_from, const ParseJob& next, uint64_t chunk_start,
              Record& cur_rec, Record& next_rec) const;
    std::shared_ptr<ParseJob> fallback(const Record& at, const ParseJob& like);
    void consume(const std::shared_ptr<ParseJob>& job, size_t from, size_t to, uint64_t valid_from);
    void fill_events(uint64_t b);
    const uint8_t* stored_bytes(uint64_t from, uint64_t len);
    void trim();

    Source& src_;
    BitWriter& bits_;
    BlockCoder& coder_;
    int level_;
    bool lazy_;
    uint64_t chunk_;
    unsigned threads_;
    bool eof_ = false;
    std::deque<ChunkPtr> chunks_;
    std::deque<Piece> pieces_;  // the recent true parse, for the greedy chains
    std::unique_ptr<ChunkParser> own_parser_;
    std::vector<uint8_t> scratch_;

    // The serial window's placement and the block being tallied.
    uint64_t next_pos_ = 0;
    uint64_t block_start_ = 0;
    uint64_t base_ = 0;        // input position at window index 0
    uint64_t window_end_ = 0;  // input bytes the window has been filled to
    bool window_eof_ = false;  // the finder has seen the end of the input
};

void Run::read_chunk() {
    auto c = std::make_shared<Chunk>();
    c->start = total;
    c->data.resize(static_cast<size_t>(chunk_));
    size_t got = 0;
    while (got < c->data.size()) {
        ptrdiff_t n = src_.read(c->data.data() + got, c->data.size() - got);
        if (n == 0) {
            eof_ = true;
            break;
        }
        if (n < 0) throw Error(ErrorCode::read, "read error", errno);
        got += static_cast<size_t>(n);
    }
    c->data.resize(got);
    if (got == 0) return;
    crc.update(c->data.data(), got);
    total += got;
    chunks_.push_back(std::move(c));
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
    auto job = std::make_shared<ParseJob>();
    job->level = level_;
    job->lazy = lazy_;
    job->data_end = std::min(total, next + JOIN_REACH + READ_MARGIN);
    if (!(eof_ && job->data_end == total)) job->stop_pos = next + JOIN_REACH;
    const uint64_t lead = lazy_ ? LAZY_LEAD : GREEDY_LEAD;
    job->data_start = b > lead ? b - lead : 0;
    job->parse_start = lazy_ ? b : job->data_start;
    job->start = {job->parse_start, 0, MIN_MATCH - 1, 0, false};
    job->head_lo = b;
    job->head_hi = b + JOIN_REACH;
    job->tail_lo = next;
    job->chunks = chunks_over(job->data_start, job->data_end);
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
                const uint64_t lo = a.pos > WSIZE ? a.pos - WSIZE : 0;
                for (uint64_t p = a.pos; p-- > lo;) {
                    if (next.inserted_at(p) != t_inserted(p)) {
                        same = false;
                        clean_after = p + WSIZE + 1;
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
    auto job = std::make_shared<ParseJob>();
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
    try {
        if (!own_parser_) own_parser_ = std::make_unique<ChunkParser>();
    } catch (const std::bad_alloc&) {
        throw Error(ErrorCode::memory, "out of memory");
    }
    own_parser_->run(*job);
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
        if (from + len <= c->end()) return c->data.data() + (from - c->start);
        break;
    }
    scratch_.resize(static_cast<size_t>(len) + 1);
    uint64_t done = 0;
    for (const ChunkPtr& c : chunks_) {
        if (c->end() <= from + done || done == len) continue;
        uint64_t take = std::min<uint64_t>(len - done, c->end() - (from + done));
        std::memcpy(scratch_.data() + done, c->data.data() + (from + done - c->start), take);
        done += take;
    }
    return scratch_.data();
}

void Run::consume(const std::shared_ptr<ParseJob>& job, size_t from, size_t to,
                  uint64_t valid_from) {
    const uint32_t* syms = job->syms.data();
    const size_t last_pending = job->pending_end ? job->syms.size() - 1 : SIZE_MAX;
    uint64_t pos = next_pos_;
    const uint64_t step_shift = lazy_ ? 1 : 0;  // a lazy symbol is tallied one step on
    for (size_t i = from; i < to; i++) {
        const uint32_t v = syms[i];
        const unsigned dist = v >> 8;
        const unsigned lc = v & 0xff;
        const uint64_t tally_at = pos + step_shift;
        if (tally_at + MIN_LOOKAHEAD > window_end_ && !window_eof_) {
            fill_events(pos);
            fill_events(tally_at);
        }
        int flush = coder_.ct_tally(static_cast<int>(dist), static_cast<int>(lc),
                                    static_cast<uint32_t>(tally_at - block_start_));
        pos += dist != 0 ? lc + MIN_MATCH : 1;
        if (flush && i != last_pending) {
            coder_.flush_block(stored_bytes(block_start_, pos - block_start_),
                               static_cast<unsigned>(pos - block_start_), 0);
            block_start_ = pos;
        }
    }
    if (!lazy_ && from < to) {
        pieces_.push_back({job, valid_from, pos});
        while (pieces_.size() > 1 && pieces_.front().pos_to + 2 * WINDOW_SIZE < pos)
            pieces_.pop_front();
    }
    next_pos_ = pos;
    trim();
}

void Run::trim() {
    uint64_t keep = std::min(block_start_ >= base_ ? block_start_ : next_pos_,
                             next_pos_ > 2 * WINDOW_SIZE ? next_pos_ - 2 * WINDOW_SIZE : 0);
    while (!chunks_.empty() && chunks_.front()->end() <= keep) chunks_.pop_front();
}

void Run::deflate() {
    ensure_read(WINDOW_SIZE + 1);
    window_end_ = std::min<uint64_t>(total, WINDOW_SIZE);
    if (total == 0) {
        const uint8_t none = 0;
        coder_.flush_block(&none, 0, 1);
        return;
    }

    // An input that ends within its first chunk is parsed here, without workers.
    if (std::shared_ptr<ParseJob> only = make_job(0); only->to_end()) {
        try {
            if (!own_parser_) own_parser_ = std::make_unique<ChunkParser>();
        } catch (const std::bad_alloc&) {
            throw Error(ErrorCode::memory, "out of memory");
        }
        own_parser_->run(*only);
        consume(only, 0, only->syms.size(), 0);
        fill_events(next_pos_);
        coder_.flush_block(stored_bytes(block_start_, next_pos_ - block_start_),
                           static_cast<unsigned>(next_pos_ - block_start_), 1);
        return;
    }

    WorkerPool pool(threads_);
    std::deque<std::shared_ptr<ParseJob>> queued;
    uint64_t next_chunk = 0;
    bool no_more = false;
    auto top_up = [&] {
        while (!no_more && queued.size() < 2 * static_cast<size_t>(threads_) + 1) {
            std::shared_ptr<ParseJob> j = make_job(next_chunk);
            if (!j) {
                no_more = true;
                break;
            }
            next_chunk++;
            pool.submit(j);
            queued.push_back(std::move(j));
        }
    };
    top_up();

    std::shared_ptr<ParseJob> cur = queued.front();
    queued.pop_front();
    pool.wait(*cur);
    rethrow_job_error(*cur);
    size_t cur_from = 0;
    uint64_t valid_from = 0;
    uint64_t chunk_start = 0;

    for (;;) {
        top_up();
        if (cur->to_end() || queued.empty()) break;
        std::shared_ptr<ParseJob> next = queued.front();
        queued.pop_front();
        chunk_start += chunk_;
        pool.wait(*next);
        rethrow_job_error(*next);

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
    fill_events(next_pos_);
    coder_.flush_block(stored_bytes(block_start_, next_pos_ - block_start_),
                       static_cast<unsigned>(next_pos_ - block_start_), 1);
}

}  // namespace

}  // namespace enc

ParallelEncoder::ParallelEncoder(unsigned threads, size_t chunk_size)
    : threads_(threads == 0 ? available_processors() : threads),
      chunk_size_(chunk_size == 0 ? 1 : chunk_size) {}

unsigned ParallelEncoder::available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

EncodeResult ParallelEncoder::compress(Source& src, Sink& sink, const EncodeOptions& options) {
    if (options.level < 1 || options.level > 9) {
        throw Error(ErrorCode::bad_level, "bad pack level");
    }
    std::unique_ptr<enc::BitWriter> bits_owner;
    std::unique_ptr<enc::BlockCoder> coder_owner;
    try {
        bits_owner = std::make_unique<enc::BitWriter>();
        coder_owner = std::make_unique<enc::BlockCoder>(*bits_owner);
    } catch (const std::bad_alloc&) {
        throw Error(ErrorCode::memory, "out of memory");
    }
    enc::BitWriter& bits = *bits_owner;
    enc::BlockCoder& coder = *coder_owner;
    uint16_t deflate_flags = options.level == 1 ? 4 : options.level == 9 ? 2 : 0;

    bits.bi_init(sink);
    bits.store_byte(MEMBER_MAGIC[0]);
    bits.store_byte(MEMBER_MAGIC[1]);
    bits.store_byte(DEFLATED);
    bits.store_byte(options.name != nullptr ? ORIG_NAME : 0);
    const int64_t stamp = options.time_stamp;
    bits.store_u32(stamp >= 0 && stamp <= 0xffffffffLL ? static_cast<uint32_t>(stamp) : 0u);
    coder.ct_init(options.level);

    enc::Run run(src, bits, coder, options.level, threads_, chunk_size_);

    bits.store_byte(deflate_flags & 0xff);
    bits.store_byte(OS_CODE);
    if (options.name != nullptr) {
        const char* p = options.name;
        do bits.store_byte(static_cast<uint8_t>(*p));
        while (*p++ != '\0');
    }
    EncodeResult result;
    result.header_bytes = bits.bytes_out + bits.outcnt;

    run.deflate();

    enc::store_trailer(bits, run.crc.value(), static_cast<int64_t>(run.total));
    result.header_bytes += 8;
    bits.flush_outbuf();

    result.bytes_in = static_cast<int64_t>(run.total);
    result.bytes_out = bits.bytes_out;
    result.crc = run.crc.value();
    return result;
}

}  // namespace vrak
