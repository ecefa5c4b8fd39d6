// Fuzz target: the parallel encoder must write exactly the serial encoder's
// member, whatever the input, level, chunk size, worker count and read size.
//
// The first three bytes choose the options, the rest is the input:
// - byte 0: level 1 + byte % 9, workers 1 + (byte / 9) % 4;
// - byte 1: chunk size (256 << (byte % 6)) + 7 * (byte / 6), small enough
//   that short inputs span many chunks and their joins;
// - byte 2: at most 13 * byte bytes per read (0: no limit).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encoder.h"
#include "fuzz_support.h"
#include "io.h"
#include "parallel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const std::span<const uint8_t> input(data + 3, size - 3);
    vrak::EncodeOptions options;
    options.level = 1 + data[0] % 9;
    options.name = "fuzzed-input";
    options.time_stamp = 1234567;
    const unsigned threads = 1 + (data[0] / 9) % 4;
    const size_t chunk = (size_t{256} << (data[1] % 6)) + 7 * (data[1] / 6);
    const size_t max_read = data[2] == 0 ? SIZE_MAX : 13 * size_t{data[2]};

    std::vector<uint8_t> serial, parallel;
    vrak::EncodeResult want, got;
    {
        vrak::Encoder encoder;
        vrak::MemorySource src(input);
        vrak::VectorSink sink(serial);
        want = encoder.compress(src, sink, options);
    }
    {
        vrak::ParallelEncoder encoder(threads, chunk);
        vrak::MemorySource src(input, max_read);
        vrak::VectorSink sink(parallel);
        got = encoder.compress(src, sink, options);
    }
    if (serial != parallel) vrak::fuzz::fail("the parallel member differs from the serial one");
    if (want.bytes_in != got.bytes_in || want.bytes_out != got.bytes_out ||
        want.header_bytes != got.header_bytes || want.crc != got.crc)
        vrak::fuzz::fail("the parallel counts differ from the serial ones");
    return 0;
}
