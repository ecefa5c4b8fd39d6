// Bit writer of the compressor.
#include "bits.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vrak::enc {

void BitWriter::flush_output() {
    if (out_count == 0) return;
    sink->write(outbuf.data(), out_count);
    bytes_out += out_count;
    out_count = 0;
}

void BitWriter::align_to_byte() {
    if (bit_count > 8) {
        store_u16(bit_buf);
    } else if (bit_count > 0) {
        store_byte(bit_buf & 0xff);
    }
    bit_buf = 0;
    bit_count = 0;
}

void BitWriter::append_bits(const uint8_t* src, uint64_t nbits) {
    // 64 bits at a time: with v bits pending, the low 64 bits of pending | word
    // << v leave as eight bytes and the word's top v bits become pending.
    while (nbits >= 64) {
        uint64_t w;
        std::memcpy(&w, src, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        const uint64_t out = bit_count == 0 ? w : uint64_t{bit_buf} | w << bit_count;
        bit_buf = bit_count == 0 ? 0 : static_cast<uint16_t>(w >> (64 - bit_count));
        if (out_count + 8 <= OUTBUFSIZ) {
            for (int i = 0; i < 8; i++)
                outbuf[out_count + i] = static_cast<uint8_t>(out >> (8 * i));
            out_count += 8;
            if (out_count == OUTBUFSIZ) flush_output();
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

void BitWriter::copy_stored(const uint8_t* buf, unsigned len, bool header) {
    align_to_byte();
    if (header) {
        store_u16(len & 0xffff);
        store_u16(~len & 0xffff);
    }
    // Same bytes and flush points as storing them one by one.
    while (len != 0) {
        unsigned n = std::min(len, OUTBUFSIZ - out_count);
        std::memcpy(outbuf.data() + out_count, buf, n);
        out_count += n;
        buf += n;
        len -= n;
        if (out_count == OUTBUFSIZ) flush_output();
    }
}

}  // namespace vrak::enc
