// Window flush of the decode context.
#include "context.h"

namespace vrak {

void DecodeContext::flush_window() {
    if (outcnt == 0) return;
    crc.update(window.data(), outcnt);
    write_buf(window.data(), outcnt);
    bytes_out += outcnt;
    // Reset last, because the checksum, write and total all use the count.
    outcnt = 0;
}

}  // namespace vrak
