// Fuzz target: the library's decompression of one input, with the options of
// `vrak -d -c`, `-t`, `-d -c -f` and `-d -c -f -f`, through format detection,
// every decoder and the member loop. Each input is decoded twice: with the
// source handing out everything at once and handing out a few bytes at a
// time, as a pipe does; both must end the same way with the same output.
//
// The first byte chooses the options, the rest is the input:
//   bits 0-1  0: -d -c   1: -t   2: -d -c -f (unknown data is copied)   3: -d -c -f -f
//   bits 2-3  the small read size: 1, 3, 61 or 509 bytes
//   bit 4     the stored name is read, as decompressing to a file reads it,
//             into 24 bytes (longer names are fatal); else it is skipped
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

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
    const std::span<const uint8_t> input(data + 1, size - 1);
    constexpr size_t small_reads[] = {1, 3, 61, 509};

    vrak::fuzz::decode_setup setup;
    setup.test = (mode & 3) == 1;
    setup.force = (mode & 3) >= 2 ? static_cast<int>(mode & 3) - 1 : 0;
    setup.name_room = (mode & 16) != 0 ? 24 : 0;

    vrak::fuzz::decode_outcome whole = vrak::fuzz::decode(input, setup, SIZE_MAX);
    vrak::fuzz::decode_outcome piecewise =
        vrak::fuzz::decode(input, setup, small_reads[(mode >> 2) & 3]);
    if (!(whole == piecewise)) vrak::fuzz::fail("the outcome depends on the read size");

    // A stored name is handed over as its last component, within the room.
    if (whole.has_name && (setup.name_room == 0 || whole.name.size() >= setup.name_room ||
                           whole.name.find_first_of(std::string("/\0", 2)) != std::string::npos))
        vrak::fuzz::fail("a stored name outside its room or with a directory");

    // With force and standard output, data of no known format passes
    // through unchanged and is no error.
    if (setup.force && !has_known_magic(input.data(), input.size())) {
        if (whole.error != vrak::ErrorCode::ok || whole.refused)
            vrak::fuzz::fail("pass-through failed");
        if (whole.output != std::vector<uint8_t>(input.begin(), input.end()))
            vrak::fuzz::fail("pass-through changed the data");
    }
    return 0;
}
