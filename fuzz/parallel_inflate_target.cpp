// Fuzz target: decompressing with several threads must give exactly the
// serial outcome (output, messages, result, error, counts), on arbitrary
// bytes and on members of our own encoder with bits flipped or cut.
//
// The first three bytes choose the options, the rest is the input:
// - byte 0: threads 2 + byte % 4 (the caller and 1 to 4 workers); bit 2:
//   the rest is first compressed (at level 1 + byte 1 % 9) and then
//   damaged: (byte >> 3) bit flips at places drawn from byte 2, and an odd
//   count also cuts the member short;
// - byte 1: pieces of 64 + 61 * byte bytes, small enough that short inputs
//   span many;
// - byte 2: at most 7 * byte bytes per read (0: no limit).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoder.h"
#include "encoder.h"
#include "error.h"
#include "fuzz_support.h"
#include "io.h"

namespace {

struct collected final : vrak::Reporter {
    void report(const vrak::Diagnostic& d) override {
        texts.push_back(std::to_string(static_cast<int>(d.code)) + " " +
                        std::to_string(static_cast<int>(d.event)) + " " + std::to_string(d.value) +
                        " " + std::to_string(d.value2));
    }
    std::vector<std::string> texts;
};

struct outcome {
    std::optional<vrak::Detection> detected;
    std::optional<vrak::MembersResult> result;
    std::optional<vrak::ErrorCode> error;
    std::string error_text;
    std::vector<uint8_t> out;
    std::vector<std::string> reports;
    int64_t bytes_in = 0;
    int64_t bytes_out = 0;
    bool operator==(const outcome&) const = default;
};

outcome decode(std::span<const uint8_t> input, int threads, size_t chunk, size_t max_read) {
    vrak::MemorySource src(input, max_read);
    collected reporter;
    outcome r;
    vrak::VectorSink sink(r.out);
    vrak::DecodeOptions opt;
    opt.threads = threads;
    opt.chunk_size = chunk;
    opt.always_workers = true;
    try {
        vrak::Decoder d(src, reporter, opt);
        r.detected = d.detect();
        if (r.detected == vrak::Detection::member) r.result = d.decode_members(sink);
        r.bytes_in = d.bytes_in();
        r.bytes_out = d.bytes_out();
    } catch (const vrak::Error& e) {
        r.error = e.code();
        r.error_text = std::to_string(static_cast<int>(e.fault()));
    }
    r.reports = reporter.texts;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int threads = 2 + data[0] % 4;
    const size_t chunk = 64 + 61 * size_t{data[1]};
    const size_t max_read = data[2] == 0 ? SIZE_MAX : 7 * size_t{data[2]};
    std::vector<uint8_t> input(data + 3, data + size);
    if (data[0] & 4) {
        std::vector<uint8_t> member;
        vrak::MemorySource src(input);
        vrak::VectorSink sink(member);
        vrak::Encoder encoder;
        encoder.compress(src, sink, vrak::EncodeOptions{.level = 1 + data[1] % 9});
        const unsigned flips = data[0] >> 3;
        uint32_t draw = 0x9e3779b9u * (data[2] + 1u);
        for (unsigned i = 0; i < flips && !member.empty(); i++) {
            draw = draw * 1664525u + 1013904223u;
            member[(draw >> 8) % member.size()] ^= static_cast<uint8_t>(1u << (draw & 7));
        }
        if (flips % 2 == 1) {
            draw = draw * 1664525u + 1013904223u;
            member.resize((draw >> 8) % (member.size() + 1));
        }
        input = std::move(member);
    }
    const outcome serial = decode(input, 1, 0, max_read);
    if (!(decode(input, threads, chunk, max_read) == serial))
        vrak::fuzz::fail("decoding with several threads differs from the serial decoding");
    return 0;
}
