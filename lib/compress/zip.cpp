// Member writer. Owns the CRC of the input being compressed and the end-of-
// input mark of file_read.
#include "zip.h"

#include <unistd.h>

#include <cerrno>

#include "bits.h"
#include "deflate.h"
#include "trees.h"
#include "util.h"
#include "command.h"
#include "progress.h"

namespace vrak {

namespace {

uint32_t crc;      // CRC-32 of the input read so far
bool input_ended;  // a read has returned 0; later calls do not read again

}  // namespace

// Fills as much of buf as the input allows before returning, so that the
// match finder sees the same window contents whatever sizes the reads return
// (a pipe delivering a few bytes at a time gives the same member as a file).
int file_read(uint8_t* buf, unsigned size) {
    unsigned got = 0;
    while (got < size && !input_ended) {
        ssize_t n = read(ifd, buf + got, size - got);
        if (n == 0) {
            input_ended = true;
        } else if (n < 0) {
            read_error();
        } else {
            got += static_cast<unsigned>(n);
            file_progress.add(static_cast<size_t>(n));
        }
    }
    if (got == 0) return 0;
    crc = updcrc(buf, got);
    bytes_in += got;
    return static_cast<int>(got);
}

int zip(int in, int out) {
    uint16_t deflate_flags = 0;

    ifd = in;
    ofd = out;
    outcnt = 0;
    method = DEFLATED;
    input_ended = false;

    store_byte(MEMBER_MAGIC[0]);
    store_byte(MEMBER_MAGIC[1]);
    store_byte(DEFLATED);
    store_byte(save_orig_name ? ORIG_NAME : 0);
    // The field holds unsigned 32-bit seconds; a time it cannot hold is stored
    // as "no time" rather than truncated.
    store_u32(time_stamp >= 0 && time_stamp <= 0xffffffffLL ? static_cast<uint32_t>(time_stamp)
                                                            : 0u);

    crc = updcrc(nullptr, 0);
    bi_init(out);
    ct_init();
    lm_init(level, &deflate_flags);

    store_byte(deflate_flags & 0xff);
    store_byte(OS_CODE);
    if (save_orig_name) {
        const char* p = basename(static_cast<const char*>(ifname));
        do store_byte(static_cast<uint8_t>(*p));
        while (*p++ != '\0');
    }
    header_bytes = outcnt;

    deflate();

    store_u32(crc);
    store_u32(static_cast<uint32_t>(bytes_in));  // length modulo 2^32
    header_bytes += 8;

    flush_outbuf();
    return 0;
}

}  // namespace vrak
