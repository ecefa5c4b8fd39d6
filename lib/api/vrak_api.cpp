// The C interface: the simple calls build their own Encoder or Decoder over
// memory or over the caller's read and write functions; the contexts keep
// parameters, an Encoder for the serial members and a Lockstep for buffer
// streams. Library exceptions and refusals become result codes here.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "decoder.h"
#include "encoder.h"
#include "error.h"
#include "io.h"
#include "lockstep.h"
#include "parallel.h"
#include "vrak.h"

namespace vrak {

// Sources and sinks over the caller's functions. Outside the unnamed
// namespace so that their tables are shared read-only data, as the other
// sources' are.
class CallbackSource final : public Source {
  public:
    CallbackSource(vrak_read_function fn, void* user) : fn_(fn), user_(user) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        // Clears what earlier calls left behind, so that a nonzero errno after a failure comes
        // from this call.
        errno = 0;
        ptrdiff_t got = fn_(user_, buf, n);
        if (got < 0) {
            // A failure must not look like the end of the data.
            if (errno == 0) errno = EIO;
            return -1;
        }
        // What the function met on its way is no failure of this read: the
        // decoders take errno after a read that gave nothing as its reason.
        errno = 0;
        // The count handed on never exceeds the request: a function that claims 70 for n = 64 is
        // taken to have given 64.
        return got > static_cast<ptrdiff_t>(n) ? static_cast<ptrdiff_t>(n) : got;
    }

  private:
    vrak_read_function fn_;
    void* user_;
};

class CallbackSink final : public Sink {
  public:
    CallbackSink(vrak_write_function fn, void* user) : fn_(fn), user_(user) {}
    void write(const uint8_t* buf, size_t n) override {
        // Any nonzero answer counts as a failure. The exception ends the codec's run and guarded
        // turns it into VRAK_E_WRITE.
        if (fn_(user_, buf, n) != 0) throw Error(ErrorCode::write);
    }

  private:
    vrak_write_function fn_;
    void* user_;
};

// What a compression writes: the member's fields and the workers.
struct CompressSetup {
    int level = 6;
    unsigned threads = 1;  // 0: one per processor
    int64_t time_stamp = 0;
    // A copy of its own, so the caller's string need not outlive the call that set it. Without a
    // value, the encoder gets a null name.
    std::optional<std::string> name;
};

// What a decompression reads. The defaults are the simple calls': every
// format, trailing data ignored.
struct DecompressSetup {
    unsigned formats = FORMAT_ALL;
    bool trailing_ok = true;
    int threads = 1;  // 0: one per processor
};

namespace {

// Codes pass between ErrorCode and the C constants by plain casts, in guarded, decompress_with and
// vrak_error_text, with no table between them. A value changed on one side only stops the build
// here.
static_assert(static_cast<int>(ErrorCode::bad_level) == VRAK_E_LEVEL);
static_assert(static_cast<int>(ErrorCode::output_full) == VRAK_E_OUTPUT_FULL);
static_assert(static_cast<int>(ErrorCode::crc) == VRAK_E_CRC);
static_assert(static_cast<int>(ErrorCode::length) == VRAK_E_LENGTH);
static_assert(static_cast<int>(ErrorCode::corrupt) == VRAK_E_CORRUPT);
static_assert(static_cast<int>(ErrorCode::truncated) == VRAK_E_TRUNCATED);
static_assert(static_cast<int>(ErrorCode::not_compressed) == VRAK_E_NOT_COMPRESSED);
static_assert(static_cast<int>(ErrorCode::unsupported) == VRAK_E_UNSUPPORTED);
static_assert(static_cast<int>(ErrorCode::memory) == VRAK_E_MEMORY);
static_assert(static_cast<int>(ErrorCode::read) == VRAK_E_READ);
static_assert(static_cast<int>(ErrorCode::write) == VRAK_E_WRITE);
static_assert(static_cast<int>(ErrorCode::invalid_argument) == VRAK_E_ARGUMENT);
// The same holds for the format bits: VRAK_D_FORMATS stores the caller's mask and decompress_with
// gives it to the decoder unchanged.
static_assert(FORMAT_MEMBER == VRAK_FORMAT_MEMBER && FORMAT_PKZIP == VRAK_FORMAT_PKZIP &&
              FORMAT_LZW == VRAK_FORMAT_LZW && FORMAT_PACK == VRAK_FORMAT_PACK &&
              FORMAT_LZH == VRAK_FORMAT_LZH && FORMAT_ALL == VRAK_FORMAT_ALL);

constexpr long long max_threads = 4096;  // as the command's -T

// Runs work, turning what it throws into a result code.
template <typename Work>
int guarded(Work&& work) {
    // Lockstep's Abandoned is deliberately not among the types caught: it has to travel on to
    // Lockstep::run, which ends the thread. A catch-all here would turn an abandoned job into an
    // ordinary result.
    try {
        return work();
    } catch (const Error& e) {
        return static_cast<int>(e.code());
    } catch (const std::bad_alloc&) {
        return VRAK_E_MEMORY;
    }
}

// One member through a serial encoder (made when encoder is null) or the
// parallel one.
int compress_with(Source& src, Sink& sink, const CompressSetup& setup,
                  std::unique_ptr<Encoder>* encoder = nullptr) {
    // Refuses the level before anything is read or written, so 0 or 10 leaves source and sink
    // untouched. The simple calls rely on this check, as they pass the caller's level straight in;
    // a context has already refused such a value with VRAK_E_PARAMETER.
    if (setup.level < 1 || setup.level > 9) return VRAK_E_LEVEL;
    return guarded([&]() -> int {
        EncodeOptions options;
        options.level = setup.level;
        options.time_stamp = setup.time_stamp;
        // Borrowed from setup, which therefore has to stay alive and unchanged until compress
        // returns.
        options.name = setup.name ? setup.name->c_str() : nullptr;
        // 0 takes this branch too, since it asks for one worker per processor. The caller's serial
        // encoder is then neither made nor used.
        if (setup.threads != 1) {
            ParallelEncoder(setup.threads).compress(src, sink, options);
        } else if (encoder != nullptr) {
            // Made on the first serial member and left with the owner, so later members of the
            // same context reuse it. If the allocation fails, the pointer stays null and the next
            // call tries again.
            if (!*encoder) *encoder = std::make_unique<Encoder>();
            (*encoder)->compress(src, sink, options);
        } else {
            Encoder().compress(src, sink, options);
        }
        return VRAK_OK;
    });
}

// What `vrak -d -c` does: no pass-through, no stored name, a second PKZIP
// entry ignored with a warning.
int decompress_with(Source& src, Sink& sink, const DecompressSetup& setup) {
    return guarded([&]() -> int {
        NullReporter reporter;
        DecodeOptions options;
        options.to_stdout = true;
        options.keep_name = false;
        options.formats = setup.formats;
        options.threads = setup.threads;
        Decoder decoder(src, reporter, options);
        // Gives the decoder's own reason where it has one. A refusal() of ok means that it named
        // none, and the input is then reported as not compressed.
        auto refused = [&]() -> int {
            return decoder.refusal() != ErrorCode::ok ? static_cast<int>(decoder.refusal())
                                                      : VRAK_E_NOT_COMPRESSED;
        };
        // detect is given no sink, so input refused at this point has produced no output.
        if (decoder.detect() != Detection::member) return refused();
        const MembersResult last = decoder.decode_members(sink);
        if (last == MembersResult::failed) return refused();
        // The members before the garbage have already gone to the sink, so VRAK_E_TRAILING comes
        // with their output delivered. With trailing_ok the same input gives VRAK_OK.
        if (last == MembersResult::trailing_garbage && !setup.trailing_ok) return VRAK_E_TRAILING;
        return VRAK_OK;
    });
}

// Takes the full long long so that the range is tested before the setters narrow it: 4294967297
// would otherwise become 1 as a 32-bit unsigned and be accepted.
bool valid_threads(long long value) { return value >= 0 && value <= max_threads; }

// The buffers of a push are usable: pos within size, memory where bytes are.
bool valid_buffers(const vrak_out_buffer* out, const vrak_in_buffer* in) {
    // pos must not pass size because the copies subtract the two unsigned values: pos 5 with size
    // 3 would give a huge count. A null pointer is accepted when no bytes are left, so a caller
    // can push only the end, or only input.
    return out != nullptr && in != nullptr && out->pos <= out->size && in->pos <= in->size &&
           (out->dst != nullptr || out->pos == out->size) &&
           (in->src != nullptr || in->pos == in->size);
}

// A push on a context's stream: the sticky error, or a new job when none
// is in progress, then one turn.
template <typename Context, typename MakeJob>
int push_on(Context& ctx, vrak_out_buffer& out, vrak_in_buffer& in, int end, MakeJob make_job) {
    // After a failure each push returns the same code without touching the buffers, until
    // end_stream clears it.
    if (ctx.error != VRAK_OK) return ctx.error;
    if (ctx.stream.idle()) {
        try {
            ctx.stream.start(make_job());
        } catch (const std::bad_alloc&) {
            return ctx.error = VRAK_E_MEMORY;
        }
    }
    const int r = ctx.stream.push(out, in, end != 0);
    // 1 (job still in progress) and VRAK_OK both leave error clear. After VRAK_OK the stream is
    // idle, so the next push begins a new job on the same context.
    if (r < 0) ctx.error = r;
    return r;
}

}  // namespace

// The jobs of buffer streams, with the parameters of their start. Outside
// the unnamed namespace, as the sources above, for their tables.
class CompressJob final : public Lockstep::Job {
  public:
    CompressJob(const CompressSetup& setup, std::unique_ptr<Encoder>& encoder)
        : setup_(setup), encoder_(encoder) {}
    int run(Source& src, Sink& sink) override {
        return compress_with(src, sink, setup_, &encoder_);
    }

  private:
    // A copy, because the caller may set parameters on the context between pushes while this job
    // is parked.
    CompressSetup setup_;
    // A reference, so that an encoder made by this job stays with the context for later ones. It
    // requires the context to outlive the job.
    std::unique_ptr<Encoder>& encoder_;  // the context's
};

class DecompressJob final : public Lockstep::Job {
  public:
    explicit DecompressJob(const DecompressSetup& setup) : setup_(setup) {}
    int run(Source& src, Sink& sink) override { return decompress_with(src, sink, setup_); }

  private:
    DecompressSetup setup_;
};

}  // namespace vrak

struct vrak_cctx {
    vrak::CompressSetup setup;
    std::unique_ptr<vrak::Encoder> encoder;  // for serial members, made at the first
    // Has to stay below encoder: members are destroyed in reverse order, so the Lockstep joins its
    // thread before the encoder that a parked job may be using is freed.
    vrak::Lockstep stream;
    int error = VRAK_OK;  // of the stream, until reset

    // stop returns only once the thread has been joined, so afterwards the caller's thread can use
    // encoder and setup directly. Both are kept; only the stream and its error go.
    void end_stream() {
        stream.stop();
        error = VRAK_OK;
    }
};

struct vrak_dctx {
    // Stricter than the simple calls: just the member format, and trailing data is an error until
    // VRAK_D_TRAILING allows it.
    vrak::DecompressSetup setup{vrak::FORMAT_MEMBER, false, 1};
    vrak::Lockstep stream;
    int error = VRAK_OK;

    void end_stream() {
        stream.stop();
        error = VRAK_OK;
    }
};

extern "C" {

const char* vrak_version(void) { return VRAK_VERSION_STRING; }

unsigned vrak_version_number(void) { return VRAK_VERSION_NUMBER; }

const char* vrak_error_text(int code) {
    // The codes of the C interface alone.
    if (code == VRAK_E_PARAMETER) return "parameter unknown or out of range";
    if (code == VRAK_E_TRAILING) return "trailing data after the last member";
    // Only codes from VRAK_E_ARGUMENT up to 0 are cast to ErrorCode. The two codes above have no
    // counterpart asserted there and so are answered first.
    if (code > 0 || code < VRAK_E_ARGUMENT) return "unknown error";
    return vrak::error_code_text(static_cast<vrak::ErrorCode>(code));
}

size_t vrak_compress_bound(size_t n) {
    // Calculated in 64 bits and capped, since on a platform with a 32-bit size_t a plain cast
    // could wrap to a small number and the caller would allocate too little.
    uint64_t bound = vrak::Encoder::bound(n);
    return bound > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bound);
}

int vrak_compress(const void* src, size_t n, void* dst, size_t cap, size_t* written, int level) {
    // Set before the argument checks, so a refused call also leaves a defined count. written
    // itself is optional.
    if (written != nullptr) *written = 0;
    // Null is fine for an empty range: compressing 0 bytes from a null src is valid, while a null
    // src with n = 1 is refused.
    if ((src == nullptr && n > 0) || (dst == nullptr && cap > 0)) return VRAK_E_ARGUMENT;
    vrak::MemorySource in({static_cast<const uint8_t*>(src), n});
    vrak::MemorySink out({static_cast<uint8_t*>(dst), cap});
    vrak::CompressSetup setup;
    setup.level = level;
    int result = vrak::compress_with(in, out, setup);
    // Stored whatever the result, so after a failure it tells what size the sink had reached.
    if (written != nullptr) *written = out.size();
    return result;
}

int vrak_decompress(const void* src, size_t n, void* dst, size_t cap, size_t* written) {
    if (written != nullptr) *written = 0;
    if ((src == nullptr && n > 0) || (dst == nullptr && cap > 0)) return VRAK_E_ARGUMENT;
    vrak::MemorySource in({static_cast<const uint8_t*>(src), n});
    vrak::MemorySink out({static_cast<uint8_t*>(dst), cap});
    int result = vrak::decompress_with(in, out, vrak::DecompressSetup{});
    if (written != nullptr) *written = out.size();
    return result;
}

int vrak_compress_stream(vrak_read_function read, void* read_user, vrak_write_function write,
                         void* write_user, int level) {
    // Only the functions are checked. The user pointers are passed back to them as they came and
    // may be null.
    if (read == nullptr || write == nullptr) return VRAK_E_ARGUMENT;
    vrak::CallbackSource in(read, read_user);
    vrak::CallbackSink out(write, write_user);
    vrak::CompressSetup setup;
    setup.level = level;
    return vrak::compress_with(in, out, setup);
}

int vrak_decompress_stream(vrak_read_function read, void* read_user, vrak_write_function write,
                           void* write_user) {
    if (read == nullptr || write == nullptr) return VRAK_E_ARGUMENT;
    vrak::CallbackSource in(read, read_user);
    vrak::CallbackSink out(write, write_user);
    return vrak::decompress_with(in, out, vrak::DecompressSetup{});
}

// nothrow makes a failed allocation a null result, as an exception must not reach a C caller.
vrak_cctx* vrak_cctx_create(void) { return new (std::nothrow) vrak_cctx; }

// Null is allowed, as for any delete. With a stream in progress, the Lockstep's destructor
// abandons the job and joins the thread first.
void vrak_cctx_free(vrak_cctx* cctx) { delete cctx; }

vrak_dctx* vrak_dctx_create(void) { return new (std::nothrow) vrak_dctx; }

void vrak_dctx_free(vrak_dctx* dctx) { delete dctx; }

// Drops the unfinished stream and its sticky error. Parameters, name and encoder stay for the next
// use.
int vrak_cctx_reset(vrak_cctx* cctx) {
    if (cctx == nullptr) return VRAK_E_ARGUMENT;
    cctx->end_stream();
    return VRAK_OK;
}

int vrak_dctx_reset(vrak_dctx* dctx) {
    if (dctx == nullptr) return VRAK_E_ARGUMENT;
    dctx->end_stream();
    return VRAK_OK;
}

// A refused value leaves the previous setting in place. A job already in progress works on its own
// copy and does not see the change.
int vrak_cctx_set_parameter(vrak_cctx* cctx, int param, long long value) {
    if (cctx == nullptr) return VRAK_E_ARGUMENT;
    vrak::CompressSetup& s = cctx->setup;
    switch (param) {
        case VRAK_C_LEVEL:
            if (value < 1 || value > 9) return VRAK_E_PARAMETER;
            s.level = static_cast<int>(value);
            return VRAK_OK;
        case VRAK_C_THREADS:
            if (!vrak::valid_threads(value)) return VRAK_E_PARAMETER;
            s.threads = static_cast<unsigned>(value);
            return VRAK_OK;
        case VRAK_C_MTIME:
            // Accepts exactly the range of an unsigned 32-bit number, 0 to 4294967295.
            if (value < 0 || value > 0xffffffffLL) return VRAK_E_PARAMETER;
            s.time_stamp = value;
            return VRAK_OK;
        default: return VRAK_E_PARAMETER;
    }
}

int vrak_cctx_set_name(vrak_cctx* cctx, const char* name) {
    if (cctx == nullptr) return VRAK_E_ARGUMENT;
    try {
        if (name == nullptr) {
            cctx->setup.name.reset();
        } else {
            // The new string is complete before it replaces the old one, so running out of memory
            // here keeps the earlier name.
            cctx->setup.name = std::string(name);
        }
    } catch (const std::bad_alloc&) {
        return VRAK_E_MEMORY;
    }
    return VRAK_OK;
}

int vrak_dctx_set_parameter(vrak_dctx* dctx, int param, long long value) {
    if (dctx == nullptr) return VRAK_E_ARGUMENT;
    vrak::DecompressSetup& s = dctx->setup;
    switch (param) {
        case VRAK_D_THREADS:
            if (!vrak::valid_threads(value)) return VRAK_E_PARAMETER;
            s.threads = static_cast<int>(value);
            return VRAK_OK;
        case VRAK_D_FORMATS:
            // Refuses an empty mask, which would allow no format, and any bit outside the known
            // ones. Widening before the complement makes it cover the upper half of value too, so
            // 1LL << 40 is refused rather than lost in the cast below.
            if (value <= 0 || (value & ~static_cast<long long>(VRAK_FORMAT_ALL)) != 0)
                return VRAK_E_PARAMETER;
            s.formats = static_cast<unsigned>(value);
            return VRAK_OK;
        case VRAK_D_TRAILING:
            if (value != 0 && value != 1) return VRAK_E_PARAMETER;
            s.trailing_ok = value == 1;
            return VRAK_OK;
        default: return VRAK_E_PARAMETER;
    }
}

int vrak_compress_cctx(vrak_cctx* cctx, void* dst, size_t cap, size_t* written, const void* src,
                       size_t n) {
    if (written != nullptr) *written = 0;
    if (cctx == nullptr || (src == nullptr && n > 0) || (dst == nullptr && cap > 0))
        return VRAK_E_ARGUMENT;
    // The one-shot call shares the encoder with the push stream, so the stream has to be stopped
    // first; its undelivered output is lost. Coming after the argument check, this leaves the
    // stream alone when the call is refused.
    cctx->end_stream();
    vrak::MemorySource in({static_cast<const uint8_t*>(src), n});
    vrak::MemorySink out({static_cast<uint8_t*>(dst), cap});
    int result = vrak::compress_with(in, out, cctx->setup, &cctx->encoder);
    if (written != nullptr) *written = out.size();
    return result;
}

int vrak_decompress_dctx(vrak_dctx* dctx, void* dst, size_t cap, size_t* written, const void* src,
                         size_t n) {
    if (written != nullptr) *written = 0;
    if (dctx == nullptr || (src == nullptr && n > 0) || (dst == nullptr && cap > 0))
        return VRAK_E_ARGUMENT;
    // Abandons a push stream in progress, as the compressing call does. No decoder is shared,
    // since decompress_with builds one for each call.
    dctx->end_stream();
    vrak::MemorySource in({static_cast<const uint8_t*>(src), n});
    vrak::MemorySink out({static_cast<uint8_t*>(dst), cap});
    int result = vrak::decompress_with(in, out, dctx->setup);
    if (written != nullptr) *written = out.size();
    return result;
}

int vrak_compress_push(vrak_cctx* cctx, vrak_out_buffer* out, vrak_in_buffer* in, int end) {
    // Bad arguments are answered before push_on and so are not sticky: the stream can go on with a
    // corrected call.
    if (cctx == nullptr || !vrak::valid_buffers(out, in)) return VRAK_E_ARGUMENT;
    return vrak::push_on(*cctx, *out, *in, end, [cctx] {
        return std::make_unique<vrak::CompressJob>(cctx->setup, cctx->encoder);
    });
}

int vrak_decompress_push(vrak_dctx* dctx, vrak_out_buffer* out, vrak_in_buffer* in, int end) {
    if (dctx == nullptr || !vrak::valid_buffers(out, in)) return VRAK_E_ARGUMENT;
    return vrak::push_on(*dctx, *out, *in, end,
                         [dctx] { return std::make_unique<vrak::DecompressJob>(dctx->setup); });
}

int vrak_read_header(const void* src, size_t n, vrak_header* h) {
    if (h == nullptr || (src == nullptr && n > 0) || (h->name == nullptr && h->name_capacity > 0))
        return VRAK_E_ARGUMENT;
    // All results are cleared first, so a header that is refused leaves zeros and an empty name
    // rather than values from an earlier call.
    h->name_length = 0;
    h->mtime = 0;
    h->extra_flags = h->os = 0;
    h->header_length = 0;
    if (h->name_capacity > 0) h->name[0] = '\0';
    const auto* bytes = static_cast<const uint8_t*>(src);
    return vrak::guarded([&]() -> int {
        // The decoder's own detection reads the header, with its refusals.
        vrak::MemorySource in({bytes, n});
        vrak::NullReporter reporter;
        vrak::DecodeOptions options;
        options.formats = vrak::FORMAT_MEMBER;
        options.name_room = SIZE_MAX;
        vrak::Decoder decoder(in, reporter, options);
        if (decoder.detect() != vrak::Detection::member)
            return decoder.refusal() != vrak::ErrorCode::ok ? static_cast<int>(decoder.refusal())
                                                            : VRAK_E_NOT_COMPRESSED;
        h->mtime = static_cast<unsigned long long>(decoder.time_stamp());
        // Indexing the input has to wait until detect has found a member: before that, n may be 0
        // and src null.
        h->extra_flags = bytes[8];
        h->os = bytes[9];
        h->header_length = static_cast<size_t>(decoder.header_bytes() - 8);
        if (decoder.has_stored_name()) {
            const std::string& name = decoder.stored_name();
            // Always the full length, even if the copy is cut or there is no room at all, so a
            // caller can compare it with its capacity and call again with more.
            h->name_length = name.size();
            if (h->name_capacity > 0) {
                // One byte is kept for the terminator: a capacity of 5 and the name "report.txt"
                // store "repo" while name_length says 10. The test above keeps a capacity of 0
                // from wrapping in the subtraction.
                const size_t k = std::min(name.size(), h->name_capacity - 1);
                std::memcpy(h->name, name.data(), k);
                h->name[k] = '\0';
            }
        }
        return VRAK_OK;
    });
}

}  // extern "C"
