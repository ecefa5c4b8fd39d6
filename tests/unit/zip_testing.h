// Helpers of the compressor tests: run zip() the way the per-file code does,
// over a temporary file or a pipe, and read bit fields of its output.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bits.h"
#include "util.h"
#include "command.h"
#include "zip.h"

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

struct zip_options {
    int level = 6;
    int64_t stamp = 0;
    bool save_name = false;
    const char* name = "input";
};

// Runs zip from in to a fresh temporary file and returns the member.
inline bytes run_zip(int in, const zip_options& o) {
    int out = temp_fd();
    clear_bufs();
    level = o.level;
    time_stamp = o.stamp;
    save_orig_name = o.save_name;
    std::strncpy(ifname, o.name, sizeof ifname - 1);
    zip(in, out);
    bytes member = read_back(out);
    close(out);
    return member;
}

inline bytes zip_file(const bytes& data, const zip_options& o = {}) {
    int in = temp_fd();
    write_all(in, data.data(), data.size());
    lseek(in, 0, SEEK_SET);
    bytes member = run_zip(in, o);
    close(in);
    return member;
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
    updcrc(nullptr, 0);
    return updcrc(data.data(), static_cast<unsigned>(data.size()));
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

// Runs body with a fresh bit writer whose output goes to a temporary file and
// returns everything written, the pending bits included.
template <typename F>
bytes written(F body) {
    int fd = temp_fd();
    ofd = fd;
    clear_bufs();
    bi_init(fd);
    body();
    flush_outbuf();
    bytes out = read_back(fd);
    close(fd);
    return out;
}

}  // namespace vrak::testing
