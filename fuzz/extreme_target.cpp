// Fuzz target: the extreme encoder's member must decode to the input under
// the project's decoder, and must be the same for every worker count and
// read size, and with workers shared by two inputs encoded at once.
//
// The first three bytes choose the options, the rest is the input:
// - byte 0: effort 1 + byte % 9, workers 2 + (byte / 9) % 6;
// - byte 1: piece size 4096 + 61 * byte, so that short inputs span pieces;
// - byte 2: at most 13 * byte bytes per read (0: no limit).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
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
    {
        // The input and its second half at once over the same workers.
        vrak::ExtremeWorkers shared(threads - 1);
        const std::span<const uint8_t> half = input.subspan(input.size() / 2);
        std::vector<uint8_t> half_alone, half_shared;
        {
            vrak::ExtremeEncoder encoder(1, piece);
            vrak::MemorySource src(half);
            vrak::VectorSink sink(half_alone);
            encoder.compress(src, sink, options);
        }
        std::thread other([&] {
            vrak::ExtremeEncoder encoder(shared, piece);
            vrak::MemorySource src(half);
            vrak::VectorSink sink(half_shared);
            encoder.compress(src, sink, options);
        });
        std::vector<uint8_t> whole;
        {
            vrak::ExtremeEncoder encoder(shared, piece);
            vrak::MemorySource src(input, max_read);
            vrak::VectorSink sink(whole);
            encoder.compress(src, sink, options);
        }
        other.join();
        if (whole != one || half_shared != half_alone)
            vrak::fuzz::fail("the member depends on the workers being shared");
    }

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
