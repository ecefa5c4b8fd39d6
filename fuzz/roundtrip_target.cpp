// Fuzz target: compresses one input as `vrak -c` does it on standard input,
// decompresses the result as `vrak -d -c` does, and compares.
//
// The first byte chooses the options, the rest is the input: the level is
// 1 + byte % 9, and when (byte / 9) is odd the name of the input is stored
// in the member header.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    const uint8_t* input = data + 1;
    const size_t n = size - 1;

    vrak::fuzz::run_options pack;
    pack.decompress = 0;
    pack.level = 1 + static_cast<int>(choice % 9);
    pack.save_orig_name = (choice / 9) & 1;
    vrak::fuzz::run_result r = vrak::fuzz::run_stdin(input, n, pack);
    if (r.exited || r.status != 0) vrak::fuzz::fail("compression failed");

    vrak::fuzz::run_options unpack;
    unpack.decompress = 1;
    r = vrak::fuzz::run_stdin_from_output(unpack);
    if (r.exited || r.status != 0) vrak::fuzz::fail("decompression of a compressed input failed");
    if (!vrak::fuzz::output_equals(input, n)) vrak::fuzz::fail("round trip changed the data");
    return 0;
}
