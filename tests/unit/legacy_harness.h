// Helpers for the tests of the legacy decoders: run a decoder the way format
// detection leaves it (a cleared context, the two magic bytes consumed with
// fetch_byte) on a stream in memory, with what it writes, reports and throws
// recorded; sources that behave like a pipe or a failing device; how the
// command prints a report; and an MSB-first bit writer and sample data for
// the test encoders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bit_writer.h"
#include "command.h"
#include "input.h"
#include "legacy_stream.h"
#include "error.h"
#include "io.h"
#include "report.h"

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

inline std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Decode = int (*)(LegacyStream&);

class RecordingReporter final : public Reporter {
  public:
    void report(const Diagnostic& d) override { reports.push_back(d); }
    std::vector<Diagnostic> reports;
};

// Hands out a stream in pieces whose sizes follow `pieces` in turn (each no
// larger than asked for), as a pipe fed by small writes does; then returns 0
// at the end, or fails with fail_errno when that is not 0, at every read.
class ScriptedSource final : public Source {
  public:
    ScriptedSource(const std::string& data, std::vector<size_t> pieces, int fail_errno = 0)
        : data_(data), pieces_(std::move(pieces)), fail_errno_(fail_errno) {}

    ptrdiff_t read(uint8_t* buf, size_t n) override {
        if (pos_ == data_.size()) {
            if (fail_errno_ == 0) return 0;
            errno = fail_errno_;
            return -1;
        }
        size_t k = std::min({n, data_.size() - pos_, pieces_[turn_++ % pieces_.size()]});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return static_cast<ptrdiff_t>(k);
    }

  private:
    std::string data_;
    std::vector<size_t> pieces_;
    int fail_errno_;
    size_t pos_ = 0;
    size_t turn_ = 0;
};

// Piece sizes from 1 to 1013 bytes in an irregular order.
inline std::vector<size_t> irregular_pieces() {
    std::vector<size_t> v;
    for (size_t piece = 1, i = 0; i < 500; i++, piece = piece * 7 % 1013 + 1) v.push_back(piece);
    return v;
}

struct Run {
    int rc = -1;      // what the decoder returned; -1 when it threw
    std::string out;  // what reached the sink (unless another sink was given)
    std::vector<Diagnostic> reports;
    std::optional<Error> error;  // what it threw
    int64_t bytes_in = 0;
    int64_t bytes_out = 0;
    std::string unread;  // inbuf from inptr to insize afterwards
};

// Runs decode on c over src, the output going to sink, or into Run::out
// when sink is null.
inline Run run_on(InputBuffer& c, Decode decode, Source& src, Sink* sink = nullptr) {
    Run r;
    std::vector<uint8_t> out;
    VectorSink vector_sink(out);
    RecordingReporter reporter;
    c.src = &src;
    c.insize = c.inptr = 0;
    c.bytes_in = 0;
    LegacyStream stream{c, sink != nullptr ? *sink : vector_sink, reporter};
    try {
        c.fetch_byte();
        c.fetch_byte();
        r.rc = decode(stream);
    } catch (const Error& e) {
        r.error = e;
    }
    c.src = nullptr;
    r.out.assign(out.begin(), out.end());
    r.reports = std::move(reporter.reports);
    r.bytes_in = c.bytes_in;
    r.bytes_out = stream.bytes_out;
    if (c.inptr <= c.insize) r.unread.assign(c.inbuf.begin() + c.inptr, c.inbuf.begin() + c.insize);
    return r;
}

// Runs decode on stream (magic bytes included), read at most max_read bytes
// at a time, with a context of its own.
inline Run run(Decode decode, const std::string& stream, size_t max_read = SIZE_MAX) {
    auto c = std::make_unique<InputBuffer>();
    MemorySource src(bytes(stream), max_read);
    return run_on(*c, decode, src);
}

inline Run run(Decode decode, Source& src) {
    auto c = std::make_unique<InputBuffer>();
    return run_on(*c, decode, src);
}

// Decodes the streams at the same time, each in a thread and a context of its
// own, read at most max_read bytes at a time.
inline std::vector<Run> run_at_once(Decode decode, const std::vector<std::string>& streams,
                                    size_t max_read) {
    std::vector<Run> runs(streams.size());
    std::latch start(static_cast<ptrdiff_t>(streams.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < streams.size(); i++) {
        threads.emplace_back([&, i] {
            auto c = std::make_unique<InputBuffer>();
            MemorySource src(bytes(streams[i]), max_read);
            start.arrive_and_wait();
            runs[i] = run_on(*c, decode, src);
        });
    }
    for (auto& t : threads) t.join();
    return runs;
}

// The decoder threw code with text (and, when not 0, the given errno).
inline ::testing::AssertionResult threw(const Run& r, ErrorCode code, const std::string& text,
                                        int sys_errno = 0) {
    if (!r.error) return ::testing::AssertionFailure() << "nothing thrown, rc " << r.rc;
    const Error& e = *r.error;
    if (e.code() != code || error_text(e) != text || (sys_errno != 0 && e.sys_errno() != sys_errno))
        return ::testing::AssertionFailure() << "threw code " << static_cast<int>(e.code()) << " \""
                                             << error_text(e) << "\" errno " << e.sys_errno();
    return ::testing::AssertionSuccess();
}

// The decoder ended normally, refused the stream with a reported error, or
// threw one of the given fatal texts.
inline ::testing::AssertionResult ended_cleanly(const Run& r,
                                                const std::vector<std::string>& fatal) {
    if (r.error) {
        for (const auto& m : fatal)
            if (error_text(*r.error) == m) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << error_text(*r.error) << "\"";
    }
    if (r.rc == 0) return ::testing::AssertionSuccess();
    for (const auto& d : r.reports)
        if (d.severity == Severity::refusal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rc " << r.rc << " without a reported error";
}

// Everything a report holds, to compare reports.
inline std::string describe(const Diagnostic& d) {
    std::ostringstream s;
    s << static_cast<int>(d.event) << " " << static_cast<int>(d.severity) << " "
      << static_cast<int>(d.code) << " " << d.value << " " << d.value2;
    return s.str();
}

// The same outcome in every respect the tests look at.
inline ::testing::AssertionResult same_run(const Run& a, const Run& b) {
    auto errors = [](const Run& r) {
        return r.error ? std::to_string(static_cast<int>(r.error->code())) + error_text(*r.error)
                       : std::string();
    };
    std::vector<std::string> ra, rb;
    for (const auto& d : a.reports) ra.push_back(describe(d));
    for (const auto& d : b.reports) rb.push_back(describe(d));
    if (a.rc != b.rc || a.out != b.out || ra != rb || errors(a) != errors(b) ||
        a.bytes_in != b.bytes_in || a.bytes_out != b.bytes_out || a.unread != b.unread)
        return ::testing::AssertionFailure()
               << "rc " << a.rc << "/" << b.rc << ", " << a.out.size() << "/" << b.out.size()
               << " bytes out, bytes_out " << a.bytes_out << "/" << b.bytes_out << ", errors \""
               << errors(a) << "\"/\"" << errors(b) << "\"";
    return ::testing::AssertionSuccess();
}

struct Printed {
    std::string err;  // what reaches standard error
    int exit_code;    // the exit status afterwards
};

// How the command shows a report about input "in" of program "vrak", with
// or without -q, the exit status being `status` before.
inline Printed as_printed(const Diagnostic& d, bool quiet_run = false, int status = 0) {
    progname = "vrak";
    std::strcpy(ifname, "in");
    quiet = quiet_run;
    verbose = 0;
    exit_code = status;
    CommandReporter reporter;
    ::testing::internal::CaptureStderr();
    reporter.report(d);
    Printed p{::testing::internal::GetCapturedStderr(), exit_code};
    quiet = 0;
    exit_code = 0;
    return p;
}

// Bits packed most significant bit first (pack, LZH).
using MsbWriter = test_support::MsbBitWriter;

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
