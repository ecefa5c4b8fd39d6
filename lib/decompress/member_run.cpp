// The decoding of a run of whole members from a piece of the input.
#include "member_run.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "detect.h"
#include "error.h"
#include "io.h"

namespace vrak {

struct MemberRun::Decoding {
    Decoding() : inflater(c) {}
    DecodeContext c;
    Inflater inflater;  // over c
};

MemberRun::MemberRun() : decoding(std::make_unique<Decoding>()) {}
MemberRun::~MemberRun() = default;
void MemberRun::free_context() { decoding.reset(); }

// Counts the output the Inflater makes in place in room, giving way (as if
// the room had ended) once the rival run has more than seen segments or has
// finished, or once the owner has cancelled the run (so that a dropped run
// ends within a window of output, rather than at its stream's end, on a
// worker that may get little processor time); and ending the stream as the
// room would, once a full window is written and room for the next is not
// left. Outside the unnamed namespace: a class with virtual functions there
// would leave writable data of its own in the library.
class WatchedSink final : public Sink {
  public:
    WatchedSink(size_t room, const MemberRun* rival, size_t seen, const std::atomic<bool>* cancel)
        : room_(room), rival_(rival), seen_(seen), cancel_(cancel) {}
    void write(const uint8_t*, size_t n) override {
        if ((rival_ != nullptr && (rival_->ready.load(std::memory_order_acquire) > seen_ ||
                                   rival_->finished.load(std::memory_order_acquire))) ||
            (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed))) {
            gave_way = true;
            throw Error(ErrorCode::output_full);
        }
        used_ += n;
        if (n == WSIZE && room_ - used_ < WSIZE + WINDOW_SPARE) throw Error(ErrorCode::output_full);
    }
    size_t size() const { return used_; }
    bool gave_way = false;

  private:
    size_t room_;
    size_t used_ = 0;
    const MemberRun* rival_;
    size_t seen_;
    const std::atomic<bool>* cancel_;
};

namespace {

inline uint32_t le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Decodes the stream that starts at in[0] into out, in place, as the serial
// decoder does: whole (its length, CRC-32 and end, in bits from in[0], set),
// refused, or short of room when the input or out ends first (or the rival
// is watched for and gets there first). The 32 KiB before out are never
// touched.
LoneEnd decode_stream(MemberRun::Decoding& d, std::span<const uint8_t> in, std::span<uint8_t> out,
                      MemberSegment& s, uint64_t* end_bits, const MemberRun* rival, size_t seen,
                      const std::atomic<bool>* cancel) {
    if (out.size() < WSIZE + WINDOW_SPARE) return LoneEnd::short_of_room;
    DecodeContext& c = d.c;
    MemorySource src(in);
    WatchedSink sink(out.size(), rival, seen, cancel);
    c.src = &src;
    c.sink = &sink;
    c.in_place = out.data() - WSIZE;
    c.reporter = nullptr;
    c.clear_bufs();
    c.crc.reset();
    try {
        d.inflater.begin_stream();
        bool last = false;
        const InflateResult r = d.inflater.inflate_blocks(NO_START, &last);
        if (r != InflateResult::ok) return LoneEnd::refused;
        *end_bits = d.inflater.bit_position();
        d.inflater.end_stream();
    } catch (const Error& e) {
        // The end of the input or of the room; nothing else throws here.
        if (sink.gave_way) return LoneEnd::gave_way;
        return e.code() == ErrorCode::output_full || e.code() == ErrorCode::truncated
                   ? LoneEnd::short_of_room
                   : LoneEnd::refused;
    }
    s.length = sink.size();
    s.crc = c.crc.value();
    return LoneEnd::whole;
}

void decode_run(Piece& pc, MemberRun& run);

}  // namespace

void decode_member_run(Piece& pc, MemberRun& run) {
    decode_run(pc, run);
    run.finished.store(true, std::memory_order_release);
}

LoneEnd decode_lone_stream(MemberRun& own, std::span<const uint8_t> in, uint64_t start,
                           std::span<uint8_t> out, const MemberRun& rival, size_t seen,
                           MemberSegment& s) {
    uint64_t end_bits = 0;
    const LoneEnd e = decode_stream(*own.decoding, in, out, s, &end_bits, &rival, seen, nullptr);
    if (e == LoneEnd::whole) {
        s.start = start;
        s.end = start * 8 + end_bits;
        s.offset = 0;
    }
    return e;
}

namespace {

void decode_run(Piece& pc, MemberRun& run) {
    run.rest = NO_START;
    if (run.to <= run.base) return;
    const uint8_t* const data = run.data;
    const uint64_t size = run.size;
    const uint64_t to = std::min<uint64_t>(run.to - run.base, size);
    uint8_t* const out = pc.bytes.get() + PIECE_HIST;
    const size_t cap = std::min(RUN_OUT_CAP, PIECE_OUT_CAP);
    uint64_t h = run.from > run.base ? run.from - run.base : 0;
    size_t used = 0;
    size_t k = 0;
    bool chained = false;  // h is where the last stream's trailer ends
    while (h < to && !pc.cancel.load(std::memory_order_relaxed)) {
        if (k == RUN_SEGMENTS) {
            run.rest = run.base + h;
            return;
        }
        if (!chained) {
            const void* m = std::memchr(data + h, MEMBER_MAGIC[0], static_cast<size_t>(to - h));
            if (m == nullptr) return;
            h = static_cast<uint64_t>(static_cast<const uint8_t*>(m) - data);
        }
        const size_t hs =
            member_header_size(std::span<const uint8_t>(data + h, static_cast<size_t>(size - h)));
        MemberSegment& s = run.segments[k];
        uint64_t end_bits = 0;
        const LoneEnd e =
            hs == 0 ? LoneEnd::refused
                    : decode_stream(*run.decoding,
                                    std::span<const uint8_t>(data + h + hs,
                                                             static_cast<size_t>(size - h - hs)),
                                    std::span<uint8_t>(out + used, cap - used), s, &end_bits,
                                    nullptr, 0, &pc.cancel);
        if (e == LoneEnd::gave_way) return;  // cancelled
        if (e == LoneEnd::short_of_room) {
            run.rest = run.base + h;
            return;
        }
        if (e == LoneEnd::refused) {
            if (chained) return;
            h++;  // no member there: a magic byte inside other data
            continue;
        }
        s.start = run.base + h + hs;
        s.end = s.start * 8 + end_bits;
        s.offset = used;
        run.ready.store(++k, std::memory_order_release);
        used += s.length;
        const uint64_t trailer = h + hs + (end_bits + 7) / 8;
        if (trailer + 8 > size || le32(data + trailer) != s.crc ||
            le32(data + trailer + 4) != static_cast<uint32_t>(s.length))
            return;
        h = trailer + 8;
        chained = true;
    }
}

}  // namespace

}  // namespace vrak
