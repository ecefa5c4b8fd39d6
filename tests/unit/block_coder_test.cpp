#include "block_coder.h"

#include <gtest/gtest.h>

#include <utility>

#include "member_writer_testing.h"

namespace vrak::enc {
namespace {

using testing::bytes;

struct sym {
    int dist;  // 0: literal
    int lc;    // literal, or match length - 3
};

void tally(BlockCoder& c, const std::vector<sym>& block) {
    c.start_block();
    for (sym s : block) c.tally(s.dist, s.lc, 0);
}

// A block coder with its bit writer, at level 6 unless a test sets another.
class BlockCoderTest : public ::testing::Test {
  protected:
    BlockCoderTest() { c.start_member(6); }

    void tally(const std::vector<sym>& block) { vrak::enc::tally(c, block); }
    template <typename F>
    bytes written(F body) {
        return testing::written(*parts, body);
    }

    std::unique_ptr<testing::compressor_parts> parts = testing::make_parts();
    BlockCoder& c = parts->coder;
    BitWriter& w = parts->bits;
};

int length_of(const tree_node* tree, int n) { return tree[n].parent_len; }

// Sum of 2^-len over the codes, scaled by 2^15: exactly 2^15 for a complete code.
uint32_t kraft(const tree_node* tree, int symbols) {
    uint32_t sum = 0;
    for (int n = 0; n < symbols; n++)
        if (tree[n].parent_len != 0) sum += 1u << (MAX_BITS - tree[n].parent_len);
    return sum;
}

TEST(CodeTables, LengthsAndDistancesMapToTheirCodes) {
    // Length 257 is symbol 284 with extra value 30; 258 has its own symbol 285.
    EXPECT_EQ(27, length_code[257 - 3]);
    EXPECT_EQ(5, length_extra[27]);
    EXPECT_EQ(30, 257 - 3 - base_length[27]);
    EXPECT_EQ(28, length_code[258 - 3]);
    EXPECT_EQ(0, length_extra[28]);
    EXPECT_EQ(0, length_code[0]);

    EXPECT_EQ(0u, dist_code_of(1 - 1));
    EXPECT_EQ(16u, dist_code_of(257 - 1));
    EXPECT_EQ(0, 257 - 1 - base_dist[16]);
    EXPECT_EQ(29u, dist_code_of(32768 - 1));
    EXPECT_EQ(13, dist_extra[29]);
    EXPECT_EQ(8191, 32768 - 1 - base_dist[29]);

    // Every value lies in the range of its code, and the ranges ascend.
    for (int l = 0; l < 255; l++) {
        int c = length_code[l];
        EXPECT_LE(base_length[c], l);
        EXPECT_LT(l, base_length[c] + (1 << length_extra[c])) << l;
    }
    for (unsigned d = 0; d < 32768; d++) {
        unsigned c = dist_code_of(d);
        ASSERT_LE(static_cast<unsigned>(base_dist[c]), d);
        ASSERT_LT(d, static_cast<unsigned>(base_dist[c] + (1 << dist_extra[c]))) << d;
    }
}

TEST(CodeTables, FixedTreesAreRfc1951Codes) {
    EXPECT_EQ(32768u, kraft(fixed_ltree.data(), L_CODES + 2));
    // 7-bit codes 0000000.. for 256-279, 8-bit 00110000.. for 0-143,
    // 11000000.. for 280-287, 9-bit 110010000.. for 144-255 (first bit first).
    EXPECT_EQ(reverse_bits(0, 7), fixed_ltree[256].weight);
    EXPECT_EQ(reverse_bits(0x17, 7), fixed_ltree[279].weight);
    EXPECT_EQ(reverse_bits(0x30 + 'a', 8), fixed_ltree['a'].weight);
    EXPECT_EQ(reverse_bits(0xc0 + 5, 8), fixed_ltree[285].weight);
    EXPECT_EQ(reverse_bits(0x1ff, 9), fixed_ltree[255].weight);
    EXPECT_EQ(9, fixed_ltree[144].parent_len);
    for (int n = 0; n < D_CODES; n++) {
        EXPECT_EQ(5, fixed_dtree[n].parent_len);
        EXPECT_EQ(reverse_bits(static_cast<unsigned>(n), 5), fixed_dtree[n].weight);
    }
}

TEST_F(BlockCoderTest, CtTallyRecordsSymbolsAndFlags) {
    c.start_member(6);
    tally({{0, 'x'}, {1, 255}, {0, 'y'}, {32768, 0}, {257, 254}, {0, 0}, {0, 1}, {0, 2}, {3, 7}});
    EXPECT_EQ(9u, c.block_symbols);
    EXPECT_EQ(4u, c.block_matches);
    EXPECT_EQ(1u, c.flag_bytes);
    EXPECT_EQ(0x1a, c.match_flags[0]);  // symbols 1, 3 and 4 are matches
    EXPECT_EQ((bytes{'x', 255, 'y', 0, 254, 0, 1, 2, 7}),
              bytes(c.symbol_buf.begin(), c.symbol_buf.begin() + 9));
    EXPECT_EQ(0u, c.dist_buf[0]);
    EXPECT_EQ(32767u, c.dist_buf[1]);
    EXPECT_EQ(256u, c.dist_buf[2]);
    EXPECT_EQ(2u, c.dist_buf[3]);
    EXPECT_EQ(1, c.literal_tree['x'].weight);
    EXPECT_EQ(1, c.literal_tree[285].weight);
    EXPECT_EQ(1, c.literal_tree[284].weight);
    EXPECT_EQ(1, c.literal_tree[END_BLOCK].weight);
    EXPECT_EQ(1, c.dist_tree[29].weight);
    EXPECT_EQ(1, c.dist_tree[16].weight);
    EXPECT_EQ(2, c.dist_tree[0].weight + c.dist_tree[2].weight);
}

TEST_F(BlockCoderTest, CtTallyBlockEndsAfter32767SymbolsAtAnyLevel) {
    c.start_member(1);
    c.start_block();
    int answers = 0;
    for (unsigned i = 1; i < LIT_BUFSIZE - 1; i++) answers += c.tally(0, 'a', 1);
    EXPECT_EQ(0, answers);
    EXPECT_EQ(1, c.tally(0, 'a', 1));
    EXPECT_EQ(LIT_BUFSIZE - 1, c.block_symbols);
}

// At a multiple of 4096 symbols, from level 3 on, a block ends early when
// fewer than half its symbols are matches and the estimated size (8 bits a
// symbol plus the distance bits) is under half the input it covers.
TEST_F(BlockCoderTest, CtTallyEarlyEndOfBlock) {
    struct row {
        int level;
        unsigned covered;  // input bytes of the block at the 4096th symbol
        unsigned matches;  // among the 4096 symbols, distance 1
        int expect;
    };
    const row rows[] = {
        {3, 8194, 0, 1},       // 4096 bytes estimated, under 8194 / 2
        {9, 8194, 0, 1},       //
        {6, 8193, 0, 0},       // 4096 is not under 8193 / 2
        {2, 8194, 0, 0},       // never below level 3
        {1, 100000, 0, 0},     //
        {6, 8818, 500, 1},     // (4096 * 8 + 500 * 5) / 8 = 4408 bytes, under 4409
        {6, 8817, 500, 0},     // not under 4408
        {6, 100000, 2047, 1},  // fewer than half are matches
        {6, 100000, 2048, 0},  // half are matches
    };
    for (const row& r : rows) {
        c.start_member(r.level);
        c.start_block();
        int answer = 0;
        for (unsigned i = 0; i < 4096; i++) answer = c.tally(i < r.matches ? 1 : 0, 0, r.covered);
        EXPECT_EQ(r.expect, answer) << r.level << " " << r.covered << " " << r.matches;
    }
}

TEST_F(BlockCoderTest, BuildTreeForcedCodesOfDegenerateBlocks) {
    // Literals only: the distance tree gets two 1-bit codes, which cost nothing.
    c.start_block();
    c.build_tree(&c.dist_desc);
    EXPECT_EQ(1, c.dist_desc.highest_used);
    EXPECT_EQ(1, length_of(c.dist_tree.data(), 0));
    EXPECT_EQ(1, length_of(c.dist_tree.data(), 1));
    EXPECT_EQ(0u, c.dynamic_bits);
    EXPECT_EQ(0u, c.fixed_bits);

    // Only the end of block: symbol 0 is forced next to it.
    c.start_block();
    c.build_tree(&c.literal_desc);
    EXPECT_EQ(END_BLOCK, c.literal_desc.highest_used);
    EXPECT_EQ(1, length_of(c.literal_tree.data(), 0));
    EXPECT_EQ(1, length_of(c.literal_tree.data(), END_BLOCK));
    EXPECT_EQ(0, length_of(c.literal_tree.data(), 1));
    EXPECT_EQ(1u, c.dynamic_bits);  // the end-of-block code
    EXPECT_EQ(7u, c.fixed_bits);    // its fixed code
    EXPECT_NE(c.literal_tree[0].weight, c.literal_tree[END_BLOCK].weight);

    // One distance symbol above 1: symbol 0 is forced.
    c.start_block();
    c.dist_tree[7].weight = 3;
    c.build_tree(&c.dist_desc);
    EXPECT_EQ(7, c.dist_desc.highest_used);
    EXPECT_EQ(1, length_of(c.dist_tree.data(), 0));
    EXPECT_EQ(1, length_of(c.dist_tree.data(), 7));
}

// Equal frequencies: the shallower subtree counts as smaller, and on a full
// tie the element already above stays (the right child is taken). Other rules
// build different but equally good codes.
TEST_F(BlockCoderTest, BuildTreeTieRulesOfTheHeap) {
    struct row {
        std::vector<uint16_t> freq;
        std::vector<int> lengths;
        std::vector<unsigned> codes;  // first bit first
    };
    const row rows[] = {
        {{1, 1, 1}, {2, 1, 2}, {2, 0, 3}},
        {{1, 1, 2, 2}, {2, 2, 2, 2}, {0, 1, 2, 3}},
        {{2, 1, 1, 2}, {2, 2, 2, 2}, {0, 1, 2, 3}},
        {{1, 1, 1, 1, 1}, {3, 2, 2, 2, 3}, {6, 0, 1, 2, 7}},
        {{5, 1, 1, 1, 1, 1}, {1, 3, 4, 3, 3, 4}, {0, 4, 14, 5, 6, 15}},
    };
    for (const row& r : rows) {
        c.start_block();
        for (size_t n = 0; n < r.freq.size(); n++) c.dist_tree[n].weight = r.freq[n];
        c.build_tree(&c.dist_desc);
        for (size_t n = 0; n < r.freq.size(); n++) {
            int len = length_of(c.dist_tree.data(), static_cast<int>(n));
            EXPECT_EQ(r.lengths[n], len) << "symbol " << n << " of row " << &r - rows;
            EXPECT_EQ(reverse_bits(r.codes[n], len), c.dist_tree[n].weight) << n;
        }
    }
}

// Frequencies that would need longer codes than the limit: the lengths are cut
// and rebalanced into a complete code, and the size estimate follows them.
// The repair fixes the lengths exactly: each step moves a leaf of the longest
// length short of the limit one level down, and the lengths then go back to
// the leaves in frequency order; other repairs give other complete codes, and
// other bytes.
TEST_F(BlockCoderTest, BuildTreeLengthLimitKeepsTheCodeComplete) {
    struct row {
        tree_info* desc;
        int symbols;
        std::vector<int> lengths;
    };
    const row rows[] = {
        {&c.literal_desc, 24, {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                               13, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1}},
        {&c.code_length_desc, 19, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 3, 2, 1}},
    };
    for (const row& r : rows) {
        c.start_block();
        tree_node* tree = r.desc->block_tree;
        if (r.desc == &c.literal_desc) tree[END_BLOCK].weight = 0;
        uint16_t a = 1, b = 1;  // Fibonacci frequencies make the deepest trees
        for (int n = 0; n < r.symbols; n++) {
            tree[n].weight = a;
            std::swap(a, b);
            b = static_cast<uint16_t>(a + b);
        }
        std::vector<uint32_t> freq;
        for (int n = 0; n < r.symbols; n++) freq.push_back(tree[n].weight);

        c.build_tree(r.desc);
        uint32_t cost = 0;
        int longest = 0;
        for (int n = 0; n < r.symbols; n++) {
            int len = length_of(tree, n);
            longest = std::max(longest, len);
            cost += freq[static_cast<size_t>(n)] * static_cast<uint32_t>(len);
            if (r.desc == &c.code_length_desc)
                cost += freq[static_cast<size_t>(n)] * code_length_extra[n];
        }
        EXPECT_EQ(r.desc->length_limit, longest);
        uint32_t full = 1u << MAX_BITS;
        EXPECT_EQ(full, kraft(tree, r.symbols));
        EXPECT_EQ(cost, c.dynamic_bits);
        // The least frequent symbols have the longest codes.
        for (int n = 1; n < r.symbols; n++)
            EXPECT_LE(length_of(tree, n), length_of(tree, n - 1)) << n;
        for (int n = 0; n < r.symbols; n++)
            EXPECT_EQ(r.lengths[static_cast<size_t>(n)], length_of(tree, n)) << "symbol " << n;
    }
}

// Decodes a code-length sequence sent with 5-bit codes equal to the symbols.
std::vector<std::pair<unsigned, unsigned>> walk(testing::compressor_parts& parts, tree_node* tree,
                                                const std::vector<int>& lengths) {
    BlockCoder& c = parts.coder;
    BitWriter& w = parts.bits;
    for (size_t n = 0; n < lengths.size(); n++)
        tree[n].parent_len = static_cast<uint16_t>(lengths[n]);
    int max_code = static_cast<int>(lengths.size()) - 1;
    for (int n = 0; n < BL_CODES; n++) c.code_length_tree[n].weight = 0;
    c.count_runs(tree, max_code);

    std::vector<std::pair<unsigned, unsigned>> counted;
    for (unsigned n = 0; n < BL_CODES; n++)
        if (c.code_length_tree[n].weight != 0)
            counted.emplace_back(n, c.code_length_tree[n].weight);

    for (unsigned n = 0; n < BL_CODES; n++)
        c.code_length_tree[n] = {static_cast<uint16_t>(reverse_bits(n, 5)), 5};
    constexpr unsigned sentinel = 31;  // no code-length symbol
    bytes out = testing::written(parts, [&] {
        c.send_runs(tree, max_code);
        w.send_bits(sentinel, 5);
        w.align_to_byte();
    });
    std::vector<std::pair<unsigned, unsigned>> sent;
    testing::bit_reader in{out, 0};
    std::vector<unsigned> freq(BL_CODES);
    for (;;) {
        unsigned s = in.code(5);
        if (s == sentinel) break;
        unsigned extra = s == REP_3_6       ? in.bits(2)
                         : s == REPZ_3_10   ? in.bits(3)
                         : s == REPZ_11_138 ? in.bits(7)
                                            : 0;
        sent.emplace_back(s, extra);
        freq[s]++;
    }
    // What count_runs counted is what send_runs sent.
    std::vector<std::pair<unsigned, unsigned>> sent_counts;
    for (unsigned n = 0; n < BL_CODES; n++)
        if (freq[n] != 0) sent_counts.emplace_back(n, freq[n]);
    EXPECT_EQ(counted, sent_counts);
    return sent;
}

TEST_F(BlockCoderTest, RunLengthWalkCodesRunsOfLengths) {
    using seq = std::vector<std::pair<unsigned, unsigned>>;
    auto run = [](int len, int count) { return std::vector<int>(static_cast<size_t>(count), len); };
    auto cat = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct row {
        std::vector<int> lengths;
        seq expect;
    };
    const row rows[] = {
        {cat({3}, run(5, 7)), {{3, 0}, {5, 0}, {16, 3}}},
        {run(5, 14), {{5, 0}, {16, 3}, {16, 3}, {5, 0}}},
        {cat(run(4, 3), {2}), {{4, 0}, {4, 0}, {4, 0}, {2, 0}}},
        {cat(run(0, 2), {1}), {{0, 0}, {0, 0}, {1, 0}}},
        {cat(run(0, 3), {1}), {{17, 0}, {1, 0}}},
        {cat(run(0, 10), {1}), {{17, 7}, {1, 0}}},
        {cat(run(0, 11), {1}), {{18, 0}, {1, 0}}},
        {cat(run(0, 138), {1}), {{18, 127}, {1, 0}}},
        {cat(run(0, 139), {1}), {{18, 127}, {0, 0}, {1, 0}}},
        {cat(cat(run(0, 141), {1}), run(0, 5)), {{18, 127}, {17, 0}, {1, 0}, {17, 2}}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.expect, walk(*parts, c.literal_tree.data(), r.lengths)) << "row " << &r - rows;
    }
}

struct block_sizes {
    uint32_t opt_bytes;
    uint32_t static_bytes;
};

block_sizes sizes_of(BlockCoder& c, const std::vector<sym>& block) {
    tally(c, block);
    c.build_tree(&c.literal_desc);
    c.build_tree(&c.dist_desc);
    c.build_code_length_tree();
    return {(c.dynamic_bits + 3 + 7) >> 3, (c.fixed_bits + 3 + 7) >> 3};
}

// The block form follows from the sizes in whole bytes: stored when its size
// plus 4 is not above the better coded size (and the input is at hand), fixed
// codes when they are not larger than dynamic ones. The emitted block has
// exactly the estimated size.
TEST_F(BlockCoderTest, FlushBlockFormFollowsSizesWithTiesToTheSimplerForm) {
    c.start_member(1);
    static uint8_t input[65536];
    int seen_fixed_tie = 0, seen_stored_tie = 0, seen[8] = {};
    for (uint32_t seed = 1; seed <= 600; seed++) {
        std::vector<sym> block;
        uint32_t x = seed;
        auto next = [&x](uint32_t m) {
            x = x * 1103515245u + 12345u;
            return (x >> 16) % m;
        };
        size_t count = 1 + next(seed % 3 == 0 ? 400 : 40);
        uint32_t alphabet = 2 + next(60);
        for (size_t i = 0; i < count; i++) {
            if (next(4) == 0)
                block.push_back({1 + static_cast<int>(next(seed % 2 ? 32768 : 64)),
                                 static_cast<int>(next(256))});
            else
                block.push_back({0, static_cast<int>('A' + next(alphabet))});
        }
        block_sizes s = sizes_of(c, block);
        uint32_t best = std::min(s.opt_bytes, s.static_bytes);
        if (s.opt_bytes == s.static_bytes) seen_fixed_tie++;

        for (int variant = 0; variant < 3; variant++) {
            // stored size + 4 equal to, or one above, the best; or no input
            unsigned stored_len = variant == 0 ? best - 4 : variant == 1 ? best - 3 : 0;
            if (best < 4 && variant < 2) continue;
            const uint8_t* buf = variant == 2 ? nullptr : input;
            int expect = buf != nullptr && stored_len + 4 <= best ? 0
                         : s.static_bytes <= s.opt_bytes          ? 1
                                                                  : 2;
            if (variant == 0) seen_stored_tie++;

            tally(block);
            bytes out = written([&] { c.flush_block(buf, stored_len, 1); });
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(1 + 2 * expect, out[0] & 7) << "seed " << seed << " variant " << variant;
            size_t expect_size = expect == 0 ? 1 + 4 + stored_len : best;
            EXPECT_EQ(expect_size, out.size()) << "seed " << seed << " variant " << variant;
            seen[expect]++;
        }
    }
    EXPECT_GT(seen_fixed_tie, 0);
    EXPECT_GT(seen_stored_tie, 0);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

// A stored block's LEN field has 16 bits: 65536 bytes are never sent stored,
// even when the coded forms are larger.
TEST_F(BlockCoderTest, FlushBlockStoredOnlyUpTo65535Bytes) {
    c.start_member(1);
    std::vector<sym> block;
    uint32_t x = 1;
    for (unsigned i = 0; i < LIT_BUFSIZE - 1; i++) {  // far matches with many extra bits
        x = x * 1103515245u + 12345u;
        block.push_back(
            {16385 + static_cast<int>((x >> 8) % 16384), 128 + static_cast<int>(x >> 25)});
    }
    ASSERT_GT(sizes_of(c, block).opt_bytes, 65540u);
    static uint8_t input[65536];
    for (unsigned len : {65535u, 65536u}) {
        tally(block);
        bytes out = written([&] { c.flush_block(input, len, 1); });
        EXPECT_EQ(len == 65535u ? 1 : 5, out.at(0) & 7) << len;
    }
}

TEST_F(BlockCoderTest, FlushBlockStoredBlockIsFollowedByTheNextHeaderInAFreshByte) {
    c.start_member(1);
    bytes raw = testing::noise(200, 9);
    bytes out = written([&] {
        std::vector<sym> literals;
        for (uint8_t ch : raw) literals.push_back({0, ch});
        tally(literals);
        c.flush_block(raw.data(), 200, 0);
        tally({});
        c.flush_block(nullptr, 0, 1);
    });
    bytes expect = {0x00, 200, 0, 0x37, 0xff};
    expect.insert(expect.end(), raw.begin(), raw.end());
    expect.push_back(0x03);  // fixed codes, last: only the end of block
    expect.push_back(0x00);
    EXPECT_EQ(expect, out);
}

}  // namespace
}  // namespace vrak::enc
