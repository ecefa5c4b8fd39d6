// The working memory and stream state that the decoders share while one
// input is decoded: the input buffer over a Source (with the byte fetch that
// every decoder uses), the output window and staging buffer written to a
// Sink, the large tables the decoders borrow (d_buf, prev), the counters and
// the CRC-32 of the output. A Decoder owns one; nothing here is shared
// between two of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crc32.h"
#include "error.h"
#include "io.h"

namespace vrak {

constexpr unsigned INBUFSIZ = 0x8000;  // input buffer
constexpr unsigned INBUF_EXTRA = 64;   // margin for readers that look ahead
constexpr unsigned OUTBUFSIZ = 16384;  // output buffer
constexpr unsigned OUTBUF_EXTRA = 2048;
constexpr unsigned WSIZE = 0x8000;      // the decoders' output window
constexpr unsigned WINDOW_SPARE = 320;  // margin past the 64 KiB window
constexpr unsigned DIST_BUFSIZE = 0x8000;
constexpr unsigned HASH_SIZE = 0x8000;

struct DecodeContext {
    alignas(4096) std::array<uint8_t, INBUFSIZ + INBUF_EXTRA> inbuf;
    alignas(64) std::array<uint8_t, OUTBUFSIZ + OUTBUF_EXTRA> outbuf;
    alignas(4096) std::array<uint8_t, 2 * WSIZE + WINDOW_SPARE> window;
    alignas(64) std::array<uint16_t, DIST_BUFSIZE> d_buf;
    alignas(64) std::array<uint16_t, 2 * WSIZE> prev;

    unsigned insize = 0;    // valid bytes in inbuf
    unsigned inptr = 0;     // next unread byte in inbuf
    unsigned outcnt = 0;    // pending bytes in window (or outbuf)
    int64_t bytes_in = 0;   // input bytes read
    int64_t bytes_out = 0;  // output bytes of the current member
    Crc32 crc;              // of the output of the current member

    Source* src = nullptr;
    Sink* sink = nullptr;
    Reporter* reporter = nullptr;
    ErrorCode first_refusal = ErrorCode::ok;  // the code of the first refusal reported

    void clear_bufs() {
        outcnt = 0;
        insize = inptr = 0;
        bytes_in = bytes_out = 0;
    }

    // Fills inbuf with as many bytes as the source gives, up to INBUFSIZ,
    // and returns the first (inptr then 1). At the end of the input: -1 when
    // eof_ok, else throws the read error (errno's, or "unexpected end of
    // file"). A failed read after some bytes ends the load early; the
    // failure shows at the next load.
    int fill_inbuf(bool eof_ok);

    int fetch_byte() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(false); }
    int fetch_byte_or_eof() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(true); }

    // Feeds the outcnt pending bytes of window to the CRC and the sink.
    void flush_window();

    // Writes bytes to the sink.
    void write_buf(const void* buf, unsigned cnt) {
        sink->write(static_cast<const uint8_t*>(buf), cnt);
    }

    void report(Event event, Severity severity, ErrorCode code, int64_t value = 0,
                int64_t value2 = 0) {
        if (severity == Severity::refusal && first_refusal == ErrorCode::ok) first_refusal = code;
        if (reporter != nullptr) reporter->report({event, severity, code, value, value2});
    }
};

}  // namespace vrak
