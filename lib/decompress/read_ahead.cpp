// The read-ahead buffer of the parallel decoder.
#include "read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context.h"

namespace vrak {

// Bytes read before the one served that are kept at least before the buffer
// moves down: small enough to stay in the processor's cache.
constexpr uint64_t KEEP_BEHIND = 256 << 10;

ptrdiff_t ReadAhead::read(uint8_t* buf, size_t n) {
    if (direct_ && served_ >= end() && !ended_) {
        const ptrdiff_t got = src_.read(buf, n);
        if (got > 0) served_ += static_cast<uint64_t>(got);
        base_ = served_;
        len_ = 0;
        return got;
    }
    if (served_ >= end() && !ended_) {
        read_more(n);
        if (served_ - base_ > KEEP_BEHIND) drop_before(served_ - 2 * INBUFSIZ);
    }
    if (served_ < end()) {
        const size_t m = static_cast<size_t>(std::min<uint64_t>(n, end() - served_));
        std::memcpy(buf, buf_.get() + (served_ - base_), m);
        served_ += m;
        return static_cast<ptrdiff_t>(m);
    }
    if (!end_handed_) {
        end_handed_ = true;
        errno = end_errno_;
        return end_result_;
    }
    return src_.read(buf, n);
}

void ReadAhead::cover(uint64_t from, const uint8_t* load, size_t n) {
    if (holds(from, from + n)) return;
    len_ = 0;
    room(n);
    std::memcpy(buf_.get(), load, n);
    len_ = n;
    base_ = from;
}

void ReadAhead::read_more(size_t want) {
    want = std::max<size_t>(want, 64 << 10);
    room(want);
    errno = 0;
    const ptrdiff_t got = src_.read(buf_.get() + len_, want);
    if (got > 0) len_ += static_cast<size_t>(got);
    if (got <= 0) {
        ended_ = true;
        end_result_ = got;
        end_errno_ = errno;
    }
}

void ReadAhead::drop_before(uint64_t from) {
    if (from <= base_ || from - base_ < std::max<uint64_t>(KEEP_BEHIND, end() - from)) return;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(from - base_, len_));
    std::memmove(buf_.get(), buf_.get() + k, len_ - k);
    len_ -= k;
    base_ += k;
}

void ReadAhead::room(size_t n) {
    if (len_ + n <= cap_) return;
    const size_t cap = std::max(2 * cap_, len_ + n);
    std::unique_ptr<uint8_t[]> b(new uint8_t[cap]);
    if (len_ != 0) std::memcpy(b.get(), buf_.get(), len_);
    buf_ = std::move(b);
    cap_ = cap;
}

}  // namespace vrak
