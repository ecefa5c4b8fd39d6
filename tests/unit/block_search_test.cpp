// The parallel decoder's worker-side helpers: the side-by-side scan for
// block starts finds exactly the positions the one-at-a-time test passes,
// and cells turn into the bytes they stand for, in place as into another
// buffer, wherever the stand-ins fall among the runs the fast path takes.
#include "block_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoder.h"
#include "io.h"

namespace vrak {
namespace {

using bytes = std::vector<uint8_t>;

TEST(BlockSearch, ScanFindsWhatTheSingleTestPasses) {
    std::mt19937 gen(3);
    std::vector<bytes> inputs;
    // Random bytes, with valid stored lengths planted at every byte offset
    // of a scan's span (random bytes almost never hold one).
    bytes noise(1 << 16);
    for (auto& b : noise) b = static_cast<uint8_t>(gen());
    for (size_t at = 100; at + 4 < noise.size(); at += 97 + at % 13) {
        const unsigned n = gen() & 0xffff;
        noise[at] = static_cast<uint8_t>(n);
        noise[at + 1] = static_cast<uint8_t>(n >> 8);
        noise[at + 2] = static_cast<uint8_t>(~n);
        noise[at + 3] = static_cast<uint8_t>(~n >> 8);
    }
    inputs.push_back(noise);
    // A compressed stream.
    bytes text;
    while (text.size() < 300000) text.push_back(static_cast<uint8_t>("abcde fgh\n"[gen() % 10]));
    MemorySource src(text);
    bytes packed;
    VectorSink sink(packed);
    Encoder().compress(src, sink, EncodeOptions{.level = 6});
    inputs.push_back(packed);

    for (bytes in : inputs) {
        const size_t end = in.size();
        in.resize(end + 24);
        size_t found = 0;
        for (uint64_t at = 0; at / 8 + 1 < end; at += CANDIDATE_SPAN) {
            const uint64_t m = block_start_candidates(in.data(), at);
            for (unsigned i = 0; i < CANDIDATE_SPAN; i++) {
                const bool one = plausible_block_start(in.data(), at + i);
                ASSERT_EQ(one, (m >> i & 1) != 0) << "bit " << at + i << " of " << end;
                found += one;
            }
            ASSERT_EQ(m >> CANDIDATE_SPAN, 0u);
        }
        EXPECT_GT(found, 0u);
    }
}

TEST(BlockSearch, CellsBecomeTheirBytes) {
    std::vector<uint8_t> byte_of(256 + PIECE_HIST);
    for (size_t i = 0; i < byte_of.size(); i++)
        byte_of[i] = static_cast<uint8_t>(i < 256 ? i : i * 7 + 1);
    std::mt19937 gen(11);
    // Lengths around the 16-cell runs; stand-ins at the first, the last and
    // random cells, none at all, or every one.
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}, size_t{1000}}) {
        for (int shape = 0; shape < 4; shape++) {
            std::vector<uint16_t> cells(n);
            for (auto& c : cells) c = static_cast<uint16_t>(gen() & 0xff);
            for (size_t i = 0; i < n; i++) {
                const bool stand_in = shape == 1   ? (i == 0 || i == n - 1)
                                      : shape == 2 ? gen() % 40 == 0
                                                   : shape == 3;
                if (stand_in) cells[i] = static_cast<uint16_t>(256 + gen() % PIECE_HIST);
            }
            bytes want(n);
            for (size_t i = 0; i < n; i++) want[i] = byte_of[cells[i]];
            bytes apart(n);
            cells_to_bytes(cells.data(), n, byte_of.data(), apart.data());
            EXPECT_EQ(apart, want) << n << " cells, shape " << shape;
            auto* in_place = reinterpret_cast<uint8_t*>(cells.data());
            cells_to_bytes(cells.data(), n, byte_of.data(), in_place);
            EXPECT_EQ(bytes(in_place, in_place + n), want)
                << n << " cells in place, shape " << shape;
        }
    }
}

}  // namespace
}  // namespace vrak
