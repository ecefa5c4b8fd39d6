// The C interface: round trips, the size bound, every refusal with its code,
// the room given never overrun, streams equal to the memory calls, read and
// write failures, and calls running at once in several threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vrak.h"

// Runs the calls of vrak.h from C++ and checks return codes, written sizes and bytes. Two
// generators make repeatable input, one that hardly compresses and one that compresses well, and
// thin wrappers size the buffers and trim them to what was written. The stream tests feed the same
// data through callbacks over an in-memory object and take the memory call's result as the
// reference. The last test repeats the calls in several threads and compares them with results
// made beforehand in one thread.
extern "C" int capi_c_round_trip(const char* text);

namespace {

// The standard fixes the output of mt19937, so a seed names the same bytes on every platform.
// Keeping the low 8 bits of each number leaves data with next to nothing for a compressor to find.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Compressible input that is not a plain repeat of the phrase. The phrase has 58 characters, and
// the index moves by 7 per byte plus one more every 13 bytes, so the pattern returns after 13 * 58
// = 754 bytes.
std::vector<uint8_t> text_bytes(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog and then some ";
    std::vector<uint8_t> v(n);
    // The -1 leaves out the terminating zero. For i = 13 the index is (91 + 1) % 58 = 34, the
    // space after the second "the".
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
    return v;
}

// The bound is the room given, so any code but VRAK_OK is a failure. It is an EXPECT because a
// fatal assertion cannot be used in a function that returns a value.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data, int level) {
    std::vector<uint8_t> out(vrak_compress_bound(data.size()));
    size_t written = 0;
    EXPECT_EQ(vrak_compress(data.data(), data.size(), out.data(), out.size(), &written, level),
              VRAK_OK);
    out.resize(written);
    return out;
}

// Hands the code back unchecked, so refusals can be tested with it too. The buffer is cut to the
// written count even after an error, which lets a caller look at partial output.
int decompress(const std::vector<uint8_t>& member, std::vector<uint8_t>& out, size_t cap) {
    out.assign(cap, 0);
    size_t written = 0;
    int rc = vrak_decompress(member.data(), member.size(), out.data(), cap, &written);
    out.resize(written);
    return rc;
}

TEST(CApi, RoundTripsWithinTheBound) {
    // The empty vector may give a null data pointer with size 0, which has to be accepted. 32767
    // and 32768 lie on either side of the 32 KiB DEFLATE window, and the larger inputs span
    // several windows.
    const std::vector<std::vector<uint8_t>> inputs = {{},
                                                      {42},
                                                      random_bytes(32767, 1),
                                                      random_bytes(32768, 2),
                                                      random_bytes(70000, 3),
                                                      text_bytes(200000),
                                                      std::vector<uint8_t>(100000, 0)};
    for (const auto& data : inputs) {
        for (int level = 1; level <= 9; level++) {
            SCOPED_TRACE("size " + std::to_string(data.size()) + " level " + std::to_string(level));
            std::vector<uint8_t> member = compress(data, level);
            ASSERT_LE(member.size(), vrak_compress_bound(data.size()));
            std::vector<uint8_t> back;
            // The room is exactly the size of the data, so output that just fits must not count as
            // full.
            ASSERT_EQ(decompress(member, back, data.size()), VRAK_OK);
            ASSERT_TRUE(back == data);
        }
    }
    // The C helper adds two codes of its own: -100 when the text does not fit its fixed buffers
    // and -101 when the bytes come back different.
    EXPECT_EQ(capi_c_round_trip("from a C caller, from a C caller"), VRAK_OK);
}

TEST(CApi, CompressRefusals) {
    std::vector<uint8_t> data = random_bytes(50000, 4);
    // The 64 spare bytes and the 0xa5 fill make a write outside the given room visible.
    std::vector<uint8_t> out(vrak_compress_bound(data.size()) + 64, 0xa5);
    // Starts at a value no refusal should leave, so the check for 0 shows that the call itself
    // sets the count.
    size_t written = 99;
    for (int level : {0, 10, -1}) {
        EXPECT_EQ(vrak_compress(data.data(), data.size(), out.data(), out.size(), &written, level),
                  VRAK_E_LEVEL);
        EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(out[0], 0xa5) << "nothing is written for a bad level";
    const size_t full = compress(data, 6).size();
    // Random data does not shrink, so each of these sizes is below what level 6 needs, the last by
    // a single byte.
    for (size_t cap : {size_t{0}, size_t{5}, size_t{16383}, size_t{16384}, full - 1}) {
        // The round before may have filled the front of the buffer, so the pattern is laid down
        // afresh for each size.
        std::fill(out.begin(), out.end(), 0xa5);
        EXPECT_EQ(vrak_compress(data.data(), data.size(), out.data(), cap, &written, 6),
                  VRAK_E_OUTPUT_FULL)
            << cap;
        EXPECT_LE(written, cap);
        for (size_t i = cap; i < out.size(); i++) ASSERT_EQ(out[i], 0xa5) << "written past " << cap;
    }
    // Null is refused here because the length is not zero; the other arguments are valid, so the
    // pointer alone decides the code.
    EXPECT_EQ(vrak_compress(nullptr, 5, out.data(), out.size(), &written, 6), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_compress(data.data(), 5, nullptr, 100, &written, 6), VRAK_E_ARGUMENT);
}

TEST(CApi, DecompressRefusals) {
    const std::vector<uint8_t> data = text_bytes(100000);
    const std::vector<uint8_t> member = compress(data, 6);
    // Each row damages its own copy, so the changes do not add up.
    auto with = [&](auto change) {
        std::vector<uint8_t> m = member;
        change(m);
        return m;
    };
    struct Row {
        const char* what;
        std::vector<uint8_t> input;
        int code;
    };
    // The member ends in 8 bytes, the CRC and then the length, both little-endian, so size - 8 and
    // size - 4 are their low bytes. The header made here is 10 bytes long, so m[10] starts the
    // DEFLATE data; setting bits 1 and 2 with 6 gives the reserved block type 3.
    const Row rows[] = {
        {"crc", with([](auto& m) { m[m.size() - 8] ^= 1; }), VRAK_E_CRC},
        {"length", with([](auto& m) { m[m.size() - 4] ^= 1; }), VRAK_E_LENGTH},
        {"cut", with([](auto& m) { m.resize(m.size() / 2); }), VRAK_E_TRUNCATED},
        {"cut in the trailer", with([](auto& m) { m.resize(m.size() - 2); }), VRAK_E_TRUNCATED},
        {"empty", {}, VRAK_E_TRUNCATED},
        {"not compressed", {'p', 'l', 'a', 'i', 'n', '\n'}, VRAK_E_NOT_COMPRESSED},
        {"unknown method", with([](auto& m) { m[2] = 7; }), VRAK_E_UNSUPPORTED},
        {"encrypted", with([](auto& m) { m[3] |= 0x20; }), VRAK_E_UNSUPPORTED},
        {"block type 3", with([](auto& m) { m[10] |= 6; }), VRAK_E_CORRUPT},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> out;
        // Ten bytes more than the data needs, so lack of room cannot hide the code expected.
        EXPECT_EQ(decompress(r.input, out, data.size() + 10), r.code) << r.what;
        EXPECT_NE(std::string(vrak_error_text(r.code)), "unknown error");
    }
    std::vector<uint8_t> out;
    // One byte short: the call fails, yet the 99999 bytes that fit are delivered and counted.
    EXPECT_EQ(decompress(member, out, data.size() - 1), VRAK_E_OUTPUT_FULL);
    EXPECT_EQ(out.size(), data.size() - 1);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

TEST(CApi, MembersFollowingEachOther) {
    std::vector<uint8_t> a = text_bytes(5000), b = random_bytes(3000, 5);
    std::vector<uint8_t> both = compress(a, 1);
    std::vector<uint8_t> mb = compress(b, 9);
    both.insert(both.end(), mb.begin(), mb.end());
    std::vector<uint8_t> out, expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(decompress(both, out, 10000), VRAK_OK);
    EXPECT_TRUE(out == expected);
    both.insert(both.end(), {'j', 'u', 'n', 'k'});
    EXPECT_EQ(decompress(both, out, 10000), VRAK_OK) << "trailing garbage is ignored";
    EXPECT_TRUE(out == expected);
}

// User object for both callbacks: one instance is the source and the sink of a call, with a
// separate position for reading and a growing vector for writing.
struct Memory {
    const std::vector<uint8_t>* in;
    size_t pos = 0;
    // The most bytes one read hands out, whatever the caller asks for.
    size_t step;
    std::vector<uint8_t> out;
    long fail_read_at = -1;  // fail the read that would pass this offset
    // Fail the write that would make out longer than this; -1 for no failure.
    long fail_write_at = -1;
};

ptrdiff_t mem_read(void* user, void* buf, size_t n) {
    auto* m = static_cast<Memory*>(user);
    size_t k = std::min({n, m->step, m->in->size() - m->pos});
    // Checked before copying, so a failed read moves nothing. With a limit of 5000 and reads of
    // 1000 bytes, five succeed, since 5000 is not past the limit, and the sixth fails. At the end
    // of the input k is 0, which reports the end.
    if (m->fail_read_at >= 0 && m->pos + k > static_cast<size_t>(m->fail_read_at)) return -1;
    std::memcpy(buf, m->in->data() + m->pos, k);
    m->pos += k;
    return static_cast<ptrdiff_t>(k);
}

int mem_write(void* user, const void* buf, size_t n) {
    auto* m = static_cast<Memory*>(user);
    // A refused write appends nothing; a write that is accepted takes all n bytes.
    if (m->fail_write_at >= 0 && m->out.size() + n > static_cast<size_t>(m->fail_write_at))
        return 1;
    auto* b = static_cast<const uint8_t*>(buf);
    m->out.insert(m->out.end(), b, b + n);
    return 0;
}

TEST(CApi, StreamsGiveTheMemoryResults) {
    const std::vector<uint8_t> data = text_bytes(300000);
    for (int level : {1, 6, 9}) {
        const std::vector<uint8_t> member = compress(data, level);
        // From everything in one read, through pieces that do not line up with powers of two, down
        // to 7 bytes; the compressed bytes must not depend on how the input was cut.
        for (size_t step : {size_t{1} << 30, size_t{4093}, size_t{7}}) {
            Memory c{&data, 0, step};
            ASSERT_EQ(vrak_compress_stream(mem_read, &c, mem_write, &c, level), VRAK_OK);
            ASSERT_TRUE(c.out == member) << "level " << level << " step " << step;
            Memory d{&member, 0, step};
            ASSERT_EQ(vrak_decompress_stream(mem_read, &d, mem_write, &d), VRAK_OK);
            ASSERT_TRUE(d.out == data);
        }
    }
    const std::vector<uint8_t> member = compress(data, 6);
    Memory bad_read{&data, 0, 1000};
    bad_read.fail_read_at = 5000;
    EXPECT_EQ(vrak_compress_stream(mem_read, &bad_read, mem_write, &bad_read, 6), VRAK_E_READ);
    Memory bad_write{&data, 0, 1 << 20};
    bad_write.fail_write_at = 100;
    EXPECT_EQ(vrak_compress_stream(mem_read, &bad_write, mem_write, &bad_write, 6), VRAK_E_WRITE);
    // The member expands to 300000 bytes, so the limit of 40000 is met partway through the output.
    Memory bad_out{&member, 0, 1 << 20};
    bad_out.fail_write_at = 40000;
    EXPECT_EQ(vrak_decompress_stream(mem_read, &bad_out, mem_write, &bad_out), VRAK_E_WRITE);
    EXPECT_EQ(vrak_compress_stream(nullptr, nullptr, mem_write, nullptr, 6), VRAK_E_ARGUMENT);
}

// A read function may leave errno set by whatever it called on the way,
// also when it succeeds or reports the end: only -1 is a failure. The ends
// of LZH data (read as zeros) and of a cut member (a truncation, not a read
// error) must come out as with the memory call.
ptrdiff_t read_leaving_errno(void* user, void* buf, size_t n) {
    ptrdiff_t got = mem_read(user, buf, n);
    // Set after the read on every call, so the stale value is there for data, for the end and for
    // a failure alike.
    errno = ENOENT;
    return got;
}

TEST(CApi, StreamEndsDoNotDependOnErrno) {
    // "A", ending in the zero bits read past the end of the input.
    const std::vector<uint8_t> lzh = {0x1f, 0xa0, 0x00, 0x01, 0x11, 0x20, 0x02, 0x08, 0x00};
    const std::vector<uint8_t> member = compress(text_bytes(5000), 6);
    const std::vector<uint8_t> cut(member.begin(), member.begin() + member.size() / 2);
    const struct {
        const std::vector<uint8_t>& input;
        int code;
    } rows[] = {{lzh, VRAK_OK}, {cut, VRAK_E_TRUNCATED}};
    for (const auto& r : rows) {
        std::vector<uint8_t> out;
        // The memory call sets the expected code and output, including whatever came out before
        // the cut.
        ASSERT_EQ(decompress(r.input, out, 10000), r.code);
        Memory m{&r.input, 0, 3};
        EXPECT_EQ(vrak_decompress_stream(read_leaving_errno, &m, mem_write, &m), r.code);
        EXPECT_TRUE(m.out == out);
    }
}

TEST(CApiThreads, CallsAtOnceGiveTheSerialResults) {
    constexpr int n = 6;
    // The result vectors get their full size before a thread starts, so each thread writes only
    // its own elements and needs no lock.
    std::vector<std::vector<uint8_t>> inputs, serial(n), parallel(n), back(n);
    for (int i = 0; i < n; i++)
        inputs.push_back(i % 2 ? text_bytes(150000 + i) : random_bytes(90000, i));
    for (int i = 0; i < n; i++) serial[i] = compress(inputs[i], 1 + i);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            parallel[i] = compress(inputs[i], 1 + i);
            // The code is dropped here; a failed call shows up as a mismatch in back after the
            // join.
            decompress(parallel[i], back[i], inputs[i].size());
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(parallel[i] == serial[i]) << i;
        EXPECT_TRUE(back[i] == inputs[i]) << i;
    }
}

}  // namespace
