// Bit writer of the compressor: packs bit fields LSB first into outbuf, aligns
// to byte boundaries, stores stored-block bytes and reverses codes. Owns the bit
// accumulator (bi_buf, bi_valid) and the compressor's input hook read_buf.
//
// Every byte goes to outbuf at outcnt; the moment outcnt reaches OUTBUFSIZ the
// buffer is written by flush_outbuf, so the compressed stream leaves in pieces
// of exactly OUTBUFSIZ bytes and the spare part of outbuf is never used.
#pragma once

#include <cstdint>

#include "util.h"

namespace vrak {

// Input function of the match finder: fills up to size bytes of buf and
// returns the count, 0 at end of input. Set by bi_init.
using read_function = int (*)(uint8_t* buf, unsigned size);
extern read_function read_buf;

extern uint16_t bi_buf;  // pending bits, right-aligned; bits from bi_valid up are zero
extern int bi_valid;     // number of pending bits, 0 to 16

inline void store_byte(unsigned b) {
    outbuf[outcnt++] = static_cast<uint8_t>(b);
    if (outcnt == OUTBUFSIZ) flush_outbuf();
}

// Low byte first. Below OUTBUFSIZ - 2 neither byte can complete the buffer.
inline void store_u16(unsigned w) {
    if (outcnt < OUTBUFSIZ - 2) {
        outbuf[outcnt] = static_cast<uint8_t>(w);
        outbuf[outcnt + 1] = static_cast<uint8_t>(w >> 8);
        outcnt += 2;
    } else {
        store_byte(w & 0xff);
        store_byte((w >> 8) & 0xff);
    }
}

inline void store_u32(uint32_t d) {
    store_u16(d & 0xffff);
    store_u16(d >> 16);
}

// Appends the low length bits of value (length 1 to 16, value < 2^length).
// A field that does not fit completes the accumulator, which is stored, and
// its remaining high bits start the next one.
inline void send_bits(unsigned value, int length) {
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

void bi_init(int out);
void bi_windup();
void copy_block(const uint8_t* buf, unsigned len, int header);

}  // namespace vrak
