// Inputs of more than 4 GiB. The data is generated here and streamed through
// pipes (compressor, then decompressor), so no disk is needed for it; the
// checks are the member trailer (CRC and length modulo 2^32), the data that
// comes back, the verbose ratio, and the peak memory of both processes. The
// listing of a compressed file over 4 GiB uses a sparse file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t total = (uint64_t{1} << 32) + 50'000'017;  // bytes of data
constexpr size_t period = 1'000'003;                          // the pattern repeats after this
constexpr long max_rss_kib = 8 * 1024;
// A long stream is compressed by every processor, in the memory a file of
// that size takes.
constexpr long max_parallel_rss_kib = 64 * 1024;

// Text-like lines: numbered, with words drawn from a small vocabulary, so
// that the fastest level still finds matches and literals of every kind.
std::string make_pattern() {
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "vrak",
                                        "pipe",  "stream", "window", "block", "zero",
                                        "one",   "two",  "three", "4 GiB"};
    std::string s;
    uint32_t x = 2026;
    unsigned line = 0;
    while (s.size() < period) {
        char num[16];
        snprintf(num, sizeof num, "%08u", line++);
        s += num;
        x = x * 1103515245u + 12345u;
        for (unsigned n = 3 + (x >> 16) % 10; n > 0; n--) {
            x = x * 1103515245u + 12345u;
            s += ' ';
            s += words[(x >> 16) % std::size(words)];
        }
        s += '\n';
    }
    s.resize(period);
    return s;
}

class Crc32 {
  public:
    Crc32() {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table_[n] = c;
        }
    }
    void update(const char* p, size_t n) {
        uint32_t c = reg_;
        for (size_t i = 0; i < n; i++)
            c = table_[(c ^ static_cast<uint8_t>(p[i])) & 0xff] ^ (c >> 8);
        reg_ = c;
    }
    uint32_t value() const { return reg_ ^ 0xffffffffu; }

  private:
    std::array<uint32_t, 256> table_{};
    uint32_t reg_ = 0xffffffffu;
};

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;  // our ends of its standard streams
};

// Starts vrak with args, its three standard streams on new pipes.
Child start(const std::vector<std::string>& args) {
    int pin[2], pout[2], perr[2];
    Child c;
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv{const_cast<char*>("vrak")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRAK_BINARY, argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    c.in = pin[1];
    c.out = pout[0];
    c.err = perr[0];
    return c;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

struct Exit {
    int status = -1;
    long max_rss_kib = 0;
};

Exit finish(pid_t pid) {
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), ru.ru_maxrss};
}

uint32_t le32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The ratio as the program prints it: tenths of a percent, truncated.
std::string ratio(int64_t num, int64_t den) {
    int64_t r = den == 0 ? 0 : den < 2147483 ? num * 1000 / den : num / (den / 1000);
    char sign = r < 0 ? '-' : ' ';
    if (r < 0) r = -r;
    char buf[32];
    snprintf(buf, sizeof buf, "%c%2lld.%1lld%%", sign, static_cast<long long>(r / 10),
             static_cast<long long>(r % 10));
    return buf;
}

TEST(Large, StreamOverFourGiB) {
#ifdef VRAK_SANITIZED
    GTEST_SKIP() << "sanitizer build: the 4 GiB run would take about ten times as long; "
                    "the release build runs it";
#endif
#ifndef VRAK_OPTIMIZED
    GTEST_SKIP() << "unoptimised build: the 4 GiB run is left to an optimised build";
#endif
    if (getenv("VRAK_SKIP_SLOW") != nullptr) GTEST_SKIP() << "VRAK_SKIP_SLOW is set";
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one processor only: the three stages of the run would take too long";

    signal(SIGPIPE, SIG_IGN);
    const auto t0 = std::chrono::steady_clock::now();
    // The peak memory that wait4 reports also counts the pages that a child
    // had as a copy of this process before it started the program; starting
    // both before the pattern exists keeps that share small.
    Child comp = start({"-1", "-v"});
    Child decomp = start({"-d"});
    ASSERT_GT(comp.pid, 0);
    ASSERT_GT(decomp.pid, 0);
    const std::string pattern = make_pattern();

    // Data into the compressor, with its CRC.
    uint32_t crc = 0;
    bool fed = false;
    std::thread feeder([&] {
        Crc32 c;
        uint64_t left = total;
        size_t at = 0;
        while (left > 0) {
            size_t n = std::min<uint64_t>({left, period - at, 1 << 20});
            if (!write_all(comp.in, pattern.data() + at, n)) break;
            c.update(pattern.data() + at, n);
            left -= n;
            at = (at + n) % period;
        }
        close(comp.in);
        fed = left == 0;
        crc = c.value();
    });

    // The member from the compressor to the decompressor; its header and
    // trailer kept.
    uint64_t member_size = 0;
    std::array<uint8_t, 10> head{};
    std::array<uint8_t, 8> tail{};
    std::thread relay([&] {
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = read(comp.out, buf.data(), buf.size())) > 0) {
            for (uint64_t i = member_size; i < head.size() && i < member_size + n; i++)
                head[i] = static_cast<uint8_t>(buf[i - member_size]);
            size_t keep = std::min<size_t>(static_cast<size_t>(n), tail.size());
            std::memmove(tail.data(), tail.data() + keep, tail.size() - keep);
            std::memcpy(tail.data() + tail.size() - keep, buf.data() + n - keep, keep);
            member_size += static_cast<uint64_t>(n);
            if (!write_all(decomp.in, buf.data(), static_cast<size_t>(n))) break;
        }
        close(comp.out);
        close(decomp.in);
    });

    std::string comp_err, decomp_err;
    std::thread errs([&] {
        comp_err = read_all(comp.err);
        decomp_err = read_all(decomp.err);
    });

    // What comes back must be the pattern, byte for byte.
    uint64_t got = 0, first_difference = UINT64_MAX;
    {
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = read(decomp.out, buf.data(), buf.size())) > 0) {
            size_t done = 0;
            while (done < static_cast<size_t>(n) && first_difference == UINT64_MAX) {
                size_t at = (got + done) % period;
                size_t len = std::min(static_cast<size_t>(n) - done, period - at);
                if (got + done + len > total ||
                    std::memcmp(buf.data() + done, pattern.data() + at, len) != 0)
                    first_difference = got + done;
                done += len;
            }
            got += static_cast<uint64_t>(n);
        }
        close(decomp.out);
    }
    feeder.join();
    relay.join();
    errs.join();
    Exit ce = finish(comp.pid), de = finish(decomp.pid);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%llu bytes in a member of %llu bytes, %.1f s; peak memory %ld KiB and %ld KiB\n",
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(member_size),
           seconds, ce.max_rss_kib, de.max_rss_kib);

    EXPECT_TRUE(fed) << "the compressor stopped reading";
    EXPECT_EQ(0, ce.status) << comp_err;
    EXPECT_EQ(0, de.status) << decomp_err;
    ASSERT_GE(member_size, 18u);
    EXPECT_EQ(0x1f, head[0]);
    EXPECT_EQ(0x8b, head[1]);
    EXPECT_EQ(crc, le32(tail.data())) << "CRC in the trailer";
    EXPECT_EQ(static_cast<uint32_t>(total), le32(tail.data() + 4)) << "length in the trailer";
    EXPECT_EQ(total, got) << "bytes decompressed";
    EXPECT_EQ(UINT64_MAX, first_difference) << "decompressed data differs";
    // No name is stored for standard input: 10 bytes of header, 8 of trailer.
    const int64_t in = static_cast<int64_t>(total), out = static_cast<int64_t>(member_size);
    EXPECT_EQ(ratio(in - (out - 18), in) + "\n", comp_err);
    EXPECT_EQ("", decomp_err);
    EXPECT_LT(ce.max_rss_kib, max_parallel_rss_kib) << "compressor's peak resident memory, KiB";
    EXPECT_LT(de.max_rss_kib, max_rss_kib) << "decompressor's peak resident memory, KiB";
}

// The listing reads only the header and the last 8 bytes, so a sparse file
// stands for a member of more than 4 GiB.
TEST(Large, ListingOfAFileOverFourGiB) {
    std::string dir = (fs::temp_directory_path() / "vrak-large-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    const std::string path = dir + "/big.vk";
    const uint64_t size = (uint64_t{1} << 32) + 4126;
    // Stored name "big", time stamp 1 January 1971; trailer CRC deadbeef and
    // length 123456789 (what is left of a larger length modulo 2^32).
    const uint8_t header[] = {0x1f, 0x8b, 8, 8, 0x80, 0x33, 0xe1, 0x01, 0, 3, 'b', 'i', 'g', 0};
    const uint8_t trailer[] = {0xef, 0xbe, 0xad, 0xde, 0x15, 0xcd, 0x5b, 0x07};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bool made = pwrite(fd, header, sizeof header, 0) == sizeof header &&
                pwrite(fd, trailer, sizeof trailer, static_cast<off_t>(size - 8)) == sizeof trailer;
    int e = errno;
    close(fd);
    if (!made) {
        fs::remove_all(dir);
        GTEST_SKIP() << "cannot make a sparse file of " << size << " bytes here ("
                     << strerror(e) << ")";
    }

    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-lv" : "-l");
        std::string cmd = "cd '" + dir + "' && TZ=UTC '" + std::string(VRAK_BINARY) + "' " +
                          (verbose ? "-lv" : "-l") + " big.vk 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        EXPECT_EQ(0, pclose(p));
        // (123456789 - (4294971422 - 22)) / (123456789 / 1000) = -3378.9%
        const std::string sizes = "4294971422 123456789 -3378.9% ";
        if (verbose) {
            EXPECT_EQ("method  crc     date  time  compressed  uncompr. ratio uncompressed_name\n"
                      "defla deadbeef Jan  1 00:00 " + sizes + "big\n"
                      "                            " + sizes + "(totals)\n",
                      out);
        } else {
            EXPECT_EQ("compressed  uncompr. ratio uncompressed_name\n" + sizes + "big\n" + sizes +
                          "(totals)\n",
                      out);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
