// What the fuzz targets share: one decompression of an input through the
// library, with the options of a command line, recorded for comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace vrak::fuzz {

struct decode_setup {
    int force = 0;      // -f count (with standard output)
    bool test = false;  // -t: output discarded
    // The stored name read, as when decompressing to a file, into this many
    // bytes (its zero included); 0: skipped, as with standard output.
    size_t name_room = 0;
};

struct decode_outcome {
    bool refused = false;               // a refusal was reported
    ErrorCode error = ErrorCode::ok;    // the fatal error, if any
    std::vector<std::string> messages;  // every diagnostic's event and data, in order
    std::vector<uint8_t> output;        // what reached the sink (nothing when testing)
    int64_t bytes_out = 0;
    bool has_name = false;  // a stored name was read
    std::string name;       // its last component
    bool operator==(const decode_outcome&) const = default;
};

// Decodes input as `vrak -d -c` with the setup would, the source handing out
// at most max_read bytes per read. Output beyond 256 MiB counts as a write
// failure, so that a small input cannot fill the memory.
decode_outcome decode(std::span<const uint8_t> input, const decode_setup& setup, size_t max_read);

// Reports a broken expectation and aborts, which the fuzzer records as a crash.
[[noreturn]] void fail(const char* what);

}  // namespace vrak::fuzz
