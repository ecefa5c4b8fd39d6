// The parallel decoder's orchestration: the calling thread reads the input
// ahead, hands pieces of it to the workers of a WorkerPool, runs the serial
// Inflater as the reference and takes a piece's output wherever its position
// reaches the piece's start exactly, at a block boundary, and the piece is
// already decoded. A piece that is not ready then is not waited for: this
// thread keeps the 32 KiB of output before the piece's start (what its
// stand-ins refer to), decodes on itself, and at a later block boundary of
// the piece that a worker has decoded past takes the piece's output from
// there to the last boundary the worker has reached, the worker told to
// stop; a piece the serial position passes that way is dropped. The calling
// thread never waits for a worker to decode one, so the workers only ever
// save it work, and on a machine too busy to run them it decodes alone.
// Turning a taken piece's stand-ins into bytes (with their CRC-32) is a job
// for the workers too, behind the new window this thread makes at once; it
// takes that job back and runs it itself where it would otherwise wait, and
// of a job a worker has begun it takes the bytes made so far and makes the
// rest itself as it writes the piece, never waiting for it.
//
// This thread watches its own share of a processor: the first milliseconds
// of a stream are decoded before any worker starts, and if other processes
// want every processor (its share falls below BUSY_SHARE), the stream is
// decoded here alone, the workers not started or sent away for good, since
// workers that get a processor only now and then cost this thread more
// than they save, their end among it.
//
// Positions are counted in the bytes the context has been given through
// source(), in bits where a bit matters. The serial decoder loads its input
// in whole INBUFSIZ loads from the first byte on, so the load that holds any
// byte is known; after a piece, the context gets the load that holds the
// piece's end, as a serial run would have it. At a block boundary the
// Inflater holds at most one whole byte read ahead, and within the next
// block's first bits it reads the same bytes whichever it held, so starting
// it there with none changes nothing it does. Pieces never consume a bit
// within PIECE_IN_MARGIN bytes of the data they were given, so the end of
// the input is always met by the serial decoder.
//
// After a short stream, as in a file of many members, the slots hold runs of
// whole members instead (member_run.h): the calling thread takes a run's
// stream where its position reaches the stream's start exactly, after the
// serial code has read and checked the header before it; the trailer after
// it is read and checked by the serial code too. A stream whose run a worker
// is still decoding, this thread decodes alone, racing the run: it gives way
// as soon as the run gets there, or takes its own output as the run's.
//
// State owned: the read-ahead, the pool, the slots (a piece or a run with its
// buffers and jobs), the buffers lent to resolving, the pieces or runs in
// flight in input order, the pieces taken whose output is still to be
// written, what the streams so far tell about the runs to cut (their lengths
// and output), the decoder and output buffer this thread races late runs
// with, and where the measure of its share began.
#include "parallel_inflate.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "block_search.h"
#include "crc32.h"
#include "detect.h"
#include "member_run.h"
#include "processors.h"
#include "worker_pool.h"

namespace vrak {

namespace {

constexpr uint64_t NONE = ~uint64_t{0};
constexpr uint64_t NOT_KEPT = NONE - 1;  // a piece's window looked for and not had
constexpr size_t DEFAULT_CHUNK = size_t{128} << 10;
constexpr size_t SPARE_SLOTS = 4;         // slots beyond one per worker
constexpr uint64_t MAX_LEAD = 8;          // chunks
constexpr uint64_t FIRST_LEAD = 3;        // chunks, once the workers start after a first look
constexpr size_t PIECE_BLOCK_CHUNKS = 8;  // read-ahead block size for pieces
constexpr size_t PIECE_READ_PAST = 16;    // bytes a piece's input is readable past its end
constexpr size_t PIECE_SPARE_BLOCKS = 4;  // spare blocks for pieces, their pages touched
constexpr unsigned GIVE_UP_AFTER = 12;    // pieces too late in a row
// Fewer workers decode serially: a single one, decoding stand-ins at a third
// of this thread's speed, covers too little of a stream to pay for the
// read-ahead, the piece copies and the pieces it finishes too late.
constexpr unsigned MIN_WORKERS = 2;
constexpr uint64_t RUN_SPAN_PAST = 64;  // input a run is given past its range
constexpr size_t RUNS_SPARE = 2;        // runs in flight beyond one per worker
constexpr size_t RUNS_START = 16;       // runs in flight at first
constexpr unsigned PAUSE_STREAMS = 64;  // streams decoded alone after runs too late in a row
constexpr unsigned MAX_PAUSE_STREAMS = 1024;
constexpr unsigned SHARE_STREAMS = 32;  // streams over which this thread's share is told
constexpr size_t RUN_BLOCK_CHUNKS = 8;  // read-ahead block size in member mode
constexpr size_t PREFAULT_BLOCKS = 8;   // spare blocks whose pages the workers touch
// Input a run's room of output can come from (stored blocks add 5 bytes to
// every 64 KiB at most).
constexpr uint64_t RUN_IN_FAR = RUN_OUT_CAP + RUN_OUT_CAP / 1024;
// Input queued as runs ahead of the serial position at most: with members
// that hardly compress, the runs' input and output would pass the memory
// bound long before every worker has a run.
constexpr uint64_t RUN_LOOKAHEAD = uint64_t{8} << 20;
constexpr size_t RESOLVE_STEP = size_t{64} << 10;  // cells resolved between looks at a stop
// Buffers for the bytes of taken pieces that workers resolve, lent to as
// many pieces taken and not yet written at once; a piece taken when none is
// free is resolved by the calling thread as it writes it.
constexpr size_t OUT_BUFFERS = 8;

// Copies n bytes from offset o of a piece's output, whose first p bytes
// (resolved from cells) are at pre and the rest at bytes.
void copy_piece_output(const uint8_t* pre, size_t p, const uint8_t* bytes, size_t o, size_t n,
                       uint8_t* dst) {
    if (o < p) {
        const size_t k = std::min(n, p - o);
        std::memcpy(dst, pre + o, k);
        dst += k;
        o += k;
        n -= k;
    }
    if (n != 0) std::memcpy(dst, bytes + (o - p), n);
}

// The calling thread's share of a processor that tells a busy machine, and
// the time it is measured over at least (in seconds), then how often.
constexpr double BUSY_SHARE = 0.6;
constexpr double SHARE_AFTER = 0.008;
constexpr std::chrono::milliseconds SHARE_FIRST{8};
constexpr std::chrono::milliseconds SHARE_EVERY{1};
// Input of a stream's first stretch at most: more comes in that time only
// when it hardly shrinks (stored blocks), and then this thread decodes alone.
constexpr uint64_t FLAT_LOOK = uint64_t{4} << 20;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

enum class SlotUse : uint8_t {
    free,
    in_flight,  // queued or being decoded, ahead of the serial position
    retiring,   // dropped while a worker decodes it: free once its job is done
    taken,      // its output is the stream's, waiting to be written
};

struct Slot;
void resolve(Slot& s);

// A piece with the jobs that work on it and what taking it leaves to write.
struct Slot {
    Slot() : hist(new uint8_t[256 + PIECE_HIST]), pending(new uint8_t[WSIZE]) {
        for (unsigned i = 0; i < 256; i++) hist[i] = static_cast<uint8_t>(i);
        decode.set([](void* self) { static_cast<Slot*>(self)->work(); }, this);
        resolve_job.set([](void* self) { resolve(*static_cast<Slot*>(self)); }, this);
    }

    // The buffers, given back (at the end, by whichever thread).
    void free_buffers() {
        piece.data.reset();
        piece.cells.reset();
        piece.bytes.reset();
        run.free_context();
        hist.reset();
        pending.reset();
    }

    void work() {
        if (members) {
            decode_member_run(piece, run);
        } else {
            decode_piece(piece);
        }
    }

    Piece piece;
    Job decode;
    Job resolve_job;  // once taken: resolve() by a worker
    enum class Resolving : uint8_t { here, queued, done } resolving = Resolving::done;
    SlotUse use = SlotUse::free;
    bool decoded = false;  // the decode job is done and its results seen

    // A run of whole members rather than a piece of one stream; the run and
    // the first of its segments not yet passed by the serial position.
    bool members = false;
    MemberRun run;
    size_t next_segment = 0;
    bool followed = false;               // its rest is queued as a run of its own, or need not be
    ReadAhead::Block* pinned = nullptr;  // the read-ahead block it reads in place
    bool by_owner = false;               // decoded by the calling thread

    // Once taken, with the window still to be written: the 32 KiB before the
    // piece and the w bytes of it not yet written, then flushed bytes of the
    // piece's own output in whole windows. resolve() turns the cells into
    // bytes, into out, and takes the CRC-32 of the bytes to write; out is
    // apart from the cells, so that the owner can make the same bytes from
    // them while a worker that runs the job is held off the processor.
    std::unique_ptr<uint8_t[]> hist;  // 256 + PIECE_HIST: a cell's byte is hist[cell]
    std::unique_ptr<uint8_t[]> pending;
    uint8_t* out = nullptr;            // one of the owner's OUT_BUFFERS while it is lent
    std::atomic<size_t> out_ready{0};  // bytes of out made so far
    std::atomic<bool> resolve_stop{false};
    size_t w = 0;
    size_t flushed = 0;
    uint32_t write_crc = 0;

    // The part of the piece's output taken: the first pre bytes as cells
    // from cells on, the rest as bytes from bytes on. All of it when taken
    // at its start; from a later block boundary on when taken there, the
    // window before its start kept in hist since the serial position
    // passed it (kept_at).
    const uint16_t* cells = nullptr;
    const uint8_t* bytes = nullptr;
    size_t pre = 0;
    uint64_t kept_at = NONE;
    int64_t kept_out = 0;  // the stream's output there
};

// The piece's cells still to be written as bytes, into the slot's out, a
// step at a time, each published in out_ready, then the CRC-32 of what is
// written from them and the bytes after them; it stops between steps once
// the owner, no longer waiting for it, says so.
void resolve(Slot& s) {
    const size_t n = std::min(s.pre, s.flushed);
    const uint16_t* const cells = s.cells;
    uint8_t* const out = s.out;
    uint32_t crc = crc32_update(0xffffffffu, s.pending.get(), s.w);
    for (size_t o = 0; o < n; o += RESOLVE_STEP) {
        if (s.resolve_stop.load(std::memory_order_relaxed)) return;
        const size_t k = std::min(RESOLVE_STEP, n - o);
        cells_to_bytes(cells + o, k, s.hist.get(), out + o);
        crc = crc32_update(crc, out + o, k);
        s.out_ready.store(o + k, std::memory_order_release);
    }
    if (s.flushed > s.pre) crc = crc32_update(crc, s.bytes, s.flushed - s.pre);
    s.write_crc = crc ^ 0xffffffffu;
}

// Workers for threads asked for: no more than the processors beside this
// thread's, since at background priority the rest would only take this
// thread's own processor from it; none below MIN_WORKERS.
unsigned worker_count(unsigned threads, bool always) {
    const unsigned n = always ? threads : std::min(threads, available_processors() - 1);
    return n >= MIN_WORKERS ? n : 0;
}

}  // namespace

struct ParallelInflate::Impl {
    Impl(DecodeContext& ctx, Inflater& inflater, Source& src, unsigned threads, size_t chunk_bytes,
         bool always)
        : c(ctx),
          inf(inflater),
          ra(src),
          workers(worker_count(threads, always)),
          always_workers(always),
          chunk(std::max<size_t>(chunk_bytes == 0 ? DEFAULT_CHUNK : chunk_bytes,
                                 4 * PIECE_IN_MARGIN)) {}
    ~Impl() {
        for (auto& s : slots) s->piece.cancel = true;
        // Not while the workers are held off the processors: this thread
        // would wait for the ones that took a share.
        if (pool && paused == 0 && late_in_a_row < GIVE_UP_AFTER) free_side_by_side();
        // Joined rather than abandoned: a process that exits next would
        // wait for the threads to leave all the same, with none of its own
        // left to give them a processor.
        pool.reset();  // before the slots its jobs work on
    }

    // Frees the slots' buffers and the read-ahead's blocks, most of the pages
    // touched, with the workers side by side (giving pages back costs about a
    // fifth of what touching them did); this thread takes its share as it
    // waits. A slot a worker still decodes is freed with the pool.
    void free_side_by_side() {
        std::vector<Job*> jobs;
        bool busy = false;  // a worker still reads a block in place or writes one
        for (auto& p : slots) {
            Slot& s = *p;
            const JobState a = s.decode.state();
            const JobState b = s.resolve_job.state();
            if ((a == JobState::queued && !pool->try_withdraw(s.decode)) ||
                a == JobState::running || b == JobState::queued || b == JobState::running) {
                busy = true;
                continue;
            }
            s.decode.set([](void* self) { static_cast<Slot*>(self)->free_buffers(); }, &s);
            jobs.push_back(&s.decode);
        }
        for (Prefault& p : prefault)
            if (p.block != nullptr && !pool->try_withdraw(p.job) && !p.job.done()) busy = true;
        if (!busy) {
            spare_job.set([](void* self) { static_cast<Impl*>(self)->free_own(); }, this);
            jobs.push_back(&spare_job);
        }
        try {
            if (!pool->try_submit(std::span<Job* const>(jobs.data(), jobs.size())))
                return;  // freed with the pool, then
            // From the back, while the workers take them from the front.
            for (size_t i = jobs.size(); i-- > 0;) pool->wait(*jobs[i]);
        } catch (...) {
            // Nothing these jobs do throws; a failure kept from before is
            // of no use now.
        }
    }

    void free_own() {
        ra.free_blocks();
        lone.reset();
        lone_out.reset();
    }
    Job spare_job;
    struct Prefault {
        Job job;
        ReadAhead::Block* block = nullptr;  // until handed to the read-ahead
    };
    Prefault prefault[PREFAULT_BLOCKS];

    // Ends the pool without waiting for its workers (jobs still running use
    // the slots: they are kept until the last worker has left); the rest is
    // decoded here alone.
    // Runs of members that read the read-ahead in place, and the spare
    // blocks whose pages a worker touches, live in memory this thread goes on
    // using and freeing: with any of them in flight the workers are joined
    // instead (cancelled runs end within a window of output).
    // Pieces of one stream read the blocks in place too: those blocks go
    // with the pool, the read-ahead keeping a copy of what it has yet to
    // serve.
    void stop_workers() {
        for (auto& s : slots) s->piece.cancel = true;
        bool in_place = false;
        for (auto& s : slots) in_place = in_place || (s->members && s->pinned != nullptr);
        for (Prefault& p : prefault) in_place = in_place || p.block != nullptr;
        struct Kept {
            std::vector<std::unique_ptr<Slot>> s;
            std::vector<std::unique_ptr<uint8_t[]>> o;
            std::vector<std::unique_ptr<ReadAhead::Block>> b;
        };
        if (!in_place) {
            try {
                auto kept = std::make_shared<Kept>();
                kept->b = ra.detach();
                for (auto& s : slots) s->pinned = nullptr;
                kept->s = std::move(slots);
                kept->o = std::move(outs);
                WorkerPool::abandon(std::move(pool), std::move(kept));
            } catch (const std::bad_alloc&) {
                pool.reset();
            }
        }
        pool.reset();
        for (auto& s : slots)
            if (s->pinned != nullptr) ra.unpin(s->pinned);
        slots.clear();
        outs.clear();
        free_outs.clear();
        free_slots.clear();
        retiring.clear();
        workers = 0;
    }

    DecodeContext& c;
    Inflater& inf;
    ReadAhead ra;
    unsigned workers;
    bool always_workers;
    size_t chunk;

    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::unique_ptr<uint8_t[]>> outs;  // OUT_BUFFERS
    std::vector<uint8_t*> free_outs;
    std::vector<Slot*> free_slots;
    std::vector<Slot*> retiring;
    std::deque<Slot*> queue;     // in flight, in input order
    std::deque<Slot*> deferred;  // taken, in order, not yet written
    uint64_t next_grid = 0;      // the next piece starts at next_grid * chunk
    bool no_more_slots = false;
    // Pieces in flight at most: a few at first, more as pieces are taken, so
    // that a short input does not set every worker decoding past its end.
    size_t allowed = 2;

    uint64_t load_origin = 0;  // start of a load of the current stream
    std::vector<uint8_t> prefix;
    std::unique_ptr<uint8_t[]> assembly{new uint8_t[WSIZE]};
    unsigned short_streams = 0;  // streams in a row too short to gain from pieces
    // This thread's own decoding of a member's stream, racing a late run.
    std::unique_ptr<MemberRun> lone;
    std::unique_ptr<uint8_t[]> lone_out;

    std::unique_ptr<WorkerPool> pool;  // last: gone before the slots

    // Input bytes a piece is given: its chunk and enough after it to end
    // the last block begun in it.
    size_t piece_span() const { return chunk + std::max<size_t>(chunk / 2, 64 << 10); }
    // The read-ahead's block size while pieces read it in place.
    size_t piece_block() const { return PIECE_BLOCK_CHUNKS * chunk + piece_span(); }
    bool piece_spares = false;  // the spare blocks for pieces are had

    // Takes every slot, piece buffer and read-ahead byte the stream may use
    // before the workers start: an allocation later could wait on a worker
    // of lower priority that holds the memory map's lock while it faults in
    // its pages. Then starts the workers.
    bool start_pool() {
        if (pool) return true;
        try {
            while (slots.size() < workers + SPARE_SLOTS) {
                auto s = std::make_unique<Slot>();
                free_slots.push_back(s.get());
                slots.push_back(std::move(s));
            }
            // Pieces read the read-ahead's blocks in place (more of them,
            // their pages touched by the workers, once the pool is there).
            ra.set_block_size(piece_block());
            ra.reserve(piece_block());
            while (outs.size() < OUT_BUFFERS) {
                outs.emplace_back(new uint8_t[PIECE_CELL_CAP]);
                free_outs.push_back(outs.back().get());
            }
            if (!lone) {
                lone = std::make_unique<MemberRun>();
                lone_out.reset(new uint8_t[WSIZE + RUN_OUT_CAP]);
            }
        } catch (const std::bad_alloc&) {
            // With the slots had so far, or none.
            no_more_slots = true;
            if (slots.empty()) {
                workers = 0;
                return false;
            }
        }
        try {
            pool = std::make_unique<WorkerPool>(workers, WorkerPool::Priority::background);
        } catch (const std::bad_alloc&) {
            workers = 0;
            return false;
        }
        if (pool->size() == 0) {
            pool.reset();
            workers = 0;
            return false;
        }
        return true;
    }

    // True once the slot's decode job is done (its results then readable).
    bool decoded(Slot& s) {
        if (s.decoded) return true;
        if (!s.decode.done()) return false;
        pool->wait(s.decode);  // done: takes back its failure, if any
        s.decoded = true;
        return true;
    }

    // Chunks left between the serial position and the next piece queued:
    // more each time a piece comes too late, so that with few workers, or
    // workers that get little processor time, pieces are queued where they
    // can be done before the serial decoder reaches them.
    uint64_t lead = 0;
    // Fewer pieces in flight too, so that workers that cannot keep up do
    // not take processors from this thread; after many late pieces in a row
    // the rest of the stream is decoded here alone.
    unsigned late_in_a_row = 0;
    // This thread's share of a processor since the workers were given the
    // stream: below BUSY_SHARE, other processes want every processor, the
    // workers run only in what those leave, and their pieces cost this
    // thread more than they save (their end among them: each must get a
    // processor again to leave).
    std::chrono::steady_clock::time_point share_from;
    std::chrono::steady_clock::time_point share_next;
    double cpu_from = 0;
    bool machine_busy() {
        if (always_workers) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < share_next) return false;
        share_next = now + SHARE_EVERY;
        const double wall = std::chrono::duration<double>(now - share_from).count();
        if (wall < SHARE_AFTER) return false;
        return thread_cpu_seconds() - cpu_from < BUSY_SHARE * wall;
    }

    // Input that hardly shrinks is mostly stored blocks, which this thread
    // copies at memory speed: faster than the workers could hand it over.
    static bool flat(uint64_t in, int64_t out) {
        return out >= 0 && 32 * static_cast<uint64_t>(out) <= 33 * in;
    }

    void late() {
        lead = std::min<uint64_t>(lead + 1, MAX_LEAD);
        allowed = std::max<size_t>(1, allowed / 2);
        late_in_a_row++;
    }

    // Drops the oldest piece in flight without waiting for it.
    void drop_front() {
        Slot* s = queue.front();
        queue.pop_front();
        s->piece.cancel = true;
        if (s->decoded || pool->try_withdraw(s->decode)) {
            release(s);
        } else {
            s->use = SlotUse::retiring;
            retiring.push_back(s);
        }
    }

    // Frees a slot no job works on: the read-ahead block it read and the
    // buffer lent to it.
    void release(Slot* s) {
        if (s->pinned != nullptr) {
            ra.unpin(s->pinned);
            s->pinned = nullptr;
        }
        if (s->out != nullptr) free_outs.push_back(s->out);
        s->out = nullptr;
        s->use = SlotUse::free;
        free_slots.push_back(s);
    }

    // True once no worker can touch the slot's resolving any more.
    bool resolve_idle(Slot& s) {
        const JobState st = s.resolve_job.state();
        if (st == JobState::running) return false;
        return st != JobState::queued || pool->try_withdraw(s.resolve_job);
    }

    void reclaim() {
        take_prefaulted();
        for (size_t i = 0; i < retiring.size();) {
            Slot* s = retiring[i];
            if (decoded(*s) && resolve_idle(*s)) {
                release(s);
                retiring[i] = retiring.back();
                retiring.pop_back();
            } else {
                i++;
            }
        }
    }

    Slot* take_slot() {
        if (free_slots.empty()) {
            if (no_more_slots || slots.size() >= workers + SPARE_SLOTS) return nullptr;
            try {
                slots.push_back(std::make_unique<Slot>());
            } catch (const std::bad_alloc&) {
                no_more_slots = true;
                return nullptr;
            }
            free_slots.push_back(slots.back().get());
        }
        Slot* s = free_slots.back();
        free_slots.pop_back();
        return s;
    }

    // Queues pieces while slots are free and the input holds them, none
    // before the current position, at bit pos; one wake-up for them all.
    void submit(uint64_t pos) {
        ra.drop_before(ra.served() - std::min<uint64_t>(ra.served(), c.insize + INBUFSIZ));
        next_grid = std::max<uint64_t>(next_grid, pos / 8 / chunk + 1 + lead);
        Job* batch[64];
        size_t nb = 0;
        while (queue.size() < allowed && nb < std::size(batch)) {
            const uint64_t g = next_grid * chunk;
            const uint64_t span_end = g + piece_span();
            // A block begun while reading this span begins at its start, so
            // that the piece reads it in place.
            ra.set_keep(g);
            ra.fill_to(span_end);
            if (ra.end() <= g || ra.end() - g < 2 * PIECE_IN_MARGIN) break;
            Slot* s = take_slot();
            if (s == nullptr) break;
            Piece& pc = s->piece;
            const size_t size = static_cast<size_t>(std::min(span_end, ra.end()) - g);
            if (ra.holds(g, g + size, PIECE_READ_PAST)) {
                pc.in = ra.at(g);
                s->pinned = ra.pin(g);
            } else {
                if (pc.data_room < size + PIECE_READ_PAST) {
                    try {
                        pc.data.reset(new uint8_t[size + PIECE_READ_PAST]);
                    } catch (const std::bad_alloc&) {
                        free_slots.push_back(s);
                        no_more_slots = true;
                        break;
                    }
                    pc.data_room = size + PIECE_READ_PAST;
                }
                ra.copy(g, size, pc.data.get());
                std::memset(pc.data.get() + size, 0, PIECE_READ_PAST);
                pc.in = pc.data.get();
            }
            pc.base = g;
            pc.size = size;
            pc.search_from = g * 8;
            pc.search_to = (g + chunk) * 8;
            pc.stop_at = (g + chunk) * 8;
            pc.cancel = false;
            pc.start.store(NO_START, std::memory_order_relaxed);
            pc.length = 0;
            s->kept_at = NONE;
            s->members = false;
            s->use = SlotUse::in_flight;
            s->decoded = false;
            batch[nb++] = &s->decode;
            queue.push_back(s);
            next_grid++;
        }
        if (!pool->try_submit(std::span<Job* const>(batch, nb))) {
            // A worker holds the queue: these pieces are not needed badly
            // enough to wait for it.
            for (size_t i = 0; i < nb; i++) {
                Slot* s = queue.back();
                queue.pop_back();
                release(s);
                next_grid--;
            }
        }
    }

    // Hands a taken piece's resolving to the workers, if the queue's lock
    // is free; this thread runs it otherwise, when it writes the piece.
    void queue_resolve(Slot& s) {
        s.resolving = Slot::Resolving::here;
        if (free_outs.empty()) return;
        s.out = free_outs.back();
        s.out_ready.store(0, std::memory_order_relaxed);
        s.resolve_stop.store(false, std::memory_order_relaxed);
        // Ahead of the pieces queued: its slot is what later pieces wait for.
        Job* j = &s.resolve_job;
        if (pool->try_submit(std::span<Job* const>(&j, 1), true)) {
            free_outs.pop_back();
            s.resolving = Slot::Resolving::queued;
        } else {
            s.out = nullptr;
        }
    }

    // How many of the piece's first bytes the slot's out holds: all of them
    // once its resolving is done; else those a worker has made so far, the
    // worker told to stop, and this thread makes the rest as it writes them
    // rather than wait for a job that a worker has begun, or that it could
    // not take back.
    size_t resolved(Slot& s) {
        const size_t all = s.pre;
        if (s.resolving == Slot::Resolving::done) return all;
        if (s.resolving == Slot::Resolving::queued && s.resolve_job.done()) {
            pool->wait(s.resolve_job);  // done: nothing to wait for
            s.resolving = Slot::Resolving::done;
            return all;
        }
        if (s.resolving != Slot::Resolving::queued || pool->try_withdraw(s.resolve_job)) return 0;
        s.resolve_stop.store(true, std::memory_order_relaxed);
        return s.out_ready.load(std::memory_order_acquire);
    }

    // Resolves a taken piece whose resolving no worker has taken yet, the
    // oldest first: work this thread does instead of waiting for a piece.
    // False when there is none.
    bool resolve_one() {
        for (Slot* s : deferred) {
            if (s->resolving != Slot::Resolving::queued || s->resolve_job.done() ||
                !pool->try_withdraw(s->resolve_job))
                continue;
            resolve(*s);
            s->resolving = Slot::Resolving::done;
            return true;
        }
        return false;
    }

    // Writes the taken pieces whose resolving is done, in order.
    void write_resolved() {
        while (!deferred.empty() && (deferred.front()->resolving == Slot::Resolving::done ||
                                     deferred.front()->resolve_job.done()))
            write_deferred();
    }

    // Writes the oldest taken piece's windows: from the bytes its resolving
    // made, or, where no worker has made them yet, from its cells, window by
    // window.
    void write_deferred() {
        Slot* s = deferred.front();
        deferred.pop_front();
        const size_t ready = resolved(*s);
        const bool have_out = ready == s->pre && s->resolving == Slot::Resolving::done;
        const uint8_t* const out = s->out;
        const uint16_t* const cells = s->cells;
        const uint8_t* const byte_of = s->hist.get();
        const uint8_t* const bytes = s->bytes;
        const size_t p = s->pre;
        const size_t w = s->w;
        // The piece's output from o on, n bytes, into dst.
        auto copy_out = [&](size_t o, size_t n, uint8_t* dst) {
            if (o < ready) {
                const size_t k = std::min(n, ready - o);
                std::memcpy(dst, out + o, k);
                dst += k;
                o += k;
                n -= k;
            }
            if (o < p && n != 0) {
                const size_t k = std::min(n, p - o);
                cells_to_bytes(cells + o, k, byte_of, dst);
                dst += k;
                o += k;
                n -= k;
            }
            if (n != 0) std::memcpy(dst, bytes + (o - p), n);
        };
        auto put = [&](const uint8_t* b) {
            if (!have_out) c.crc.update(b, WSIZE);
            c.write_buf(b, WSIZE);
        };
        if (have_out) c.crc.append(s->write_crc, w + s->flushed);
        const size_t windows = (w + s->flushed) / WSIZE;
        std::memcpy(assembly.get(), s->pending.get(), w);
        copy_out(0, WSIZE - w, assembly.get() + w);
        put(assembly.get());
        for (size_t i = 1; i < windows; i++) {
            const size_t o = i * WSIZE - w;
            if (o >= p) {
                put(bytes + (o - p));
            } else if (o + WSIZE <= ready) {
                put(out + o);
            } else {
                copy_out(o, WSIZE, assembly.get());
                put(assembly.get());
            }
        }
        // A piece taken at a later block boundary may still be decoded on.
        if (decoded(*s) && resolve_idle(*s)) {
            release(s);
        } else {
            s->use = SlotUse::retiring;
            retiring.push_back(s);
        }
    }

    void write_all_deferred() {
        while (!deferred.empty()) write_deferred();
    }

    // Decodes serially on to the first block boundary at or after stop (or
    // the end of the stream), after writing what was taken before.
    InflateResult serial_to(uint64_t stop, bool* last) {
        write_all_deferred();
        return inf.inflate_blocks(stop, last);
    }

    InflateResult serial_rest() {
        bool last;
        if (InflateResult r = serial_to(NONE, &last); r != InflateResult::ok) return r;
        inf.end_stream();
        return InflateResult::ok;
    }

    // Puts the context and the Inflater where a serial run stands at the
    // block boundary at bit pos.
    // Only the bytes from the position on are copied when fresh_only: those
    // before it are never read again.
    void position_at(uint64_t pos, bool fresh_only = false) {
        const uint64_t j = pos >> 3;
        const unsigned r = pos & 7;
        uint64_t load = load_origin + (j - load_origin) / INBUFSIZ * INBUFSIZ;
        if (r == 0 && j > load_origin && (j - load_origin) % INBUFSIZ == 0) load -= INBUFSIZ;
        ra.fill_to(load + INBUFSIZ);
        const unsigned n = static_cast<unsigned>(std::min<uint64_t>(INBUFSIZ, ra.end() - load));
        const unsigned skip =
            fresh_only ? static_cast<unsigned>(std::min<uint64_t>(j - load, n)) : 0;
        ra.copy(load + skip, n - skip, c.inbuf.data() + skip);
        c.insize = n;
        ra.set_served(load + n);
        c.bytes_in = static_cast<int64_t>(load + n);
        c.inptr = static_cast<unsigned>(j - load);
        if (r != 0) {
            inf.set_bits(c.inbuf[c.inptr] >> r, 8 - r);
            c.inptr++;
        } else {
            inf.set_bits(0, 0);
        }
    }

    // Keeps the 32 KiB of output before the serial position, a block
    // boundary where the piece may start, for taking it later on; not where
    // less output is had (stand-ins could then refer before the stream).
    void keep_window(Slot& s, uint64_t pos) {
        if (s.kept_at == pos) return;
        s.kept_out = c.bytes_out + c.outcnt;
        if (static_cast<uint64_t>(s.kept_out) < PIECE_HIST) {
            s.kept_at = NOT_KEPT;
            return;
        }
        std::memcpy(s.hist.get() + 256, c.window.data() + c.outcnt, PIECE_HIST);
        s.kept_at = pos;
    }

    enum class Late : uint8_t { taken, go_on, drop };

    // The front piece, begun at the block boundary where its window was
    // kept, at or before the serial position pos: taken from pos on, up to
    // the last block boundary a worker has decoded it to, if that is far
    // enough on; else go_on (a block more decoded here first) or drop. The
    // serial decoder made the output between the piece's start and pos
    // itself, so pos must be a boundary of the piece with as much output
    // before it.
    Late take_later(Slot& s, uint64_t pos, bool* final_block) {
        Piece& pc = s.piece;
        const bool done = decoded(s);
        if (done && pc.length == 0) return Late::drop;
        const size_t k = pc.marked.load(std::memory_order_acquire);
        const PieceMark* const marks = pc.marks.get();
        if (k == 0 || pos >= marks[k - 1].pos)
            return done || pos >= pc.stop_at ? Late::drop : Late::go_on;
        const PieceMark& e = marks[k - 1];
        size_t b = 0;
        if (pos != s.kept_at) {
            const PieceMark* m = std::lower_bound(
                marks, marks + k, pos, [](const PieceMark& a, uint64_t p) { return a.pos < p; });
            if (m == marks + k || m->pos != pos) return Late::drop;
            b = m->out;
        }
        if (static_cast<uint64_t>(c.bytes_out + c.outcnt - s.kept_out) != b) return Late::drop;
        if (e.out - b < 2 * WSIZE) return done ? Late::drop : Late::go_on;
        if (!take(s, b, e.out, e.prefix)) return Late::drop;
        pc.cancel = true;  // the rest is decoded here
        *final_block = e.last;
        front_taken(s, e.pos);
        return Late::taken;
    }

    // The front piece s, taken, goes on to be resolved and written; the
    // serial decoder goes on at pos, where the part taken ends.
    void front_taken(Slot& s, uint64_t pos) {
        allowed += 2;
        late_in_a_row = 0;
        position_at(pos);
        queue.pop_front();
        s.use = SlotUse::taken;
        deferred.push_back(&s);
        queue_resolve(s);
    }

    // Takes a piece whose output is resolved and written afterwards
    // (write_deferred): its output from offset b to end, of which the
    // first pre are cells; b is a block boundary of the piece where the
    // serial position is, and b > 0 only with the window before the piece
    // kept. Only the new window is made here. False when it must be taken
    // at once (or, after its start, not at all).
    bool take(Slot& s, size_t b, size_t end, size_t pre) {
        Piece& pc = s.piece;
        uint8_t* const win = c.window.data();
        uint8_t* const slide = win + WSIZE;
        const size_t w = c.outcnt;
        const size_t len = end - b;
        const size_t p = pre > b ? pre - b : 0;
        if (static_cast<uint64_t>(c.bytes_out) + w < PIECE_HIST || w + len < WSIZE) return false;
        // After its start, the output before the new window is all the
        // piece's own: the kept window is for its stand-ins alone.
        if (b != 0 && len < 2 * WSIZE) return false;
        if (b == 0) std::memcpy(s.hist.get() + 256, win + w, PIECE_HIST);
        std::memcpy(s.pending.get(), slide, w);
        s.cells = pc.cells.get() + PIECE_HIST + b;
        s.bytes = pc.bytes.get() + (b > pre ? b - pre : 0);
        s.pre = p;
        const uint8_t* const hist = s.hist.get() + 256;
        const uint8_t* const byte_of = s.hist.get();
        const uint16_t* const cells = s.cells;
        const uint8_t* const bytes = s.bytes;
        // Output from o on (before the piece: its history), n bytes.
        auto fill = [&](int64_t o, size_t n, uint8_t* dst) {
            if (o < 0) {
                const size_t k = std::min(n, static_cast<size_t>(-o));
                std::memcpy(dst, hist + PIECE_HIST - static_cast<size_t>(-o), k);
                dst += k;
                n -= k;
                o += static_cast<int64_t>(k);
            }
            size_t u = static_cast<size_t>(o);
            if (u < p) {
                const size_t k = std::min(n, p - u);
                cells_to_bytes(cells + u, k, byte_of, dst);
                dst += k;
                n -= k;
                u += k;
            }
            if (n != 0) std::memcpy(dst, bytes + (u - p), n);
        };
        const size_t total = w + len;
        const size_t windows = total / WSIZE;
        const size_t pend = total % WSIZE;
        fill(static_cast<int64_t>(len - pend) - static_cast<int64_t>(PIECE_HIST), PIECE_HIST, win);
        fill(static_cast<int64_t>(len - pend), pend, slide);
        c.outcnt = static_cast<unsigned>(pend);
        c.bytes_out += static_cast<int64_t>(windows * WSIZE);
        inf.set_window_filled(true);
        s.w = w;
        s.flushed = len - pend;
        return true;
    }

    // Takes a decoded piece as the next output of the stream at once: false,
    // and nothing changed, when it copies from before the stream's first
    // byte.
    bool apply(Piece& pc) {
        uint8_t* const win = c.window.data();
        uint8_t* const slide = win + WSIZE;
        const size_t w = c.outcnt;
        const size_t len = pc.length;
        const size_t p = pc.prefix;
        const uint64_t before = static_cast<uint64_t>(c.bytes_out) + w;
        const unsigned min_i =
            before >= PIECE_HIST ? 0 : static_cast<unsigned>(PIECE_HIST - before);
        prefix.resize(p);
        uint8_t* const pre = prefix.data();
        const uint16_t* const cells = pc.cells.get() + PIECE_HIST;
        const uint8_t* const hist = win + w;  // the 32 KiB before the piece
        for (size_t o = 0; o < p; o++) {
            const unsigned v = cells[o];
            if (v < 256) {
                pre[o] = static_cast<uint8_t>(v);
            } else {
                if (v - 256 < min_i) return false;
                pre[o] = hist[v - 256];
            }
        }
        const uint8_t* const bytes = pc.bytes.get();  // output from p on
        auto copy_out = [&](size_t o, size_t n, uint8_t* dst) {
            copy_piece_output(pre, p, bytes, o, n, dst);
        };

        const size_t total = w + len;
        if (total < WSIZE) {
            copy_out(0, len, slide + w);
            c.outcnt = static_cast<unsigned>(total);
            return true;
        }
        const size_t windows = total / WSIZE;
        const size_t pending = total % WSIZE;
        const size_t flushed = len - pending;  // of the piece's output

        c.crc.update(slide, w);
        c.crc.update(pre, std::min(p, flushed));
        if (flushed > p) {
            c.crc.append(pc.head_crc, pc.head_len);
            c.crc.update(bytes + pc.head_len, flushed - p - pc.head_len);
        }

        copy_out(0, WSIZE - w, slide + w);
        c.write_buf(slide, WSIZE);
        for (size_t i = 1; i < windows; i++) {
            const size_t o = i * WSIZE - w;
            if (o >= p) {
                c.write_buf(bytes + (o - p), WSIZE);
            } else {
                copy_out(o, WSIZE, assembly.get());
                c.write_buf(assembly.get(), WSIZE);
            }
        }
        c.bytes_out += static_cast<int64_t>(windows * WSIZE);
        if (windows == 1) {
            std::memcpy(win, slide, WSIZE);
        } else {
            copy_out((windows - 1) * WSIZE - w, WSIZE, win);
        }
        copy_out(flushed, pending, slide);
        c.outcnt = static_cast<unsigned>(pending);
        inf.set_window_filled(true);
        return true;
    }

    // ------------------------------------------------ many members
    //
    // After a stream of less than eight pieces, as the members of a file made
    // of many small ones are, the next streams are taken from runs of whole
    // members (member_run.h), until one is long again. Runs cover the input
    // after the serial position in ranges of at least member_step bytes, cut
    // where a member header seems to start (the input is scanned for them
    // here), so that a run's input ends with its last member; a member that
    // goes on past its run's input (the header was a false one) is left to a
    // run from its own header with more input.

    uint64_t longest_stream = 0;  // compressed bytes of the longest stream seen
    // Runs in flight at most: a few at first, one more per stream taken up to
    // one per worker and RUNS_SPARE, so that a long stream after a short one
    // does not have its input copied out for runs that find no member.
    size_t runs_allowed = RUNS_START;
    // Streams decoded here in a row while a run was still on its way to
    // them; after GIVE_UP_AFTER, the next PAUSE_STREAMS streams are decoded
    // here alone, reading straight from the source, as on a machine too
    // busy to run the workers.
    unsigned late_streams = 0;
    unsigned paused = 0;
    uint64_t member_next = 0;    // the next run's range starts here
    bool queue_members = false;  // what the pieces in flight are
    bool runs_reserved = false;

    uint64_t stream_in = 0;   // compressed bytes of the streams seen
    uint64_t stream_out = 0;  // and their output

    // A range is about the input of a quarter of a run's room of output, as
    // far as the streams so far tell, and at most four times that where no
    // header follows sooner.
    uint64_t member_step() const {
        const uint64_t est = stream_out == 0 ? 0 : RUN_OUT_CAP / 4 * stream_in / stream_out;
        return std::clamp<uint64_t>(est, chunk, 4 * chunk);
    }

    // Runs read the read-ahead's blocks in place; a block holds a few runs'
    // input, so that blocks are recycled (their pages staying mapped) soon
    // after the serial position leaves them. Some spare blocks have their
    // pages touched by the workers meanwhile, so that this thread reads into
    // mapped pages (fresh ones cost it about 1 ms per MB here).
    void reserve_runs() {
        if (runs_reserved) return;
        runs_reserved = true;
        const size_t n = RUN_BLOCK_CHUNKS * chunk;
        ra.set_block_size(n);
        touch_spares(n, PREFAULT_BLOCKS, false);
    }

    // Up to count spare blocks of n bytes, in the prefault entries free,
    // whose pages the workers touch (ahead of the jobs queued, if asked).
    void touch_spares(size_t n, size_t count, bool ahead) {
        Prefault* used[PREFAULT_BLOCKS];
        Job* batch[PREFAULT_BLOCKS];
        size_t nb = 0;
        try {
            for (Prefault& p : prefault) {
                if (nb == count) break;
                if (p.block != nullptr) continue;  // still being touched
                p.block = ra.add_spare(n);
                p.job.set(
                    [](void* b) {
                        auto* block = static_cast<ReadAhead::Block*>(b);
                        std::memset(block->data.get(), 0, block->cap);
                    },
                    p.block);
                used[nb] = &p;
                batch[nb++] = &p.job;
            }
        } catch (const std::bad_alloc&) {
            // With fewer, or none.
        }
        if (!pool->try_submit(std::span<Job* const>(batch, nb), ahead)) {
            for (size_t i = 0; i < nb; i++) {
                ra.unpin(used[i]->block);
                used[i]->block = nullptr;
            }
        }
    }

    // Hands the spare blocks whose pages are touched to the read-ahead.
    void take_prefaulted() {
        for (Prefault& p : prefault) {
            if (p.block == nullptr || !p.job.done()) continue;
            pool->wait(p.job);
            ra.unpin(p.block);
            p.block = nullptr;
        }
    }

    // Drops the pieces in flight when they are of the other kind.
    void switch_queue(bool members) {
        if (queue_members == members) return;
        while (!queue.empty()) drop_front();
        queue_members = members;
        member_next = 0;
        ra.set_keep(0);
        runs_allowed = std::min<size_t>(RUNS_START, workers + RUNS_SPARE);
    }

    // A slot set up for the run of [from, to), its input [from, span_end)
    // (less where the input ends) read in place from the read-ahead, or
    // copied where one block does not hold it all; null when no slot or
    // input is left.
    Slot* prepare_run(uint64_t from, uint64_t to, uint64_t span_end) {
        ra.fill_to(span_end);
        if (!ra.covers(from, from) || ra.end() <= from || ra.end() - from < 2 * PIECE_IN_MARGIN)
            return nullptr;
        Slot* s = take_slot();
        if (s == nullptr) return nullptr;
        Piece& pc = s->piece;
        const size_t size = static_cast<size_t>(std::min(span_end, ra.end()) - from);
        s->run.base = from;
        s->run.size = size;
        if (ra.holds(from, from + size)) {
            s->run.data = ra.at(from);
            s->pinned = ra.pin(from);
        } else if (pc.data_room < size) {
            try {
                pc.data.reset(new uint8_t[size + 8]);
            } catch (const std::bad_alloc&) {
                pc.data_room = 0;
                free_slots.push_back(s);
                no_more_slots = true;
                return nullptr;
            }
            pc.data_room = size + 8;
        }
        if (s->pinned == nullptr) {
            ra.copy(from, size, pc.data.get());
            s->run.data = pc.data.get();
        }
        pc.cancel = false;
        s->run.from = from;
        s->run.to = to;
        s->run.ready.store(0, std::memory_order_relaxed);
        s->run.finished.store(false, std::memory_order_relaxed);
        s->next_segment = 0;
        s->followed = false;
        s->by_owner = false;
        s->members = true;
        s->use = SlotUse::in_flight;
        s->decoded = false;
        return s;
    }

    // Hands the jobs of the last nb slots of the queue to the pool, or takes
    // them back when its lock is held.
    bool hand_in(Job** batch, size_t nb) {
        if (pool->try_submit(std::span<Job* const>(batch, nb))) return true;
        for (size_t i = 0; i < nb; i++) {
            Slot* s = queue.back();
            queue.pop_back();
            release(s);
        }
        return false;
    }

    // Queues a run from where the decoded run queue[i] stopped for want of
    // room or input, if it did at from or after, next to it.
    void follow(size_t i, uint64_t from) {
        Slot* p = queue[i];
        p->followed = true;
        const uint64_t rest = p->run.rest;
        if (rest == NO_START || rest == p->run.from || rest < from) return;
        const uint64_t longest = std::min<uint64_t>(longest_stream, 8 * chunk);
        Slot* s = prepare_run(rest, p->run.to, p->run.to + longest + RUN_SPAN_PAST);
        if (s == nullptr) return;
        queue.insert(queue.begin() + static_cast<ptrdiff_t>(i) + 1, s);
        Job* const job = &s->decode;
        if (!pool->try_submit(std::span<Job* const>(&job, 1))) {
            queue.erase(queue.begin() + static_cast<ptrdiff_t>(i) + 1);
            release(s);
            p->followed = false;
        }
    }

    // Queues runs after byte position from, as submit() does pieces; and,
    // after a run that stopped for want of room, a run from where it stopped,
    // next to it in the queue.
    void submit_runs(uint64_t from) {
        ra.drop_before(ra.served() - std::min<uint64_t>(ra.served(), c.insize + INBUFSIZ));
        for (size_t i = 0; i < queue.size(); i++)
            if (!queue[i]->followed && decoded(*queue[i])) follow(i, from);
        member_next = std::max(member_next, from);
        const uint64_t step = member_step();
        while (queue.size() < runs_allowed && member_next < from + RUN_LOOKAHEAD) {
            ra.set_keep(member_next);
            // A range ends at a header where one follows soon; else at the
            // next header within the input a run's room of output can come
            // from, so that a long member is decoded whole by one run.
            const uint64_t near = member_next + 4 * step;
            uint64_t to = next_header(member_next + step, near);
            if (to == near) to = next_header(near, member_next + RUN_IN_FAR);
            if (to <= member_next) break;
            Slot* s = prepare_run(member_next, to, to + RUN_SPAN_PAST);
            if (s == nullptr) break;
            queue.push_back(s);
            // Handed in one by one, so that a worker starts on the first run
            // while this thread reads ahead for the next.
            Job* job = &s->decode;
            if (!hand_in(&job, 1)) break;
            member_next = to;
        }
        ra.set_keep(member_next);
    }

    // Where the first member header at or after from starts, as far as
    // detection would take it, reading ahead up to limit for it (a stretch
    // at a time, so that a header found soon reads no further): limit if
    // none is there, or the end of the input or of the block before it.
    uint64_t next_header(uint64_t from, uint64_t limit) {
        constexpr uint64_t STRETCH = 256 << 10;
        while (from < limit) {
            const uint64_t to = std::min(limit, from + STRETCH);
            ra.fill_to(to + 64);
            if (from >= ra.end()) return std::min(limit, ra.end());
            const uint64_t stop = std::min({to, ra.end(), ra.run_end(from)});
            while (from < stop) {
                const uint8_t* const p = ra.at(from);
                const void* m = std::memchr(p, MEMBER_MAGIC[0], static_cast<size_t>(stop - from));
                if (m == nullptr) break;
                const uint64_t h = from + static_cast<uint64_t>(static_cast<const uint8_t*>(m) - p);
                if (member_header_size(std::span<const uint8_t>(
                        ra.at(h),
                        static_cast<size_t>(std::min<uint64_t>(ra.run_end(h) - h, 64 << 10)))) != 0)
                    return h;
                from = h + 1;
            }
            if (stop < to) return stop;
            from = to;
        }
        return limit;
    }

    // Runs the first run still queued here instead of waiting for the
    // workers: false when none is.
    bool help() {
        for (Slot* s : queue) {
            if (s->decoded || s->decode.state() != JobState::queued) continue;
            if (!pool->try_withdraw(s->decode)) continue;
            s->work();
            s->decoded = true;
            s->by_owner = true;
            return true;
        }
        return false;
    }

    // Takes segment g of s as the whole stream at the input position: writes
    // its output at the serial flush points and leaves the context and the
    // Inflater where a serial run stands after the stream.
    void take_segment(const uint8_t* out, const MemberSegment& g) {
        for (size_t o = 0; o < g.length; o += WSIZE)
            c.write_buf(out + o, static_cast<unsigned>(std::min<size_t>(WSIZE, g.length - o)));
        c.crc.append(g.crc, g.length);
        c.bytes_out += static_cast<int64_t>(g.length);
        c.outcnt = 0;
        position_at(g.end, true);
        inf.end_stream();
    }

    // One stream as the next of many members: its segment, if a run has it
    // ready when the serial position reaches it, else decoded here.
    InflateResult inflate_members() {
        inf.begin_stream();
        if (paused != 0) {
            paused--;
            return serial_rest();
        }
        if (workers == 0 || c.insize != INBUFSIZ || c.bytes_in < 0 ||
            static_cast<uint64_t>(c.bytes_in) != ra.served())
            return serial_rest();
        // Until the members seen so far shrink, no thread is started.
        if (!pool && !always_workers && flat(stream_in, static_cast<int64_t>(stream_out))) {
            ra.set_direct(true);
            return serial_rest();
        }
        const uint64_t load = ra.served() - c.insize;
        ra.set_direct(false);
        ra.cover(load, c.inbuf.data(), c.insize);
        load_origin = load;
        const uint64_t start = load + c.inptr;
        switch_queue(true);
        if (queue.empty()) {
            ra.fill_to(start + 4 * chunk);
            if (ra.ended() && ra.end() - start < 3 * chunk) return serial_rest();
        }
        if (!start_pool()) return serial_rest();
        reserve_runs();
        reclaim();
        submit_runs(start);
        while (!queue.empty()) {
            // A run whose range the serial position has passed, with the next
            // run's, has nothing left for it.
            if (queue.size() >= 2 && queue[1]->run.from <= start) {
                drop_front();
                continue;
            }
            Slot& s = *queue.front();
            MemberRun& run = s.run;
            const size_t ready = run.ready.load(std::memory_order_acquire);
            while (s.next_segment < ready && run.segments[s.next_segment].start < start)
                s.next_segment++;
            if (s.next_segment < ready) {
                const MemberSegment& g = run.segments[s.next_segment];
                if (g.start != start) break;  // the run starts after this stream
                take_segment(segment_output(s.piece, g), g);
                s.next_segment++;
                late_streams = 0;
                runs_allowed = std::min<size_t>(runs_allowed + 1, workers + RUNS_SPARE);
                note_stream(s.by_owner);
                return InflateResult::ok;
            }
            if (decoded(s)) {
                if (!s.followed) follow(0, start);
                drop_front();  // nothing more in this run
                continue;
            }
            if (start < run.from) break;
            // The run may still reach this stream. While a worker decodes it,
            // help with a run queued behind it; one that no worker has started
            // is dropped (the workers are busy or held off the processors),
            // and this thread decodes on by itself, as it does when no run is
            // left to help with.
            if (s.decode.state() == JobState::queued) {
                drop_front();
            } else if (help()) {
                // The workers went on meanwhile: queue behind them again.
                reclaim();
                submit_runs(start);
                continue;
            } else {
                // Decode it here while the worker may still get there first.
                const LoneEnd e = race(s, start);
                if (e == LoneEnd::gave_way) continue;
                if (e == LoneEnd::whole) {
                    late_stream();
                    note_stream(true);
                    return InflateResult::ok;
                }
            }
            late_stream();
            break;
        }
        note_stream(true);
        return serial_rest();
    }

    // A stream decoded here while a run was on its way to it; after
    // GIVE_UP_AFTER in a row, a pause.
    void late_stream() {
        if (++late_streams >= GIVE_UP_AFTER) pause();
    }

    // The streams decoded here alone for a while, reading straight from the
    // source, as on a machine too busy to run the workers; a pause right
    // after one is twice as long.
    void pause() {
        settling = true;
        share_streams = share_own = 0;
        late_streams = 0;
        paused = pause_length;
        pause_length = std::min(2 * pause_length, MAX_PAUSE_STREAMS);
        while (!queue.empty()) drop_front();
        ra.set_direct(true);
    }

    // Counts the streams whose output this thread made (decoding a run
    // itself, racing one, or serially): when that is more than three in four
    // of the last SHARE_STREAMS, the workers are held off the processors and
    // decoding alone costs less (no read-ahead, no copies out of runs). The
    // first SHARE_STREAMS after the runs start or start again are not told:
    // the runs in flight are filling up then, and this thread makes most of
    // those streams itself on any machine.
    void note_stream(bool own) {
        share_streams++;
        share_own += own ? 1 : 0;
        if (share_streams < SHARE_STREAMS) return;
        const bool behind = 4 * share_own > 3 * share_streams;
        share_streams = share_own = 0;
        if (settling) {
            settling = false;
        } else if (behind) {
            pause();
        } else {
            pause_length = PAUSE_STREAMS;
        }
    }
    unsigned share_streams = 0;
    unsigned share_own = 0;
    bool settling = true;
    unsigned pause_length = PAUSE_STREAMS;

    // The stream at byte position start decoded here, into lone_out, and
    // taken, unless the run of s publishes it or finishes first (gave_way)
    // or it does not fit (the serial decoder then decodes it).
    LoneEnd race(Slot& s, uint64_t start) {
        if (!lone_out) return LoneEnd::short_of_room;
        ra.set_keep(start);
        ra.fill_to(start + std::min<uint64_t>(2 * longest_stream, 16 * chunk) + (64 << 10));
        ra.set_keep(member_next);
        if (ra.end() <= start) return LoneEnd::short_of_room;
        MemberSegment g;
        const LoneEnd e = decode_lone_stream(
            *lone,
            std::span<const uint8_t>(ra.at(start), static_cast<size_t>(ra.run_end(start) - start)),
            start, std::span<uint8_t>(lone_out.get() + WSIZE, RUN_OUT_CAP), s.run, s.next_segment,
            g);
        if (e == LoneEnd::whole) take_segment(lone_out.get() + WSIZE, g);
        return e;
    }

    InflateResult inflate() {
        const uint64_t from = inf.bit_position();
        InflateResult r;
        if (short_streams >= 1) {
            r = inflate_members();
        } else {
            switch_queue(false);
            r = inflate_stream();
        }
        if (r == InflateResult::ok) {
            // Streams shorter than eight pieces are decoded from runs of
            // members; once there, only a stream four times as long returns
            // to pieces of one stream.
            const uint64_t bits = inf.bit_position() - from;
            longest_stream = std::max(longest_stream, bits / 8);
            stream_in += bits / 8;
            stream_out += static_cast<uint64_t>(c.bytes_out);
            const uint64_t pieces = short_streams >= 1 ? 32 : 8;
            const bool is_short = bits < uint64_t{8} * pieces * chunk;
            short_streams = is_short ? short_streams + 1 : 0;
        }
        return r;
    }

    InflateResult inflate_stream() {
        inf.begin_stream();
        if (workers == 0 || c.insize != INBUFSIZ || c.bytes_in < 0 ||
            static_cast<uint64_t>(c.bytes_in) != ra.served()) {
            ra.set_direct(true);
            return serial_rest();
        }
        const uint64_t load = ra.served() - c.insize;
        ra.set_direct(false);
        late_in_a_row = 0;
        ra.cover(load, c.inbuf.data(), c.insize);
        load_origin = load;
        const uint64_t start = load + c.inptr;
        ra.fill_to(start + 4 * chunk);
        if (queue.empty() && ra.ended() && ra.end() - start < 3 * chunk) return serial_rest();
        share_from = share_next = std::chrono::steady_clock::now();
        cpu_from = thread_cpu_seconds();
        const int64_t out_from = c.bytes_out + c.outcnt;
        if (!pool && !always_workers) {
            // Before the workers start: the stream's first stretch decoded
            // here, for this thread's share of a processor.
            const auto until = share_from + SHARE_FIRST;
            bool last = false;
            while (std::chrono::steady_clock::now() < until &&
                   inf.bit_position() / 8 - start < FLAT_LOOK) {
                const uint64_t stop = (inf.bit_position() / 8 + chunk) * 8;
                if (InflateResult r = serial_to(stop, &last); r != InflateResult::ok) return r;
                if (last) {
                    inf.end_stream();
                    return InflateResult::ok;
                }
            }
            if (machine_busy() ||
                flat(inf.bit_position() / 8 - start, c.bytes_out + c.outcnt - out_from)) {
                ra.set_direct(true);
                return serial_rest();
            }
            // The stream is long: every worker gets a piece at once, far
            // enough on that the first are done, the threads just started,
            // before this thread gets there.
            allowed = std::max<size_t>(allowed, workers);
            lead = std::max(lead, FIRST_LEAD);
        }
        if (!start_pool()) return serial_rest();
        if (!piece_spares) {
            // Touched before any piece is decoded: this thread reads into them.
            piece_spares = true;
            touch_spares(piece_block(), PIECE_SPARE_BLOCKS, true);
        }

        for (;;) {
            const bool busy = machine_busy();
            if (late_in_a_row >= GIVE_UP_AFTER || busy) {
                while (!queue.empty()) drop_front();
                if (busy) {
                    write_all_deferred();
                    stop_workers();  // for good: they leave while this thread decodes
                }
                ra.set_direct(true);
                return serial_rest();
            }
            const uint64_t pos = inf.bit_position();
            reclaim();
            write_resolved();
            submit(pos);
            bool last = false;
            if (queue.empty()) {
                // Nothing to take over: decode a piece's length serially, then
                // look again (more input may have come).
                const uint64_t stop =
                    ra.ended() && next_grid * chunk >= ra.end() ? NONE : (pos / 8 + chunk) * 8;
                if (InflateResult r = serial_to(stop, &last); r != InflateResult::ok) return r;
                if (last) break;
                continue;
            }
            Slot& s = *queue.front();
            Piece& pc = s.piece;
            const uint64_t at = pc.start.load(std::memory_order_acquire);
            if (at == NO_START) {
                if (!decoded(s) && resolve_one()) continue;
                if (decoded(s) || pos >= pc.search_to) {
                    if (!decoded(s)) late();
                    drop_front();  // no start there, or none ahead of pos
                    continue;
                }
                // Not known yet: go on decoding, to where the piece's search
                // begins, or a block at a time within it, the window before
                // its first block boundary kept.
                if (pos >= pc.search_from && s.kept_at == NONE) keep_window(s, pos);
                const uint64_t stop = pos < pc.search_from ? pc.search_from : pos + 1;
                if (InflateResult r = serial_to(stop, &last); r != InflateResult::ok) return r;
                if (last) break;
                continue;
            }
            if (at < pos && at != s.kept_at) {
                drop_front();
                continue;
            }
            if (pos < at) {
                if (InflateResult r = serial_to(at, &last); r != InflateResult::ok) return r;
                if (last) break;
                continue;
            }
            // At the piece's start: take it if it is done, else resolve a
            // piece taken before, else take what a worker has decoded of it
            // so far, here or at a later block boundary.
            if (!decoded(s) && resolve_one()) continue;
            if (pos != at || !decoded(s)) {
                if (pos == at) {
                    late();
                    keep_window(s, pos);
                }
                const Late l = s.kept_at == at ? take_later(s, pos, &last) : Late::drop;
                if (l == Late::taken) {
                    if (last) break;
                    continue;
                }
                if (l == Late::drop) {
                    drop_front();
                    continue;
                }
                if (resolve_one()) continue;
                if (InflateResult r = serial_to(pos + 1, &last); r != InflateResult::ok) return r;
                if (last) break;
                continue;
            }
            if (pc.length == 0) {
                drop_front();
                continue;
            }
            const bool final_block = pc.final_block;
            if (take(s, 0, pc.length, pc.prefix)) {
                front_taken(s, pc.end);
                if (final_block) break;
                continue;
            }
            write_all_deferred();
            if (apply(pc)) {
                position_at(pc.end);
                drop_front();
                if (final_block) break;
                continue;
            }
            drop_front();
        }
        // Pieces still in flight lie past the stream: told to stop now, so
        // that they are done by the time the workers are.
        while (!queue.empty()) drop_front();
        write_all_deferred();
        inf.end_stream();
        return InflateResult::ok;
    }
};

ParallelInflate::ParallelInflate(DecodeContext& c, Inflater& inflater, Source& src,
                                 unsigned threads, size_t chunk, bool always)
    : impl_(std::make_unique<Impl>(c, inflater, src, threads, chunk, always)) {}

ParallelInflate::~ParallelInflate() = default;

Source& ParallelInflate::source() { return impl_->ra; }

InflateResult ParallelInflate::inflate() { return impl_->inflate(); }

}  // namespace vrak
