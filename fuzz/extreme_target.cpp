// Fuzz target: the extreme encoder's member must decode to the input under
// the project's decoder, and must be the same for every worker count and
// read size.
//
// The first three bytes choose the options, the rest is the input:
// - byte 0: effort 1 + byte % 9, workers 2 + (byte / 9) % 6;
// - byte 1: piece size 4096 + 61 * byte, so that short inputs span pieces;
// - byte 2: at most 13 * byte bytes per read (0: no limit).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decoder.h"
#include "encoder.h"
#include "error.h"
#include "fuzz_support.h"
#include "io.h"
#include "optimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const std::span<const uint8_t> input(data + 3, size - 3);
    vrak::EncodeOptions options;
    options.level = 1 + data[0] % 9;
    options.name = "fuzzed-input";
    options.time_stamp = 1234567;
    const unsigned threads = 2 + (data[0] / 9) % 6;
    const size_t piece = 4096 + 61 * size_t{data[1]};
    const size_t max_read = data[2] == 0 ? SIZE_MAX : 13 * size_t{data[2]};

    std::vector<uint8_t> one, many;
    {
        vrak::ExtremeEncoder encoder(1, piece);
        vrak::MemorySource src(input);
        vrak::VectorSink sink(one);
        encoder.compress(src, sink, options);
    }
    {
        vrak::ExtremeEncoder encoder(threads, piece);
        vrak::MemorySource src(input, max_read);
        vrak::VectorSink sink(many);
        encoder.compress(src, sink, options);
    }
    if (one != many) vrak::fuzz::fail("the member depends on the worker count or read size");

    vrak::MemorySource src(one);
    vrak::NullReporter reporter;
    vrak::Decoder decoder(src, reporter, {});
    std::vector<uint8_t> back;
    vrak::VectorSink sink(back);
    if (decoder.detect() != vrak::Detection::member || decoder.method() != 8 ||
        decoder.decode_members(sink) != vrak::MembersResult::complete ||
        decoder.refusal() != vrak::ErrorCode::ok)
        vrak::fuzz::fail("the member does not decode");
    if (!std::equal(back.begin(), back.end(), input.begin(), input.end()))
        vrak::fuzz::fail("the member decodes to other bytes");
    return 0;
}
