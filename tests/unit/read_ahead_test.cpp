// The parallel decoder's read-ahead: bytes that a worker reads in place stay
// put while reading goes on into further blocks, every position is served
// once and in order across blocks, a load held across two blocks counts as
// held, blocks handed over stay as they were, and a lone block moves down
// without losing what it holds.
#include "read_ahead.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "io.h"

namespace vrak {
namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + i / 251);
    return v;
}

// Every byte from the serial position on, read through ra until the end.
std::vector<uint8_t> read_rest(ReadAhead& ra) {
    std::vector<uint8_t> rest;
    uint8_t buf[40000];
    for (;;) {
        const ptrdiff_t n = ra.read(buf, sizeof buf);
        if (n <= 0) break;
        rest.insert(rest.end(), buf, buf + n);
    }
    return rest;
}

TEST(ReadAheadBlocks, PinnedBytesStayWhileReadingGoesOn) {
    const std::vector<uint8_t> input = pattern(3 << 20);
    MemorySource src(input);
    ReadAhead ra(src);
    ra.set_block_size(256 << 10);
    ra.fill_to(200 << 10);

    // A worker's view of [100 KiB, 180 KiB), pinned; reading then goes on
    // far past the block, keeping the bytes from 150 KiB on contiguous.
    const uint64_t from = 100 << 10;
    ASSERT_TRUE(ra.holds(from, 180 << 10));
    const uint8_t* view = ra.at(from);
    ReadAhead::Block* pin = ra.pin(from);
    ra.set_keep(150 << 10);
    ra.fill_to(1 << 20);
    ASSERT_TRUE(ra.holds(150 << 10, 400 << 10));
    const uint64_t e1 = ra.end();
    ra.set_keep(e1 - 1000);
    ra.fill_to(2 << 20);
    ra.drop_before(600 << 10);
    EXPECT_TRUE(std::equal(view, view + (80 << 10), input.begin() + from));

    // What is held reads back right across blocks, and a load that spans
    // two of them is held: covering it keeps the bytes read ahead.
    std::vector<uint8_t> got(300 << 10);
    ra.copy(e1 - (100 << 10), got.size(), got.data());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), input.begin() + (e1 - (100 << 10))));
    const uint64_t end = ra.end();
    const uint64_t load = e1 - 2000;
    ASSERT_FALSE(ra.holds(load, load + 32768));
    ASSERT_TRUE(ra.covers(load, load + 32768));
    ra.cover(load, input.data() + load, 32768);
    EXPECT_EQ(ra.end(), end);
    ra.unpin(pin);

    // The serial reader gets every byte from its position on, once.
    ra.set_served(600 << 10);
    const std::vector<uint8_t> rest = read_rest(ra);
    ASSERT_EQ(rest.size(), input.size() - (600 << 10));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), input.begin() + (600 << 10)));
}

// Blocks handed over (to workers that may still read them) stay as they
// were, and what was read ahead but not served is served from a copy.
TEST(ReadAheadBlocks, DetachedBlocksStayAndTheRestIsServed) {
    const std::vector<uint8_t> input = pattern(2 << 20);
    MemorySource src(input, 50000);
    ReadAhead ra(src);
    ra.set_block_size(256 << 10);
    ra.fill_to(300 << 10);
    const uint64_t from = 200 << 10;
    const uint8_t* view = ra.at(from);
    ra.pin(from);
    ra.set_served(150 << 10);
    std::vector<std::unique_ptr<ReadAhead::Block>> gone = ra.detach();
    ASSERT_FALSE(gone.empty());
    const std::vector<uint8_t> rest = read_rest(ra);
    EXPECT_TRUE(std::equal(view, view + (50 << 10), input.begin() + from));
    ASSERT_EQ(rest.size(), input.size() - (150 << 10));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), input.begin() + (150 << 10)));
}

// A block nobody reads in place moves down over the bytes dropped rather
// than grow, by an amount that keeps reads aligned, and loses none it holds.
TEST(ReadAheadBlocks, LoneBlockMovesDownOverDroppedBytes) {
    const std::vector<uint8_t> input = pattern(3 << 20);
    MemorySource src(input, 70001);  // reads that end anywhere
    ReadAhead ra(src);
    ra.reserve(1 << 20);
    uint64_t held = 0;
    for (uint64_t at = 0; at + (900 << 10) < input.size(); at += 300 << 10) {
        held = at + 12345;
        ra.drop_before(at + 12345);
        ra.fill_to(at + (900 << 10));
        std::vector<uint8_t> got(600 << 10);
        ra.copy(held, got.size(), got.data());
        ASSERT_TRUE(
            std::equal(got.begin(), got.end(), input.begin() + static_cast<ptrdiff_t>(held)))
            << at;
    }
    ra.set_served(held);
    const std::vector<uint8_t> rest = read_rest(ra);
    ASSERT_EQ(rest.size(), input.size() - held);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), input.begin() + static_cast<ptrdiff_t>(held)));
}

}  // namespace
}  // namespace vrak
