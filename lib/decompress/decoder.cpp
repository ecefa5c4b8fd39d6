// The decoder object: one context, one inflater and the detection state per
// input; the member loop that runs the chosen decoder over member after
// member, and the pass-through of data in no known format.
#include "decoder.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "context.h"
#include "detect.h"
#include "format.h"
#include "inflate.h"
#include "lzh.h"
#include "lzw.h"
#include "member_reader.h"
#include "pack.h"
#include "parallel_inflate.h"
#include "processors.h"

namespace vrak {

struct Decoder::State {
    State(Source& src, Reporter& reporter, const DecodeOptions& opt) : inflater(c), options(opt) {
        c.src = &src;
        c.reporter = &reporter;
        c.clear_bufs();
        const unsigned threads = opt.threads == 0  ? available_processors()
                                 : opt.threads > 0 ? static_cast<unsigned>(opt.threads)
                                                   : 1;
        // The calling thread decodes too: one worker fewer than threads.
        if (threads > 1) {
            parallel = std::make_unique<ParallelInflate>(c, inflater, src, threads - 1,
                                                         opt.chunk_size, opt.always_workers);
            c.src = &parallel->source();
        }
    }

    // What decodes DEFLATE streams: the parallel decoder when there are
    // workers, else the Inflater itself.
    StreamInflate& streams() {
        if (parallel) return *parallel;
        return inflater;
    }

    // A plain allocation, aligned here: the C library maps and unmaps an
    // aligned block of this size afresh for every decoder, and the page
    // faults on the fresh memory would cost more than decoding a small input.
    static void* operator new(std::size_t n, std::align_val_t al) {
        const size_t align = static_cast<size_t>(al);
        void* raw = std::malloc(n + align);
        if (raw == nullptr) throw std::bad_alloc();
        uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + align) & ~uintptr_t{align - 1};
        reinterpret_cast<void**>(p)[-1] = raw;  // malloc's alignment leaves room for it
        return reinterpret_cast<void*>(p);
    }
    static void operator delete(void* p, std::align_val_t) {
        if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
    }

    DecodeContext c;
    Inflater inflater;  // over c
    DecodeOptions options;
    detection d;
    std::unique_ptr<ParallelInflate> parallel;  // with more than one thread
};

namespace {

// Copies the rest of the input unchanged: what inbuf still holds, then
// everything the source gives.
int copy(DecodeContext& c) {
    errno = 0;
    unsigned n = c.insize - c.inptr;
    if (n != 0) c.write_buf(c.inbuf.data() + c.inptr, n);
    c.bytes_out += n;
    ptrdiff_t got;
    while ((got = c.src->read(c.inbuf.data(), INBUFSIZ)) > 0) {
        c.write_buf(c.inbuf.data(), static_cast<unsigned>(got));
        c.bytes_out += got;
    }
    if (got < 0 && errno != 0) throw_read_error(errno);
    c.bytes_in = c.bytes_out;
    c.insize = c.inptr = 0;
    return 0;
}

// Runs a legacy decoder over the context's input, counting its output.
int run_legacy(DecodeContext& c, int (*decode)(LegacyStream&)) {
    LegacyStream s{c, *c.sink, c};
    try {
        int r = decode(s);
        c.bytes_out += s.bytes_out;
        return r;
    } catch (const std::bad_alloc&) {
        c.bytes_out += s.bytes_out;
        throw_memory_error();
    } catch (...) {
        c.bytes_out += s.bytes_out;
        throw;
    }
}

// Runs the decoder that detection chose over one member (or the rest of the
// input); 0, or non-zero after a reported refusal.
int run_work(DecodeContext& c, StreamInflate& inflater, const DecodeOptions& options,
             detection& d) {
    switch (d.work) {
        case work_kind::member: {
            int r =
                read_member(c, inflater, d.method, d.pkzip ? &d.zip : nullptr, options.to_stdout);
            d.pkzip = false;
            d.zip = zip_entry{};
            return r;
        }
        case work_kind::pack: return run_legacy(c, decode_pack);
        case work_kind::lzw: return run_legacy(c, decode_lzw);
        case work_kind::lzh: return run_legacy(c, decode_lzh);
        case work_kind::copy: return copy(c);
        case work_kind::none: break;
    }
    throw Error(ErrorCode::unsupported, Fault::invalid_method);
}

// True when no further member can follow in the input. A byte fetched by the
// refill is put back so that detection reads the next member from its start.
bool input_eof(DecodeContext& c, const detection& d) {
    if (d.last_member) return true;
    if (c.inptr == c.insize) {
        if (c.fill_inbuf(true) == -1) return true;
        c.inptr = 0;
    }
    return false;
}

}  // namespace

Decoder::Decoder(Source& src, Reporter& reporter, const DecodeOptions& options) {
    state_ = memory_guarded([&] { return std::make_unique<State>(src, reporter, options); });
}

Decoder::~Decoder() = default;

Detection Decoder::detect() {
    State& s = *state_;
    return vrak::detect(s.c, s.options, s.d);
}

MembersResult Decoder::decode_members(Sink& sink) {
    State& s = *state_;
    DecodeContext& c = s.c;
    detection& d = s.d;
    c.sink = &sink;
    for (;;) {
        if (d.found == Detection::trailing_garbage) return MembersResult::trailing_garbage;
        if (d.found != Detection::member) return MembersResult::failed;
        if (run_work(c, s.streams(), s.options, d) != 0) {
            d.found = Detection::refused;
            return MembersResult::failed;
        }
        if (input_eof(c, d)) return MembersResult::complete;
        detect();
        if (d.found == Detection::member) c.bytes_out = 0;
    }
}

int Decoder::method() const { return state_->d.method; }
ErrorCode Decoder::refusal() const { return state_->c.first_refusal; }
bool Decoder::last_member() const { return state_->d.last_member; }
int Decoder::part_nb() const { return state_->d.part_nb; }
int64_t Decoder::header_bytes() const { return state_->d.header_bytes; }
int64_t Decoder::time_stamp() const { return state_->d.time_stamp; }
bool Decoder::has_stored_name() const { return state_->d.has_name; }
const std::string& Decoder::stored_name() const { return state_->d.name; }
int64_t Decoder::bytes_in() const { return state_->c.bytes_in; }
int64_t Decoder::bytes_out() const { return state_->c.bytes_out; }

}  // namespace vrak
