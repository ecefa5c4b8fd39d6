#include "match_finder.h"

#include <gtest/gtest.h>

#include "member_writer_testing.h"

namespace vrak::enc {
namespace {

using testing::bytes;
using testing::zip_file;
using testing::zip_options;

constexpr size_t header_size = 10;

// A run of one byte value: position 0 is never a match source, so two
// literals come first, then distance 1 with length 258, in one fixed-code
// block, at every level.
TEST(MatchFinder, RunOfOneByteValue) {
    bytes data(260, 'a');
    for (int lvl = 1; lvl <= 9; lvl++) {
        bytes m = zip_file(data, {.level = lvl});
        testing::bit_reader in{m, 8 * header_size};
        EXPECT_EQ(3u, in.bits(3)) << lvl;                 // last block, fixed codes
        EXPECT_EQ(0x30u + 'a', in.code(8)) << lvl;        // literal
        EXPECT_EQ(0x30u + 'a', in.code(8)) << lvl;        // literal
        EXPECT_EQ(0xc0u + 285 - 280, in.code(8)) << lvl;  // length 258, no extra bits
        EXPECT_EQ(0u, in.code(5)) << lvl;                 // distance 1
        EXPECT_EQ(0u, in.code(7)) << lvl;                 // end of block
        EXPECT_EQ(0u, in.bits(static_cast<int>((8 - in.bitpos % 8) % 8)));  // fill bits
        size_t at = in.byte_aligned();
        ASSERT_EQ(at + 8, m.size()) << lvl;
        EXPECT_EQ(testing::crc_of(data), testing::le32(m, at));
        EXPECT_EQ(260u, testing::le32(m, at + 4));
    }
}

// Every triple of a de Bruijn sequence occurs once: text without 3-byte repeats.
bytes de_bruijn_triples(int k) {
    bytes s = {0, 0};
    std::vector<bool> seen(static_cast<size_t>(k * k * k));
    for (;;) {
        int added = -1;
        for (int c = k - 1; c >= 0; c--) {
            size_t t = (static_cast<size_t>(s[s.size() - 2]) * k + s.back()) * k + c;
            if (!seen[t]) {
                seen[t] = true;
                added = c;
                break;
            }
        }
        if (added < 0) break;
        s.push_back(static_cast<uint8_t>(added));
    }
    for (auto& c : s) c = static_cast<uint8_t>('a' + c);
    return s;
}

// Matches the compressor took in the (only) block of its last stream; the
// block buffers keep their contents after the block is sent.
std::vector<std::pair<size_t, unsigned>> matches_of_last_block(const BlockCoder& c,
                                                               size_t symbols) {
    std::vector<std::pair<size_t, unsigned>> found;  // symbol index, distance
    unsigned dx = 0;
    for (size_t i = 0; i < symbols; i++)
        if (c.match_flags[i / 8] >> (i % 8) & 1) found.emplace_back(i, c.dist_buf[dx++] + 1u);
    return found;
}

// A repeat of exactly 3 bytes more than 4096 bytes back is a match for the
// greedy levels and is left as literals by the lazy ones; at 4096 bytes back
// it is still a match for them.
TEST(MatchFinder, ThreeByteMatchFarBack) {
    const bytes triples = de_bruijn_triples(17);  // no 3 bytes twice
    ASSERT_EQ(17u * 17 * 17 + 2, triples.size());
    bytes data;
    size_t second = 0;
    unsigned distance = 0;
    auto parts = testing::make_parts();
    const BlockCoder& c = parts->coder;
    for (unsigned far : {TOO_FAR, TOO_FAR + 1, static_cast<unsigned>(triples.size()) + 4}) {
        data = {'#', 'X', 'Y', 'Z'};
        data.insert(data.end(), triples.begin(), triples.begin() + (far - 4));
        second = data.size() + 1;
        for (uint8_t ch : {'%', 'X', 'Y', 'Z', '&'}) data.push_back(ch);
        distance = static_cast<unsigned>(second - 1);
        ASSERT_EQ(far, distance);

        for (int lvl = 1; lvl <= 9; lvl++) {
            testing::deflate_stream(*parts, data, lvl);
            if (lvl <= 3 || distance <= TOO_FAR) {
                // All literals but one match; the symbol count is data.size() - 2.
                auto m = matches_of_last_block(c, data.size() - 2);
                ASSERT_EQ(1u, m.size()) << lvl << " " << distance;
                EXPECT_EQ(second, m[0].first) << lvl;
                EXPECT_EQ(distance, m[0].second) << lvl;
                EXPECT_EQ(0, c.symbol_buf[second]) << lvl;  // length 3
            } else {
                EXPECT_TRUE(matches_of_last_block(c, data.size()).empty())
                    << lvl << " " << distance;
            }
        }
    }
    // A 4-byte repeat is worth it at every level.
    data[second + 3] = data[4];
    for (int lvl = 4; lvl <= 9; lvl++) {
        testing::deflate_stream(*parts, data, lvl);
        auto m = matches_of_last_block(c, data.size() - 3);
        ASSERT_EQ(1u, m.size()) << lvl;
        EXPECT_EQ(distance, m[0].second) << lvl;
    }
}

bytes some_text(size_t n, uint32_t seed) {
    static const char* words[] = {"the ",  "quick ", "brown ", "fox ",  "jumps ", "over ",
                                  "lazy ", "dog ",   "and ",   "then ", "some ",  "more\n"};
    bytes d;
    uint32_t x = seed;
    while (d.size() < n) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) == 0) {
            for (int i = 0; i < 7; i++) d.push_back(static_cast<uint8_t>(x >> (i * 3)));
        } else {
            const char* w = words[(x >> 16) % 12];
            d.insert(d.end(), w, w + strlen(w));
        }
    }
    d.resize(n);
    return d;
}

// Sizes around the window slide and a few MiB of mixed data: the member is the
// same however the input arrives, and the same again after other inputs have
// left different bytes in the window, and from a fresh encoder.
TEST(MatchFinder, MemberDependsOnTheInputOnly) {
    struct row {
        size_t size;
        int level;
    };
    const row rows[] = {{65535, 6}, {65536, 1}, {65537, 9},   {65274, 4},
                        {65275, 3}, {98304, 6}, {3 << 20, 6}, {4 << 20, 1}};
    for (row r : rows) {
        bytes data = some_text(r.size, static_cast<uint32_t>(r.size));
        zip_options o{.level = r.level};
        bytes first = zip_file(data, o);
        zip_file(testing::noise(200000, 3), o);  // leaves other bytes in the window
        EXPECT_EQ(first, zip_file(data, o)) << r.size;
        EXPECT_EQ(first, testing::zip_pipe(data, {{1, false}, {4093, false}, {17, false}}, o))
            << r.size;
        EXPECT_EQ(first, testing::zip_memory(data, 4097, o)) << r.size;
        Encoder fresh;
        bytes again;
        VectorSink sink(again);
        MemorySource src(data);
        fresh.compress(src, sink, testing::encode_options(o));
        EXPECT_EQ(first, again) << r.size;
        EXPECT_EQ(testing::crc_of(data), testing::le32(first, first.size() - 8));
        EXPECT_EQ(static_cast<uint32_t>(r.size), testing::le32(first, first.size() - 4));
    }
}

// Near the end of the input a search compares bytes past it. Those bytes must
// not depend on what an earlier input left in the window: here an earlier 'A'
// right after the end would make the farther candidate the longer one.
TEST(MatchFinder, BytesPastTheEndDoNotChooseTheMatch) {
    const bytes data = {'-', 'x', 'y', 'z', 'A', 'x', 'y', 'z', 'B', 'x', 'y', 'z'};
    auto parts = testing::make_parts();
    for (int lvl : {1, 6}) {
        bytes earlier(64, 'A');
        testing::deflate_stream(*parts, earlier, lvl);
        bytes after_a = testing::deflate_stream(*parts, data, lvl);
        earlier.assign(64, 'B');
        testing::deflate_stream(*parts, earlier, lvl);
        EXPECT_EQ(after_a, testing::deflate_stream(*parts, data, lvl)) << lvl;
        // Five literals, xyz at distance 4, B, and the final xyz at distance 4
        // (the earlier 'A' would have made it distance 8).
        using match_list = std::vector<std::pair<size_t, unsigned>>;
        EXPECT_EQ((match_list{{5, 4}, {7, 4}}), matches_of_last_block(parts->coder, 8)) << lvl;
    }
}

// The window slides at the first refill with pos >= 65274. Short reads
// make that refill happen earlier than with a file; the member must not change.
// Position 32768 is planted so that at 65274 it is the only candidate, at
// exactly the farthest distance.
bytes slide_edge_input() {
    constexpr size_t source = 32768, target = 65274;
    // Filler of bytes below 16: a 3-byte hash takes its low 5 bits from the
    // third byte, so no filler position shares the hash of the planted bytes.
    bytes d = testing::noise(70000, 77, 0x0f);
    // Then literals only up to target: bytes not seen before (0x20 and up, bit
    // 4 clear, so again no shared hash), no 3-byte repeat among them.
    std::vector<uint8_t> alphabet;
    for (unsigned c = 0x20; c < 0x100; c++)
        if ((c & 0x10) == 0) alphabet.push_back(static_cast<uint8_t>(c));
    std::vector<bool> seen(1 << 24);
    const size_t run = 400;
    for (size_t i = target - run, k = 0; i < target; i++) {
        for (;; k++) {
            uint8_t c = alphabet[k % alphabet.size()];
            size_t t = (size_t{d[i - 2]} << 16) | (size_t{d[i - 1]} << 8) | c;
            if (i < target - run + 2 || !seen[t]) {
                seen[t] = true;
                d[i] = c;
                break;
            }
        }
        k += 7;
    }
    const uint8_t planted[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    std::copy(planted, planted + 8, d.begin() + source);
    std::copy(planted, planted + 8, d.begin() + target);
    d[target + 8] = 0xee;
    return d;
}

TEST(MatchFinder, SlideTimingDoesNotChangeTheMember) {
    bytes data = slide_edge_input();
    for (int lvl : {1, 6}) {
        bytes from_file = zip_file(data, {.level = lvl});
        // 64000 bytes at once, then single bytes past the slide point, each
        // written only once the reader has taken the previous one.
        std::vector<testing::piece> plan = {{64000, false}};
        for (int i = 0; i < 1600; i++) plan.push_back({1, true});
        plan.push_back({1 << 20, true});
        EXPECT_EQ(from_file, testing::zip_pipe(data, plan, {.level = lvl})) << lvl;
    }
}

}  // namespace
}  // namespace vrak::enc
