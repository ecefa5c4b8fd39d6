// Bit writer of the compressor: packs bit fields LSB first into outbuf, aligns
// to byte boundaries, stores stored-block bytes and reverses codes. Owns the
// output buffer (outbuf, outcnt), the bit accumulator (bi_buf, bi_valid), the
// count of bytes written and the sink they go to.
//
// Every byte goes to outbuf at outcnt; the moment outcnt reaches OUTBUFSIZ the
// buffer is written by flush_outbuf, so the compressed stream leaves in pieces
// of exactly OUTBUFSIZ bytes. Only the block coder's word stores reach into
// the spare part of outbuf.
#pragma once

#include <array>
#include <cstdint>

#include "deflate_format.h"
#include "io.h"

namespace vrak::enc {

constexpr unsigned OUTBUF_SPARE = 64;  // room for stores of whole words past outcnt

// The low len bits of code (len 1 to 15) in reverse order.
constexpr unsigned bi_reverse(unsigned code, int len) {
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

class BitWriter {
  public:
    // Starts a new output into sink: nothing pending, nothing written.
    void bi_init(Sink& out) {
        sink = &out;
        outcnt = 0;
        bi_buf = 0;
        bi_valid = 0;
        bytes_out = 0;
    }

    // Writes the outcnt pending bytes of outbuf.
    void flush_outbuf();

    void store_byte(unsigned b) {
        outbuf[outcnt++] = static_cast<uint8_t>(b);
        if (outcnt == OUTBUFSIZ) flush_outbuf();
    }

    // Low byte first. Below OUTBUFSIZ - 2 neither byte can complete the buffer.
    void store_u16(unsigned w) {
        if (outcnt < OUTBUFSIZ - 2) {
            outbuf[outcnt] = static_cast<uint8_t>(w);
            outbuf[outcnt + 1] = static_cast<uint8_t>(w >> 8);
            outcnt += 2;
        } else {
            store_byte(w & 0xff);
            store_byte((w >> 8) & 0xff);
        }
    }

    void store_u32(uint32_t d) {
        store_u16(d & 0xffff);
        store_u16(d >> 16);
    }

    // Appends the low length bits of value (length 1 to 16, value < 2^length).
    // A field that does not fit completes the accumulator, which is stored,
    // and its remaining high bits start the next one.
    void send_bits(unsigned value, int length) {
        if (bi_valid > 16 - length) {
            bi_buf = static_cast<uint16_t>(bi_buf | (value << bi_valid));
            store_u16(bi_buf);
            bi_buf = static_cast<uint16_t>(value >> (16 - bi_valid));
            bi_valid += length - 16;
        } else {
            bi_buf = static_cast<uint16_t>(bi_buf | (value << bi_valid));
            bi_valid += length;
        }
    }

    // Stores the pending bits, zero-filled to the next byte boundary.
    void bi_windup();

    // Appends the first nbits bits of src (packed LSB first, as this writer
    // packs them; the bytes up to the last partial one are read), as if they
    // went through send_bits in fields of at most 16 bits.
    void append_bits(const uint8_t* src, uint64_t nbits);

    // Aligns to a byte boundary, stores LEN and NLEN when header is set, then
    // the len bytes of buf unchanged.
    void copy_block(const uint8_t* buf, unsigned len, bool header);

    alignas(64) std::array<uint8_t, OUTBUFSIZ + OUTBUF_SPARE> outbuf;
    unsigned outcnt = 0;    // pending bytes in outbuf
    uint16_t bi_buf = 0;    // pending bits, right-aligned; bits from bi_valid up are zero
    int bi_valid = 0;       // number of pending bits, 0 to 16
    int64_t bytes_out = 0;  // bytes written to the sink
    Sink* sink = nullptr;
};

}  // namespace vrak::enc
