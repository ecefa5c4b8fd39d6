// The parallel decoder's read-ahead: the Source the decoding context reads
// through, holding bytes of the input read before the context asks for them
// so that workers can be given pieces of it, and dropping what lies far
// behind. The first result that ended the read-ahead (end of input or a
// failure) is handed on once, in its place, as the source gave it.
//
// State owned: the buffer of bytes read ahead and the position served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io.h"

namespace vrak {

class ReadAhead final : public Source {
  public:
    explicit ReadAhead(Source& src) : src_(src) {}

    ptrdiff_t read(uint8_t* buf, size_t n) override;

    uint64_t served() const { return served_; }
    void set_served(uint64_t at) { served_ = at; }
    uint64_t end() const { return base_ + len_; }
    bool ended() const { return ended_; }
    const uint8_t* at(uint64_t pos) const { return buf_.get() + (pos - base_); }
    bool holds(uint64_t from, uint64_t to) const { return from >= base_ && to <= end(); }

    // Makes the buffer hold the context's current load, [from, from + n).
    void cover(uint64_t from, const uint8_t* load, size_t n);

    // Room for n bytes held at once, allocated now (std::bad_alloc).
    void reserve(size_t n) {
        if (n > len_) room(n - len_);
    }

    // Reads ahead until the buffer reaches to, or the source ends.
    void fill_to(uint64_t to) {
        while (!ended_ && end() < to) read_more(static_cast<size_t>(to - end()));
    }

    // One read of the source, of at least want bytes (and 64 KiB) if it
    // gives them, onto the end of the buffer.
    void read_more(size_t want);

    // Direct: once what is held is served, reads go straight to the source
    // into the caller's buffer and nothing more is kept (for a stretch
    // decoded without workers).
    void set_direct(bool d) { direct_ = d; }

    // Forgets the bytes before from, once as many are dropped as kept (so
    // the moves cost at most a copy of what is read).
    void drop_before(uint64_t from);

  private:
    void room(size_t n);  // room for n more bytes after the len_ held

    Source& src_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    size_t cap_ = 0;
    uint64_t base_ = 0;  // position of buf_[0]
    uint64_t served_ = 0;
    bool ended_ = false;
    bool direct_ = false;
    bool end_handed_ = false;
    ptrdiff_t end_result_ = 0;
    int end_errno_ = 0;
};

}  // namespace vrak
