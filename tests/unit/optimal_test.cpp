// The encoder of the smallest members: every member decodes, under the
// project's decoder and its checks, to its input (runs, random and periodic
// data, text, tiny inputs, sizes around 64 KiB and around piece boundaries,
// every effort), each block form it writes is among them, the member is the
// same for every thread count and read size, and failures come out as the
// other encoders report them.
#include "optimal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "encoder.h"
#include "error.h"
#include "io.h"
#include "sample_data.h"

namespace vrak {
namespace {

using test::periodic;
using test::random_bytes;
using test::text;

using bytes = std::vector<uint8_t>;

bytes extreme(const bytes& in, int effort = 6, unsigned threads = 1,
              size_t piece = ExtremeEncoder::default_piece_size, size_t max_read = SIZE_MAX,
              ExtremeStats* stats = nullptr) {
    ExtremeEncoder e(threads, piece);
    MemorySource src(in, max_read);
    bytes out;
    VectorSink sink(out);
    const EncodeResult r =
        e.compress(src, sink, {.level = effort, .name = "sample.dat", .time_stamp = 1234567});
    EXPECT_EQ(static_cast<int64_t>(in.size()), r.bytes_in);
    EXPECT_EQ(static_cast<int64_t>(out.size()), r.bytes_out);
    if (stats != nullptr) *stats = e.stats();
    return out;
}

// The member decoded by the project's decoder, which checks every block,
// the CRC and the length; fails the test on any refusal.
bytes decode(const bytes& member) {
    MemorySource src(member);
    NullReporter reporter;
    Decoder d(src, reporter, {});
    EXPECT_EQ(Detection::member, d.detect());
    EXPECT_EQ(8, d.method());
    bytes out;
    VectorSink sink(out);
    EXPECT_EQ(MembersResult::complete, d.decode_members(sink));
    EXPECT_EQ(ErrorCode::ok, d.refusal());
    return out;
}

struct Input {
    const char* name;
    bytes data;
};

std::vector<Input> inputs() {
    std::vector<Input> v = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"two bytes", {'a', 'b'}},
        {"three equal", {'a', 'a', 'a'}},
        {"zeros 1 MiB", bytes(size_t{1} << 20, 0)},
        {"random", random_bytes(200000, 1)},
        {"period 1", periodic(70000, 1, 2)},
        {"period 7", periodic(150000, 7, 3)},
        {"period 32768", periodic(140000, 32768, 4)},
        {"period 32769", periodic(140000, 32769, 5)},
        {"period 40000", periodic(200000, 40000, 6)},
        {"text", text(700000, 7)},
    };
    for (size_t n : {65535u, 65536u, 65537u, 131072u}) v.push_back({"64 KiB edge", text(n, 8)});
    // Text, then random bytes, then text again: blocks of every form.
    bytes mixed = text(100000, 9);
    const bytes noise = random_bytes(100000, 10);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const bytes more = text(100000, 11);
    mixed.insert(mixed.end(), more.begin(), more.end());
    v.push_back({"mixed", mixed});
    return v;
}

TEST(Extreme, RoundTrips) {
    for (const Input& in : inputs()) {
        SCOPED_TRACE(std::string(in.name) + ", " + std::to_string(in.data.size()) + " bytes");
        const bytes member = extreme(in.data);
        ASSERT_GE(member.size(), 18u);
        EXPECT_EQ(2, member[8]);  // the extra flags of maximum compression
        EXPECT_EQ(in.data, decode(member));
    }
}

// Pieces of 4096 bytes: boundaries everywhere, matches reaching into the
// piece before, inputs of exactly one and of one byte more than a piece.
TEST(Extreme, SmallPiecesAndEveryEffort) {
    const bytes t = text(60000, 12);
    const bytes p = periodic(30000, 5000, 13);
    for (int effort = 1; effort <= 9; effort++) {
        SCOPED_TRACE("effort " + std::to_string(effort));
        EXPECT_EQ(t, decode(extreme(t, effort, 1, 4096)));
        EXPECT_EQ(p, decode(extreme(p, effort, 1, 4096)));
    }
    for (size_t n : {4095u, 4096u, 4097u, 8192u, 8193u}) {
        const bytes in = text(n, 14);
        EXPECT_EQ(in, decode(extreme(in, 6, 1, 4096))) << n;
    }
}

// Each form is written where it is the cheapest, and each decodes.
TEST(Extreme, BlockForms) {
    ExtremeStats s;
    const bytes noise = random_bytes(100000, 15);
    EXPECT_EQ(noise,
              decode(extreme(noise, 6, 1, ExtremeEncoder::default_piece_size, SIZE_MAX, &s)));
    EXPECT_GT(s.stored, 0u);
    EXPECT_EQ(0u, s.dynamic);

    const bytes tiny = {'a', 'b', 'c', 'a', 'b', 'c'};
    EXPECT_EQ(tiny, decode(extreme(tiny, 6, 1, ExtremeEncoder::default_piece_size, SIZE_MAX, &s)));
    EXPECT_EQ(1u, s.fixed);
    EXPECT_EQ(0u, s.stored + s.dynamic);

    // A stored block between coded ones, in the middle of a piece.
    bytes mixed = text(50000, 16);
    mixed.insert(mixed.end(), noise.begin(), noise.begin() + 50000);
    const bytes more = text(50000, 17);
    mixed.insert(mixed.end(), more.begin(), more.end());
    EXPECT_EQ(mixed,
              decode(extreme(mixed, 6, 1, ExtremeEncoder::default_piece_size, SIZE_MAX, &s)));
    EXPECT_GT(s.stored, 0u);
    EXPECT_GT(s.dynamic, 0u);
}

// The member depends on the input and the piece size only: the same bytes
// for every thread count and read size.
TEST(ExtremeThreads, SameMemberForEveryThreadCountAndReadSize) {
    bytes in = text(90000, 18);
    const bytes noise = random_bytes(30000, 19);
    in.insert(in.end(), noise.begin(), noise.end());
    const bytes run(20000, 'z');
    in.insert(in.end(), run.begin(), run.end());
    const bytes tail = periodic(60000, 700, 20);
    in.insert(in.end(), tail.begin(), tail.end());
    const size_t piece = 16384;
    const bytes one = extreme(in, 4, 1, piece);
    EXPECT_EQ(in, decode(one));
    for (unsigned threads : {2u, 3u, 8u}) {
        for (size_t max_read : {size_t{1}, size_t{1000}, size_t{65536}, SIZE_MAX}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, reads of " +
                         std::to_string(max_read));
            EXPECT_EQ(one, extreme(in, 4, threads, piece, max_read));
        }
    }
    // Fewer pieces than threads, and an input ending on a piece boundary.
    const bytes exact = text(2 * piece, 21);
    EXPECT_EQ(extreme(exact, 6, 1, piece), extreme(exact, 6, 8, piece, 4096));
    // One piece of the default size, whose match finding, parses and blocks
    // are shared among the threads: text, whose paths from two chunk
    // starts soon meet; a run and a short period, whose paths from two
    // starts may keep apart to the chunk's end.
    bytes one_piece = text(150000, 23);
    const bytes more_noise = random_bytes(20000, 24);
    one_piece.insert(one_piece.end(), more_noise.begin(), more_noise.end());
    one_piece.insert(one_piece.end(), 30000, 'r');
    const bytes short_period = periodic(30000, 3, 25);
    one_piece.insert(one_piece.end(), short_period.begin(), short_period.end());
    for (int effort : {3, 6}) {
        const bytes alone = extreme(one_piece, effort, 1);
        EXPECT_EQ(one_piece, decode(alone));
        for (unsigned threads : {2u, 5u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads on one piece, effort " +
                         std::to_string(effort));
            EXPECT_EQ(alone, extreme(one_piece, effort, threads));
        }
    }
}

struct FailingSource final : Source {
    explicit FailingSource(size_t good) : left(good) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        if (left == 0) {
            errno = EIO;
            return -1;
        }
        const size_t k = std::min(n, left);
        std::fill(buf, buf + k, 'q');
        left -= k;
        return static_cast<ptrdiff_t>(k);
    }
    size_t left;
};

struct FailingSink final : Sink {
    void write(const uint8_t*, size_t n) override {
        written += n;
        if (written > 100) throw Error(ErrorCode::write, ENOSPC);
    }
    size_t written = 0;
};

// Inputs encoded at once, each on a thread of its own, over one set of
// shared workers (and over none): every member is the one-thread member,
// and a failing input leaves the others whole and the workers usable.
TEST(ExtremeThreads, SharedWorkersGiveEveryInputItsOwnMember) {
    const size_t piece = 16384;
    std::vector<bytes> ins = {{},
                              text(3000, 30),
                              text(40000, 31),
                              random_bytes(20000, 32),
                              periodic(70000, 700, 33),
                              text(100000, 34)};
    std::vector<bytes> alone;
    for (const bytes& in : ins) alone.push_back(extreme(in, 4, 1, piece));
    for (unsigned workers : {0u, 3u}) {
        ExtremeWorkers shared(workers);
        for (int round = 0; round < 2; round++) {
            std::vector<bytes> out(ins.size());
            std::vector<int> failed(ins.size(), 0);
            std::vector<std::thread> callers;
            for (size_t k = 0; k < ins.size(); k++) {
                callers.emplace_back([&, k] {
                    ExtremeEncoder e(shared, piece);
                    VectorSink sink(out[k]);
                    // In the second round the fourth input fails midway.
                    if (round == 1 && k == 3) {
                        FailingSource failing(50000);
                        try {
                            e.compress(failing, sink, {.level = 4});
                        } catch (const Error& err) {
                            failed[k] = err.code() == ErrorCode::read ? 1 : 2;
                        }
                        return;
                    }
                    MemorySource src(ins[k], 5000);
                    e.compress(src, sink,
                               {.level = 4, .name = "sample.dat", .time_stamp = 1234567});
                });
            }
            for (std::thread& t : callers) t.join();
            for (size_t k = 0; k < ins.size(); k++) {
                SCOPED_TRACE(std::to_string(workers) + " workers, input " + std::to_string(k));
                if (round == 1 && k == 3) {
                    EXPECT_EQ(1, failed[k]);
                } else {
                    EXPECT_EQ(alone[k], out[k]);
                }
            }
        }
    }
}

TEST(ExtremeThreads, FailuresComeOutAsErrors) {
    const bytes in = text(200000, 22);
    for (unsigned threads : {1u, 4u}) {
        ExtremeEncoder e(threads, 8192);
        bytes out;
        VectorSink sink(out);
        MemorySource src(in);
        for (int bad : {0, 10}) {
            try {
                e.compress(src, sink, {.level = bad});
                ADD_FAILURE() << "level " << bad << " accepted";
            } catch (const Error& err) {
                EXPECT_EQ(ErrorCode::bad_level, err.code());
            }
        }
        EXPECT_TRUE(out.empty());

        FailingSource failing(50000);
        try {
            e.compress(failing, sink, {.level = 6});
            ADD_FAILURE() << "read error lost";
        } catch (const Error& err) {
            EXPECT_EQ(ErrorCode::read, err.code());
            EXPECT_EQ(EIO, err.sys_errno());
        }

        FailingSink full;
        MemorySource again(in);
        try {
            e.compress(again, full, {.level = 6});
            ADD_FAILURE() << "write error lost";
        } catch (const Error& err) {
            EXPECT_EQ(ErrorCode::write, err.code());
        }

        // The encoder writes its next member after a failure.
        MemorySource fresh(in);
        out.clear();
        e.compress(fresh, sink, {.level = 6});
        EXPECT_EQ(in, decode(out));
    }
}

bytes corpus_file(const char* name) {
    std::ifstream f(std::filesystem::path(VRAK_CORPUS) / name, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

size_t level_nine_size(const bytes& in) {
    Encoder e;
    MemorySource src(in);
    bytes out;
    VectorSink sink(out);
    e.compress(src, sink, {.level = 9, .name = "sample.dat", .time_stamp = 1234567});
    return out.size();
}

// Inputs on which the extreme member once came out larger than level 9's:
// incompressible stretches sent as more stored blocks than needed; at the
// lowest effort, long repeats whose inner positions had no matches left;
// and a repeat over several pieces, each of which ended in a block of its
// own and cut the matches at its end.
// The extreme encoder's own member must not be larger: the level-9 member
// of a single piece, the fallback, does not stand in for it here.
TEST(Extreme, NeverLargerThanLevelNine) {
    bytes period7(600000);
    for (size_t i = 0; i < period7.size(); i++) period7[i] = static_cast<uint8_t>(i % 7);
    bytes islands = random_bytes(20000, 25);
    islands.insert(islands.end(), 50000, 'x');
    const bytes tail = random_bytes(20000, 26);
    islands.insert(islands.end(), tail.begin(), tail.end());
    const std::vector<Input> cases = {
        {"random, several pieces", random_bytes(300000, 27)},
        {"period 7", bytes(period7.begin(), period7.begin() + 200000)},
        {"period 7, three pieces", period7},
        {"zeros", bytes(100000, 0)},
        {"random, a run, random", islands},
        {"geo.protodata", corpus_file("geo.protodata")},
        {"html", corpus_file("html")},
        {"html_x_4", corpus_file("html_x_4")},
    };
    for (const Input& in : cases) {
        ASSERT_FALSE(in.data.empty()) << in.name;
        const size_t nine = level_nine_size(in.data);
        for (int effort : {1, 6}) {
            SCOPED_TRACE(std::string(in.name) + ", effort " + std::to_string(effort));
            ExtremeStats s;
            const bytes member =
                extreme(in.data, effort, 1, ExtremeEncoder::default_piece_size, SIZE_MAX, &s);
            EXPECT_LE(member.size(), nine);
            EXPECT_FALSE(s.level_nine);
            EXPECT_EQ(in.data, decode(member));
        }
    }
}

// Every file of the committed corpus copies.
TEST(Extreme, CorpusFiles) {
    const std::filesystem::path dir = VRAK_CORPUS;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus copies in " << dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream f(entry.path(), std::ios::binary);
        const bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(in, decode(extreme(in, 6, 2)));
    }
}

}  // namespace
}  // namespace vrak
