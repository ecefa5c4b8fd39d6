#include "inflate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "block_writer.h"
#include "context.h"
#include "error.h"
#include "io.h"
#include "report.h"

namespace vrak {
namespace {

using namespace vrak::testkit;

// ---------------------------------------------------------------- build_decode_tables

struct build {
    TableArena& arena;
    int result = -1;
    int width = 0;
    decode_entry* root = nullptr;

    build(TableArena& a, const std::vector<unsigned>& lengths, unsigned nsimple, int preferred,
          const uint16_t* base = nullptr, const uint16_t* extra = nullptr)
        : arena(a) {
        width = preferred;
        result = static_cast<int>(build_decode_tables(arena, lengths.data(),
                                                      static_cast<unsigned>(lengths.size()),
                                                      nsimple, base, extra, &root, &width));
    }
    ~build() {
        if (result <= 1) free_decode_tables(arena, root);
    }
};

// Decodes the stream bits p (first bit in bit 0) through the tables, as the
// inflater walks them; returns the final entry and the bits it took.
const decode_entry* walk(const decode_entry* root, int width, uint32_t p, int* used) {
    const decode_entry* t = root + (p & ((1u << width) - 1));
    *used = 0;
    while (t->kind > KIND_SIMPLE && t->kind != KIND_INVALID) {
        *used += t->nbits;
        p >>= t->nbits;
        unsigned j = t->kind - KIND_SIMPLE;
        t = t->subtable + (p & ((1u << j) - 1));
    }
    *used += t->nbits;
    return t;
}

uint32_t reversed(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; i++) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}

// Checks every bit pattern of the longest length: a pattern that starts with
// a symbol's code decodes to that symbol using exactly its length, any other
// pattern to kind 99. nsimple = 0 with base[s] = s + 1000, extra[s] = s % 14.
void expect_decodes_canonically(const std::vector<unsigned>& lengths, const build& b,
                                unsigned nsimple, const uint16_t* base, const uint16_t* extra) {
    std::vector<int> li(lengths.begin(), lengths.end());
    auto codes = canonical_codes(li);
    int maxl = 0;
    for (unsigned l : lengths) maxl = std::max(maxl, static_cast<int>(l));
    std::map<std::pair<int, uint32_t>, unsigned> by_pattern;
    for (unsigned s = 0; s < lengths.size(); s++)
        if (lengths[s]) by_pattern[{li[s], reversed(codes[s], li[s])}] = s;

    int bad = 0;
    for (uint32_t p = 0; p < (1u << maxl) && bad < 5; p++) {
        int used;
        const decode_entry* e = walk(b.root, b.width, p, &used);
        int want = -1, want_len = 0;
        for (int l = 1; l <= maxl && want < 0; l++) {
            auto it = by_pattern.find({l, p & ((1u << l) - 1)});
            if (it != by_pattern.end()) want = static_cast<int>(it->second), want_len = l;
        }
        if (want < 0) {
            if (e->kind != KIND_INVALID) ++bad, ADD_FAILURE() << "pattern " << p << " has a symbol";
            continue;
        }
        unsigned s = static_cast<unsigned>(want);
        unsigned kind =
            s < nsimple ? (s < 256 ? KIND_SIMPLE : KIND_END_OF_BLOCK) : extra[s - nsimple];
        unsigned value = s < nsimple ? s : base[s - nsimple];
        if (e->kind != kind || used != want_len || (kind != KIND_INVALID && e->value != value))
            ++bad, ADD_FAILURE() << "pattern " << p << " symbol " << s << ": kind " << int(e->kind)
                                 << " used " << used << " of " << want_len;
    }
}

TEST(BuildDecodeTables, FixedLiteralCode) {
    TableArena arena;
    std::vector<unsigned> l(288);
    for (unsigned i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    uint16_t base[31], extra[31];
    for (int i = 0; i < 31; i++) base[i] = static_cast<uint16_t>(1000 + i), extra[i] = i % 6;
    extra[29] = extra[30] = KIND_INVALID;
    build b(arena, l, 257, 7, base, extra);
    ASSERT_EQ(0, b.result);
    EXPECT_EQ(7, b.width);

    // The chain holds the root and one sub-table per distinct link.
    std::map<int, int> subtables_by_width;
    for (unsigned i = 0; i < 128; i++)
        if (b.root[i].kind > KIND_SIMPLE) subtables_by_width[b.root[i].kind - KIND_SIMPLE]++;
    EXPECT_EQ((std::map<int, int>{{1, 76}, {2, 28}}), subtables_by_width);
    int chain = 0;
    for (decode_entry* t = b.root; t != nullptr; t = t[-1].subtable) chain++;
    EXPECT_EQ(1 + 76 + 28, chain);

    expect_decodes_canonically(l, b, 257, base, extra);
    auto codes = canonical_codes(std::vector<int>(l.begin(), l.end()));
    int used;
    EXPECT_EQ(KIND_INVALID, walk(b.root, 7, reversed(codes[286], 8), &used)->kind);
    EXPECT_EQ(KIND_INVALID, walk(b.root, 7, reversed(codes[287], 8), &used)->kind);
    EXPECT_EQ(KIND_END_OF_BLOCK, walk(b.root, 7, 0, &used)->kind);  // 256 is 0000000
}

TEST(BuildDecodeTables, ThirtyDistanceCodesLeaveTwoPatternsFree) {
    TableArena arena;
    std::vector<unsigned> l(30, 5);
    uint16_t base[30], extra[30];
    for (int i = 0; i < 30; i++) base[i] = static_cast<uint16_t>(1000 + i), extra[i] = i % 14;
    build b(arena, l, 0, 5, base, extra);
    EXPECT_EQ(1, b.result);
    EXPECT_EQ(5, b.width);
    expect_decodes_canonically(l, b, 0, base, extra);
    EXPECT_EQ(KIND_INVALID, b.root[reversed(30, 5)].kind);
    EXPECT_EQ(KIND_INVALID, b.root[reversed(31, 5)].kind);
}

TEST(BuildDecodeTables, SmallCasesAndWidthClamps) {
    TableArena arena;
    {  // a single one-bit code counts as complete; its other pattern is invalid
        std::vector<unsigned> l(19, 0);
        l[7] = 1;
        build b(arena, l, 19, 7);
        EXPECT_EQ(0, b.result);
        EXPECT_EQ(1, b.width);
        EXPECT_EQ(KIND_SIMPLE, b.root[0].kind);
        EXPECT_EQ(7, b.root[0].value);
        EXPECT_EQ(KIND_INVALID, b.root[1].kind);
    }
    {  // over-subscribed: nothing allocated, root untouched
        std::vector<unsigned> l = {1, 1, 2};
        decode_entry sentinel{};
        decode_entry* root = &sentinel;
        int bits = 7;
        EXPECT_EQ(BuildResult::invalid,
                  build_decode_tables(arena, l.data(), 3, 3, nullptr, nullptr, &root, &bits));
        EXPECT_EQ(&sentinel, root);
    }
    {  // no code at all
        build b(arena, std::vector<unsigned>(30, 0), 0, 6);
        EXPECT_EQ(0, b.result);
        EXPECT_EQ(nullptr, b.root);
        EXPECT_EQ(0, b.width);
    }
    {  // root widened to the shortest length (256 codes of 10, incomplete)
        std::vector<unsigned> l(288, 0);
        for (int i = 0; i < 256; i++) l[i] = 10;
        build b(arena, l, 257, 9);
        EXPECT_EQ(1, b.result);
        EXPECT_EQ(10, b.width);
    }
    {  // root narrowed to the longest length
        std::vector<unsigned> l(64, 6);
        build b(arena, l, 64, 9);
        EXPECT_EQ(0, b.result);
        EXPECT_EQ(6, b.width);
        expect_decodes_canonically(l, b, 64, nullptr, nullptr);
    }
    free_decode_tables(arena, nullptr);  // allowed, and releases nothing
}

// Random codes, complete and incomplete, at every preferred width: the tables
// must decode each code word canonically and nothing else. Narrow widths make
// codes that need several table levels at once.
TEST(BuildDecodeTables, RandomCodesDecodeCanonically) {
    TableArena arena;
    std::mt19937 rng(12345);
    uint16_t base[MAX_SYMBOLS], extra[MAX_SYMBOLS];
    for (unsigned i = 0; i < MAX_SYMBOLS; i++)
        base[i] = static_cast<uint16_t>(1000 + i), extra[i] = i % 14;
    for (int round = 0; round < 300; round++) {
        const int maxdepth = 2 + static_cast<int>(rng() % 14);  // 2..15
        const unsigned nsym = 2 + rng() % (MAX_SYMBOLS - 1);    // 2..288
        // Split random leaves of a full tree until there are enough of them.
        std::vector<int> depths = {0};
        unsigned want = 2 + rng() % (nsym - 1);
        while (depths.size() < want) {
            size_t i = rng() % depths.size();
            if (depths[i] >= maxdepth) {
                bool any = false;
                for (int d : depths) any |= d < maxdepth;
                if (!any) break;
                continue;
            }
            int d = ++depths[i];
            depths.push_back(d);
        }
        const bool complete = !(round % 3 == 0 && depths.size() > 2);
        if (!complete) depths.resize(depths.size() - 1 - rng() % 2);
        std::vector<unsigned> l(nsym, 0);
        std::vector<unsigned> slots(nsym);
        for (unsigned i = 0; i < nsym; i++) slots[i] = i;
        std::shuffle(slots.begin(), slots.end(), rng);
        for (size_t i = 0; i < depths.size() && i < nsym; i++)
            l[slots[i]] = static_cast<unsigned>(depths[i]);

        const unsigned nsimple = rng() % (nsym + 1);
        const int preferred = 1 + static_cast<int>(rng() % 16);
        build b(arena, l, nsimple, preferred, base, extra);
        const bool one_bit = *std::max_element(depths.begin(), depths.end()) == 1;
        ASSERT_EQ(complete || one_bit ? 0 : 1, b.result) << "round " << round;
        SCOPED_TRACE("round " + std::to_string(round) + " width " + std::to_string(preferred));
        expect_decodes_canonically(l, b, nsimple, base, extra);
        if (HasFailure()) break;
    }
}

// Many builds alive at once, more than one block ever holds, released in
// another order than made and followed by new ones: each keeps decoding its
// own code.
TEST(BuildDecodeTables, ManyBuildsAliveAtOnce) {
    TableArena arena;
    std::mt19937 rng(77);
    uint16_t base[MAX_SYMBOLS], extra[MAX_SYMBOLS];
    for (unsigned i = 0; i < MAX_SYMBOLS; i++)
        base[i] = static_cast<uint16_t>(2000 + i), extra[i] = i % 14;
    std::vector<std::vector<unsigned>> codes(36);
    std::vector<std::unique_ptr<build>> builds(36);
    auto make = [&](size_t i) {
        // 288 symbols up to 10 bits at a narrow root: many sub-tables.
        std::vector<unsigned> l(288);
        for (unsigned s = 0; s < 288; s++) l[s] = s < 32 ? 6 : s < 96 ? 8 : s < 160 ? 9 : 10;
        std::shuffle(l.begin(), l.end(), rng);  // 32/64 + 64/256 + 64/512 + 128/1024 = 1
        codes[i] = l;
        builds[i] =
            std::make_unique<build>(arena, l, 100, 1 + static_cast<int>(i % 7), base, extra);
        ASSERT_EQ(0, builds[i]->result);
    };
    for (size_t i = 0; i < 24; i++) make(i);
    for (size_t i = 23; i < 24; i -= 2) builds[i].reset();  // the odd ones, last first
    for (size_t i = 24; i < 36; i++) make(i);
    for (size_t i = 0; i < 36; i++)
        if (builds[i]) expect_decodes_canonically(codes[i], *builds[i], 100, base, extra);
}

// ---------------------------------------------------------------- inflate

struct recording_reporter final : Reporter {
    void report(const Diagnostic& d) override { reports.push_back(d); }
    std::vector<Diagnostic> reports;
};

struct inflated {
    int rc = -1;                     // inflate's result; -1 when it threw
    std::optional<ErrorCode> error;  // what it threw
    std::string out;
    int64_t position = 0;      // input bytes consumed
    int next = -1;             // the byte at that position, -1 at the end
    bool next_loaded = false;  // that byte came from a later load of the input buffer
    std::vector<Diagnostic> reports;
};

// A context and its inflater, decoding streams one after another as the
// member reader does: the window keeps what the earlier streams wrote.
struct session {
    std::unique_ptr<DecodeContext> c = std::make_unique<DecodeContext>();
    std::unique_ptr<Inflater> inflater = std::make_unique<Inflater>(*c);

    // Inflates input from memory, handed out at most max_read bytes at a
    // time (small values behave like a pipe).
    inflated run(const bytes& input, size_t max_read = SIZE_MAX) {
        MemorySource src(input, max_read);
        std::vector<uint8_t> out;
        VectorSink sink(out);
        recording_reporter reporter;
        c->src = &src;
        c->sink = &sink;
        c->reporter = &reporter;
        c->clear_bufs();
        inflated r;
        try {
            r.rc = static_cast<int>(inflater->inflate());
            r.position = c->bytes_in - (c->insize - c->inptr);
            r.next_loaded = c->inptr == 0 && c->insize != 0 && c->bytes_in > c->insize;
            r.next = c->fetch_byte_or_eof();
        } catch (const Error& e) {
            r.error = e.code();
        }
        r.out.assign(out.begin(), out.end());
        r.reports = reporter.reports;
        c->src = nullptr;
        c->sink = nullptr;
        c->reporter = nullptr;
        return r;
    }
};

inflated run_inflate(const bytes& input, size_t max_read = SIZE_MAX) {
    return session().run(input, max_read);
}

bytes stream_of(const std::function<void(bit_writer&)>& blocks) {
    bit_writer bw;
    blocks(bw);
    return bw.finish();
}

inflated run_blocks(const std::function<void(bit_writer&)>& blocks) {
    return run_inflate(stream_of(blocks));
}

// The raw notes, as the command prints them, that a run reported.
std::string notes_of(const inflated& r) {
    std::string s;
    for (const Diagnostic& d : r.reports) {
        EXPECT_EQ(Severity::note, d.severity);
        s += event_message(d, "vrak", "in");
    }
    return s;
}

std::string random_text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for (char& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
    return s;
}

// A literal/length code with every symbol 0..285 (lengths 8 and 9) and a
// distance code of 30 symbols (lengths 4 and 5); both complete.
std::vector<int> dyn_ll() {
    std::vector<int> l(286);
    for (int i = 0; i < 286; i++) l[i] = i < 226 ? 8 : 9;  // 226/256 + 60/512 = 1
    return l;
}
std::vector<int> dyn_dl() {
    std::vector<int> l(30);
    for (int i = 0; i < 30; i++) l[i] = i < 2 ? 4 : 5;  // 2/16 + 28/32 = 1
    return l;
}

TEST(Inflate, DecodesEachBlockForm) {
    const std::vector<sym> syms = {lit('a'), lit('b'), lit('c'),       match(258, 1), match(5, 3),
                                   lit(0),   lit(255), match(10, 262), match(3, 1)};
    std::string want;
    expand(want, syms);
    std::string text = random_text(70000, 1);

    EXPECT_EQ("", run_blocks([](bit_writer& bw) { stored_block(bw, true, {}); }).out);
    auto r = run_blocks([&](bit_writer& bw) { stored_block(bw, true, to_bytes("hello")); });
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("hello", r.out);
    r = run_blocks([&](bit_writer& bw) { fixed_block(bw, true, syms); });
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(want, r.out);
    r = run_blocks([&](bit_writer& bw) { dynamic_block(bw, true, dyn_ll(), dyn_dl(), syms); });
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(want, r.out);
    // Several blocks of mixed forms; stored blocks of the largest size.
    r = run_blocks([&](bit_writer& bw) {
        fixed_block(bw, false, syms);
        stored_block(bw, false, to_bytes(text.substr(0, 65535)));
        dynamic_block(bw, false, dyn_ll(), dyn_dl(), syms);
        stored_block(bw, false, {});
        stored_block(bw, true, to_bytes(text.substr(65535)));
    });
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(want + text.substr(0, 65535) + want + text.substr(65535) == r.out);
}

TEST(Inflate, RejectsMalformedBlocks) {
    struct {
        const char* what;
        std::function<void(bit_writer&)> blocks;
        int rc;
    } cases[] = {
        {"block type 3",
         [](bit_writer& bw) {
             block_header(bw, true, 3);
             bw.put(0, 32);
         },
         2},
        {"stored complement",
         [](bit_writer& bw) {
             block_header(bw, true, 0);
             bw.align();
             bw.put(5, 16);
             bw.put(0xfffb, 16);  // ~5 is 0xfffa
             bw.put(0, 32);
             bw.put(0, 8);
         },
         1},
        {"fixed length symbol 286",
         [](bit_writer& bw) {
             block_header(bw, true, 1);
             bw.put_code(canonical_codes(fixed_literal_lengths())[286], 8);
             bw.put(0, 24);
         },
         1},
        {"fixed distance symbol 30",
         [](bit_writer& bw) {
             block_header(bw, true, 1);
             bw.put_code(canonical_codes(fixed_literal_lengths())['x'], 8);
             bw.put_code(canonical_codes(fixed_literal_lengths())[257], 7);
             bw.put_code(30, 5);
             bw.put(0, 24);
         },
         1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, run_blocks(c.blocks).rc);
    }
}

void plain_lengths(std::vector<cl_sym>& seq, const std::vector<int>& l) {
    for (int x : l) seq.push_back({x});
}

int lengths_sent(const std::vector<cl_sym>& seq) {
    int n = 0;
    for (const cl_sym& c : seq)
        n += c.symbol < 16 ? 1 : c.symbol == 18 ? 11 + c.extra : 3 + c.extra;
    return n;
}

// Invalid codes met inside a long block, where the word-at-a-time loop runs:
// the result is the same, and every full window produced before the fault
// has gone out (here the copy just before it crosses the first 32 KiB).
TEST(Inflate, RejectsInvalidCodesInsideLongBlocks) {
    const auto fixed = canonical_codes(fixed_literal_lengths());
    std::vector<int> one_bit_dist(30, 0);
    one_bit_dist[3] = 1;  // distance 4 is code 0; pattern 1 has no symbol
    struct {
        const char* what;
        std::function<void(bit_writer&)> fault;
    } cases[] = {
        {"length symbol 286", [&](bit_writer& bw) { bw.put_code(fixed[286], 8); }},
        {"distance symbol 30",
         [&](bit_writer& bw) {
             bw.put_code(fixed[257], 7);
             bw.put_code(30, 5);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool literal_last : {false, true}) {
            SCOPED_TRACE(literal_last ? "a literal fills the window" : "a copy crosses it");
            bit_writer bw;
            stored_block(bw, false, bytes(32000, 's'));
            block_header(bw, true, 1);
            for (int i = 0; i < 10; i++) bw.put_code(fixed['a'], 8);
            auto copy = [&](int len) {  // distance 1
                coded l = length_code(len);
                bw.put_code(fixed[static_cast<size_t>(l.symbol)], l.symbol < 280 ? 7 : 8);
                bw.put(static_cast<uint32_t>(l.extra), l.extra_bits);
                bw.put_code(0, 5);
            };
            copy(258);
            copy(258);
            if (literal_last) {
                copy(241);
                bw.put_code(fixed['a'], 8);  // byte 32768
            } else {
                copy(258);  // up to byte 32784
            }
            c.fault(bw);
            for (int i = 0; i < 40; i++) bw.put_code(fixed['b'], 8);
            bw.put(0, 32);
            auto got = run_inflate(bw.finish());
            EXPECT_EQ(1, got.rc);
            EXPECT_TRUE(std::string(32000, 's') + std::string(768, 'a') == got.out)
                << got.out.size() << " bytes out";
        }
    }
    // A block whose distance code has a single one-bit code: its other
    // pattern is no distance.
    std::vector<int> ll(258, 0);
    ll['a'] = ll[256] = ll[257] = 2;
    ll['b'] = 2;
    auto lc = canonical_codes(ll);
    bit_writer bw;
    std::vector<cl_sym> seq;
    plain_lengths(seq, ll);
    plain_lengths(seq, one_bit_dist);
    dynamic_header(bw, true, 258, 30, 19, flat_cl_lengths(), seq);
    for (int i = 0; i < 100; i++) bw.put_code(lc['a'], 2);
    bw.put_code(lc[257], 2);
    bw.put(1, 1);  // the unused distance pattern
    for (int i = 0; i < 100; i++) bw.put_code(lc['b'], 2);
    auto got = run_inflate(bw.finish());
    EXPECT_EQ(1, got.rc);
    EXPECT_EQ("", got.out);
}

TEST(Inflate, DynamicHeaderLimits) {
    auto end_only = [](int nlit, int ndist) {
        return [=](bit_writer& bw) {
            std::vector<int> ll(static_cast<size_t>(nlit), 0), dl(static_cast<size_t>(ndist), 0);
            ll[0] = ll[256] = 1;
            std::vector<cl_sym> seq;
            plain_lengths(seq, ll);
            plain_lengths(seq, dl);
            dynamic_header(bw, true, nlit, ndist, 19, flat_cl_lengths(), seq);
            bw.put(1, 1);  // end of block is code 1
            bw.put(0, 24);
        };
    };
    EXPECT_EQ(0, run_blocks(end_only(286, 30)).rc);
    EXPECT_EQ(1, run_blocks(end_only(287, 30)).rc);
    EXPECT_EQ(1, run_blocks(end_only(288, 30)).rc);
    EXPECT_EQ(1, run_blocks(end_only(286, 31)).rc);
    EXPECT_EQ(1, run_blocks(end_only(286, 32)).rc);
}

TEST(Inflate, CodeLengthRepeats) {
    // Code-length code with codes for all 19 symbols: 13 of 4 bits, 6 of 5.
    std::vector<int> cl(19, 5);
    for (int i = 0; i < 13; i++) cl[i] = 4;
    // 260 literal/length lengths: 'A' (65) and 256 at 1 bit, the rest 0;
    // a 16 first repeats the initial length 0. Then 10 distance zeros.
    const std::vector<cl_sym> seq = {{16, 3}, {18, 48}, {1},     {18, 127}, {18, 41},
                                     {1},     {17, 0},  {17, 4}, {16, 0}};
    ASSERT_EQ(270, lengths_sent(seq));
    auto block = [&](const std::vector<cl_sym>& lengths, int ndist) {
        return [=](bit_writer& bw) {
            dynamic_header(bw, true, 260, ndist, 19, cl, lengths);
            bw.put(0b100, 3);  // 'A', 'A', end of block
            bw.put(0, 24);
        };
    };
    auto r = run_blocks(block(seq, 10));
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("AA", r.out);

    // Each repeat symbol ending the sequence exactly, and passing it by one.
    for (int s : {16, 17, 18}) {
        std::vector<cl_sym> last = seq;
        last.back() = {s, 1};
        const int ndist = lengths_sent(last) - 260;
        EXPECT_EQ(0, run_blocks(block(last, ndist)).rc) << s << " up to the end";
        EXPECT_EQ(1, run_blocks(block(last, ndist - 1)).rc) << s << " past the end";
    }
}

TEST(Inflate, IncompleteAndEmptyCodes) {
    auto with_lengths = [](std::vector<int> cl, std::vector<int> ll, std::vector<int> dl) {
        return [=](bit_writer& bw) {
            std::vector<cl_sym> seq;
            plain_lengths(seq, ll);
            plain_lengths(seq, dl);
            dynamic_header(bw, true, static_cast<int>(ll.size()), static_cast<int>(dl.size()), 19,
                           cl, seq);
            bw.put(0xffffffff, 32);  // end of block where 256 has the all-ones code
        };
    };
    std::vector<int> ll(257, 0);
    ll[256] = 1;
    ll['x'] = 2;  // half of the two-bit patterns unused
    auto r = run_blocks(with_lengths(flat_cl_lengths(), ll, {0}));
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(" incomplete literal tree\n", notes_of(r));

    ll['x'] = 1;
    r = run_blocks(with_lengths(flat_cl_lengths(), ll, {2, 0}));
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(" incomplete distance tree\n", notes_of(r));

    // A single one-bit distance code is accepted (the block ends at once).
    r = run_blocks(with_lengths(flat_cl_lengths(), ll, {1, 0}));
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("", notes_of(r));

    // The other refusals report nothing.
    std::vector<int> cl = flat_cl_lengths();
    cl[15] = 0;
    std::vector<int> cl16 = flat_cl_lengths();
    cl16[16] = 4;
    std::vector<int> ll_over = ll;
    ll_over['y'] = 1;
    struct {
        const char* what;
        std::vector<int> cl, ll;
        int rc;
    } silent[] = {
        {"empty literal/length code", flat_cl_lengths(), std::vector<int>(257, 0), 1},
        {"incomplete code-length code", cl, ll, 1},
        {"empty code-length code", std::vector<int>(19, 0), ll, 1},
        {"over-subscribed code-length code", cl16, ll, 2},
        {"over-subscribed literal code", flat_cl_lengths(), ll_over, 2},
    };
    for (auto& c : silent) {
        SCOPED_TRACE(c.what);
        r = run_blocks(with_lengths(c.cl, c.ll, {0}));
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ("", notes_of(r));
    }
}

TEST(Inflate, LiteralOnlyDynamicBlock) {
    // a..g at 3 bits, z and end of block at 4; no distance code at all.
    std::vector<int> ll(257, 0), dl(30, 0);
    for (int c = 'a'; c <= 'g'; c++) ll[c] = 3;
    ll['z'] = ll[256] = 4;
    auto r = run_blocks(
        [&](bit_writer& bw) { dynamic_block(bw, true, ll, dl, literals("abcdefgzzag")); });
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("abcdefgzzag", r.out);

    // A length symbol where no distance code exists.
    ll.push_back(4);  // 257
    ll['z'] = ll[256] = 5;
    r = run_blocks([&](bit_writer& bw) {
        std::vector<cl_sym> seq;
        plain_lengths(seq, ll);
        plain_lengths(seq, dl);
        dynamic_header(bw, true, 258, 30, 19, flat_cl_lengths(), seq);
        auto lc = canonical_codes(ll);
        bw.put_code(lc['a'], 3);
        bw.put_code(lc[257], 4);
        bw.put(0, 32);
    });
    EXPECT_EQ(1, r.rc);
}

// Copies through the 32 KiB window: sources before the last flush, chunks
// that wrap at the window's end, overlapping runs, the farthest distance.
TEST(Inflate, CopiesAcrossTheWindowCycle) {
    std::mt19937 rng(7);
    std::string text = random_text(32760, 2);
    std::vector<sym> syms = {match(258, 1), match(258, 32768), match(100, 200), match(258, 32000)};
    for (int i = 0; i < 3000; i++) {
        int k = static_cast<int>(rng() % 4);
        if (k == 0)
            syms.push_back(lit(static_cast<int>(rng() % 256)));
        else if (k == 1)
            syms.push_back(
                match(3 + static_cast<int>(rng() % 256), 1 + static_cast<int>(rng() % 8)));
        else
            syms.push_back(
                match(3 + static_cast<int>(rng() % 256), 1 + static_cast<int>(rng() % 32768)));
    }
    std::string want = text;
    expand(want, syms);
    ASSERT_GT(want.size(), 3 * 32768u);
    for (bool dynamic : {false, true}) {
        auto r = run_blocks([&](bit_writer& bw) {
            stored_block(bw, false, to_bytes(text));
            if (dynamic)
                dynamic_block(bw, true, dyn_ll(), dyn_dl(), syms);
            else
                fixed_block(bw, true, syms);
        });
        EXPECT_EQ(0, r.rc);
        EXPECT_TRUE(r.out == want)
            << "dynamic " << dynamic << ", sizes " << r.out.size() << " " << want.size();
    }
}

// A random complete code over a random subset of nsym symbols that always
// includes `must`: leaves of a binary tree grown by splitting, often the
// newest leaf, so that codes up to 15 bits long are common.
std::vector<int> random_code(std::mt19937& rng, int nsym, int must) {
    const int want = 2 + static_cast<int>(rng() % static_cast<unsigned>(nsym - 1));
    std::vector<int> depths = {0};
    size_t last = 0;
    while (static_cast<int>(depths.size()) < want) {
        size_t i = rng() % 2 ? last : rng() % depths.size();
        if (depths[i] >= 15) {
            i = std::min_element(depths.begin(), depths.end()) - depths.begin();
            if (depths[i] >= 15) break;
        }
        int d = ++depths[i];
        depths.push_back(d);
        last = rng() % 2 ? i : depths.size() - 1;
    }
    std::vector<int> syms(static_cast<size_t>(nsym));
    for (int i = 0; i < nsym; i++) syms[static_cast<size_t>(i)] = i;
    std::shuffle(syms.begin(), syms.end(), rng);
    std::iter_swap(syms.begin(), std::find(syms.begin(), syms.end(), must));
    std::vector<int> l(static_cast<size_t>(nsym), 0);
    for (size_t i = 0; i < depths.size(); i++) l[static_cast<size_t>(syms[i])] = depths[i];
    return l;
}

// Random dynamic blocks with long codes (sub-tables at both table kinds) and
// copies of every distance class, over many windows and input loads: the
// word-at-a-time loop, the byte-wise one near the buffer ends and the
// transitions between them must give exactly the reference expansion.
TEST(Inflate, RandomDynamicBlocks) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 6; round++) {
        bit_writer bw;
        std::string want;
        const int nblocks = 3 + round % 4;
        for (int blk = 0; blk < nblocks; blk++) {
            std::vector<int> ll = random_code(rng, 286, 256);
            std::vector<int> dl = random_code(rng, 30, static_cast<int>(rng() % 30));
            std::vector<int> lits, lens, dists;
            for (int s = 0; s < 256; s++)
                if (ll[static_cast<size_t>(s)]) lits.push_back(s);
            for (int len = 3; len <= 258; len++)
                if (ll[static_cast<size_t>(length_code(len).symbol)]) lens.push_back(len);
            if (lits.empty()) lits.push_back(-1);
            std::vector<sym> syms;
            const size_t nsyms = 4000 + rng() % 16000;
            while (syms.size() < nsyms) {
                const size_t have = want.size();
                bool copied = false;
                if (have > 0 && !lens.empty() && rng() % 3 != 0) {
                    // Lengths: half of them among the shortest coded ones.
                    const size_t pick =
                        rng() % 2 ? rng() % std::min<size_t>(lens.size(), 8) : rng() % lens.size();
                    const int len = lens[pick];
                    // Distances: mostly short ones, some up to the window.
                    const unsigned reach = static_cast<unsigned>(std::min<size_t>(have, 32768));
                    for (int tries = 0; tries < 8 && !copied; tries++) {
                        const unsigned r = rng() % 4;
                        const unsigned limit = r == 0 ? 8 : r == 1 ? 40 : r == 2 ? 2000 : 32768;
                        const int dist = 1 + static_cast<int>(rng() % std::min(reach, limit));
                        if (!dl[static_cast<size_t>(distance_code(dist).symbol)]) continue;
                        syms.push_back(match(len, dist));
                        expand(want, {syms.back()});
                        copied = true;
                    }
                }
                if (!copied) {
                    const int c = lits[rng() % lits.size()];
                    if (c < 0) break;  // no literal and no usable copy
                    syms.push_back(lit(c));
                    want.push_back(static_cast<char>(c));
                }
            }
            dynamic_block(bw, blk == nblocks - 1, ll, dl, syms);
        }
        bytes stream = bw.finish();
        bytes input = stream;
        append(input, {0xa1, 0xa2, 0xa3, 0xa4});
        // Also with the input arriving in pieces, as from a pipe.
        const size_t max_read = round % 3 == 0 ? SIZE_MAX : round % 3 == 1 ? 1 : 4093;
        auto r = run_inflate(input, max_read);
        ASSERT_EQ(0, r.rc) << "round " << round;
        EXPECT_TRUE(r.out == want)
            << "round " << round << ": " << r.out.size() << " bytes of " << want.size();
        EXPECT_EQ(static_cast<int64_t>(stream.size()), r.position) << "round " << round;
        EXPECT_EQ(0xa1, r.next);
    }
}

TEST(Inflate, RefusesDistanceBeforeTheStreamStart) {
    // More symbols after the copy make the stream long enough for the
    // word-at-a-time loop to meet it as well.
    auto copy_back = [](int produced, int dist, int after = 0) {
        return [=](bit_writer& bw) {
            std::vector<sym> syms = literals(std::string(static_cast<size_t>(produced), 'q'));
            syms.push_back(match(3, dist));
            for (int i = 0; i < after; i++) syms.push_back(lit('z'));
            fixed_block(bw, true, syms);
        };
    };
    for (int after : {0, 100}) {
        SCOPED_TRACE(after);
        EXPECT_EQ(0, run_blocks(copy_back(10, 10, after)).rc);
        EXPECT_EQ(1, run_blocks(copy_back(10, 11, after)).rc);
        EXPECT_EQ(1, run_blocks(copy_back(0, 1, after)).rc);
        EXPECT_EQ(0, run_blocks(copy_back(100, 100, after)).rc);
        EXPECT_EQ(1, run_blocks(copy_back(100, 101, after)).rc);
    }

    // The window still holds a previous stream's output; a new stream must not
    // reach into it, however far that data extends.
    session s;
    std::string secret = random_text(40000, 3);
    auto first =
        s.run(stream_of([&](bit_writer& bw) { stored_block(bw, true, to_bytes(secret)); }));
    ASSERT_TRUE(secret == first.out);
    EXPECT_EQ(1, s.run(stream_of(copy_back(5, 6))).rc);
    EXPECT_EQ(1, s.run(stream_of(copy_back(5, 30000))).rc);
    EXPECT_EQ(1, s.run(stream_of(copy_back(100, 30000, 100))).rc);
    // After a full window of its own, any distance is this stream's data.
    auto r = s.run(stream_of([&](bit_writer& bw) {
        stored_block(bw, false, bytes(32768, 'w'));
        fixed_block(bw, true, {match(258, 32768)});
    }));
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(std::string(32768 + 258, 'w') == r.out);
}

// A final dynamic block whose end-of-block code is one bit under a 9-bit
// root, so that its look-up loads bytes beyond the stream; n literals first.
void short_end_block(bit_writer& bw, unsigned n) {
    std::vector<int> ll(257, 0);
    ll[256] = 1;
    for (int c = 'a'; c <= 'h'; c++) ll[c] = c - 'a' + 2;  // 2..9
    ll['i'] = 9;
    std::vector<sym> syms;
    for (unsigned i = 0; i < n; i++) syms.push_back(lit('a' + static_cast<int>(i * 5 % 9)));
    dynamic_block(bw, true, ll, {0}, syms);
}

// The input position after the stream is the first byte that holds no bits
// of it, wherever the last block ended, including at a 32 KiB load boundary.
TEST(Inflate, GivesBackLookAheadBytes) {
    const bytes trailer = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    for (unsigned n = 0; n < 24; n++) {
        for (bool fixed : {true, false}) {
            bit_writer bw;
            if (fixed)
                fixed_block(bw, true, literals(std::string(n, '\xc8')));
            else
                short_end_block(bw, n);
            bytes stream = bw.finish();
            bytes input = stream;
            append(input, trailer);
            auto r = run_inflate(input);
            EXPECT_EQ(0, r.rc);
            EXPECT_EQ(static_cast<int64_t>(stream.size()), r.position) << n << " fixed " << fixed;
            EXPECT_EQ(0xa1, r.next);
        }
    }

    int crossed_load = 0;
    for (unsigned n = 0; n < 16; n++) {
        bit_writer probe;
        short_end_block(probe, n);
        const int64_t last_block = static_cast<int64_t>(probe.finish().size());
        for (int64_t target : {32767, 32768, 32769}) {
            bit_writer bw;
            // A stored block's header and lengths take 5 bytes.
            stored_block(bw, false, bytes(static_cast<size_t>(target - 5 - last_block), 's'));
            short_end_block(bw, n);
            bytes stream = bw.finish();
            ASSERT_EQ(target, static_cast<int64_t>(stream.size()));
            bytes input = stream;
            append(input, trailer);
            for (size_t max_read : {SIZE_MAX, size_t{3}}) {
                auto r = run_inflate(input, max_read);
                EXPECT_EQ(0, r.rc);
                EXPECT_EQ(target, r.position) << n << " max_read " << max_read;
                EXPECT_EQ(0xa1, r.next);
                if (r.next_loaded) crossed_load++;
            }
        }
    }
    EXPECT_GT(crossed_load, 0) << "no case read ahead into the next load";
}

// Arbitrary input never crashes, hangs or touches memory out of bounds: the
// result is a code, or the end of input is reached (Error, truncated). Each
// case runs in a child process, which an alarm ends should it hang.
TEST(Inflate, SurvivesCorruptInput) {
    std::mt19937 rng(99);
    std::vector<bytes> seeds;
    auto syms = literals("the quick brown fox ");
    syms.push_back(match(20, 20));
    syms.push_back(match(30, 7));
    for (int form = 0; form < 3; form++) {
        bit_writer bw;
        if (form == 0) fixed_block(bw, true, syms);
        if (form == 1) dynamic_block(bw, true, dyn_ll(), dyn_dl(), syms);
        if (form == 2) stored_block(bw, false, to_bytes("stored")), fixed_block(bw, true, syms);
        seeds.push_back(bw.finish());
    }
    int ran = 0;
    for (int i = 0; i < 600; i++) {
        bytes input;
        if (i % 4 == 3) {
            input.resize(1 + rng() % 300);
            for (auto& c : input) c = static_cast<uint8_t>(rng());
            if (i % 8 == 3) input[0] = static_cast<uint8_t>((input[0] & ~6u) | 4u);  // dynamic
        } else {
            input = seeds[static_cast<size_t>(i) % 3];
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; f++)
                input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        for (int j = 0; j < 64; j++) input.push_back(static_cast<uint8_t>(rng()));
        fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            inflated r = run_inflate(input);
            if (r.error) _exit(*r.error == ErrorCode::truncated ? 42 : 50);
            _exit(10 + r.rc);
        }
        int status;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "case " << i << " died by signal " << WTERMSIG(status);
        int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 42 || (code >= 10 && code <= 13)) << "case " << i << " exit " << code;
        ran++;
    }
    EXPECT_EQ(600, ran);
}

}  // namespace
}  // namespace vrak
