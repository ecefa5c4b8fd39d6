// The parallel decoder's worker-side helpers: the side-by-side scan for
// block starts finds exactly the positions the one-at-a-time test passes;
// a block's codes decode into bytes and into cells, stopping at the symbol
// where a limit or a cap says, wherever it falls against the fast loop's
// margins; and cells turn into the bytes they stand for, in place as into
// another buffer, wherever the stand-ins fall among the runs the fast path
// takes.
#include "block_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "block_writer.h"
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

// A block of symbols with the bit at which each starts (the end of block
// last) and the output before it.
struct coded_block {
    bytes data;
    std::vector<uint64_t> start_bit;
    std::vector<size_t> start_out;
    size_t total = 0;
    uint64_t end_bit = 0;  // after the end of block
};

coded_block code_block(bool dynamic, const std::vector<testkit::sym>& syms) {
    using namespace testkit;
    std::vector<int> ll = fixed_literal_lengths();
    std::vector<int> dl(30, 5);
    bit_writer bw;
    if (dynamic) {
        // Complete codes with literal/length codes up to 13 bits and
        // distance codes up to 10, past the fast tables' root widths.
        ll.assign(286, 0);
        for (int s = 0; s < 128; s++) ll[s] = 8;
        for (int s = 128; s < 192; s++) ll[s] = 9;
        for (int s = 192; s < 256; s++) ll[s] = 10;
        ll[256] = 3;
        for (int s = 257; s < 277; s++) ll[s] = 7;
        const int tail[9] = {6, 7, 8, 9, 10, 11, 12, 13, 13};
        for (int i = 0; i < 9; i++) ll[277 + i] = tail[i];
        for (int s = 0; s < 16; s++) dl[s] = 5;
        for (int s = 16; s < 23; s++) dl[s] = 6;
        const int dtail[7] = {3, 2, 7, 8, 9, 10, 10};
        for (int i = 0; i < 7; i++) dl[23 + i] = dtail[i];
        std::vector<cl_sym> seq;
        for (int l : ll) seq.push_back({l});
        for (int l : dl) seq.push_back({l});
        dynamic_header(bw, false, 286, 30, 19, flat_cl_lengths(), seq);
    } else {
        block_header(bw, false, 1);
    }
    coded_block cb;
    const auto lc = canonical_codes(ll);
    const auto dc = canonical_codes(dl);
    for (const sym& s : syms) {
        cb.start_bit.push_back(bw.bit_count());
        cb.start_out.push_back(cb.total);
        if (s.lit >= 0) {
            bw.put_code(lc[s.lit], ll[s.lit]);
            cb.total++;
            continue;
        }
        const coded l = length_code(s.len), d = distance_code(s.dist);
        bw.put_code(lc[l.symbol], ll[l.symbol]);
        bw.put(static_cast<uint32_t>(l.extra), l.extra_bits);
        bw.put_code(dc[d.symbol], dl[d.symbol]);
        bw.put(static_cast<uint32_t>(d.extra), d.extra_bits);
        cb.total += static_cast<size_t>(s.len);
    }
    cb.start_bit.push_back(bw.bit_count());
    cb.start_out.push_back(cb.total);
    bw.put_code(lc[256], ll[256]);
    cb.end_bit = bw.bit_count();
    cb.data = bw.bytes();
    return cb;
}

template <class T>
void check_piece_codes(const coded_block& cb, const std::vector<T>& want, const T* history) {
    bytes in = cb.data;
    in.resize(in.size() + PIECE_IN_MARGIN);
    std::vector<T> buf(WSIZE + cb.total + 300);
    T* const out = buf.data() + WSIZE;
    TableArena arena;
    fast_tables dyn;
    piece_bits hb{in.data(), 0, in.size() * 8};
    piece_block blk;
    ASSERT_TRUE(piece_header(hb, arena, dyn, blk));
    ASSERT_EQ(hb.pos, cb.start_bit.front());
    auto run = [&](uint64_t limit, size_t cap, size_t& n, uint64_t& pos) {
        // Every entry still to be written differs from what belongs there.
        std::copy_n(history, WSIZE, buf.begin());
        for (size_t i = 0; i < cb.total; i++) out[i] = static_cast<T>(~want[i]);
        piece_bits b{in.data(), hb.pos, limit};
        n = 0;
        const PieceEnd r = piece_codes(b, *blk.tables, out, n, cap);
        pos = b.pos;
        EXPECT_TRUE(std::equal(out, out + n, want.begin())) << "limit " << limit << " cap " << cap;
        return r;
    };
    size_t n;
    uint64_t pos;
    // Every cap: the output stops before the first symbol that does not fit.
    for (size_t cap = 0; cap <= cb.total; cap++) {
        const PieceEnd r = run(in.size() * 8, cap, n, pos);
        if (cap == cb.total) {
            ASSERT_EQ(r, PieceEnd::end_of_block);
            ASSERT_EQ(n, cb.total);
            ASSERT_EQ(pos, cb.end_bit);
            continue;
        }
        const size_t i = static_cast<size_t>(
            std::upper_bound(cb.start_out.begin(), cb.start_out.end() - 1, cap) -
            cb.start_out.begin() - 1);
        ASSERT_EQ(r, PieceEnd::output_full) << "cap " << cap;
        ASSERT_EQ(n, cb.start_out[i]) << "cap " << cap;
    }
    // Every limit: the first symbol that starts past it is not decoded.
    for (uint64_t limit = cb.start_bit.front(); limit <= cb.start_bit.back(); limit++) {
        const PieceEnd r = run(limit, cb.total, n, pos);
        const size_t i =
            static_cast<size_t>(std::upper_bound(cb.start_bit.begin(), cb.start_bit.end(), limit) -
                                cb.start_bit.begin());
        if (i == cb.start_bit.size()) {
            ASSERT_EQ(r, PieceEnd::end_of_block) << "limit " << limit;
            ASSERT_EQ(n, cb.total);
            ASSERT_EQ(pos, cb.end_bit);
        } else {
            ASSERT_EQ(r, PieceEnd::past_limit) << "limit " << limit;
            ASSERT_EQ(pos, cb.start_bit[i]) << "limit " << limit;
            ASSERT_EQ(n, cb.start_out[i]) << "limit " << limit;
        }
    }
}

TEST(BlockSearch, CodesStopAtTheSymbolTheLimitOrCapSays) {
    using namespace testkit;
    // Literals, copies of every distance class (short ones of each copy
    // width, reaching into the stand-ins before the block too) and lengths
    // up to 258.
    std::mt19937 gen(5);
    std::vector<sym> syms;
    for (int i = 0; i < 400; i++) {
        const unsigned pick = gen() % 16;
        if (pick < 8) {
            syms.push_back(lit(static_cast<int>(gen() % 256)));
        } else if (pick < 13) {
            syms.push_back(
                match(3 + static_cast<int>(gen() % 30), 1 + static_cast<int>(gen() % 20)));
        } else if (pick == 13) {
            syms.push_back(
                match(3 + static_cast<int>(gen() % 256), 1 + static_cast<int>(gen() % 300)));
        } else {
            syms.push_back(
                match(3 + static_cast<int>(gen() % 60), 1 + static_cast<int>(gen() % WSIZE)));
        }
    }
    std::vector<uint16_t> cell_history(WSIZE);
    std::vector<uint8_t> byte_history(WSIZE);
    for (size_t i = 0; i < WSIZE; i++) {
        cell_history[i] = static_cast<uint16_t>(256 + i);
        byte_history[i] = static_cast<uint8_t>(gen());
    }
    // The expected output of both kinds, the history in front.
    std::vector<uint16_t> cells(cell_history);
    std::vector<uint8_t> plain(byte_history);
    for (const sym& s : syms) {
        if (s.lit >= 0) {
            cells.push_back(static_cast<uint16_t>(s.lit));
            plain.push_back(static_cast<uint8_t>(s.lit));
            continue;
        }
        for (int k = 0; k < s.len; k++) {
            cells.push_back(cells[cells.size() - static_cast<size_t>(s.dist)]);
            plain.push_back(plain[plain.size() - static_cast<size_t>(s.dist)]);
        }
    }
    cells.erase(cells.begin(), cells.begin() + WSIZE);
    plain.erase(plain.begin(), plain.begin() + WSIZE);
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "dynamic" : "fixed");
        const coded_block cb = code_block(dynamic, syms);
        ASSERT_EQ(cb.total, cells.size());
        check_piece_codes(cb, cells, cell_history.data());
        check_piece_codes(cb, plain, byte_history.data());
    }
}

TEST(BlockSearch, CellsBecomeTheirBytes) {
    std::vector<uint8_t> byte_of(256 + PIECE_HIST);
    for (size_t i = 0; i < byte_of.size(); i++)
        byte_of[i] = static_cast<uint8_t>(i < 256 ? i : i * 7 + 1);
    std::mt19937 gen(11);
    // Lengths around the 16-cell runs; stand-ins at the first and the last
    // cells (the table's last entry there), random cells, none at all, or
    // every one.
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}, size_t{1000}}) {
        for (int shape = 0; shape < 4; shape++) {
            std::vector<uint16_t> cells(n);
            for (auto& c : cells) c = static_cast<uint16_t>(gen() & 0xff);
            for (size_t i = 0; i < n; i++) {
                const bool stand_in = shape == 1   ? (i == 0 || i == n - 1)
                                      : shape == 2 ? gen() % 40 == 0
                                                   : shape == 3;
                if (stand_in)
                    cells[i] = static_cast<uint16_t>(
                        256 + (shape == 1 && i != 0 ? PIECE_HIST - 1 : gen() % PIECE_HIST));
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
