// Bit writer of the compressor: packs bit fields LSB first into outbuf, aligns
// to byte boundaries, stores stored-block bytes and reverses codes. Owns the
// output buffer (outbuf, out_count), the bit accumulator (bit_buf, bit_count), the
// count of bytes written and the sink they go to.
//
// Every byte goes to outbuf at out_count; the moment out_count reaches OUTBUFSIZ the
// buffer is written by flush_output, so the compressed stream leaves in pieces
// of exactly OUTBUFSIZ bytes. Only the block coder's word stores reach into
// the spare part of outbuf.
#pragma once

#include <array>
#include <cstdint>

#include "deflate_format.h"
#include "io.h"

namespace vrak::enc {

constexpr unsigned OUTBUF_SPARE = 64;  // room for stores of whole words past out_count

// The low len bits of code (len 1 to 15) in reverse order.
constexpr unsigned reverse_bits(unsigned code, int len) {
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
    void start_output(Sink& out) {
        sink = &out;
        out_count = 0;
        bit_buf = 0;
        bit_count = 0;
        bytes_out = 0;
    }

    // Writes the out_count pending bytes of outbuf.
    void flush_output();

    void store_byte(unsigned b) {
        outbuf[out_count++] = static_cast<uint8_t>(b);
        if (out_count == OUTBUFSIZ) flush_output();
    }

    // Low byte first. Below OUTBUFSIZ - 2 neither byte can complete the buffer.
    void store_u16(unsigned w) {
        if (out_count < OUTBUFSIZ - 2) {
            outbuf[out_count] = static_cast<uint8_t>(w);
            outbuf[out_count + 1] = static_cast<uint8_t>(w >> 8);
            out_count += 2;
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
        if (bit_count > 16 - length) {
            bit_buf = static_cast<uint16_t>(bit_buf | (value << bit_count));
            store_u16(bit_buf);
            bit_buf = static_cast<uint16_t>(value >> (16 - bit_count));
            bit_count += length - 16;
        } else {
            bit_buf = static_cast<uint16_t>(bit_buf | (value << bit_count));
            bit_count += length;
        }
    }

    // Stores the pending bits, zero-filled to the next byte boundary.
    void align_to_byte();

    // Appends the first nbits bits of src (packed LSB first, as this writer
    // packs them; the bytes up to the last partial one are read), as if they
    // went through send_bits in fields of at most 16 bits.
    void append_bits(const uint8_t* src, uint64_t nbits);

    // Aligns to a byte boundary, stores LEN and NLEN when header is set, then
    // the len bytes of buf unchanged.
    void copy_stored(const uint8_t* buf, unsigned len, bool header);

    alignas(64) std::array<uint8_t, OUTBUFSIZ + OUTBUF_SPARE> outbuf;
    unsigned out_count = 0;  // pending bytes in outbuf
    uint16_t bit_buf = 0;    // pending bits, right-aligned; bits from bit_count up are zero
    int bit_count = 0;       // number of pending bits, 0 to 16
    int64_t bytes_out = 0;   // bytes written to the sink
    Sink* sink = nullptr;
};

}  // namespace vrak::enc
