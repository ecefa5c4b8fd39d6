// Descriptor and memory implementations of Source and Sink.
#include "io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"

namespace vrak {

ptrdiff_t FdSource::read(uint8_t* buf, size_t n) { return ::read(fd_, buf, n); }

void FdSink::write(const uint8_t* buf, size_t n) {
    while (n != 0) {
        ssize_t done = ::write(fd_, buf, n);
        if (done < 0) throw Error(ErrorCode::write, errno);
        // A write that accepts nothing would loop for ever: report it the way
        // the system reports a full device.
        if (done == 0) throw Error(ErrorCode::write, ENOSPC);
        buf += done;
        n -= static_cast<size_t>(done);
    }
}

ptrdiff_t MemorySource::read(uint8_t* buf, size_t n) {
    size_t k = std::min({n, max_read_, data_.size() - pos_});
    if (k != 0) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<ptrdiff_t>(k);
}

void MemorySink::write(const uint8_t* buf, size_t n) {
    size_t k = std::min(n, room_.size() - used_);
    if (k != 0) std::memcpy(room_.data() + used_, buf, k);
    used_ += k;
    if (k < n) throw Error(ErrorCode::output_full);
}

}  // namespace vrak
