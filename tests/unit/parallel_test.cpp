// The parallel encoder against the serial one: the same member, byte for byte,
// at every level, for inputs that join easily (text, random data) and for
// those whose chunk parses never meet the true one (runs, periods), with small
// chunks so that joins and fallbacks happen often, with several worker counts
// and with sources that hand out a few bytes at a time.
#include "parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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

bytes serial(const bytes& in, int level) {
    Encoder e;
    MemorySource src(in);
    bytes out;
    VectorSink sink(out);
    e.compress(src, sink, {.level = level, .name = "sample.dat", .time_stamp = 1234567});
    return out;
}

bytes parallel(const bytes& in, int level, unsigned threads, size_t chunk, size_t max_read,
               EncodeResult* result = nullptr,
               size_t greedy_lead = ParallelEncoder::default_greedy_lead) {
    ParallelEncoder e(threads, chunk, greedy_lead);
    MemorySource src(in, max_read);
    bytes out;
    VectorSink sink(out);
    EncodeResult r =
        e.compress(src, sink, {.level = level, .name = "sample.dat", .time_stamp = 1234567});
    if (result != nullptr) *result = r;
    return out;
}

bytes corpus_file(const char* name) {
    std::ifstream f(std::string(VRAK_CORPUS) + "/" + name, std::ios::binary);
    if (!f) ADD_FAILURE() << "corpus file missing: " << VRAK_CORPUS << "/" << name;
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Mixed stretches: text, random, runs and periods after each other.
bytes mixed(size_t n, uint32_t seed) {
    bytes v;
    std::mt19937 rng(seed);
    while (v.size() < n) {
        size_t len = 1000 + rng() % 60000;
        bytes part;
        switch (rng() % 4) {
            case 0: part = text(len, rng()); break;
            case 1: part = random_bytes(len, rng()); break;
            case 2: part.assign(len, static_cast<uint8_t>(rng())); break;
            default: part = periodic(len, 1 + rng() % 1200, rng()); break;
        }
        v.insert(v.end(), part.begin(), part.end());
    }
    v.resize(n);
    return v;
}

// The sanitizers slow every parse down many times: there the long synthetic
// inputs are halved (each still spans every chunk size given for it) and only
// the several-worker runs are made, which are the ones with threads to check.
#ifdef VRAK_SANITIZED_BUILD
constexpr size_t input_scale = 2;
constexpr unsigned worker_counts[] = {3};
#else
constexpr size_t input_scale = 1;
constexpr unsigned worker_counts[] = {1, 3};
#endif

struct Case {
    const char* name;
    bytes data;
    std::vector<size_t> chunks;
};

std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back({"empty", {}, {1, 4096}});
    v.push_back({"one byte", {'x'}, {1, 4096}});
    v.push_back({"short", text(300, 1), {7, 100, 4096}});
    v.push_back({"text", text(400000 / input_scale, 2), {40000, 65536, 100000}});
    v.push_back({"random", random_bytes(300000 / input_scale, 3), {50000, 131072}});
    v.push_back({"run", bytes(300000 / input_scale, 'z'), {30000, 70000}});
    v.push_back({"period 1000", periodic(300000 / input_scale, 1000, 4), {45000, 100000}});
    v.push_back({"period 3", periodic(200000 / input_scale, 3, 5), {60000}});
    v.push_back({"period 7777", periodic(250000 / input_scale, 7777, 6), {33000, 80000}});
    v.push_back({"mixed", mixed(700000 / input_scale, 7), {32768, 65536, 100000, 262144}});
    v.push_back({"alice29", corpus_file("alice29.txt"), {16384, 40000, 65536}});
    v.push_back({"kppkn", corpus_file("kppkn.gtb"), {50000}});
    v.push_back({"fireworks", corpus_file("fireworks.jpeg"), {30000}});
    // Around 32 and 64 KiB, where the window first slides, and around a chunk.
    for (size_t n : {32767u, 32768u, 32769u, 65273u, 65274u, 65535u, 65536u, 65537u, 98304u})
        v.push_back(
            {"around the window", text(n, static_cast<uint32_t>(n)), {n - 1, n, n + 1, 20000}});
    return v;
}

TEST(ParallelThreads, SameMemberAsSerialAtEveryLevel) {
    for (const Case& c : cases()) {
        for (int level = 1; level <= 9; level++) {
            const bytes want = serial(c.data, level);
            for (size_t chunk : c.chunks) {
                for (unsigned threads : worker_counts) {
                    EncodeResult r;
                    bytes got = parallel(c.data, level, threads, chunk, SIZE_MAX, &r);
                    ASSERT_EQ(want, got) << c.name << " (" << c.data.size() << " bytes) level "
                                         << level << " chunk " << chunk << " threads " << threads;
                    EXPECT_EQ(static_cast<int64_t>(c.data.size()), r.bytes_in);
                    EXPECT_EQ(static_cast<int64_t>(got.size()), r.bytes_out);
                }
            }
        }
    }
}

// Incompressible blocks run to 32767 symbols; after a text prefix of the right
// length one of them starts just before the window slides, and that block can
// no longer be stored when it ends.
TEST(ParallelThreads, StoredBlockWhoseStartSlidOut) {
    for (size_t prefix = 26000; prefix < 28000; prefix += 61) {
        bytes data = text(prefix, 21);
        bytes tail = random_bytes(140000, 22);
        data.insert(data.end(), tail.begin(), tail.end());
        for (int level : {3, 6}) {
            ASSERT_EQ(serial(data, level), parallel(data, level, 2, 40000, SIZE_MAX))
                << "prefix " << prefix << " level " << level;
        }
    }
}

TEST(ParallelThreads, ThreadCountsAndSmallReads) {
    const bytes data = mixed(600000, 11);
    for (int level : {1, 3, 4, 6, 9}) {
        const bytes want = serial(data, level);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            for (size_t max_read : {size_t{1000}, size_t{65536}, SIZE_MAX}) {
                ASSERT_EQ(want, parallel(data, level, threads, 50000, max_read))
                    << "level " << level << " threads " << threads << " read " << max_read;
            }
        }
    }
}

TEST(ParallelThreads, DefaultChunksOnSeveralMebibytes) {
    // Runs and a long stretch of zeros at the end: joins, then parses of
    // whole chunks from the true state, then a chunk that ends the input.
    bytes data = mixed(5 << 20, 12);
    bytes lines = text(600000, 13);
    data.insert(data.end(), lines.begin(), lines.end());
    data.insert(data.end(), 1 << 20, 0);
    for (int level : {1, 6, 9}) {
        EXPECT_EQ(serial(data, level),
                  parallel(data, level, 0, ParallelEncoder::default_chunk_size, SIZE_MAX))
            << "level " << level;
    }
}

// At the greedy levels a chunk parse joins only where it inserted the same
// positions as the true parse over the reach of a match. Short leads, none at
// all included, make the inserted positions differ near the chunk start, so
// joins fail, come late or come where the chunk parse started after the
// positions it is compared over.
TEST(ParallelThreads, GreedyLevelsWithShortLeads) {
    bytes data = mixed(500000 / input_scale, 31);
    bytes lines = text(150000 / input_scale, 32);
    data.insert(data.end(), lines.begin(), lines.end());
    for (int level = 1; level <= 3; level++) {
        const bytes want = serial(data, level);
        for (size_t lead : {size_t{0}, size_t{1000}, size_t{40000}, size_t{100000}}) {
            ASSERT_EQ(want, parallel(data, level, 3, 30000, SIZE_MAX, nullptr, lead))
                << "level " << level << " lead " << lead;
        }
    }
}

// A source that fails with EIO once `good` bytes have been read; a sink that
// refuses its write once `good` bytes have been taken.
class FailingSource final : public Source {
  public:
    FailingSource(const bytes& data, size_t good) : data_(data), good_(good) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        if (pos_ >= good_) {
            errno = EIO;
            return -1;
        }
        n = std::min(n, good_ - pos_);
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf);
        pos_ += n;
        return static_cast<ptrdiff_t>(n);
    }

  private:
    const bytes& data_;
    size_t good_;
    size_t pos_ = 0;
};

class FailingSink final : public Sink {
  public:
    explicit FailingSink(size_t good) : good_(good) {}
    void write(const uint8_t*, size_t n) override {
        if (taken_ + n > good_) throw Error(ErrorCode::write, ENOSPC);
        taken_ += n;
    }

  private:
    size_t good_;
    size_t taken_ = 0;
};

struct Failure {
    ErrorCode code = ErrorCode::ok;
    Fault fault = Fault::none;
    int sys_errno = 0;
    bool operator==(const Failure&) const = default;
};

template <class Encode>
Failure failure_of(Encode&& encode) {
    try {
        encode();
    } catch (const Error& e) {
        return {e.code(), e.fault(), e.sys_errno()};
    }
    return {};
}

// The calling thread meets a failing source or sink while parses and blocks
// are queued and running on several workers: the call ends (no thread left
// waiting for another) with the serial encoder's error.
TEST(ParallelThreads, FailingSourceOrSinkMidStreamGivesTheSerialError) {
    const bytes data = mixed(900000 / input_scale, 41);
    for (int level : {1, 6, 9}) {
        const EncodeOptions o{.level = level, .name = "sample.dat", .time_stamp = 1234567};
        for (size_t good : {size_t{70000}, data.size() / 2}) {
            for (bool source_fails : {true, false}) {
                auto encode_with = [&](auto& encoder) {
                    return failure_of([&] {
                        MemorySource ok_src(data);
                        FailingSource bad_src(data, good);
                        bytes out;
                        VectorSink ok_sink(out);
                        FailingSink bad_sink(good / 8);
                        encoder.compress(source_fails ? static_cast<Source&>(bad_src) : ok_src,
                                         source_fails ? static_cast<Sink&>(ok_sink) : bad_sink, o);
                    });
                };
                Encoder serial_encoder;
                const Failure want = encode_with(serial_encoder);
                ASSERT_NE(ErrorCode::ok, want.code);
                for (unsigned threads : {2u, 8u}) {
                    ParallelEncoder encoder(threads, 20000);
                    EXPECT_EQ(want, encode_with(encoder))
                        << "level " << level << " good " << good << " threads " << threads
                        << (source_fails ? " source" : " sink");
                }
            }
        }
    }
}

}  // namespace
}  // namespace vrak
