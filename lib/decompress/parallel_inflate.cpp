// The parallel decoder: read-ahead, pieces decoded by workers, and the
// calling thread's serial reference that takes their output where it lines
// up.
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
#include "parallel_inflate.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "crc32.h"
#include "inflate.h"

namespace vrak {

namespace {

constexpr size_t HIST = WSIZE;  // stand-ins, or bytes, before a piece's output
constexpr size_t SLACK = 512;   // room past the caps for a last copy
constexpr uint64_t NONE = ~uint64_t{0};
constexpr size_t DEFAULT_CHUNK = size_t{128} << 10;
constexpr size_t CELL_CAP = size_t{2} << 20;  // output held as cells at most
constexpr size_t OUT_SOFT = size_t{2} << 20;  // a piece ends at the first block end past this
constexpr size_t OUT_CAP = size_t{6} << 20;   // and never holds more

// One piece of compressed data and what a worker made of it.
struct Piece {
    // Set by the calling thread before the piece is queued.
    uint64_t base = 0;  // position of data[0]
    size_t size = 0;
    uint64_t search_from = 0;  // bits: candidate block starts
    uint64_t search_to = 0;
    uint64_t stop_at = 0;  // bits: the piece ends at the first block boundary here or after
    std::atomic<bool> cancel{false};

    // Results, read once the state says so (under the pool's mutex).
    int state = 0;  // 0 queued, 1 start known, 2 done
    uint64_t start = NONE;
    uint64_t end = 0;
    bool final_block = false;  // the piece ends with the stream's last block
    size_t length = 0;         // output bytes from start to end
    size_t prefix = 0;         // the first ones, held as cells
    uint32_t head_crc = 0;
    size_t head_len = 0;  // CRC-32 of the bytes from prefix on, this many

    // Once taken by the calling thread, with the window still to be written:
    // the 32 KiB before the piece and the w bytes of it not yet written,
    // then flushed bytes of the piece's own output in whole windows. A
    // worker resolves the cells into bytes, in place, and takes the CRC-32
    // of the bytes to write.
    std::unique_ptr<uint8_t[]> hist;  // 256 + HIST: a cell's byte is hist[cell]
    std::unique_ptr<uint8_t[]> pending;
    size_t w = 0;
    size_t flushed = 0;
    uint32_t write_crc = 0;
    int resolve_state = 0;  // 1 queued, 3 taken by a worker, 2 done

    // Buffers, kept for the slot's next piece.
    std::unique_ptr<uint8_t[]> data;
    size_t data_room = 0;
    std::unique_ptr<uint16_t[]> cells;  // HIST stand-ins (256 + i), then output
    std::unique_ptr<uint8_t[]> bytes;   // output from prefix on
};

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

struct WorkerTables {
    TableArena arena;
    fast_tables dyn;
};

// 25 bits or more from bit pos on.
inline unsigned bits_at(const uint8_t* data, uint64_t pos) {
    const uint8_t* d = data + (pos >> 3);
    const uint32_t v =
        d[0] | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
    return static_cast<unsigned>(v >> (pos & 7));
}

// Cheap tests that most positions fail before piece_header runs: not a final
// block, stored with a consistent length, or dynamic with counts in range and
// a code-length code that the Inflater would take.
bool plausible_start(const uint8_t* data, uint64_t pos) {
    const unsigned h = bits_at(data, pos);
    if (h & 1) return false;
    const unsigned type = (h >> 1) & 3;
    if (type == 0) {
        const uint64_t at = ((pos + 3 + 7) >> 3);
        const unsigned n = data[at] | (data[at + 1] << 8);
        const unsigned nn = data[at + 2] | (data[at + 3] << 8);
        return n == (~nn & 0xffff);
    }
    if (type != 2) return false;
    const unsigned v = h >> 3;
    if ((v & 0x1f) > 29 || ((v >> 5) & 0x1f) > 29) return false;
    const unsigned nb = 4 + ((v >> 10) & 0xf);
    uint64_t p = pos + 17;
    uint64_t lens = 0;
    for (unsigned i = 0; i < 8; i++) lens |= uint64_t{data[(p >> 3) + i]} << (8 * i);
    lens >>= p & 7;  // the 57 bits of the longest code-length code
    unsigned kraft = 0, codes = 0;
    for (unsigned j = 0; j < nb; j++, lens >>= 3) {
        const unsigned len = lens & 7;
        if (len != 0) {
            kraft += 128u >> len;
            if (kraft > 128) return false;
            codes++;
        }
    }
    return kraft == 128 || (codes == 1 && kraft == 64);
}

// Decodes a piece: the first candidate start whose decoding gets through a
// whole block and the next block's header, then on to the first boundary at
// or after stop_at (or before a final block, a refusal or the caps).
class PieceWorker {
  public:
    template <class Publish>
    void run(Piece& pc, WorkerTables& wt, Publish publish) {
        pc.length = pc.prefix = pc.head_len = 0;
        pc.final_block = false;
        if (pc.size < PIECE_IN_MARGIN + 8) return;
        const uint64_t origin = pc.base * 8;
        const uint64_t limit = (pc.size - PIECE_IN_MARGIN) * 8;
        const uint64_t from = pc.search_from - origin;
        const uint64_t to = std::min(pc.search_to - origin, limit);
        // 56 positions at a time: those whose first three bits make a
        // stored or dynamic block that is not the last.
        const uint8_t* const data = pc.data.get();
        for (uint64_t at = from; at < to; at += 56) {
            if (pc.cancel.load(std::memory_order_relaxed)) return;
            uint64_t x = 0;
            for (unsigned i = 0; i < 8; i++) x |= uint64_t{data[(at >> 3) + i]} << (8 * i);
            x >>= at & 7;  // 57 bits or more
            uint64_t m = ~x & ~(x >> 1) & ((uint64_t{1} << 56) - 1);
            while (m != 0) {
                const uint64_t cand = at + static_cast<unsigned>(std::countr_zero(m));
                m &= m - 1;
                if (cand >= to) break;
                if (!plausible_start(data, cand)) continue;
                if (attempt(pc, wt, cand, limit, publish)) return;
            }
        }
    }

  private:
    template <class Publish>
    bool attempt(Piece& pc, WorkerTables& wt, uint64_t cand, uint64_t limit, Publish publish) {
        const uint64_t origin = pc.base * 8;
        uint16_t* const cells = pc.cells.get() + HIST;
        uint8_t* const bytes = pc.bytes.get() + HIST;
        piece_bits b{pc.data.get(), cand, limit};
        bool switched = false;
        size_t n = 0;           // output in the current form
        size_t sw = 0;          // output held as cells, once switched
        size_t last_n = 0;      // n at the last block boundary
        size_t scanned = 0;     // cells looked at for stand-ins
        size_t clean_from = 0;  // no stand-in at or after this cell
        uint64_t boundary = cand;
        unsigned blocks = 0;
        bool confirmed = false;
        bool published = false;
        bool final_block = false;

        for (;;) {
            const size_t total = switched ? sw + n : n;
            if (blocks >= 1 && (boundary + origin >= pc.stop_at || total >= OUT_SOFT ||
                                pc.cancel.load(std::memory_order_relaxed))) {
                if (!confirmed) {
                    piece_bits peek = b;
                    piece_block blk;
                    confirmed = piece_header(peek, wt.arena, wt.dyn, blk);
                }
                if (!confirmed) return false;
                break;
            }
            piece_block blk;
            b.pos = boundary;
            if (!piece_header(b, wt.arena, wt.dyn, blk)) {
                if (!confirmed) return false;
                break;
            }
            if (blk.last) {
                // Not as a start: a stream's last block follows others.
                if (blocks == 0) return false;
                confirmed = true;
            }
            if (blocks == 1 && !confirmed) {
                confirmed = true;
                published = true;
                publish(cand + origin);
            }
            int r = 0;
            if (blk.type == 0) {
                const uint8_t* src = b.data + (b.pos >> 3);
                const size_t len = blk.stored_len;
                if (!switched) {
                    if (n + len > CELL_CAP) {
                        r = 3;
                    } else {
                        for (size_t i = 0; i < len; i++) cells[n + i] = src[i];
                        n += len;
                    }
                } else if (n + len > OUT_CAP) {
                    r = 3;
                } else {
                    std::memcpy(bytes + n, src, len);
                    n += len;
                }
                b.pos += uint64_t{8} * len;
            } else if (!switched) {
                r = piece_codes(b, *blk.tables, cells, n, CELL_CAP);
            } else {
                r = piece_codes(b, *blk.tables, bytes, n, OUT_CAP);
            }
            if (r != 0) {
                if (!confirmed) return false;
                n = last_n;
                break;
            }
            blocks++;
            boundary = b.pos;
            if (!switched) {
                for (size_t i = n; i > scanned; i--) {
                    if (cells[i - 1] >= 256) {
                        clean_from = i;
                        break;
                    }
                }
                scanned = n;
                if (n >= clean_from + HIST) {
                    // No stand-in in the last 32 KiB: none can come again.
                    // The bytes continue after the last 32 KiB of cells.
                    sw = n;
                    for (size_t i = 0; i < HIST; i++)
                        bytes[i - HIST] = static_cast<uint8_t>(cells[n - HIST + i]);
                    switched = true;
                    n = 0;
                }
            }
            last_n = n;
            if (blk.last) {
                final_block = true;
                break;
            }
        }

        if (blocks == 0) return false;
        if (!published) pc.start = cand + origin;
        pc.final_block = final_block;
        pc.end = boundary + origin;
        if (switched) {
            pc.length = sw + n;
            pc.prefix = sw - HIST;
            pc.head_len = n;
            pc.head_crc = crc32_update(0xffffffffu, pc.bytes.get(), n) ^ 0xffffffffu;
        } else {
            pc.length = pc.prefix = n;
            pc.head_len = 0;
        }
        return true;
    }
};

}  // namespace

// The source the context reads: what was read ahead, then the source itself.
// The first result that ended the read-ahead (end of input or a failure) is
// handed on once, in its place, as the source gave it.
class ReadAhead final : public Source {
  public:
    explicit ReadAhead(Source& src) : src_(src) {}

    ptrdiff_t read(uint8_t* buf, size_t n) override {
        if (served_ >= end() && !ended_) {
            read_more(n);
            if (served_ - base_ > (size_t{1} << 20)) drop_before(served_ - 2 * INBUFSIZ);
        }
        if (served_ < end()) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(n, end() - served_));
            std::memcpy(buf, buf_.get() + (served_ - base_), m);
            served_ += m;
            return static_cast<ptrdiff_t>(m);
        }
        if (!end_handed_) {
            end_handed_ = true;
            errno = end_errno_;
            return end_result_;
        }
        return src_.read(buf, n);
    }

    uint64_t served() const { return served_; }
    void set_served(uint64_t at) { served_ = at; }
    uint64_t end() const { return base_ + len_; }
    bool ended() const { return ended_; }
    const uint8_t* at(uint64_t pos) const { return buf_.get() + (pos - base_); }
    bool holds(uint64_t from, uint64_t to) const { return from >= base_ && to <= end(); }

    // Makes the buffer hold the context's current load, [from, from + n).
    void cover(uint64_t from, const uint8_t* load, size_t n) {
        if (holds(from, from + n)) return;
        len_ = 0;
        room(n);
        std::memcpy(buf_.get(), load, n);
        len_ = n;
        base_ = from;
    }

    // Reads ahead until the buffer reaches to, or the source ends.
    void fill_to(uint64_t to) {
        while (!ended_ && end() < to) read_more(static_cast<size_t>(to - end()));
    }

    // One read of the source, of at least want bytes (and 64 KiB) if it
    // gives them, onto the end of the buffer.
    void read_more(size_t want) {
        want = std::max<size_t>(want, 64 << 10);
        room(want);
        errno = 0;
        const ptrdiff_t got = src_.read(buf_.get() + len_, want);
        if (got > 0) len_ += static_cast<size_t>(got);
        if (got <= 0) {
            ended_ = true;
            end_result_ = got;
            end_errno_ = errno;
        }
    }

    // Forgets the bytes before from.
    void drop_before(uint64_t from) {
        // Only once as much is dropped as kept: the moves cost at most a
        // copy of what is read.
        if (from <= base_ || from - base_ < std::max<uint64_t>(size_t{1} << 20, end() - from))
            return;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(from - base_, len_));
        std::memmove(buf_.get(), buf_.get() + k, len_ - k);
        len_ -= k;
        base_ += k;
    }

  private:
    Source& src_;
    // Room for n more bytes after the len_ held.
    void room(size_t n) {
        if (len_ + n <= cap_) return;
        const size_t cap = std::max(2 * cap_, len_ + n);
        std::unique_ptr<uint8_t[]> b(new uint8_t[cap]);
        if (len_ != 0) std::memcpy(b.get(), buf_.get(), len_);
        buf_ = std::move(b);
        cap_ = cap;
    }

    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    size_t cap_ = 0;
    uint64_t base_ = 0;  // position of buf_[0]
    uint64_t served_ = 0;
    bool ended_ = false;
    bool end_handed_ = false;
    ptrdiff_t end_result_ = 0;
    int end_errno_ = 0;
};

struct ParallelInflate::Impl {
    Impl(DecodeContext& ctx, Source& src, unsigned threads, size_t chunk_bytes)
        : c(ctx), ra(src), workers(threads), chunk(chunk_bytes == 0 ? DEFAULT_CHUNK : chunk_bytes) {
        chunk = std::max<size_t>(chunk, 4 * PIECE_IN_MARGIN);
    }
    ~Impl() { stop(); }

    DecodeContext& c;
    ReadAhead ra;
    unsigned workers;
    size_t chunk;

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable piece_ready;
    std::deque<Piece*> todo;
    std::deque<Piece*> resolves;  // taken first: the output waits for them
    bool stopping = false;
    std::vector<std::thread> pool;

    std::vector<std::unique_ptr<Piece>> slots;
    std::vector<Piece*> free_slots;
    std::deque<Piece*> queue;  // in input order
    uint64_t next_grid = 0;    // the next piece starts at next_grid * chunk
    bool no_more_slots = false;
    // Pieces queued at most: a few at first, more as pieces are taken, so
    // that a short input does not set every worker decoding past its end.
    size_t allowed = 2;

    uint64_t load_origin = 0;  // start of a load of the current stream
    std::vector<uint8_t> prefix;
    std::unique_ptr<uint8_t[]> assembly{new uint8_t[WSIZE]};

    bool start_threads() {
        if (!pool.empty()) return true;
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            for (unsigned i = 0; i < workers; i++) pool.emplace_back(&Impl::work, this);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            stop();
            workers = 0;
            return false;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            todo.clear();
            resolves.clear();
        }
        for (auto& s : slots) s->cancel = true;
        work_ready.notify_all();
        for (std::thread& t : pool) t.join();
        pool.clear();
    }

    void work() {
        std::unique_ptr<WorkerTables> wt;
        PieceWorker worker;
        for (;;) {
            Piece* pc;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_ready.wait(lock,
                                [&] { return stopping || !todo.empty() || !resolves.empty(); });
                if (stopping) return;
                if (!resolves.empty()) {
                    pc = resolves.front();
                    resolves.pop_front();
                    pc->resolve_state = 3;
                    lock.unlock();
                    resolve(*pc);
                    lock.lock();
                    pc->resolve_state = 2;
                    lock.unlock();
                    piece_ready.notify_all();
                    continue;
                }
                pc = todo.front();
                todo.pop_front();
            }
            try {
                if (!wt) wt = std::make_unique<WorkerTables>();
                worker.run(*pc, *wt, [&](uint64_t start) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        pc->start = start;
                        pc->state = 1;
                    }
                    piece_ready.notify_all();
                });
            } catch (...) {
                pc->length = 0;  // no output: the serial decoder does it
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                pc->state = 2;
            }
            piece_ready.notify_all();
        }
    }

    // The piece's cells as bytes, in place, then the CRC-32 of what is
    // written from it.
    static void resolve(Piece& pc) {
        const uint16_t* const cells = pc.cells.get() + HIST;
        uint8_t* const out = reinterpret_cast<uint8_t*>(pc.cells.get() + HIST);
        const uint8_t* const byte_of = pc.hist.get();
        // Through local blocks: the bytes land on the cells already read.
        constexpr size_t B = 256;
        uint16_t in[B];
        uint8_t res[B];
        for (size_t o = 0; o < pc.prefix; o += B) {
            const size_t k = std::min(B, pc.prefix - o);
            std::memcpy(in, cells + o, k * sizeof(uint16_t));
            for (size_t i = 0; i < k; i++) {
                const unsigned v = in[i];
                res[i] = byte_of[v];
            }
            std::memcpy(out + o, res, k);
        }
        uint32_t crc = crc32_update(0xffffffffu, pc.pending.get(), pc.w);
        crc = crc32_update(crc, out, std::min(pc.prefix, pc.flushed));
        if (pc.flushed > pc.prefix) crc = crc32_update(crc, pc.bytes.get(), pc.flushed - pc.prefix);
        pc.write_crc = crc ^ 0xffffffffu;
    }

    std::deque<Piece*> deferred;  // taken, in order, not yet written

    // Writes the oldest taken piece's windows once its worker is done.
    void write_deferred() {
        Piece* pc = deferred.front();
        {
            // Rather than wait for a worker to come to it, resolve it here.
            std::unique_lock<std::mutex> lock(mutex);
            bool here = false;
            if (pc->resolve_state == 1) {
                auto at = std::find(resolves.begin(), resolves.end(), pc);
                if (at != resolves.end()) {
                    resolves.erase(at);
                    here = true;
                }
            }
            if (here) {
                lock.unlock();
                resolve(*pc);
            } else {
                piece_ready.wait(lock, [&] { return pc->resolve_state == 2; });
            }
        }
        const uint8_t* const pre = reinterpret_cast<const uint8_t*>(pc->cells.get() + HIST);
        const uint8_t* const bytes = pc->bytes.get();
        const size_t p = pc->prefix;
        const size_t w = pc->w;
        auto copy_out = [&](size_t o, size_t n, uint8_t* dst) {
            copy_piece_output(pre, p, bytes, o, n, dst);
        };
        c.crc.append(pc->write_crc, w + pc->flushed);
        const size_t windows = (w + pc->flushed) / WSIZE;
        deferred.pop_front();
        free_slots.push_back(pc);
        std::memcpy(assembly.get(), pc->pending.get(), w);
        copy_out(0, WSIZE - w, assembly.get() + w);
        c.write_buf(assembly.get(), WSIZE);
        for (size_t i = 1; i < windows; i++) {
            const size_t o = i * WSIZE - w;
            if (o >= p) {
                c.write_buf(bytes + (o - p), WSIZE);
            } else if (o + WSIZE <= p) {
                c.write_buf(pre + o, WSIZE);
            } else {
                copy_out(o, WSIZE, assembly.get());
                c.write_buf(assembly.get(), WSIZE);
            }
        }
    }

    void write_all_deferred() {
        while (!deferred.empty()) write_deferred();
    }

    // Writes the taken pieces that are ready, and waits for the oldest when
    // many are held.
    void write_ready() {
        for (;;) {
            if (deferred.empty()) return;
            bool ready;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ready = deferred.front()->resolve_state == 2;
            }
            if (!ready && deferred.size() < 6) return;
            write_deferred();
        }
    }

    void wait_for(Piece* pc, int state) {
        std::unique_lock<std::mutex> lock(mutex);
        piece_ready.wait(lock, [&] { return pc->state >= state; });
    }

    void release_front() {
        Piece* pc = queue.front();
        queue.pop_front();
        pc->cancel = true;
        wait_for(pc, 2);
        free_slots.push_back(pc);
    }

    Piece* take_slot() {
        if (free_slots.empty()) {
            if (no_more_slots || slots.size() >= workers + 8) return nullptr;
            try {
                auto pc = std::make_unique<Piece>();
                pc->cells.reset(new uint16_t[HIST + CELL_CAP + SLACK]);
                pc->bytes.reset(new uint8_t[HIST + OUT_CAP + SLACK]);
                pc->hist.reset(new uint8_t[256 + HIST]);
                for (unsigned i = 0; i < 256; i++) pc->hist[i] = static_cast<uint8_t>(i);
                pc->pending.reset(new uint8_t[WSIZE]);
                for (size_t i = 0; i < HIST; i++) pc->cells[i] = static_cast<uint16_t>(256 + i);
                slots.push_back(std::move(pc));
            } catch (const std::bad_alloc&) {
                no_more_slots = true;
                return nullptr;
            }
            free_slots.push_back(slots.back().get());
        }
        Piece* pc = free_slots.back();
        free_slots.pop_back();
        return pc;
    }

    // Queues pieces while slots are free and the input holds them.
    // None starts before the current position, at bit pos.
    void submit(uint64_t pos) {
        ra.drop_before(ra.served() - std::min<uint64_t>(ra.served(), c.insize + INBUFSIZ));
        next_grid = std::max<uint64_t>(next_grid, pos / 8 / chunk + 1);
        for (;;) {
            if (queue.size() >= allowed) return;
            const uint64_t g = next_grid * chunk;
            const uint64_t span_end = g + chunk + std::max<uint64_t>(chunk / 2, 64 << 10);
            ra.fill_to(span_end);
            if (ra.end() <= g || ra.end() - g < 2 * PIECE_IN_MARGIN) return;
            Piece* pc = take_slot();
            if (pc == nullptr) return;
            const size_t size = static_cast<size_t>(std::min(span_end, ra.end()) - g);
            if (pc->data_room < size + 8) {
                try {
                    pc->data.reset(new uint8_t[size + 8]);
                } catch (const std::bad_alloc&) {
                    free_slots.push_back(pc);
                    no_more_slots = true;
                    return;
                }
                pc->data_room = size + 8;
            }
            std::memcpy(pc->data.get(), ra.at(g), size);
            std::memset(pc->data.get() + size, 0, 8);
            pc->base = g;
            pc->size = size;
            pc->search_from = g * 8;
            pc->search_to = (g + chunk) * 8;
            pc->stop_at = (g + chunk) * 8;
            pc->cancel = false;
            pc->start = NONE;
            pc->length = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pc->state = 0;
                todo.push_back(pc);
            }
            work_ready.notify_one();
            queue.push_back(pc);
            next_grid++;
        }
    }

    // Puts the context and the Inflater where a serial run stands at the
    // block boundary at bit pos.
    void position_at(Inflater& inf, uint64_t pos) {
        const uint64_t j = pos >> 3;
        const unsigned r = pos & 7;
        uint64_t load = load_origin + (j - load_origin) / INBUFSIZ * INBUFSIZ;
        if (r == 0 && j > load_origin && (j - load_origin) % INBUFSIZ == 0) load -= INBUFSIZ;
        ra.fill_to(load + INBUFSIZ);
        const unsigned n = static_cast<unsigned>(std::min<uint64_t>(INBUFSIZ, ra.end() - load));
        std::memcpy(c.inbuf.data(), ra.at(load), n);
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

    // Takes a decoded piece as the next output of the stream: false, and
    // nothing changed, when it copies from before the stream's first byte.
    // Takes a piece whose output is left to a worker to resolve and to
    // check and to the calling thread to write later (write_deferred): only
    // the new window is made here. False when it must be taken at once.
    bool take(Inflater& inf, Piece& pc) {
        uint8_t* const win = c.window.data();
        uint8_t* const slide = win + WSIZE;
        const size_t w = c.outcnt;
        const size_t len = pc.length;
        const size_t p = pc.prefix;
        if (static_cast<uint64_t>(c.bytes_out) + w < HIST || w + len < WSIZE) return false;
        std::memcpy(pc.hist.get() + 256, win + w, HIST);
        std::memcpy(pc.pending.get(), slide, w);
        const uint8_t* const hist = pc.hist.get() + 256;
        const uint8_t* const byte_of = pc.hist.get();
        const uint16_t* const cells = pc.cells.get() + HIST;
        const uint8_t* const bytes = pc.bytes.get();
        // Output from o on (before the piece: its history), n bytes.
        auto fill = [&](int64_t o, size_t n, uint8_t* dst) {
            if (o < 0) {
                const size_t k = std::min(n, static_cast<size_t>(-o));
                std::memcpy(dst, hist + HIST - static_cast<size_t>(-o), k);
                dst += k;
                n -= k;
                o += static_cast<int64_t>(k);
            }
            size_t u = static_cast<size_t>(o);
            for (; n != 0 && u < p; n--, u++) {
                const unsigned v = cells[u];
                *dst++ = byte_of[v];
            }
            if (n != 0) std::memcpy(dst, bytes + (u - p), n);
        };
        const size_t total = w + len;
        const size_t windows = total / WSIZE;
        const size_t pend = total % WSIZE;
        fill(static_cast<int64_t>(len - pend) - static_cast<int64_t>(HIST), HIST, win);
        fill(static_cast<int64_t>(len - pend), pend, slide);
        c.outcnt = static_cast<unsigned>(pend);
        c.bytes_out += static_cast<int64_t>(windows * WSIZE);
        inf.set_window_filled(true);
        pc.w = w;
        pc.flushed = len - pend;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pc.resolve_state = 1;
            resolves.push_back(&pc);
        }
        work_ready.notify_one();
        return true;
    }

    bool apply(Inflater& inf, Piece& pc) {
        uint8_t* const win = c.window.data();
        uint8_t* const slide = win + WSIZE;
        const size_t w = c.outcnt;
        const size_t len = pc.length;
        const size_t p = pc.prefix;
        const uint64_t before = static_cast<uint64_t>(c.bytes_out) + w;
        const unsigned min_i = before >= HIST ? 0 : static_cast<unsigned>(HIST - before);
        prefix.resize(p);
        uint8_t* const pre = prefix.data();
        const uint16_t* const cells = pc.cells.get() + HIST;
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

    int serial_rest(Inflater& inf) {
        write_all_deferred();
        bool last;
        if (int r = inf.inflate_blocks(NONE, &last); r != 0) return r;
        inf.end_stream();
        return 0;
    }

    unsigned short_streams = 0;  // streams in a row too short to gain from pieces

    // After a stream of less than eight pieces, as the members of
    // a file made of many small ones are, the next are decoded serially,
    // until one is long again.
    int inflate(Inflater& inf) {
        const uint64_t from = inf.bit_position();
        int r;
        if (short_streams >= 1) {
            while (!queue.empty()) release_front();
            inf.begin_stream();
            r = serial_rest(inf);
        } else {
            r = inflate_stream(inf);
        }
        if (r == 0) {
            const bool is_short = inf.bit_position() - from < uint64_t{8} * 8 * chunk;
            short_streams = is_short ? short_streams + 1 : 0;
        }
        return r;
    }

    int inflate_stream(Inflater& inf) {
        inf.begin_stream();
        if (workers == 0 || c.insize != INBUFSIZ || c.bytes_in < 0 ||
            static_cast<uint64_t>(c.bytes_in) != ra.served())
            return serial_rest(inf);
        const uint64_t load = ra.served() - c.insize;
        ra.cover(load, c.inbuf.data(), c.insize);
        load_origin = load;
        const uint64_t start = load + c.inptr;
        ra.fill_to(start + 4 * chunk);
        if (queue.empty() && ra.ended() && ra.end() - start < 3 * chunk) return serial_rest(inf);
        if (!start_threads()) return serial_rest(inf);

        for (;;) {
            const uint64_t pos = inf.bit_position();
            submit(pos);
            bool last = false;
            if (queue.empty()) {
                // Nothing to take over: decode a piece's length serially, then
                // look again (more input may have come).
                const uint64_t stop =
                    ra.ended() && next_grid * chunk >= ra.end() ? NONE : (pos / 8 + chunk) * 8;
                write_all_deferred();
                if (int r = inf.inflate_blocks(stop, &last); r != 0) return r;
                if (last) break;
                continue;
            }
            Piece* pc = queue.front();
            wait_for(pc, 1);
            if (pc->start == NONE || pc->start < pos) {
                release_front();
                continue;
            }
            if (pos < pc->start) {
                write_all_deferred();
                if (int r = inf.inflate_blocks(pc->start, &last); r != 0) return r;
                if (last) break;
            }
            if (inf.bit_position() != pc->start) {
                release_front();
                continue;
            }
            wait_for(pc, 2);
            if (pc->length != 0) {
                const bool final_block = pc->final_block;
                if (take(inf, *pc)) {
                    allowed += 2;
                    position_at(inf, pc->end);
                    queue.pop_front();
                    deferred.push_back(pc);
                    write_ready();
                    if (final_block) break;
                    continue;
                }
                write_all_deferred();
                if (apply(inf, *pc)) {
                    position_at(inf, pc->end);
                    release_front();
                    if (final_block) break;
                    continue;
                }
            }
            release_front();
        }
        write_all_deferred();
        inf.end_stream();
        return 0;
    }
};

ParallelInflate::ParallelInflate(DecodeContext& c, Source& src, unsigned threads, size_t chunk)
    : impl_(std::make_unique<Impl>(c, src, threads, chunk)) {}

ParallelInflate::~ParallelInflate() = default;

Source& ParallelInflate::source() { return impl_->ra; }

int ParallelInflate::inflate(Inflater& inf) { return impl_->inflate(inf); }

}  // namespace vrak
