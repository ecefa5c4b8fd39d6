// The thread count of DecodeOptions changes nothing that a caller can see:
// for valid members of many shapes, for several members in a row, and for
// cut and damaged members, decoding with several threads gives the serial
// decoding's output, reports, result and error, byte for byte. Files of many
// members, which workers decode a whole member at a time, get cases of their
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "block_writer.h"
#include "decoder.h"
#include "detect.h"
#include "encoder.h"
#include "error.h"
#include "io.h"
#include "member_run.h"
#include "report.h"

namespace vrak {
namespace {

using testkit::bytes;

struct recording_reporter final : Reporter {
    void report(const Diagnostic& d) override {
        reports.push_back(std::to_string(static_cast<int>(d.code)) + " " +
                          event_message(d, "vrak", "in"));
    }
    std::vector<std::string> reports;
};

struct outcome {
    std::optional<Detection> detected;
    std::optional<MembersResult> result;
    std::optional<ErrorCode> error;
    std::string error_text;
    bytes out;
    std::vector<std::string> reports;
    int64_t bytes_in = 0;
    int64_t bytes_out = 0;
    bool operator==(const outcome&) const = default;
};

outcome decode(const bytes& input, int threads, size_t max_read, size_t chunk = 0) {
    MemorySource src(input, max_read);
    recording_reporter reporter;
    outcome r;
    VectorSink sink(r.out);
    DecodeOptions opt;
    opt.threads = threads;
    opt.chunk_size = chunk;
    opt.always_workers = true;
    try {
        Decoder d(src, reporter, opt);
        r.detected = d.detect();
        if (r.detected == Detection::member) r.result = d.decode_members(sink);
        r.bytes_in = d.bytes_in();
        r.bytes_out = d.bytes_out();
    } catch (const Error& e) {
        r.error = e.code();
        r.error_text = error_text(e);
    }
    r.reports = reporter.reports;
    return r;
}

// Binary-looking data with short and far repeats.
bytes sample(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    bytes v;
    while (v.size() < n) {
        if (v.size() > 64 && gen() % 3 == 0) {
            const size_t back = 1 + gen() % std::min<size_t>(v.size(), 40000);
            const size_t len = 3 + gen() % 60;
            for (size_t i = 0; i < len; i++) v.push_back(v[v.size() - back]);
        } else {
            v.push_back(static_cast<uint8_t>(gen() % (seed % 2 ? 256 : 16)));
        }
    }
    v.resize(n);
    return v;
}

bytes compressed(const bytes& data, int level) {
    MemorySource src(data);
    bytes out;
    VectorSink sink(out);
    Encoder e;
    e.compress(src, sink, EncodeOptions{.level = level});
    return out;
}

// A member around a raw stream made by the block writer.
bytes member_of(const bytes& stream, const bytes& data) {
    const uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    bytes m(header, header + 10);
    m.resize(10 + stream.size());
    std::copy(stream.begin(), stream.end(), m.begin() + 10);
    testkit::put_le32(m, testkit::crc32_of(std::string(data.begin(), data.end())));
    testkit::put_le32(m, static_cast<uint32_t>(data.size()));
    return m;
}

// Many fixed-code blocks of a few literals each, then long stored blocks.
bytes odd_blocks(bytes& data) {
    testkit::bit_writer bw;
    const bytes src = sample(200000, 5);
    size_t at = 0;
    while (at < 100000) {
        const size_t n = 1 + at % 7;
        std::vector<testkit::sym> syms;
        for (size_t i = 0; i < n; i++) syms.push_back(testkit::lit(src[at + i]));
        testkit::fixed_block(bw, false, syms);
        at += n;
    }
    while (at < src.size()) {
        const size_t n = std::min<size_t>(src.size() - at, 65535);
        const bool last = at + n == src.size();
        testkit::stored_block(bw, last, bytes(src.begin() + at, src.begin() + at + n));
        at += n;
    }
    data = src;
    return bw.finish();
}

// Blocks of every type in a random order, most of a few symbols, some long,
// with copies from as far back as the window allows, across block ends.
bytes mixed_blocks(bytes& data, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<int> ll(286), dl(30);
    for (int i = 0; i < 286; i++) ll[i] = i < 226 ? 8 : 9;  // complete codes
    for (int i = 0; i < 30; i++) dl[i] = i < 2 ? 4 : 5;
    testkit::bit_writer bw;
    std::string out;
    for (int block = 0; block < 400; block++) {
        const bool last = block == 399;
        const unsigned kind = gen() % 10;
        if (kind < 2) {
            bytes raw(gen() % (kind == 0 ? 40 : 3000));
            for (uint8_t& b : raw) b = static_cast<uint8_t>(gen() % 7);
            testkit::stored_block(bw, last, raw);
            out.append(raw.begin(), raw.end());
            continue;
        }
        std::vector<testkit::sym> syms;
        const size_t n = gen() % 8 == 0 ? 2000 + gen() % 3000 : 1 + gen() % 30;
        for (size_t i = 0; i < n; i++) {
            if (out.size() > 3 && gen() % 2 == 0) {
                const size_t reach = std::min<size_t>(out.size(), 32768);
                const int dist = static_cast<int>(gen() % 4 == 0 ? reach : 1 + gen() % reach);
                const int len = gen() % 16 == 0 ? 258 : 3 + static_cast<int>(gen() % 30);
                syms.push_back(testkit::match(len, dist));
            } else {
                syms.push_back(testkit::lit(static_cast<int>(gen() % 5)));
            }
            testkit::expand(out, {syms.back()});
        }
        if (kind < 5) {
            testkit::fixed_block(bw, last, syms);
        } else {
            testkit::dynamic_block(bw, last, ll, dl, syms);
        }
    }
    data.assign(out.begin(), out.end());
    return bw.finish();
}

std::vector<bytes> inputs() {
    std::vector<bytes> all;
    for (int level = 1; level <= 9; level++)
        all.push_back(compressed(sample(70000 + level * 5000, level), level));
    bytes data;
    const bytes odd = odd_blocks(data);
    all.push_back(member_of(odd, data));
    for (unsigned seed : {1u, 2u}) {
        const bytes mixed = mixed_blocks(data, seed);
        all.push_back(member_of(mixed, data));
    }
    // Long runs copied over and over: stand-ins for the bytes before a piece
    // last through whole pieces.
    bytes runs(400000, 0);
    for (size_t i = 0; i < runs.size(); i += 1000 + i % 777) runs[i] = static_cast<uint8_t>(i);
    all.push_back(compressed(runs, 6));
    bytes several;
    for (int i = 0; i < 4; i++) {
        const bytes m = compressed(sample(40000 * (i + 1), 20 + i), 1 + 2 * i);
        several.insert(several.end(), m.begin(), m.end());
    }
    all.push_back(several);
    bytes with_tail = several;
    for (char c : std::string("trailing bytes")) with_tail.push_back(static_cast<uint8_t>(c));
    all.push_back(with_tail);
    return all;
}

TEST(ParallelInflateThreads, SameOutcomeAsSerial) {
    std::mt19937 gen(7);
    for (const bytes& valid : inputs()) {
        const outcome whole = decode(valid, 1, SIZE_MAX);
        ASSERT_FALSE(whole.error) << whole.error_text;  // the fixtures are valid
        ASSERT_FALSE(whole.out.empty());
        std::vector<bytes> cases = {valid};
        for (size_t cut : {valid.size() / 3, valid.size() - 9, valid.size() - 1})
            cases.emplace_back(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(cut));
        for (int flip = 0; flip < 6; flip++) {
            bytes damaged = valid;
            damaged[10 + gen() % (damaged.size() - 10)] ^= static_cast<uint8_t>(1u << (gen() % 8));
            cases.push_back(damaged);
        }
        for (const bytes& in : cases) {
            for (size_t max_read : {SIZE_MAX, size_t{4000}}) {
                const outcome serial = decode(in, 1, max_read);
                // Pieces far smaller than the inputs, so that each crosses many;
                // two threads are the caller and one worker. Which pieces are
                // ready in time differs from run to run, the outcome not.
                for (auto [threads, chunk] : {std::pair{2, 2048}, std::pair{3, 700},
                                              std::pair{4, 4096}, std::pair{0, 1500}})
                    ASSERT_TRUE(serial == decode(in, threads, max_read, chunk))
                        << in.size() << " bytes, threads " << threads << ", chunks of " << chunk
                        << ", reads of " << max_read;
            }
        }
    }
}

// Over and over: a long block of plain literals, which a worker starting
// there takes long to get through, then short blocks of long copies, most
// from as far back as the window allows, so that a piece taken after its
// first block still copies from the 32 KiB before the piece's start.
bytes long_then_short_blocks(bytes& data, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<int> ll(286), dl(30);  // complete codes: dynamic blocks are searched for
    for (int i = 0; i < 286; i++) ll[i] = i < 226 ? 8 : 9;
    for (int i = 0; i < 30; i++) dl[i] = i < 2 ? 4 : 5;
    testkit::bit_writer bw;
    std::string out;
    for (int round = 0; round < 12; round++) {
        std::vector<testkit::sym> plain;
        for (int i = 0; i < 2500; i++) plain.push_back(testkit::lit(static_cast<int>(gen() % 256)));
        testkit::expand(out, plain);
        testkit::dynamic_block(bw, false, ll, dl, plain);
        for (int block = 0; block < 30; block++) {
            std::vector<testkit::sym> syms = {testkit::lit(static_cast<int>(gen() % 256))};
            for (int i = 0; i < 20; i++) {
                const int reach = static_cast<int>(std::min<size_t>(out.size() + 1, 32768));
                syms.push_back(testkit::match(
                    258, gen() % 3 == 0 ? 1 + static_cast<int>(gen() % reach) : reach));
            }
            testkit::expand(out, syms);
            testkit::dynamic_block(bw, round == 11 && block == 29, ll, dl, syms);
        }
    }
    data.assign(out.begin(), out.end());
    return bw.finish();
}

// Pieces whose first block is long are often not decoded when the serial
// position reaches them, and are taken at a later block boundary instead:
// a wrong window kept for their stand-ins, or a wrong position or output
// offset at that boundary, changes the output or the outcome. Damage in the
// long blocks and in the short ones checks the errors.
TEST(ParallelInflateThreads, PiecesTakenAfterTheirStartSameOutcomeAsSerial) {
    for (unsigned seed : {1u, 2u}) {
        bytes data;
        const bytes valid = member_of(long_then_short_blocks(data, seed), data);
        std::vector<bytes> cases = {valid};
        for (size_t at : {valid.size() / 2, valid.size() * 3 / 4 + 7}) {
            bytes damaged = valid;
            damaged[at] ^= 0x10;
            cases.push_back(damaged);
        }
        cases.emplace_back(valid.begin(),
                           valid.begin() + static_cast<ptrdiff_t>(valid.size() * 2 / 3));
        for (const bytes& in : cases) {
            const outcome serial = decode(in, 1, SIZE_MAX);
            for (int run = 0; run < 3; run++)
                for (auto [threads, chunk] :
                     {std::pair{2, 4096}, std::pair{4, 6000}, std::pair{8, 8192}})
                    ASSERT_TRUE(serial == decode(in, threads, SIZE_MAX, chunk))
                        << "seed " << seed << ", " << in.size() << " bytes, threads " << threads
                        << ", chunks of " << chunk;
        }
    }
}

// Members of mixed sizes one after another, each compressed alone, with
// where each begins.
struct member_file {
    bytes all;
    std::vector<size_t> starts;
    void add(const bytes& m) {
        starts.push_back(all.size());
        all.insert(all.end(), m.begin(), m.end());
    }
};

member_file many_members(size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    member_file f;
    for (size_t i = 0; i < count; i++) {
        // Mostly small members; now and then an empty, a long or a barely
        // compressible one.
        const unsigned kind = gen() % 16;
        const size_t n = kind == 0 ? 0 : kind == 1 ? 30000 + gen() % 40000 : 100 + gen() % 4000;
        f.add(compressed(sample(n, kind == 2 ? 2 * i + 1 : 2 * i), 1 + static_cast<int>(i % 9)));
    }
    return f;
}

TEST(ParallelInflateThreads, ManyMembersSameOutcomeAsSerial) {
    const member_file base = many_members(60, 3);
    const size_t mid = base.starts[30];
    const size_t next = base.starts[31];
    auto with = [&](auto change) {
        bytes b = base.all;
        change(b);
        return b;
    };
    // A member whose stream copies from before its own start.
    testkit::bit_writer bw;
    testkit::fixed_block(bw, true, {testkit::lit('a'), testkit::lit('b'), testkit::match(5, 9)});
    const bytes reaches_back = member_of(bw.finish(), testkit::to_bytes("abababa"));
    // A member that stores a whole member in a stored block: a header that
    // workers find inside compressed data, whose stream decodes whole.
    const bytes inner = compressed(sample(3000, 8), 6);
    testkit::bit_writer sw;
    testkit::stored_block(sw, true, inner);
    const bytes holds_member = member_of(sw.finish(), inner);

    const struct {
        const char* name;
        bytes input;
    } cases[] = {
        {"valid", base.all},
        {"crc of a middle member", with([&](bytes& b) { b[next - 8] ^= 0x10; })},
        {"length of a middle member", with([&](bytes& b) { b[next - 3] ^= 0x01; })},
        {"bit flipped in a middle stream", with([&](bytes& b) { b[(mid + next) / 2] ^= 0x04; })},
        {"cut in a middle member", bytes(base.all.begin(), base.all.begin() + (mid + next) / 2)},
        {"cut in a middle trailer", bytes(base.all.begin(), base.all.begin() + next - 3)},
        {"copy from before the stream", with([&](bytes& b) {
             b.insert(b.begin() + mid, reaches_back.begin(), reaches_back.end());
         })},
        {"trailing garbage", with([&](bytes& b) {
             for (uint8_t c : {0x1f, 0x8b, 0x08, 0x00, 0x41, 0x42}) b.push_back(c);
         })},
        {"member inside a stored block", with([&](bytes& b) {
             b.insert(b.begin() + mid, holds_member.begin(), holds_member.end());
         })},
    };
    for (const auto& c : cases) {
        for (size_t max_read : {size_t{1}, size_t{7}, size_t{4000}, SIZE_MAX}) {
            const outcome serial = decode(c.input, 1, max_read);
            // Pieces of a few hundred bytes to a few KiB: most members are
            // shorter than eight, the long ones longer.
            for (int threads : {2, 3, 8})
                for (size_t chunk : {size_t{300}, size_t{2048}})
                    ASSERT_TRUE(serial == decode(c.input, threads, max_read, chunk))
                        << c.name << ", threads " << threads << ", chunks of " << chunk
                        << ", reads of " << max_read;
        }
    }
}

// The calling thread's own decoding of a stream a run is late with: the
// stream decoded whole as a run would publish it, or given way to the run as
// soon as it publishes or finishes, or left to the serial decoder.
TEST(MemberRunLoneStream, DecodesWholeOrGivesWay) {
    const bytes data = sample(150000, 4);
    const bytes m = compressed(data, 6);
    const size_t hs = member_header_size(m);
    ASSERT_NE(hs, 0u);
    const std::span<const uint8_t> stream(m.data() + hs, m.size() - hs);
    const struct {
        const char* name;
        std::span<const uint8_t> in;
        size_t room;
        size_t rival_ready;  // segments the rival has published
        bool rival_finished;
        LoneEnd expect;
    } cases[] = {
        {"rival still decoding", stream, RUN_OUT_CAP, 1, false, LoneEnd::whole},
        {"rival publishes", stream, RUN_OUT_CAP, 2, false, LoneEnd::gave_way},
        {"rival finishes", stream, RUN_OUT_CAP, 1, true, LoneEnd::gave_way},
        {"input cut", stream.first(stream.size() / 2), RUN_OUT_CAP, 1, false,
         LoneEnd::short_of_room},
        {"room too small", stream, data.size() - 1, 1, false, LoneEnd::short_of_room},
        {"no input", stream.first(0), RUN_OUT_CAP, 1, false, LoneEnd::short_of_room},
    };
    const uint64_t start = 1000;  // where the stream would start in a file
    for (const auto& c : cases) {
        MemberRun own, rival;
        rival.ready.store(c.rival_ready);
        rival.finished.store(c.rival_finished);
        // The output is made in place after 32 KiB of the same buffer, which
        // stay as they were (in a run they hold the stream before).
        bytes buf(WSIZE + c.room, 0xa5);
        const std::span<uint8_t> out(buf.data() + WSIZE, c.room);
        MemberSegment s;
        EXPECT_EQ(decode_lone_stream(own, c.in, start, out, rival, 1, s), c.expect) << c.name;
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + WSIZE, [](uint8_t v) {
            return v == 0xa5;
        })) << c.name;
        if (c.expect != LoneEnd::whole) continue;
        EXPECT_EQ(s.start, start);
        EXPECT_EQ((s.end + 7) / 8, start + stream.size() - 8);  // the trailer follows
        EXPECT_EQ(s.length, data.size());
        EXPECT_EQ(s.crc, testkit::crc32_of(std::string(data.begin(), data.end())));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    }
    const uint8_t reserved[] = {0x07, 0, 0, 0};  // a final block of the reserved type
    MemberRun own, rival;
    bytes buf(WSIZE + RUN_OUT_CAP);
    MemberSegment s;
    EXPECT_EQ(decode_lone_stream(own, reserved, start,
                                 std::span<uint8_t>(buf.data() + WSIZE, RUN_OUT_CAP), rival, 0, s),
              LoneEnd::refused);
}

}  // namespace
}  // namespace vrak
