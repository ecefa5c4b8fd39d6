// Where the library's input comes from and its output goes: Source and Sink,
// with the implementations over a file descriptor (the command's) and over
// memory (tests, fuzzing, the C interface). Each object owns only its
// position; descriptors and buffers stay the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vrak {

class Source {
  public:
    virtual ~Source() = default;
    // Reads up to n bytes into buf (n > 0): the count, 0 at the end of the
    // input, -1 with errno set on failure. May return fewer bytes than asked
    // for before the end, as a pipe does.
    virtual ptrdiff_t read(uint8_t* buf, size_t n) = 0;
};

class Sink {
  public:
    virtual ~Sink() = default;
    // Takes all n bytes, or throws Error (ErrorCode::write, ::output_full).
    virtual void write(const uint8_t* buf, size_t n) = 0;
};

class FdSource final : public Source {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override;

  private:
    int fd_;
};

// Writes until everything is taken; a write that takes nothing counts as a
// full device (ENOSPC). Failures throw Error(ErrorCode::write, ..., errno).
class FdSink final : public Sink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(const uint8_t* buf, size_t n) override;

  private:
    int fd_;
};

// The bytes of a buffer, handed out at most max_read at a time (tests use
// small values to behave like a pipe).
class MemorySource final : public Source {
  public:
    explicit MemorySource(std::span<const uint8_t> data, size_t max_read = SIZE_MAX)
        : data_(data), max_read_(max_read == 0 ? 1 : max_read) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override;
    size_t position() const { return pos_; }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    size_t max_read_;
};

// Fills a caller's buffer; more than it holds throws ErrorCode::output_full
// after storing what fits.
class MemorySink final : public Sink {
  public:
    explicit MemorySink(std::span<uint8_t> room) : room_(room) {}
    void write(const uint8_t* buf, size_t n) override;
    size_t size() const { return used_; }

  private:
    std::span<uint8_t> room_;
    size_t used_ = 0;
};

// Appends to a vector.
class VectorSink final : public Sink {
  public:
    explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
    void write(const uint8_t* buf, size_t n) override { out_.insert(out_.end(), buf, buf + n); }

  private:
    std::vector<uint8_t>& out_;
};

// Counts and discards (testing compressed data writes nothing).
class NullSink final : public Sink {
  public:
    void write(const uint8_t*, size_t n) override { count_ += n; }
    uint64_t count() const { return count_; }

  private:
    uint64_t count_ = 0;
};

}  // namespace vrak
