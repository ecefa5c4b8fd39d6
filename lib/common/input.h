// The buffered input of one decode: bytes read from a Source into a buffer
// that detection, the member decoders and the legacy decoders read in turn
// (what one leaves unread, the next reads), and the count of bytes read.
#pragma once

#include <array>
#include <cstdint>

#include "io.h"

namespace vrak {

constexpr unsigned INBUFSIZ = 0x8000;  // input buffer
constexpr unsigned INBUF_EXTRA = 64;   // margin for readers that look ahead

struct InputBuffer {
    alignas(4096) std::array<uint8_t, INBUFSIZ + INBUF_EXTRA> inbuf;
    unsigned insize = 0;   // valid bytes in inbuf
    unsigned inptr = 0;    // next unread byte in inbuf
    int64_t bytes_in = 0;  // input bytes read
    Source* src = nullptr;

    // Fills inbuf with as many bytes as the source gives, up to INBUFSIZ,
    // and returns the first (inptr then 1). At the end of the input: -1 when
    // eof_ok, else throws the read error (errno's, or ErrorCode::truncated).
    // A failed read after some bytes ends the load early; the failure shows
    // at the next load.
    int fill_inbuf(bool eof_ok);

    int fetch_byte() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(false); }
    int fetch_byte_or_eof() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(true); }
};

}  // namespace vrak
