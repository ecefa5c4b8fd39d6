// Bit writer of the compressor.
#include "bits.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vrak::enc {

void BitWriter::flush_outbuf() {
    if (outcnt == 0) return;
    sink->write(outbuf.data(), outcnt);
    bytes_out += outcnt;
    outcnt = 0;
}

void BitWriter::bi_windup() {
    if (bi_valid > 8) {
        store_u16(bi_buf);
    } else if (bi_valid > 0) {
        store_byte(bi_buf & 0xff);
    }
    bi_buf = 0;
    bi_valid = 0;
}

void BitWriter::append_bits(const uint8_t* src, uint64_t nbits) {
    // 64 bits at a time: with v bits pending, the low 64 bits of pending | word
    // << v leave as eight bytes and the word's top v bits become pending.
    while (nbits >= 64) {
        uint64_t w;
        std::memcpy(&w, src, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        const uint64_t out = bi_valid == 0 ? w : uint64_t{bi_buf} | w << bi_valid;
        bi_buf = bi_valid == 0 ? 0 : static_cast<uint16_t>(w >> (64 - bi_valid));
        if (outcnt + 8 <= OUTBUFSIZ) {
            for (int i = 0; i < 8; i++) outbuf[outcnt + i] = static_cast<uint8_t>(out >> (8 * i));
            outcnt += 8;
            if (outcnt == OUTBUFSIZ) flush_outbuf();
        } else {
            for (int i = 0; i < 8; i++) store_byte(static_cast<uint8_t>(out >> (8 * i)));
        }
        src += 8;
        nbits -= 64;
    }
    uint64_t rest = 0;
    std::memcpy(&rest, src, static_cast<size_t>((nbits + 7) / 8));
    if constexpr (std::endian::native == std::endian::big) rest = __builtin_bswap64(rest);
    while (nbits != 0) {
        const int n = nbits < 16 ? static_cast<int>(nbits) : 16;
        send_bits(static_cast<unsigned>(rest & ((1u << n) - 1)), n);
        rest >>= n;
        nbits -= static_cast<unsigned>(n);
    }
}

void BitWriter::copy_block(const uint8_t* buf, unsigned len, bool header) {
    bi_windup();
    if (header) {
        store_u16(len & 0xffff);
        store_u16(~len & 0xffff);
    }
    // Same bytes and flush points as storing them one by one.
    while (len != 0) {
        unsigned n = std::min(len, OUTBUFSIZ - outcnt);
        std::memcpy(outbuf.data() + outcnt, buf, n);
        outcnt += n;
        buf += n;
        len -= n;
        if (outcnt == OUTBUFSIZ) flush_outbuf();
    }
}

}  // namespace vrak::enc
