// One decompression through the library for the fuzz targets.
#include "fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "decoder.h"
#include "io.h"

namespace vrak::fuzz {
namespace {

// Turns each diagnostic into plain text in the caller's outcome, so that two runs can be compared
// with ==; event 3 with values 10 and 0 becomes "3 10 0".
class RecordingReporter final : public Reporter {
  public:
    explicit RecordingReporter(decode_outcome& out) : out_(out) {}
    void report(const Diagnostic& d) override {
        out_.messages.push_back(std::to_string(static_cast<int>(d.event)) + " " +
                                std::to_string(d.value) + " " + std::to_string(d.value2));
        // Set once and never cleared, so later, milder diagnostics do not hide a refusal.
        if (d.severity == Severity::refusal) out_.refused = true;
    }

  private:
    decode_outcome& out_;
};

class CappedSink final : public Sink {
  public:
    CappedSink(std::vector<uint8_t>& out, bool discard) : out_(out), discard_(discard) {}
    void write(const uint8_t* buf, size_t n) override {
        // Counted before the discard test, so the cap also ends a run that stores nothing. A write
        // reaching exactly 256 MiB passes; one that crosses it is dropped whole.
        total_ += n;
        if (total_ > (size_t{256} << 20)) throw Error(ErrorCode::write, ENOSPC);
        if (!discard_) out_.insert(out_.end(), buf, buf + n);
    }

  private:
    std::vector<uint8_t>& out_;
    bool discard_;
    size_t total_ = 0;
};

}  // namespace

decode_outcome decode(std::span<const uint8_t> input, const decode_setup& setup, size_t max_read) {
    decode_outcome out;
    RecordingReporter reporter(out);
    MemorySource src(input, max_read);
    CappedSink sink(out.output, setup.test);
    DecodeOptions options;
    options.force = setup.force;
    options.pass_through = setup.force > 0;
    options.to_stdout = true;
    options.keep_name = setup.name_room != 0;
    if (options.keep_name) options.name_room = setup.name_room;
    try {
        Decoder decoder(src, reporter, options);
        // bytes_out stays 0 unless a member was detected and its decoding did not fail.
        if (decoder.detect() == Detection::member &&
            decoder.decode_members(sink) != MembersResult::failed)
            out.bytes_out = decoder.bytes_out();
        // Skipped when decoding throws, so a name read before a fatal error is not recorded.
        out.has_name = decoder.has_stored_name();
        out.name = decoder.stored_name();
    } catch (const Error& e) {
        // Output and messages gathered before the throw stay in the outcome and are compared too.
        out.error = e.code();
    } catch (const std::bad_alloc&) {
        out.error = ErrorCode::memory;
    }
    return out;
}

void fail(const char* what) {
    fprintf(stderr, "fuzz expectation broken: %s\n", what);
    abort();
}

}  // namespace vrak::fuzz
