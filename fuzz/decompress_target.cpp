// Fuzz target: decompression of one input as `vrak -d -c` does it on standard
// input, through format detection and the member loop, for every format.
//
// The first byte chooses the options, the rest is the input:
//   bits 0-1  0: -d -c   1: -t   2: -d -c -f (unknown data is copied)   3: -d -c -f -f
//   bit 2     -v
//   bit 3     -q
#include <cstddef>
#include <cstdint>

#include "harness.h"

namespace {

// Whether detection knows the data at the start of an input.
bool has_known_magic(const uint8_t* p, size_t n) {
    if (n >= 2 && p[0] == 0x1f) {
        switch (p[1]) {
            case 0x8b:
            case 0x9e:
            case 0x1e:
            case 0x9d:
            case 0xa0: return true;
            default: break;
        }
    }
    return n >= 4 && p[0] == 'P' && p[1] == 'K' && p[2] == 3 && p[3] == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0];
    const uint8_t* input = data + 1;
    const size_t n = size - 1;

    vrak::fuzz::run_options opt;
    opt.decompress = 1;
    opt.test = (mode & 3) == 1;
    opt.force = (mode & 3) >= 2 ? static_cast<int>(mode & 3) - 1 : 0;
    opt.verbose = (mode >> 2) & 1;
    opt.quiet = (mode >> 3) & 1;

    vrak::fuzz::run_result r = vrak::fuzz::run_stdin(input, n, opt);

    // With force and standard output, data of no known format passes
    // through unchanged and is no error.
    if (opt.force && !has_known_magic(input, n)) {
        if (r.exited || r.status != 0) vrak::fuzz::fail("pass-through failed");
        if (!vrak::fuzz::output_equals(input, n)) vrak::fuzz::fail("pass-through changed the data");
    }
    return 0;
}
