// Bit writer of the compressor.
#include "bits.h"

#include <algorithm>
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
