// Helpers of the compressor tests: run an Encoder over a temporary file, a
// pipe or memory; drive the compressor's parts (bit writer, block coder,
// match finder) on their own; read bit fields of their output.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bits.h"
#include "block_coder.h"
#include "crc32.h"
#include "encoder.h"
#include "io.h"
#include "match_finder.h"

namespace vrak::testing {

using bytes = std::vector<uint8_t>;

// An unlinked temporary file, open for reading and writing.
inline int temp_fd() {
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir ? dir : "/tmp") + "/vrak-unit-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) abort();
    unlink(path.c_str());
    return fd;
}

inline void write_all(int fd, const uint8_t* p, size_t n) {
    while (n != 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) abort();
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Whole contents of fd from its start.
inline bytes read_back(int fd) {
    bytes out;
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

// Keeps every write as a piece of its own.
class PieceSink final : public Sink {
  public:
    void write(const uint8_t* buf, size_t n) override { pieces.emplace_back(buf, buf + n); }
    bytes joined() const {
        bytes all;
        for (const bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    std::vector<bytes> pieces;
};

struct zip_options {
    int level = 6;
    int64_t stamp = 0;
    const char* name = nullptr;  // stored when not null
};

inline EncodeOptions encode_options(const zip_options& o) {
    EncodeOptions e;
    e.level = o.level;
    e.time_stamp = o.stamp;
    e.name = o.name;
    return e;
}

// The encoder the helpers share, so that every member is written after
// others have left their data in its window and buffers.
inline Encoder& shared_encoder() {
    static Encoder encoder;
    return encoder;
}

// Runs the shared encoder from src and returns the member; the result goes to
// *result when it is not null.
inline bytes run_encoder(Source& src, const zip_options& o, EncodeResult* result = nullptr) {
    bytes member;
    VectorSink sink(member);
    EncodeResult r = shared_encoder().compress(src, sink, encode_options(o));
    if (result != nullptr) *result = r;
    return member;
}

inline bytes run_zip(int in, const zip_options& o, EncodeResult* result = nullptr) {
    FdSource src(in);
    return run_encoder(src, o, result);
}

inline bytes zip_file(const bytes& data, const zip_options& o = {},
                      EncodeResult* result = nullptr) {
    int in = temp_fd();
    write_all(in, data.data(), data.size());
    lseek(in, 0, SEEK_SET);
    bytes member = run_zip(in, o, result);
    close(in);
    return member;
}

// From memory, at most max_read bytes a read.
inline bytes zip_memory(const bytes& data, size_t max_read, const zip_options& o = {}) {
    MemorySource src(data, max_read);
    return run_encoder(src, o);
}

// One write of a pipe feed; with wait_empty the writer first waits until the
// reader has taken everything, so that no read can return more than the piece.
struct piece {
    size_t size;
    bool wait_empty;
};

inline bytes zip_pipe(const bytes& data, const std::vector<piece>& plan,
                      const zip_options& o = {}) {
    int p[2];
    if (pipe(p) != 0) abort();
    std::thread writer([&] {
        size_t pos = 0;
        for (size_t i = 0; pos < data.size(); i = i + 1 < plan.size() ? i + 1 : i) {
            if (plan[i].wait_empty) {
                int pending = 1;
                while (ioctl(p[0], FIONREAD, &pending) == 0 && pending > 0) usleep(20);
            }
            size_t n = std::min(plan[i].size, data.size() - pos);
            write_all(p[1], data.data() + pos, n);
            pos += n;
        }
        close(p[1]);
    });
    bytes member = run_zip(p[0], o);
    writer.join();
    close(p[0]);
    return member;
}

inline uint32_t crc_of(const bytes& data) {
    Crc32 crc;
    crc.update(data);
    return crc.value();
}

inline uint32_t le32(const bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Reads a DEFLATE bit stream: fields LSB first, Huffman codes first bit first.
struct bit_reader {
    const bytes& b;
    size_t bitpos;

    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++, bitpos++) v |= ((b.at(bitpos >> 3) >> (bitpos & 7)) & 1u) << i;
        return v;
    }
    unsigned code(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | bits(1);
        return v;
    }
    size_t byte_aligned() {
        bitpos = (bitpos + 7) & ~size_t{7};
        return bitpos >> 3;
    }
};

// Deterministic pseudo-random bytes.
inline bytes noise(size_t n, uint32_t seed, unsigned mask = 0xff) {
    bytes d(n);
    for (auto& c : d) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<uint8_t>((seed >> 16) & mask);
    }
    return d;
}

// The compressor's parts wired as an Encoder wires them, for tests that
// drive or inspect one of them. Large: allocate it with make_parts.
struct compressor_parts {
    enc::BitWriter bits;
    enc::BlockCoder coder{bits};
    enc::MatchFinder finder;
};

inline std::unique_ptr<compressor_parts> make_parts() {
    return std::make_unique<compressor_parts>();
}

// Runs body with the bit writer of parts started afresh into memory and
// returns everything written, the pending bits included.
template <typename F>
bytes written(compressor_parts& parts, F body) {
    bytes out;
    VectorSink sink(out);
    parts.bits.start_output(sink);
    body();
    parts.bits.flush_output();
    parts.bits.sink = nullptr;
    return out;
}

// The DEFLATE stream of data at level, from the parts alone (no member
// framing); their buffers keep what the last block left in them.
inline bytes deflate_stream(compressor_parts& parts, const bytes& data, int level) {
    MemorySource src(data);
    return written(parts, [&] {
        uint16_t flags = 0;
        parts.coder.start_member(level);
        parts.finder.start_input(level, src, &flags);
        parts.finder.deflate(parts.coder);
    });
}

}  // namespace vrak::testing
