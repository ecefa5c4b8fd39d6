// Refill of the input buffer.
#include "input.h"

#include <cerrno>

#include "error.h"

namespace vrak {

int InputBuffer::fill_inbuf(bool eof_ok) {
    insize = 0;
    // Reaching the end of the input sets no errno, so a stale value here would make
    // throw_read_error report a failed read instead of truncated input.
    errno = 0;
    do {
        ptrdiff_t len = src->read(inbuf.data() + insize, INBUFSIZ - insize);
        if (len <= 0) break;
        insize += static_cast<unsigned>(len);
    } while (insize < INBUFSIZ);

    if (insize == 0) {
        inptr = 0;
        if (eof_ok) return -1;
        throw_read_error(errno);
    }
    bytes_in += insize;
    inptr = 1;
    return inbuf[0];
}

}  // namespace vrak
