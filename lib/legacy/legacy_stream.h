// What a legacy decoder (LZW, pack, LZH) works with: the input buffer it
// shares with detection and the member decoders (the bytes after a stream
// that ends stay there for the next detection), the sink, the reporter of
// the decode, and the count of bytes written. Each decoder keeps its own
// tables for the length of one stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "input.h"
#include "io.h"

namespace vrak {

struct LegacyStream {
    InputBuffer& in;
    Sink& sink;
    Reporter& reporter;
    int64_t bytes_out = 0;

    void write(const uint8_t* p, size_t n) {
        sink.write(p, n);
        bytes_out += static_cast<int64_t>(n);
    }
};

}  // namespace vrak
