// Helpers for the tests of the legacy decoders: run a work routine the way
// format detection leaves it (buffers cleared, the two magic bytes consumed
// with fetch_byte), on a stream held in a file or fed through a pipe, and an
// MSB-first bit writer for the test encoders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

#include "util.h"
#include "command.h"

namespace vrak::legacy_test {

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string fixture(const std::string& name) {
    return read_file(std::string(VRAK_FIXTURES) + "/" + name);
}

// A temporary file, removed when the object goes.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content = "") {
        std::string tmpl = ::testing::TempDir() + "vrak_legacy_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = mkstemp(buf.data());
        if (fd < 0) std::abort();
        path = buf.data();
        size_t done = 0;
        while (done < content.size()) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string content() const { return read_file(path); }
};

// Resets the run flags and names that the decoders read.
inline void reset_state() {
    test = 0;
    quiet = 0;
    exit_code = 0;
    progname = "vrak";
    std::strcpy(ifname, "in");
    std::strcpy(ofname, "out");
    remove_ofname = 0;
}

// Opens in_path as ifd, clears the buffers, consumes the magic bytes and runs
// the routine with the output going to out_path (truncated first).
inline int run_files(work_routine routine, const std::string& in_path,
                     const std::string& out_path) {
    ifd = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    if (ifd < 0 || out < 0) std::abort();
    clear_bufs();
    fetch_byte();
    fetch_byte();
    int rc = routine(ifd, out);
    close(ifd);
    close(out);
    return rc;
}

struct Run {
    int rc;
    std::string out;
};

// Runs the routine on stream (magic bytes included) from a file.
inline Run run(work_routine routine, const std::string& stream) {
    TempFile in(stream), out;
    int rc = run_files(routine, in.path, out.path);
    return {rc, out.content()};
}

// Runs the routine on stream fed through a pipe by a child that writes it in
// pieces of varying small sizes, so that reads return short counts.
inline Run run_pipe(work_routine routine, const std::string& stream) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        size_t pos = 0;
        unsigned piece = 1;
        while (pos < stream.size()) {
            size_t n = std::min<size_t>(piece, stream.size() - pos);
            if (write(p[1], stream.data() + pos, n) != static_cast<ssize_t>(n)) _exit(1);
            pos += n;
            piece = piece * 7 % 1013 + 1;
            usleep(piece % 5 == 0 ? 50 : 0);
        }
        _exit(0);
    }
    close(p[1]);
    TempFile out;
    ifd = p[0];
    int fd = open(out.path.c_str(), O_WRONLY | O_TRUNC);
    clear_bufs();
    fetch_byte();
    fetch_byte();
    int rc = routine(ifd, fd);
    close(fd);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return {rc, out.content()};
}

struct Isolated {
    int status;       // exit status, or 128 plus the signal that ended it
    std::string err;  // what it wrote to standard error
};

// Runs the routine in a child process, which an alarm ends should it hang.
inline Isolated run_isolated(work_routine routine, const std::string& stream) {
    TempFile in(stream), out, err;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        int fd = open(err.path.c_str(), O_WRONLY | O_TRUNC);
        dup2(fd, 2);
        run_files(routine, in.path, out.path);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err.content()};
}

// The routine ended normally, or through one of the given fatal reports
// (which tells them from a sanitizer's report, whose exit status is also 1).
inline ::testing::AssertionResult ended_cleanly(const Isolated& r,
                                                const std::vector<std::string>& fatal) {
    if (r.status == 0) return ::testing::AssertionSuccess();
    if (r.status == 1)
        for (const auto& m : fatal)
            if (r.err == "\nvrak: in: " + m + "\n") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ", stderr: " << r.err;
}

// Bits packed most significant bit first.
class MsbWriter {
  public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            cur_ = static_cast<uint8_t>((cur_ << 1) | ((value >> i) & 1));
            if (++n_ == 8) {
                out_.push_back(static_cast<char>(cur_));
                cur_ = 0;
                n_ = 0;
            }
        }
    }
    // The bytes written, the last one filled up with zero bits.
    std::string bytes() const {
        std::string s = out_;
        if (n_ != 0) s.push_back(static_cast<char>(cur_ << (8 - n_)));
        return s;
    }

  private:
    std::string out_;
    uint8_t cur_ = 0;
    int n_ = 0;
};

// A deterministic byte source for test data.
class Lcg {
  public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    uint32_t next(uint32_t n) {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 16) % n;
    }

  private:
    uint32_t state_;
};

// Text-like data: words over a small alphabet with a skewed letter choice.
inline std::string sample_text(size_t size, uint32_t seed) {
    Lcg rng(seed);
    std::string s;
    while (s.size() < size) {
        unsigned len = 1 + rng.next(8);
        for (unsigned i = 0; i < len; i++)
            s.push_back(static_cast<char>("etaoinshrdlucmfw"[rng.next(16) & rng.next(16)]));
        s.push_back(rng.next(10) == 0 ? '\n' : ' ');
    }
    s.resize(size);
    return s;
}

// Bytes of every value, in a random order.
inline std::string random_bytes(size_t size, uint32_t seed) {
    Lcg rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng.next(256));
    return s;
}

// Huffman code lengths for the given symbol frequencies (0 = unused), at
// most limit bits long: frequencies are flattened until the tree fits. A
// single used symbol gets length 1.
inline std::vector<int> huffman_lengths(std::vector<uint64_t> freq, int limit) {
    const int n = static_cast<int>(freq.size());
    for (;;) {
        // Nodes: leaves 0..n-1, then internal nodes; ties go to the lower id.
        std::vector<int> parent(2 * static_cast<size_t>(n), -1);
        using Item = std::pair<uint64_t, int>;
        std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
        for (int i = 0; i < n; i++)
            if (freq[i] != 0) q.push({freq[i], i});
        std::vector<int> len(n, 0);
        if (q.size() == 1) {
            len[q.top().second] = 1;
            return len;
        }
        int next = n;
        while (q.size() > 1) {
            Item a = q.top();
            q.pop();
            Item b = q.top();
            q.pop();
            parent[a.second] = parent[b.second] = next;
            q.push({a.first + b.first, next++});
        }
        int longest = 0;
        for (int i = 0; i < n; i++) {
            if (freq[i] == 0) continue;
            for (int k = i; parent[k] >= 0; k = parent[k]) len[i]++;
            longest = std::max(longest, len[i]);
        }
        if (longest <= limit) return len;
        for (auto& f : freq)
            if (f != 0) f = (f + 1) / 2;
    }
}

}  // namespace vrak::legacy_test
