// Bit writer of the compressor. Owns bi_buf, bi_valid and read_buf.
#include "bits.h"

#include <algorithm>
#include <cstring>

#include "zip.h"

namespace vrak {

read_function read_buf = file_read;
uint16_t bi_buf;
int bi_valid;

void bi_init(int) {
    bi_buf = 0;
    bi_valid = 0;
    read_buf = file_read;
}

// Stores the pending bits, zero-filled to the next byte boundary.
void bi_windup() {
    if (bi_valid > 8) {
        store_u16(bi_buf);
    } else if (bi_valid > 0) {
        store_byte(bi_buf & 0xff);
    }
    bi_buf = 0;
    bi_valid = 0;
}

// Aligns to a byte boundary, stores LEN and NLEN when header is non-zero, then
// the len bytes of buf unchanged.
void copy_block(const uint8_t* buf, unsigned len, int header) {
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

}  // namespace vrak
