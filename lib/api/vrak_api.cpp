// The C interface: each call builds its own Encoder or Decoder over memory or
// over the caller's read and write functions, and turns the library's
// exceptions and refusals into result codes.
#include <cerrno>
#include <cstdint>
#include <new>
#include <span>

#include "decoder.h"
#include "encoder.h"
#include "error.h"
#include "io.h"
#include "vrak.h"

namespace vrak {

// Sources and sinks over the caller's functions. Outside the unnamed
// namespace so that their tables are shared read-only data, as the other
// sources' are.
class CallbackSource final : public Source {
  public:
    CallbackSource(vrak_read_function fn, void* user) : fn_(fn), user_(user) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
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
        if (fn_(user_, buf, n) != 0) throw Error(ErrorCode::write);
    }

  private:
    vrak_write_function fn_;
    void* user_;
};

namespace {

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

// Runs work, turning what it throws into a result code.
template <typename Work>
int guarded(Work&& work) {
    try {
        return work();
    } catch (const Error& e) {
        return static_cast<int>(e.code());
    } catch (const std::bad_alloc&) {
        return VRAK_E_MEMORY;
    }
}

int compress_with(Source& src, Sink& sink, int level) {
    if (level < 1 || level > 9) return VRAK_E_LEVEL;
    return guarded([&]() -> int {
        Encoder encoder;
        EncodeOptions options;
        options.level = level;
        encoder.compress(src, sink, options);
        return VRAK_OK;
    });
}

// What `vrak -d -c` does: no pass-through, no stored name, a second PKZIP
// entry ignored with a warning.
int decompress_with(Source& src, Sink& sink) {
    return guarded([&]() -> int {
        NullReporter reporter;
        DecodeOptions options;
        options.to_stdout = true;
        options.keep_name = false;
        Decoder decoder(src, reporter, options);
        auto refused = [&]() -> int {
            return decoder.refusal() != ErrorCode::ok ? static_cast<int>(decoder.refusal())
                                                      : VRAK_E_NOT_COMPRESSED;
        };
        if (decoder.get_method() < 0) return refused();
        if (decoder.decode_members(sink) == -1) return refused();  // -2: trailing garbage, ignored
        return VRAK_OK;
    });
}

}  // namespace
}  // namespace vrak

extern "C" {

const char* vrak_version(void) { return VRAK_VERSION_STRING; }

const char* vrak_error_text(int code) {
    if (code > 0 || code < VRAK_E_ARGUMENT) return "unknown error";
    return vrak::error_code_text(static_cast<vrak::ErrorCode>(code));
}

size_t vrak_compress_bound(size_t n) {
    uint64_t bound = vrak::Encoder::bound(n);
    return bound > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bound);
}

int vrak_compress(const void* src, size_t n, void* dst, size_t cap, size_t* written, int level) {
    if (written != nullptr) *written = 0;
    if ((src == nullptr && n > 0) || (dst == nullptr && cap > 0)) return VRAK_E_ARGUMENT;
    vrak::MemorySource in({static_cast<const uint8_t*>(src), n});
    vrak::MemorySink out({static_cast<uint8_t*>(dst), cap});
    int result = vrak::compress_with(in, out, level);
    if (written != nullptr) *written = out.size();
    return result;
}

int vrak_decompress(const void* src, size_t n, void* dst, size_t cap, size_t* written) {
    if (written != nullptr) *written = 0;
    if ((src == nullptr && n > 0) || (dst == nullptr && cap > 0)) return VRAK_E_ARGUMENT;
    vrak::MemorySource in({static_cast<const uint8_t*>(src), n});
    vrak::MemorySink out({static_cast<uint8_t*>(dst), cap});
    int result = vrak::decompress_with(in, out);
    if (written != nullptr) *written = out.size();
    return result;
}

int vrak_compress_stream(vrak_read_function read, void* read_user, vrak_write_function write,
                         void* write_user, int level) {
    if (read == nullptr || write == nullptr) return VRAK_E_ARGUMENT;
    vrak::CallbackSource in(read, read_user);
    vrak::CallbackSink out(write, write_user);
    return vrak::compress_with(in, out, level);
}

int vrak_decompress_stream(vrak_read_function read, void* read_user, vrak_write_function write,
                           void* write_user) {
    if (read == nullptr || write == nullptr) return VRAK_E_ARGUMENT;
    vrak::CallbackSource in(read, read_user);
    vrak::CallbackSink out(write, write_user);
    return vrak::decompress_with(in, out);
}

}  // extern "C"
