// The C interface: round trips, the size bound, every refusal with its code,
// the room given never overrun, streams equal to the memory calls, read and
// write failures, and calls running at once in several threads; contexts
// and their parameters, buffer streams split every way against the one-shot
// calls, sticky errors, abandoned streams, header reading, the version and
// the bound macro.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sample_data.h"
#include "vrak.h"

// These three are defined in capi_c_check.c, which is compiled as C, so they need C linkage here
// or the linker would look for mangled C++ names. The round trips return VRAK_OK, a library code,
// -100 when a buffer is too small or -101 when the bytes differ. The bound check returns 0, or 1
// or 2 for the comparison that failed.
extern "C" int capi_c_round_trip(const char* text);
extern "C" int capi_c_bound_check(void);
extern "C" int capi_c_push_round_trip(const char* text);

namespace {

using vrak::test::random_bytes;

// The same n gives the same bytes, so a test can compress the text twice and compare. The index
// walks the 58 letters in steps of 7 and slips by one more at each 13th byte: i = 1 takes letter
// 7, i = 13 takes (91 + 1) % 58 = 34. The pattern comes round again after 377 bytes, which makes
// it very compressible, and a shorter text is a prefix of a longer one.
std::vector<uint8_t> text_bytes(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog and then some ";
    std::vector<uint8_t> v(n);
    // The terminator is left out by the minus one, so no zero byte gets into the text.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
    return v;
}

// The one-shot result that other tests take as their reference. The room is exactly the bound, so
// a bound that is too small shows up here as a failed expectation. That expectation is not fatal:
// the caller still gets a vector, cut to whatever was reported as written.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data, int level) {
    std::vector<uint8_t> out(vrak_compress_bound(data.size()));
    size_t written = 0;
    EXPECT_EQ(vrak_compress(data.data(), data.size(), out.data(), out.size(), &written, level),
              VRAK_OK);
    out.resize(written);
    return out;
}

// Returns the code unchecked, because the refusal tests want the failures. The vector is first
// made cap bytes long for the call to write into, then cut to the reported count, so after an
// error it holds the output produced before it.
int decompress(const std::vector<uint8_t>& member, std::vector<uint8_t>& out, size_t cap) {
    out.assign(cap, 0);
    size_t written = 0;
    int rc = vrak_decompress(member.data(), member.size(), out.data(), cap, &written);
    out.resize(written);
    return rc;
}

// The random inputs hardly compress and so press on the bound, while the text and the zeros give
// long matches. Sizes 32767 and 32768 lie on either side of DEFLATE's window size. Decompression
// gets room for exactly the original size, 0 bytes for the empty input, so a decoder that wanted
// spare room to notice the end would fail.
TEST(CApi, RoundTripsWithinTheBound) {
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
            ASSERT_EQ(decompress(member, back, data.size()), VRAK_OK);
            ASSERT_TRUE(back == data);
        }
    }
    EXPECT_EQ(capi_c_round_trip("from a C caller, from a C caller"), VRAK_OK);
}

TEST(CApi, CompressRefusals) {
    std::vector<uint8_t> data = random_bytes(50000, 4);
    // The 64 extra bytes and the 0xa5 filling are a guard: a byte that no longer reads 0xa5 has
    // been written to.
    std::vector<uint8_t> out(vrak_compress_bound(data.size()) + 64, 0xa5);
    // Starts at 99 so that the zero expected below proves that the call stored it, even though it
    // refused the level.
    size_t written = 99;
    for (int level : {0, 10, -1}) {
        EXPECT_EQ(vrak_compress(data.data(), data.size(), out.data(), out.size(), &written, level),
                  VRAK_E_LEVEL);
        EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(out[0], 0xa5) << "nothing is written for a bad level";
    // The size of the whole level 6 member, which makes full - 1 below a room that is short by a
    // single byte. The other sizes must stay below it for the refusals to be due.
    const size_t full = compress(data, 6).size();
    for (size_t cap : {size_t{0}, size_t{5}, size_t{16383}, size_t{16384}, full - 1}) {
        std::fill(out.begin(), out.end(), 0xa5);
        EXPECT_EQ(vrak_compress(data.data(), data.size(), out.data(), cap, &written, 6),
                  VRAK_E_OUTPUT_FULL)
            << cap;
        EXPECT_LE(written, cap);
        // The vector is longer than the room announced, so an overrun lands in the vector itself
        // and is found here as a changed guard byte.
        for (size_t i = cap; i < out.size(); i++) ASSERT_EQ(out[i], 0xa5) << "written past " << cap;
    }
    // A null pointer is refused when the size beside it is not zero. Here that is the input with
    // length 5, and on the next line the output with room 100.
    EXPECT_EQ(vrak_compress(nullptr, 5, out.data(), out.size(), &written, 6), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_compress(data.data(), 5, nullptr, 100, &written, 6), VRAK_E_ARGUMENT);
}

TEST(CApi, DecompressRefusals) {
    const std::vector<uint8_t> data = text_bytes(100000);
    const std::vector<uint8_t> member = compress(data, 6);
    // Gives each row its own damaged copy, so one change cannot leak into the next row or into the
    // good member used at the end.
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
    // The offsets follow the member's layout without a name: method in byte 2, flags in byte 3,
    // data from byte 10, and a trailer of 8 bytes with the CRC first and the length 4 bytes before
    // the end. In byte 10 the lowest bit marks the final block and the next two hold the type, so
    // setting bits 1 and 2 with |= 6 makes type 3, whatever the type was.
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
        // Ten bytes more room than the text needs, so that a full output cannot hide the code the
        // row is about.
        EXPECT_EQ(decompress(r.input, out, data.size() + 10), r.code) << r.what;
        EXPECT_NE(std::string(vrak_error_text(r.code)), "unknown error");
    }
    std::vector<uint8_t> out;
    // One byte short of the text: the call must fail, yet the room is filled to its end with the
    // right bytes, so the output before the refusal is usable.
    EXPECT_EQ(decompress(member, out, data.size() - 1), VRAK_E_OUTPUT_FULL);
    EXPECT_EQ(out.size(), data.size() - 1);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

// Two members made at different levels decode to one joined output of 8000 bytes, for which the
// room of 10000 is ample. The memory call takes no notice of what follows the last member; a
// context refuses the same input with VRAK_E_TRAILING unless told otherwise, as
// FormatsAndTrailingData checks.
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

// Source and sink in one object, so that the same pointer serves as the user argument of both
// mem_read and mem_write. The input is only pointed to and must outlive the calls.
struct Memory {
    const std::vector<uint8_t>* in;
    size_t pos = 0;
    // The most bytes a single read hands out, however many were asked for; small values force
    // short reads.
    size_t step;
    std::vector<uint8_t> out;
    long fail_read_at = -1;  // fail the read that would pass this offset
    // Fail the write that would take the output past this many bytes; -1 means that no write
    // fails.
    long fail_write_at = -1;
};

// Returns the count copied, 0 once the input is used up and -1 for a failure. The failure is
// decided before anything is copied, so the position stays put. With step 1000 and fail_read_at
// 5000, and requests of at least 1000 bytes, five reads succeed and end at 5000; the sixth would
// end at 6000 and fails.
ptrdiff_t mem_read(void* user, void* buf, size_t n) {
    auto* m = static_cast<Memory*>(user);
    size_t k = std::min({n, m->step, m->in->size() - m->pos});
    if (m->fail_read_at >= 0 && m->pos + k > static_cast<size_t>(m->fail_read_at)) return -1;
    std::memcpy(buf, m->in->data() + m->pos, k);
    m->pos += k;
    return static_cast<ptrdiff_t>(k);
}

// Any result but 0 tells the library that the write failed. A refused write appends nothing, so
// the output never grows past fail_write_at.
int mem_write(void* user, const void* buf, size_t n) {
    auto* m = static_cast<Memory*>(user);
    if (m->fail_write_at >= 0 && m->out.size() + n > static_cast<size_t>(m->fail_write_at))
        return 1;
    auto* b = static_cast<const uint8_t*>(buf);
    m->out.insert(m->out.end(), b, b + n);
    return 0;
}

// A read may return less than was asked, and the compressed bytes must not depend on where the
// reads were cut. Step 1 << 30 fills the requests as far as the input goes, 4093 divides no power
// of two, and 7 makes very many short reads.
TEST(CApi, StreamsGiveTheMemoryResults) {
    const std::vector<uint8_t> data = text_bytes(300000);
    for (int level : {1, 6, 9}) {
        const std::vector<uint8_t> member = compress(data, level);
        for (size_t step : {size_t{1} << 30, size_t{4093}, size_t{7}}) {
            // The fields not named keep their defaults, so the output starts empty and neither
            // failure is armed.
            Memory c{&data, 0, step};
            ASSERT_EQ(vrak_compress_stream(mem_read, &c, mem_write, &c, level), VRAK_OK);
            ASSERT_TRUE(c.out == member) << "level " << level << " step " << step;
            Memory d{&member, 0, step};
            ASSERT_EQ(vrak_decompress_stream(mem_read, &d, mem_write, &d), VRAK_OK);
            ASSERT_TRUE(d.out == data);
        }
    }
    const std::vector<uint8_t> member = compress(data, 6);
    // The data is 300000 bytes long, so the read that would pass 5000 comes well before the end
    // and must surface as VRAK_E_READ, not as a shorter input that compresses well.
    Memory bad_read{&data, 0, 1000};
    bad_read.fail_read_at = 5000;
    EXPECT_EQ(vrak_compress_stream(mem_read, &bad_read, mem_write, &bad_read, 6), VRAK_E_READ);
    Memory bad_write{&data, 0, 1 << 20};
    bad_write.fail_write_at = 100;
    EXPECT_EQ(vrak_compress_stream(mem_read, &bad_write, mem_write, &bad_write, 6), VRAK_E_WRITE);
    Memory bad_out{&member, 0, 1 << 20};
    // The whole text is 300000 bytes, so the decoder is stopped after it has already written part
    // of the output.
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
    errno = ENOENT;
    return got;
}

TEST(CApi, StreamEndsDoNotDependOnErrno) {
    // "A", ending in the zero bits read past the end of the input.
    const std::vector<uint8_t> lzh = {0x1f, 0xa0, 0x00, 0x01, 0x11, 0x20, 0x02, 0x08, 0x00};
    const std::vector<uint8_t> member = compress(text_bytes(5000), 6);
    const std::vector<uint8_t> cut(member.begin(), member.begin() + member.size() / 2);
    // The rows refer to the two vectors above instead of copying them, so those must stay alive
    // and unchanged during the loop.
    const struct {
        const std::vector<uint8_t>& input;
        int code;
    } rows[] = {{lzh, VRAK_OK}, {cut, VRAK_E_TRUNCATED}};
    for (const auto& r : rows) {
        std::vector<uint8_t> out;
        // The memory call runs first and sets the standard: for the cut member the stream must
        // return the same code and also the same bytes decoded before the cut.
        ASSERT_EQ(decompress(r.input, out, 10000), r.code);
        Memory m{&r.input, 0, 3};
        EXPECT_EQ(vrak_decompress_stream(read_leaving_errno, &m, mem_write, &m), r.code);
        EXPECT_TRUE(m.out == out);
    }
}

TEST(CApiThreads, CallsAtOnceGiveTheSerialResults) {
    constexpr int n = 6;
    // The three result vectors get their full size before a thread starts and are not resized
    // while the threads run. Each thread touches only the elements at its own index, which is why
    // no lock is needed.
    std::vector<std::vector<uint8_t>> inputs, serial(n), parallel(n), back(n);
    for (int i = 0; i < n; i++)
        inputs.push_back(i % 2 ? text_bytes(150000 + i) : random_bytes(90000, i));
    for (int i = 0; i < n; i++) serial[i] = compress(inputs[i], 1 + i);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            // The index is captured by value, since the loop variable changes while the thread
            // runs. The code returned by the decompression is not looked at here; a failure shows
            // as a difference when the results are compared after the join.
            parallel[i] = compress(inputs[i], 1 + i);
            decompress(parallel[i], back[i], inputs[i].size());
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(parallel[i] == serial[i]) << i;
        EXPECT_TRUE(back[i] == inputs[i]) << i;
    }
}

// ------------------------------------------------------------ version, bound

// The macro is a constant expression: it sizes arrays and static_asserts.
static_assert(VRAK_COMPRESS_BOUND(0) == 24);
// Works out as 36864 + 59 = 36923, divided by 8 and rounded down to 4615, plus 18: 4633 bytes for
// 4096 bytes of input.
static_assert(VRAK_COMPRESS_BOUND(4096) == 18 + (9 * 4096 + 20 + 39) / 8);
// Nothing reads this array; that its size compiles is the check.
[[maybe_unused]] unsigned char static_room[VRAK_COMPRESS_BOUND(100)];

TEST(CApiVersion, NumberStringAndBoundAgree) {
    EXPECT_EQ(vrak_version_number(), unsigned{VRAK_VERSION_NUMBER});
    EXPECT_EQ(VRAK_VERSION_NUMBER,
              VRAK_VERSION_MAJOR * 10000 + VRAK_VERSION_MINOR * 100 + VRAK_VERSION_PATCH);
    // The text leaves out a patch number of zero, while the number always has room for it. Version
    // 1.2 with patch 0 would read "1.2" and 10200, with patch 3 "1.2.3" and 10203.
    std::string parts =
        std::to_string(VRAK_VERSION_MAJOR) + "." + std::to_string(VRAK_VERSION_MINOR);
    if (VRAK_VERSION_PATCH != 0) parts += "." + std::to_string(VRAK_VERSION_PATCH);
    EXPECT_EQ(parts, vrak_version());
    EXPECT_EQ(std::string(VRAK_VERSION_STRING), vrak_version());

    // The macro and the function compute the bound separately and must agree at the edges too:
    // around 4096, above 32 bits, around 1 << 60, and at SIZE_MAX, where a plain multiplication by
    // 9 would wrap. The shifts need a 64-bit size_t.
    const size_t sizes[] = {0,
                            1,
                            4095,
                            4096,
                            4097,
                            size_t{1} << 20,
                            (size_t{1} << 32) + 5,
                            (size_t{1} << 60) - 1,
                            size_t{1} << 60,
                            (size_t{1} << 60) + 1,
                            SIZE_MAX};
    for (size_t n : sizes) EXPECT_EQ(VRAK_COMPRESS_BOUND(n), vrak_compress_bound(n)) << n;
    EXPECT_EQ(capi_c_bound_check(), 0);
}

// Counts down from VRAK_OK, which relies on the error codes being consecutive negative numbers
// with VRAK_E_TRAILING the lowest. A code added below it needs a new end for this loop; if it has
// a text, the check after the loop fails as a reminder.
TEST(CApiVersion, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    for (int code = VRAK_OK; code >= VRAK_E_TRAILING; code--) {
        std::string t = vrak_error_text(code);
        EXPECT_NE(t, "unknown error") << code;
        // The set refuses a text it already holds, and that is how two codes sharing one text are
        // found.
        EXPECT_TRUE(texts.insert(t).second) << "text of " << code << " repeated: " << t;
    }
    EXPECT_STREQ(vrak_error_text(VRAK_E_TRAILING - 1), "unknown error");
    EXPECT_STREQ(vrak_error_text(1), "unknown error");
}

// ------------------------------------------------------------ contexts

struct CctxFree {
    // Lets a smart pointer own the context, so it is freed on each way out of a test, including an
    // ASSERT that returns early.
    void operator()(vrak_cctx* c) const { vrak_cctx_free(c); }
};
struct DctxFree {
    void operator()(vrak_dctx* d) const { vrak_dctx_free(d); }
};
using Cctx = std::unique_ptr<vrak_cctx, CctxFree>;
using Dctx = std::unique_ptr<vrak_dctx, DctxFree>;

// Sets each parameter explicitly, so the tests using it do not depend on the library's defaults. A
// null name means that no name is stored. With the values given here the member equals the one
// from vrak_compress at the same level.
Cctx make_cctx(int level = 6, int threads = 1, long long mtime = 0, const char* name = nullptr) {
    Cctx c(vrak_cctx_create());
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(vrak_cctx_set_parameter(c.get(), VRAK_C_LEVEL, level), VRAK_OK);
    EXPECT_EQ(vrak_cctx_set_parameter(c.get(), VRAK_C_THREADS, threads), VRAK_OK);
    EXPECT_EQ(vrak_cctx_set_parameter(c.get(), VRAK_C_MTIME, mtime), VRAK_OK);
    EXPECT_EQ(vrak_cctx_set_name(c.get(), name), VRAK_OK);
    return c;
}

// The formats are a set of bits that can be joined or masked out. Trailing 0 makes data after the
// last member an error, and 1 has it ignored.
Dctx make_dctx(int formats = VRAK_FORMAT_MEMBER, int trailing = 0, int threads = 1) {
    Dctx d(vrak_dctx_create());
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(vrak_dctx_set_parameter(d.get(), VRAK_D_FORMATS, formats), VRAK_OK);
    EXPECT_EQ(vrak_dctx_set_parameter(d.get(), VRAK_D_TRAILING, trailing), VRAK_OK);
    EXPECT_EQ(vrak_dctx_set_parameter(d.get(), VRAK_D_THREADS, threads), VRAK_OK);
    return d;
}

// Code and bytes are compared together, so a test also pins down what was delivered before an
// error and not just that the error came.
struct Outcome {
    int result;
    std::vector<uint8_t> bytes;
    bool operator==(const Outcome&) const = default;
};

// The output comes before the input here, the other way round from vrak_compress. The bound does
// not count a stored name, and the extra room is there for it: "notes.txt" takes 10 bytes with its
// terminator.
Outcome compress_cctx(vrak_cctx* c, const std::vector<uint8_t>& data, size_t extra = 64) {
    std::vector<uint8_t> out(vrak_compress_bound(data.size()) + extra);
    size_t written = 0;
    int rc = vrak_compress_cctx(c, out.data(), out.size(), &written, data.data(), data.size());
    out.resize(written);
    return {rc, out};
}

// The default room of 4 MiB is larger than any output the tests here expect, so a full output
// appears only where a test passes a smaller cap.
Outcome decompress_dctx(vrak_dctx* d, const std::vector<uint8_t>& input, size_t cap = 1 << 22) {
    std::vector<uint8_t> out(cap);
    size_t written = 0;
    int rc = vrak_decompress_dctx(d, out.data(), cap, &written, input.data(), input.size());
    out.resize(written);
    return {rc, out};
}

// Pieces of input and room: sizes drawn from 1 to the maxima; late_end:
// the end comes in a push of its own with no input.
struct Split {
    size_t in_max;
    size_t out_max;
    unsigned seed = 1;
    bool late_end = false;
};

// Drives either push function through a whole stream. The outer loop offers the next piece of
// input; the inner one repeats the push with fresh room until the piece is used up. Once the end
// is announced, it goes on until the call returns 0 for finished or a negative code. A positive
// result means that there is more to do.
template <typename Ctx>
Outcome push_pieces(int (*push)(Ctx*, vrak_out_buffer*, vrak_in_buffer*, int), Ctx* ctx,
                    const std::vector<uint8_t>& input, const Split& split) {
    std::mt19937 rng(split.seed);
    // Sizes run from 1 to max and are never 0, so each push has some room. The fixed seed makes
    // the same split come back on the next run.
    auto draw = [&](size_t max) { return 1 + rng() % max; };
    Outcome o{1, {}};
    std::vector<uint8_t> room(split.out_max);
    size_t fed = 0;
    for (long calls = 0; calls < 50'000'000; calls++) {
        // The piece is empty when nothing is left, as with an empty input or the separate last
        // push of late_end.
        const size_t piece = std::min(draw(split.in_max), input.size() - fed);
        vrak_in_buffer in{input.data() + fed, piece, 0};
        // With 10 bytes of input, 8 fed and a piece of 2, the end is announced along with the
        // piece. With late_end it is held back, the next round has a piece of 0 bytes, and the end
        // goes with that one.
        const bool end = fed + piece == input.size() && !(split.late_end && piece != 0);
        for (;;) {
            vrak_out_buffer out{room.data(), draw(split.out_max), 0};
            o.result = push(ctx, &out, &in, end);
            // Collected before the result is examined, so bytes delivered by the very push that
            // fails are part of the outcome.
            o.bytes.insert(o.bytes.end(), room.begin(), room.begin() + out.pos);
            if (o.result < 0 || (end && o.result == 0)) return o;
            // The input buffer is kept from push to push and its pos moves on, so a piece only
            // partly taken is continued and not offered again from the start.
            if (!end && in.pos == in.size) break;
        }
        fed += piece;
    }
    ADD_FAILURE() << "the stream never ended";
    return o;
}

// The columns are the largest piece, the largest room, the seed and late_end. They range from one
// byte on both sides to large input with a single byte of room and the reverse, so that the stream
// has to stop and resume at many different points.
const Split splits[] = {
    {1, 1, 1},       {3, 7, 2},       {1, 1 << 16, 3, true},
    {1 << 20, 1, 4}, {4096, 4096, 5}, {65537, 3, 6, true},
};

TEST(CApiContexts, ParametersOutOfRangeChangeNothing) {
    Cctx c(vrak_cctx_create());
    Dctx d(vrak_dctx_create());
    ASSERT_TRUE(c && d);
    struct Row {
        int param;
        long long value;
        int code;
    };
    // The rows share one context, and their order decides what it holds afterwards: the last
    // accepted value of each parameter has to survive the refused ones after it. Parameters of the
    // other kind of context and the unknown number 0 are refused as well.
    const Row crows[] = {
        {VRAK_C_LEVEL, 1, VRAK_OK},
        {VRAK_C_LEVEL, 9, VRAK_OK},
        {VRAK_C_LEVEL, 0, VRAK_E_PARAMETER},
        {VRAK_C_LEVEL, 10, VRAK_E_PARAMETER},
        {VRAK_C_THREADS, 0, VRAK_OK},
        {VRAK_C_THREADS, 4096, VRAK_OK},
        {VRAK_C_THREADS, 4097, VRAK_E_PARAMETER},
        {VRAK_C_THREADS, -1, VRAK_E_PARAMETER},
        {VRAK_C_MTIME, 0xffffffffLL, VRAK_OK},
        {VRAK_C_MTIME, 0x100000000LL, VRAK_E_PARAMETER},
        {VRAK_C_MTIME, -1, VRAK_E_PARAMETER},
        {VRAK_D_THREADS, 1, VRAK_E_PARAMETER},
        {0, 1, VRAK_E_PARAMETER},
    };
    for (const Row& r : crows)
        EXPECT_EQ(vrak_cctx_set_parameter(c.get(), r.param, r.value), r.code)
            << r.param << " " << r.value;
    // Formats must be a non-empty set of known bits, so 0, 0x20 and -1 are refused and
    // VRAK_FORMAT_ALL stays in force. Trailing stays at 1, and the decompression further down
    // depends on both.
    const Row drows[] = {
        {VRAK_D_THREADS, 0, VRAK_OK},
        {VRAK_D_THREADS, 4097, VRAK_E_PARAMETER},
        {VRAK_D_FORMATS, VRAK_FORMAT_ALL, VRAK_OK},
        {VRAK_D_FORMATS, 0, VRAK_E_PARAMETER},
        {VRAK_D_FORMATS, 0x20, VRAK_E_PARAMETER},
        {VRAK_D_FORMATS, -1, VRAK_E_PARAMETER},
        {VRAK_D_TRAILING, 1, VRAK_OK},
        {VRAK_D_TRAILING, 2, VRAK_E_PARAMETER},
        {VRAK_C_LEVEL, 6, VRAK_E_PARAMETER},
    };
    for (const Row& r : drows)
        EXPECT_EQ(vrak_dctx_set_parameter(d.get(), r.param, r.value), r.code)
            << r.param << " " << r.value;

    // What stays: level 9 (its hint in the header), the time 0xffffffff, a
    // name set and then cleared; every format, trailing data ignored.
    EXPECT_EQ(vrak_cctx_set_parameter(c.get(), VRAK_C_LEVEL, 9), VRAK_OK);
    EXPECT_EQ(vrak_cctx_set_parameter(c.get(), VRAK_C_LEVEL, 10), VRAK_E_PARAMETER);
    EXPECT_EQ(vrak_cctx_set_name(c.get(), "x"), VRAK_OK);
    EXPECT_EQ(vrak_cctx_set_name(c.get(), nullptr), VRAK_OK);
    Outcome m = compress_cctx(c.get(), text_bytes(1000));
    ASSERT_EQ(m.result, VRAK_OK);
    EXPECT_EQ(m.bytes[3], 0) << "no name flag";
    EXPECT_EQ(m.bytes[8], 2) << "level 9's hint";
    // The bitwise AND is 0xff only if each of the four time bytes is 0xff.
    EXPECT_EQ(m.bytes[4] & m.bytes[5] & m.bytes[6] & m.bytes[7], 0xff);
    // Two bytes that start no member: decompression succeeds only because trailing was left at 1
    // by the rows above.
    m.bytes.insert(m.bytes.end(), {'x', 'y'});
    EXPECT_EQ(decompress_dctx(d.get(), m.bytes).result, VRAK_OK);

    EXPECT_EQ(vrak_cctx_set_parameter(nullptr, VRAK_C_LEVEL, 6), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_dctx_set_parameter(nullptr, VRAK_D_THREADS, 1), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_cctx_set_name(nullptr, "x"), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_cctx_reset(nullptr), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_dctx_reset(nullptr), VRAK_E_ARGUMENT);
    // Freeing a null context must do nothing, so cleanup code needs no test of its own.
    vrak_cctx_free(nullptr);
    vrak_dctx_free(nullptr);
}

TEST(CApiContexts, OneShotMembersFollowTheParameters) {
    const std::vector<uint8_t> data = text_bytes(150000);
    for (int level : {1, 6, 9}) {
        // Without name or time: vrak_compress's member, whatever the threads.
        const std::vector<uint8_t> plain = compress(data, level);
        for (int threads : {1, 3, 0}) {
            Cctx c = make_cctx(level, threads);
            EXPECT_TRUE(compress_cctx(c.get(), data) == (Outcome{VRAK_OK, plain}))
                << level << " " << threads;
        }
        // With them: the same stream behind a header that holds both.
        Cctx named = make_cctx(level, 1, 1700000000, "notes.txt");
        Outcome m = compress_cctx(named.get(), data);
        ASSERT_EQ(m.result, VRAK_OK);
        const std::string name = "notes.txt";
        // The name costs its 9 letters and a terminating zero, 10 bytes in all; nothing else may
        // change the size.
        ASSERT_EQ(m.bytes.size(), plain.size() + name.size() + 1);
        EXPECT_EQ(m.bytes[3], 0x08);
        // The time is stored with its lowest byte first: 1700000000 is 0x6553f100, so the bytes
        // are 00 f1 53 65. The top byte is widened to unsigned before the shift, because a value
        // of 128 or more shifted by 24 would not fit an int.
        EXPECT_EQ(m.bytes[4] | m.bytes[5] << 8 | m.bytes[6] << 16 | uint32_t{m.bytes[7]} << 24,
                  1700000000u);
        EXPECT_EQ(std::string(m.bytes.begin() + 10, m.bytes.begin() + 10 + name.size() + 1),
                  name + '\0');
        // Past the header the two members must be identical: the plain one from byte 10, the named
        // one from 10 + 9 + 1 = 20.
        EXPECT_TRUE(
            std::equal(plain.begin() + 10, plain.end(), m.bytes.begin() + 11 + name.size()));
        // The bound plus the name is room enough.
        std::vector<uint8_t> room(vrak_compress_bound(data.size()) + name.size() + 1);
        size_t written = 0;
        EXPECT_EQ(vrak_compress_cctx(named.get(), room.data(), room.size(), &written, data.data(),
                                     data.size()),
                  VRAK_OK);
        Dctx d = make_dctx();
        EXPECT_TRUE(decompress_dctx(d.get(), m.bytes) == (Outcome{VRAK_OK, data}));
    }
    Cctx c = make_cctx();
    // No extra room this time: without a name the bound alone has to be enough, even for random
    // data.
    EXPECT_EQ(compress_cctx(c.get(), random_bytes(10000, 9), 0).result, VRAK_OK);
    std::vector<uint8_t> small(100);
    size_t written = 0;
    const std::vector<uint8_t> data2 = random_bytes(10000, 9);
    EXPECT_EQ(vrak_compress_cctx(c.get(), small.data(), small.size(), &written, data2.data(),
                                 data2.size()),
              VRAK_E_OUTPUT_FULL);
    EXPECT_EQ(vrak_compress_cctx(c.get(), nullptr, 10, &written, data2.data(), 1), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_compress_cctx(nullptr, small.data(), 10, &written, data2.data(), 1),
              VRAK_E_ARGUMENT);
}

// A few foreign inputs, built by hand.
const std::vector<uint8_t> pack_aab = {0x1f, 0x1e, 0x00, 0x00, 0x00, 0x03,
                                       0x02, 0x01, 0x00, 0x61, 0x62, 0xc4};
const std::vector<uint8_t> lzh_a = {0x1f, 0xa0, 0x00, 0x01, 0x11, 0x20, 0x02, 0x08, 0x00};

// Builds a ZIP local entry with the stored method, so the text follows the header unchanged. The
// CRC is borrowed from a member of the same text, where it is the first half of the 8-byte
// trailer.
std::vector<uint8_t> pkzip_stored(const std::string& text) {
    // The CRC-32 from a member's trailer.
    const std::vector<uint8_t> m = compress(std::vector<uint8_t>(text.begin(), text.end()), 1);
    std::string z = std::string("PK\3\4\24", 5) + std::string(9, '\0');
    z.append(m.end() - 8, m.end() - 4);
    // Writes the length twice, lowest byte first, since the compressed and the plain size of a
    // stored entry are equal. For "hi" that is 2 0 0 0 2 0 0 0.
    for (int i = 0; i < 2; i++)
        for (int b = 0; b < 4; b++) z.push_back(static_cast<char>(text.size() >> (8 * b)));
    // The length of 5 has to be given: built from the literal alone, the string would stop at its
    // first zero byte. It holds a name length of 1, an extra field length of 0 and the name
    // itself.
    z += std::string("\1\0\0\0a", 5) + text;
    return {z.begin(), z.end()};
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(CApiContexts, FormatsAndTrailingData) {
    const std::vector<uint8_t> data = text_bytes(20000);
    const std::vector<uint8_t> m = compress(data, 6);
    const std::vector<uint8_t> zip = pkzip_stored("hello, hello, hello world\n");
    // Returns an empty vector if the file cannot be opened, which the assertion below turns into a
    // clear failure. The loop variable is an int so that EOF differs from a byte of 0xff.
    const std::vector<uint8_t> lzw = [] {
        FILE* f = fopen(VRAK_FIXTURES "/lzw/b12.txt.Z", "rb");
        std::vector<uint8_t> v;
        if (f == nullptr) return v;
        for (int ch; (ch = fgetc(f)) != EOF;) v.push_back(static_cast<uint8_t>(ch));
        fclose(f);
        return v;
    }();
    ASSERT_FALSE(lzw.empty());
    std::vector<uint8_t> lzw_text;
    // The expected text comes from the memory call, so the context is checked against it and not
    // against a second copy of the text.
    ASSERT_EQ(decompress(lzw, lzw_text, 1 << 20), VRAK_OK);
    const std::vector<uint8_t> hello = bytes_of("hello, hello, hello world\n");
    const std::vector<uint8_t> aab = bytes_of("aab");
    const std::vector<uint8_t> a = bytes_of("A");
    struct Row {
        const char* what;
        std::vector<uint8_t> input;
        int formats;
        int trailing;
        int code;
        std::vector<uint8_t> out;
    };
    // Ignoring trailing data helps only after something has been read: an unwanted format at the
    // very start is refused even with trailing 1. A format that is not enabled counts as garbage
    // when it follows a member. A single leftover byte is reported as a truncation even where
    // trailing data is ignored. In the rows that fail after a good member, its data is still
    // delivered.
    const Row rows[] = {
        {"member", m, VRAK_FORMAT_MEMBER, 0, VRAK_OK, data},
        {"lzw, members only", lzw, VRAK_FORMAT_MEMBER, 1, VRAK_E_NOT_COMPRESSED, {}},
        {"lzw read", lzw, VRAK_FORMAT_LZW, 0, VRAK_OK, lzw_text},
        {"pkzip, members only",
         zip,
         VRAK_FORMAT_ALL & ~VRAK_FORMAT_PKZIP,
         0,
         VRAK_E_NOT_COMPRESSED,
         {}},
        {"pkzip read", zip, VRAK_FORMAT_PKZIP, 0, VRAK_OK, hello},
        {"pack read", pack_aab, VRAK_FORMAT_PACK, 0, VRAK_OK, aab},
        {"pack refused",
         pack_aab,
         VRAK_FORMAT_ALL & ~VRAK_FORMAT_PACK,
         0,
         VRAK_E_NOT_COMPRESSED,
         {}},
        {"lzh read", lzh_a, VRAK_FORMAT_LZH, 0, VRAK_OK, a},
        {"lzh refused", lzh_a, VRAK_FORMAT_MEMBER | VRAK_FORMAT_LZW, 0, VRAK_E_NOT_COMPRESSED, {}},
        {"member then garbage", cat(m, bytes_of("junk")), VRAK_FORMAT_MEMBER, 0, VRAK_E_TRAILING,
         data},
        {"member then garbage, ignored", cat(m, bytes_of("junk")), VRAK_FORMAT_MEMBER, 1, VRAK_OK,
         data},
        {"member then lzw not read", cat(m, lzw), VRAK_FORMAT_MEMBER, 0, VRAK_E_TRAILING, data},
        {"member then lzw read", cat(m, lzw), VRAK_FORMAT_ALL, 0, VRAK_OK, cat(data, lzw_text)},
        {"member then pack not read", cat(m, pack_aab), VRAK_FORMAT_MEMBER, 1, VRAK_OK, data},
        {"member then one byte", cat(m, {0}), VRAK_FORMAT_MEMBER, 1, VRAK_E_TRUNCATED, data},
        {"two members", cat(m, m), VRAK_FORMAT_MEMBER, 0, VRAK_OK, cat(data, data)},
    };
    for (const Row& r : rows) {
        Dctx d = make_dctx(r.formats, r.trailing);
        EXPECT_TRUE(decompress_dctx(d.get(), r.input) == (Outcome{r.code, r.out})) << r.what;
    }
    // The default: members alone, trailing data refused.
    Dctx d(vrak_dctx_create());
    EXPECT_EQ(decompress_dctx(d.get(), lzw).result, VRAK_E_NOT_COMPRESSED);
    EXPECT_EQ(decompress_dctx(d.get(), cat(m, bytes_of("junk"))).result, VRAK_E_TRAILING);
    EXPECT_EQ(decompress_dctx(d.get(), m, data.size() - 1).result, VRAK_E_OUTPUT_FULL);
}

// ------------------------------------------------------------ buffer streams

TEST(CApiPushThreads, CompressionSplitAnyWayGivesTheOneShotMember) {
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {7}, text_bytes(200000), random_bytes(70000, 8)};
    struct Setup {
        int level, threads;
        long long mtime;
        const char* name;
    };
    // Between them the rows cover a plain member, one with name and time, and one made with
    // several threads.
    const Setup setups[] = {{1, 1, 0, nullptr}, {6, 1, 1700000000, "a.txt"}, {9, 3, 0, nullptr}};
    for (const Setup& s : setups) {
        // One context for every member: each push that returns 0 ends one.
        Cctx c = make_cctx(s.level, s.threads, s.mtime, s.name);
        for (const auto& data : inputs) {
            // The reference is made with the same context that then does the pushes, so this also
            // checks that one-shot calls and streams can take turns on it.
            const Outcome expected = compress_cctx(c.get(), data);
            ASSERT_EQ(expected.result, VRAK_OK);
            for (const Split& split : splits) {
                SCOPED_TRACE(testing::Message()
                             << "level " << s.level << " size " << data.size() << " split "
                             << split.in_max << "/" << split.out_max);
                ASSERT_TRUE(push_pieces(vrak_compress_push, c.get(), data, split) == expected);
            }
        }
    }
}

TEST(CApiPushThreads, DecompressionSplitAnyWayGivesTheOneShotResult) {
    const std::vector<uint8_t> data = text_bytes(150000);
    const std::vector<uint8_t> m = compress(data, 6);
    std::vector<uint8_t> bad_crc = m;
    bad_crc[bad_crc.size() - 8] ^= 1;
    std::vector<uint8_t> bad_block = m;
    bad_block[10] |= 6;
    const std::vector<uint8_t> small = compress(random_bytes(3000, 3), 9);
    struct Row {
        const char* what;
        std::vector<uint8_t> input;
        int formats = VRAK_FORMAT_MEMBER;
        int trailing = 0;
    };
    // Good and bad inputs are treated alike. No codes are listed, because the one-shot call
    // supplies the expected outcome; the tests above pin down what that call returns.
    const Row rows[] = {
        {"member", m},
        {"members", cat(cat(m, small), m)},
        {"trailing", cat(m, bytes_of("trailing data"))},
        {"trailing ignored", cat(m, bytes_of("trailing data")), VRAK_FORMAT_MEMBER, 1},
        {"crc", bad_crc},
        {"block type 3", bad_block},
        {"cut", std::vector<uint8_t>(m.begin(), m.begin() + m.size() / 2)},
        {"empty", {}},
        {"not compressed", bytes_of("plain text\n")},
        {"pkzip", pkzip_stored("hello, hello, hello world\n"), VRAK_FORMAT_ALL},
        {"pack then member", cat(pack_aab, small), VRAK_FORMAT_ALL},
        {"lzh", lzh_a, VRAK_FORMAT_ALL},
        {"member then one byte", cat(small, {0x1f}), VRAK_FORMAT_ALL},
    };
    for (int threads : {1, 2}) {
        for (const Row& r : rows) {
            Dctx d = make_dctx(r.formats, r.trailing, threads);
            // The one-shot call may fail here and that is fine: its code and its partial output
            // are what the pushes have to reproduce.
            const Outcome expected = decompress_dctx(d.get(), r.input);
            for (const Split& split : splits) {
                SCOPED_TRACE(testing::Message() << r.what << " threads " << threads << " split "
                                                << split.in_max << "/" << split.out_max);
                ASSERT_TRUE(push_pieces(vrak_decompress_push, d.get(), r.input, split) == expected);
                // Needed because a stream that ended in an error keeps returning it, and the next
                // split would otherwise fail at its first push.
                ASSERT_EQ(vrak_dctx_reset(d.get()), VRAK_OK);
            }
        }
    }
    EXPECT_EQ(capi_c_push_round_trip("from a C caller, pushed, from a C caller, pushed"), VRAK_OK);
}

TEST(CApiPushThreads, ErrorsStayUntilReset) {
    const std::vector<uint8_t> data = text_bytes(5000);
    const std::vector<uint8_t> m = compress(data, 6);
    std::vector<uint8_t> bad = m;
    // Flips a bit of the stored length, so the error is found only at the very end, after the data
    // has been decoded.
    bad[bad.size() - 4] ^= 1;
    Dctx d = make_dctx();
    const Split whole{1 << 20, 1 << 20};
    EXPECT_EQ(push_pieces(vrak_decompress_push, d.get(), bad, whole).result, VRAK_E_LENGTH);
    Outcome again = push_pieces(vrak_decompress_push, d.get(), m, whole);
    EXPECT_TRUE(again == (Outcome{VRAK_E_LENGTH, {}})) << "sticky, and nothing done";
    ASSERT_EQ(vrak_dctx_reset(d.get()), VRAK_OK);
    EXPECT_TRUE(push_pieces(vrak_decompress_push, d.get(), m, whole) == (Outcome{VRAK_OK, data}));
    // A one-shot call starts afresh too.
    EXPECT_EQ(push_pieces(vrak_decompress_push, d.get(), bad, whole).result, VRAK_E_LENGTH);
    // No reset comes before this: the one-shot call clears the old error itself, and the push
    // after it shows that the stream is usable again too.
    EXPECT_TRUE(decompress_dctx(d.get(), m) == (Outcome{VRAK_OK, data}));
    EXPECT_TRUE(push_pieces(vrak_decompress_push, d.get(), m, whole) == (Outcome{VRAK_OK, data}));

    // Buffers that cannot be used are refused without touching the stream.
    uint8_t room[16];
    vrak_out_buffer out{room, sizeof room, 0};
    vrak_in_buffer in{m.data(), m.size(), 0};
    // The position 5 lies beyond the size 4. The two buffers after it claim 4 bytes but have no
    // memory behind them.
    vrak_in_buffer past{m.data(), 4, 5};
    vrak_in_buffer no_src{nullptr, 4, 0};
    vrak_out_buffer no_dst{nullptr, 4, 0};
    Cctx c = make_cctx();
    EXPECT_EQ(vrak_decompress_push(d.get(), &out, &past, 1), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_decompress_push(d.get(), &out, &no_src, 1), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_compress_push(c.get(), &no_dst, &in, 1), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_compress_push(c.get(), nullptr, &in, 1), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_compress_push(nullptr, &out, &in, 1), VRAK_E_ARGUMENT);
    // The refused calls must not have moved the position of the valid input that was passed along
    // with the bad arguments.
    EXPECT_EQ(in.pos, 0u);
    // Unlike errors in the data, the argument errors above are not sticky: the context decodes a
    // whole member with no reset in between.
    EXPECT_TRUE(push_pieces(vrak_decompress_push, d.get(), m, whole) == (Outcome{VRAK_OK, data}));
}

TEST(CApiPushThreads, AbandonedStreamsEndCleanly) {
    const std::vector<uint8_t> data = text_bytes(1 << 20);
    const std::vector<uint8_t> m = compress(data, 6);
    uint8_t room[100];
    for (int threads : {1, 4}) {
        // Parked for input, and parked with output pending; then freed.
        Cctx c = make_cctx(6, threads);
        vrak_in_buffer in{data.data(), data.size() / 2, 0};
        vrak_out_buffer out{room, sizeof room, 0};
        // Half of the data without an end: the result 1 says that the member is not finished,
        // which leaves the context in the middle of it.
        EXPECT_EQ(vrak_compress_push(c.get(), &out, &in, 0), 1);
        Dctx d = make_dctx(VRAK_FORMAT_MEMBER, 0, threads);
        vrak_in_buffer min{m.data(), m.size(), 0};
        // The same output buffer is used again, so its position has to go back to the start or the
        // call would find no room.
        out.pos = 0;
        EXPECT_EQ(vrak_decompress_push(d.get(), &out, &min, 1), 1);
        // The room is full while the result is still 1, so output is waiting inside the context
        // when it is freed.
        EXPECT_EQ(out.pos, sizeof room);
        // This is the smart pointer's reset, which frees the context. The call to vrak_cctx_reset
        // further down keeps the context and drops only its unfinished member.
        c.reset();
        d.reset();

        // Reset in the middle of a member: the next member is whole.
        c = make_cctx(6, threads);
        in.pos = 0;
        out.pos = 0;
        EXPECT_EQ(vrak_compress_push(c.get(), &out, &in, 0), 1);
        ASSERT_EQ(vrak_cctx_reset(c.get()), VRAK_OK);
        // Byte for byte the member of the one-shot call, so nothing of the abandoned input or its
        // output has leaked into it.
        EXPECT_TRUE(push_pieces(vrak_compress_push, c.get(), data, Split{1 << 16, 1 << 12}) ==
                    (Outcome{VRAK_OK, m}));
    }
}

TEST(CApiHeader, ReadsWhatTheMemberHolds) {
    const std::vector<uint8_t> data = text_bytes(3000);
    struct Row {
        int level;
        const char* name;
        long long mtime;
        // What the reader returns as the name: the last part of the path only, although the header
        // stores the path in full.
        const char* restored;
        unsigned char extra_flags;
    };
    const Row rows[] = {{6, nullptr, 0, "", 0},
                        {9, "notes.txt", 1700000000, "notes.txt", 2},
                        {1, "dir/sub/notes.txt", 0xffffffffLL, "notes.txt", 4}};
    for (const Row& r : rows) {
        Cctx c = make_cctx(r.level, 1, r.mtime, r.name);
        const Outcome m = compress_cctx(c.get(), data);
        ASSERT_EQ(m.result, VRAK_OK);
        // Ten fixed bytes, plus the name as stored and its zero: 28 for "dir/sub/notes.txt", which
        // has 17 letters.
        const size_t header = 10 + (r.name ? strlen(r.name) + 1 : 0);
        const std::string restored = r.restored;
        // Room 0 goes with a null pointer and asks only for the length, 1 holds just the
        // terminator, 4 cuts "notes.txt" to "not", and 64 takes it whole. The length reported is
        // that of the uncut name each time.
        for (size_t cap : {size_t{0}, size_t{1}, size_t{4}, size_t{64}}) {
            char name[64];
            memset(name, 'z', sizeof name);
            // The fields are set by position: name, its room, then five results. They start at 99
            // so that a field left unset is noticed.
            vrak_header h{cap ? name : nullptr, cap, 99, 99, 99, 99, 99};
            ASSERT_EQ(vrak_read_header(m.bytes.data(), m.bytes.size(), &h), VRAK_OK);
            EXPECT_EQ(h.name_length, restored.size());
            EXPECT_EQ(h.mtime, static_cast<unsigned long long>(r.mtime));
            EXPECT_EQ(h.extra_flags, r.extra_flags);
            EXPECT_EQ(h.os, 3);
            EXPECT_EQ(h.header_length, header);
            if (cap > 0) {
                EXPECT_EQ(std::string(name), restored.substr(0, cap - 1)) << cap;
            }
            if (cap > 0 && cap < sizeof name) {
                // The byte just behind the announced room must still hold the filling.
                EXPECT_EQ(name[cap], 'z') << "written past " << cap;
            }
        }
        vrak_header h{};
        // Each cut inside the header has to be reported as a truncation. Exactly the header's
        // bytes are then enough, with none of the compressed data present.
        for (size_t n = 0; n < header; n++)
            EXPECT_EQ(vrak_read_header(m.bytes.data(), n, &h), VRAK_E_TRUNCATED) << n;
        EXPECT_EQ(vrak_read_header(m.bytes.data(), header, &h), VRAK_OK);
    }
    // Every optional field, in order: extra field, name, comment.
    const std::vector<uint8_t> full = {0x1f, 0x9e, 8,   0x1c, 1,   0,   0,   0, 0,   7,
                                       3,    0,    'x', 'y',  'z', 'a', 'b', 0, 'c', 0};
    vrak_header h{};
    ASSERT_EQ(vrak_read_header(full.data(), full.size(), &h), VRAK_OK);
    // The header fills the whole input: 10 fixed bytes, 5 for the extra field with its length, 3
    // for the name and 2 for the comment make 20.
    EXPECT_EQ(h.header_length, full.size());
    EXPECT_EQ(h.name_length, 2u);
    EXPECT_EQ(h.mtime, 1u);
    EXPECT_EQ(h.os, 7);

    const std::vector<uint8_t> m = compress(data, 6);
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = m;
        b[at] = v;
        return b;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> input;
        int code;
    } refusals[] = {
        {"plain", bytes_of("plain text"), VRAK_E_NOT_COMPRESSED},
        {"pack", pack_aab, VRAK_E_NOT_COMPRESSED},
        {"pkzip", pkzip_stored("hi"), VRAK_E_NOT_COMPRESSED},
        {"method 7", with(2, 7), VRAK_E_UNSUPPORTED},
        {"encrypted", with(3, 0x20), VRAK_E_UNSUPPORTED},
        {"multi-part", with(3, 0x02), VRAK_E_UNSUPPORTED},
        {"reserved flags", with(3, 0x80), VRAK_E_UNSUPPORTED},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(vrak_read_header(r.input.data(), r.input.size(), &h), r.code) << r.what;
    // A null input of length 0 is simply empty and so truncated; with length 5 the pointer itself
    // is wrong.
    EXPECT_EQ(vrak_read_header(nullptr, 0, &h), VRAK_E_TRUNCATED);
    EXPECT_EQ(vrak_read_header(nullptr, 5, &h), VRAK_E_ARGUMENT);
    EXPECT_EQ(vrak_read_header(m.data(), m.size(), nullptr), VRAK_E_ARGUMENT);
    // Claims 5 bytes of room for the name without giving a pointer to them.
    vrak_header no_room{nullptr, 5};
    EXPECT_EQ(vrak_read_header(m.data(), m.size(), &no_room), VRAK_E_ARGUMENT);
}

// Short memory: a fresh process (the thread-safe death test runs the test
// again in a new one) caps its address space at what it uses, so that
// neither the encoder's working memory nor a stream's thread can be had.
// Not under the sanitizers, which reserve the address space.
void run_short_of_memory() {
    // The data, the output and both contexts are made before the limit is set, so that what fails
    // afterwards is the memory the calls themselves ask for.
    const std::vector<uint8_t> data = text_bytes(100000);
    std::vector<uint8_t> out(vrak_compress_bound(data.size()));
    vrak_cctx* c = vrak_cctx_create();
    vrak_dctx* d = vrak_dctx_create();
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    // The codes 100 and 101 mean that the setup failed. They differ from the expected 31, so a
    // broken setup cannot pass for a result.
    if (c == nullptr || d == nullptr || f == nullptr || fscanf(f, "%ld", &pages) != 1) _exit(100);
    fclose(f);
    // The first number in statm is the size of the address space in pages; the limit wants bytes.
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit lim{now, now};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(101);
    size_t written = 0;
    const int one_shot =
        vrak_compress(data.data(), data.size(), out.data(), out.size(), &written, 6);
    vrak_in_buffer in{data.data(), data.size(), 0};
    vrak_out_buffer o{out.data(), out.size(), 0};
    // The same two buffers go through the three pushes. None of them may take input, so the
    // position must still be 0 at the end.
    const int compressed = vrak_compress_push(c, &o, &in, 1);
    const int decompressed = vrak_decompress_push(d, &o, &in, 1);
    const int again = vrak_compress_push(c, &o, &in, 1);  // sticky like every error
    // Each expectation has its own bit, so the exit code tells which one failed: 31 is 1 + 2 + 4 +
    // 8 + 16, and 23 would mean that the repeated push did not return the memory error.
    _exit((one_shot == VRAK_E_MEMORY ? 1 : 0) | (compressed == VRAK_E_MEMORY ? 2 : 0) |
          (decompressed == VRAK_E_MEMORY ? 4 : 0) | (again == VRAK_E_MEMORY ? 8 : 0) |
          (in.pos == 0 ? 16 : 0));
}

TEST(CApiMemory, ShortMemoryIsReported) {
#ifdef VRAK_SANITIZED_BUILD
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Bits: 1 the one-shot call, 2 and 4 each push, 8 sticky, 16 no input taken.
    EXPECT_EXIT(run_short_of_memory(), testing::ExitedWithCode(31), "");
#endif
}

}  // namespace
