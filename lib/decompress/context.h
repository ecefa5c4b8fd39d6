// The working memory and stream state of one decode of DEFLATE data: the
// input buffer over a Source (with the byte fetch that detection and the
// decoders use), the output window written to a Sink, the counters and the
// CRC-32 of the output, and the relay of reports to the caller's Reporter
// (which remembers the first refusal). A Decoder owns one; nothing here is
// shared between two of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crc32.h"
#include "deflate_format.h"
#include "error.h"
#include "input.h"
#include "io.h"

namespace vrak {

struct DecodeContext final : InputBuffer, Reporter {
    alignas(4096) std::array<uint8_t, 2 * WSIZE + WINDOW_SPARE> window;
    // Null, or output in place: the Inflater's window is then the 64 KiB at
    // in_place, a stretch of the caller's buffer, and each full upper half
    // is handed to the sink where it lies, the window moving up over it
    // rather than the bytes moving down (no copy). The sink's room must hold
    // the next upper half and WINDOW_SPARE whenever a full half is written.
    uint8_t* in_place = nullptr;

    unsigned outcnt = 0;    // pending bytes in window
    int64_t bytes_out = 0;  // output bytes of the current member
    Crc32 crc;              // of the output of the current member

    Sink* sink = nullptr;
    Reporter* reporter = nullptr;
    ErrorCode first_refusal = ErrorCode::ok;  // the code of the first refusal reported

    void clear_bufs() {
        outcnt = 0;
        insize = inptr = 0;
        bytes_in = bytes_out = 0;
    }

    // Feeds the outcnt pending bytes of window to the CRC and the sink.
    void flush_window();

    // Writes bytes to the sink.
    void write_buf(const void* buf, unsigned cnt) {
        sink->write(static_cast<const uint8_t*>(buf), cnt);
    }

    void report(const Diagnostic& d) override {
        if (d.severity == Severity::refusal && first_refusal == ErrorCode::ok)
            first_refusal = d.code;
        if (reporter != nullptr) reporter->report(d);
    }
    void report(Event event, Severity severity, ErrorCode code, int64_t value = 0,
                int64_t value2 = 0) {
        report(Diagnostic{event, severity, code, value, value2});
    }
};

}  // namespace vrak
