#include "pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "legacy_harness.h"

namespace vrak {
namespace {

using legacy_test::run;
using legacy_test::threw;

constexpr int EOB = 256;  // symbol of the end-of-block code in the encoder

// Code lengths of the 256 byte values and the end-of-block code; 0 = none.
using Lengths = std::array<int, 257>;

// Writes a pack stream: magic, length field, L, counts, literals, then the
// codes of data and the end-of-block code, most significant bit first. Codes
// are numbered as the format has it: at every length the prefixes of longer
// codes take the smallest values, the literals the next ones in the order
// listed (increasing byte value here), and the end-of-block code the last
// value at L. Bytes after the codes may be appended by the caller.
std::string pack_encode(const std::string& data, const Lengths& len, int64_t length_field = -1) {
    int max_len = *std::max_element(len.begin(), len.end());
    if (len[EOB] != max_len) std::abort();
    std::vector<int> n(max_len + 2, 0);
    for (int c = 0; c <= EOB; c++) n[len[c]] += len[c] != 0;

    std::string s = "\x1f\x1e";
    uint32_t field =
        length_field < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length_field);
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(field >> shift));
    s.push_back(static_cast<char>(max_len));
    for (int l = 1; l <= max_len; l++)
        s.push_back(static_cast<char>(l == max_len ? n[l] - 2 : n[l]));

    std::vector<int> parents(max_len + 2, 0);
    for (int l = max_len - 1; l >= 1; l--) parents[l] = (parents[l + 1] + n[l + 1]) / 2;
    std::array<uint32_t, 257> code{};
    for (int l = 1; l <= max_len; l++) {
        uint32_t next = static_cast<uint32_t>(parents[l]);
        for (int c = 0; c < EOB; c++) {
            if (len[c] != l) continue;
            s.push_back(static_cast<char>(c));
            code[c] = next++;
        }
    }
    code[EOB] = static_cast<uint32_t>(n[max_len] - 1);

    legacy_test::MsbWriter w;
    for (unsigned char c : data) {
        if (len[c] == 0) std::abort();
        w.put(code[c], len[c]);
    }
    w.put(code[EOB], len[EOB]);
    return s + w.str();
}

// Huffman lengths for data, the end-of-block code moved to the longest length.
Lengths lengths_for(const std::string& data) {
    std::vector<uint64_t> freq(257, 0);
    for (unsigned char c : data) freq[c]++;
    freq[EOB] = 1;
    std::vector<int> l = legacy_test::huffman_lengths(freq, 25);
    Lengths len{};
    std::copy(l.begin(), l.end(), len.begin());
    int max_len = *std::max_element(len.begin(), len.end());
    for (int c = 0; c < EOB && len[EOB] != max_len; c++)
        if (len[c] == max_len) std::swap(len[c], len[EOB]);
    return len;
}

std::string pack_encode(const std::string& data) { return pack_encode(data, lengths_for(data)); }

// Byte 'A' + i appears 2^i times: with the end-of-block code the Huffman
// tree is a chain, with codes of every length from 1 to count.
std::string chain_data(int count) {
    std::string s;
    for (int i = 0; i < count; i++) s += std::string(size_t{1} << i, static_cast<char>('A' + i));
    return s;
}

// A header by hand: length field 100, L, the counts as stored, literals
// 'a', 'b', ... for as many as the counts announce (when that is sensible),
// and a few code bytes.
std::string header(int max_len, const std::vector<int>& counts) {
    std::string s = "\x1f\x1e";
    s += std::string("\0\0\0\x64", 4);
    s.push_back(static_cast<char>(max_len));
    int sum = 1;
    for (int c : counts) {
        s.push_back(static_cast<char>(c));
        sum += c;
    }
    for (int i = 0; i < sum && i < 256; i++) s.push_back(static_cast<char>('a' + i % 26));
    return s + std::string(16, '\x55');
}

const std::string incomplete = "invalid compressed data -- incomplete Huffman tree";
const std::string too_many = "too many leaves in Huffman tree";
const std::string length_error = "invalid compressed data--length error";

TEST(Unpack, RoundTrips) {
    std::string chain = chain_data(16);
    Lengths longest{};  // lengths 1 to 24, then a literal and the code at 25
    for (int i = 0; i < 24; i++) longest['a' + i] = i + 1;
    longest['z'] = longest[EOB] = 25;

    struct Case {
        const char* name;
        std::string data;
        Lengths len;
        int max_len;  // the L that the lengths give
    } cases[] = {
        {"text, L at most 12", legacy_test::sample_text(70000, 1),
         lengths_for(legacy_test::sample_text(70000, 1)), 0},
        {"every byte value", legacy_test::random_bytes(5000, 2),
         lengths_for(legacy_test::random_bytes(5000, 2)), 0},
        {"codes longer than 12 bits", chain, lengths_for(chain), 16},
        {"L of 25", "zabcdefghijklmnopqrstuvwxxwz", longest, 25},
        // One literal value: two codes of length 1, the literal and the end.
        {"one literal value", std::string(1000, 'q'), lengths_for(std::string(1000, 'q')), 1},
        {"one byte", "x", lengths_for("x"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int max_len = *std::max_element(c.len.begin(), c.len.end());
        if (c.max_len != 0) {
            EXPECT_EQ(c.max_len, max_len);
        } else {
            EXPECT_LE(max_len, 12);
        }
        // The next member's first bytes stay unread in inbuf.
        auto r = run(decode_pack, pack_encode(c.data, c.len) + "\x1f\x8bNEXT");
        EXPECT_EQ(0, r.rc);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.out == c.data) << r.out.size() << " bytes instead of " << c.data.size();
        EXPECT_EQ(static_cast<int64_t>(c.data.size()), r.bytes_out);
        EXPECT_EQ("\x1f\x8bNEXT", r.unread);
        EXPECT_TRUE(r.reports.empty());
    }
}

TEST(Unpack, ShortReads) {
    std::string data = legacy_test::sample_text(50000, 3);
    std::string stream = pack_encode(data);
    for (size_t max_read : {1, 3, 100, 4093}) {
        SCOPED_TRACE(max_read);
        auto r = run(decode_pack, stream, max_read);
        EXPECT_EQ(0, r.rc);
        EXPECT_TRUE(r.out == data);
    }
    legacy_test::ScriptedSource src(stream, legacy_test::irregular_pieces());
    auto r = run(decode_pack, src);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.out == data);
}

TEST(Unpack, BadHeadersAreRefused) {
    struct Case {
        const char* name;
        std::string stream;
        std::string msg;
    } cases[] = {
        {"L of 26", header(26, std::vector<int>(26, 0)),
         "invalid compressed data -- Huffman code > 32 bits"},
        // More than 256 literals announced.
        {"257 literals", header(3, {0, 200, 56}), too_many},
        // Three codes of length 1; overfills the look-up table.
        {"overfull at 1 bit", header(2, {3, 0}), too_many},
        // Lengths 1 to 12 once each, then two 13-bit and four 14-bit codes.
        {"overfull past 12 bits", header(14, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2}), too_many},
        // Counts that leave code values free, which would make the decoder
        // look for lengths and literals that are not there.
        {"L of 0", header(0, {}), incomplete},
        {"two codes of length 2", header(2, {0, 0}), incomplete},
        {"free value at 3 bits", header(3, {1, 0, 0}), incomplete},
        {"free values past 12 bits", header(14, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}),
         incomplete},
        {"free values up to 25 bits", header(25, std::vector<int>(25, 0)), incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(decode_pack, c.stream);
        EXPECT_TRUE(threw(r, ErrorCode::corrupt, c.msg));
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(r.reports.empty());
    }
}

TEST(Unpack, WrongLengthIsReportedAfterTheOutput) {
    std::string data = legacy_test::sample_text(40000, 4);
    for (int64_t field : {39999, 40001, 0}) {
        SCOPED_TRACE(field);
        auto r = run(decode_pack, pack_encode(data, lengths_for(data), field));
        EXPECT_TRUE(threw(r, ErrorCode::length, length_error));
        EXPECT_TRUE(r.out == data);
    }
}

TEST(Unpack, CutShortIsEndOfFile) {
    std::string stream = pack_encode(legacy_test::sample_text(3000, 5));
    // Inside the length field, the counts, the literals and the codes.
    for (size_t keep : {size_t{4}, size_t{7}, size_t{10}, stream.size() / 2, stream.size() - 1}) {
        SCOPED_TRACE(keep);
        EXPECT_TRUE(threw(run(decode_pack, stream.substr(0, keep)), ErrorCode::truncated,
                          "unexpected end of file"));
    }
}

TEST(Unpack, FailedReadIsReported) {
    std::string data = legacy_test::sample_text(100000, 9);
    std::string stream = pack_encode(data);
    // In the header, and among the codes after output was written.
    for (size_t keep : {size_t{5}, size_t{40}, stream.size() / 2, stream.size() - 1}) {
        SCOPED_TRACE(keep);
        legacy_test::ScriptedSource src(stream.substr(0, keep), {1000}, EIO);
        auto r = run(decode_pack, src);
        EXPECT_TRUE(threw(r, ErrorCode::read, "read error", EIO));
        EXPECT_TRUE(r.out == data.substr(0, r.out.size()));
    }
}

TEST(Unpack, CountsWhatTheSinkIsGivenAndChecksTheLength) {
    // When testing, the command's sink discards the output: the length is
    // checked all the same.
    std::string data = legacy_test::sample_text(40000, 6);
    auto c = std::make_unique<InputBuffer>();
    for (int64_t field : {int64_t{-1}, int64_t{7}}) {
        SCOPED_TRACE(field);
        std::string stream = pack_encode(data, lengths_for(data), field);
        NullSink sink;
        MemorySource src(legacy_test::bytes(stream));
        auto r = legacy_test::run_on(*c, decode_pack, src, &sink);
        if (field < 0) {
            EXPECT_EQ(0, r.rc);
            EXPECT_FALSE(r.error);
        } else {
            EXPECT_TRUE(threw(r, ErrorCode::length, length_error));
        }
        EXPECT_EQ("", r.out);
        EXPECT_EQ(data.size(), sink.count());
        EXPECT_EQ(static_cast<int64_t>(data.size()), r.bytes_out);
    }
}

TEST(Unpack, TwoDecodesAtOnceGiveTheSerialResults) {
    const std::vector<std::string> streams = {
        pack_encode(legacy_test::sample_text(300000, 10)) + "\x1f\x8b\x08",
        pack_encode(legacy_test::random_bytes(200000, 11) + chain_data(16)) + "\x1f\x8b"};
    std::vector<legacy_test::Run> serial;
    for (const auto& s : streams) serial.push_back(run(decode_pack, s, 1000));
    for (int round = 0; round < 4; round++) {
        auto runs = legacy_test::run_at_once(decode_pack, streams, 1000);
        for (size_t i = 0; i < streams.size(); i++) {
            SCOPED_TRACE("round " + std::to_string(round) + ", stream " + std::to_string(i));
            EXPECT_TRUE(legacy_test::same_run(serial[i], runs[i]));
        }
    }
    EXPECT_TRUE(serial[0].out == legacy_test::sample_text(300000, 10));
}

TEST(Unpack, SurvivesArbitraryInput) {
    legacy_test::Lcg rng(11);
    std::vector<std::string> bases = {pack_encode(legacy_test::sample_text(2000, 7)),
                                      pack_encode(chain_data(15))};
    for (int i = 0; i < 300; i++) {
        std::string s = bases[i % 2];
        if (i % 5 == 0) {
            // A random header: small L, random counts.
            s = "\x1f\x1e" + legacy_test::random_bytes(4, static_cast<uint32_t>(i));
            int max_len = static_cast<int>(rng.next(27));
            s.push_back(static_cast<char>(max_len));
            for (int l = 0; l < max_len; l++) s.push_back(static_cast<char>(rng.next(4)));
            s += legacy_test::random_bytes(300, static_cast<uint32_t>(i + 1000));
        } else {
            // Header bytes and codes flipped.
            for (unsigned k = 1 + rng.next(4); k > 0; k--) {
                uint32_t at =
                    rng.next(2) ? 2 + rng.next(30) : rng.next(static_cast<uint32_t>(s.size()));
                s[std::min<size_t>(at, s.size() - 1)] ^= static_cast<char>(1 + rng.next(255));
            }
        }
        EXPECT_TRUE(legacy_test::ended_cleanly(
            run(decode_pack, s, i % 3 ? SIZE_MAX : 1 + i % 61),
            {"invalid compressed data -- Huffman code > 32 bits", too_many, incomplete,
             length_error, "unexpected end of file"}))
            << "case " << i;
    }
}

}  // namespace
}  // namespace vrak
