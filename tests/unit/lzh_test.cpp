#include "lzh.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "legacy_harness.h"

namespace vrak {
namespace {

using legacy_test::MsbWriter;
using legacy_test::run;
using legacy_test::threw;

constexpr unsigned NC = 510;  // literal/length symbols
constexpr unsigned NP = 14;   // position symbols
constexpr unsigned NT = 19;   // code-length symbols
constexpr unsigned DICSIZ = 8192;

// A literal byte, or a match of length 3 to 256 at distance 1 to 8192.
struct Token {
    unsigned len;    // 0 for a literal
    unsigned value;  // the literal, or the distance
};
Token lit(unsigned char c) { return {0, c}; }
Token match(unsigned len, unsigned dist) { return {len, dist}; }

// The output that tokens stand for; the dictionary starts as zeros.
std::string apply(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        if (t.len == 0) {
            out.push_back(static_cast<char>(t.value));
            continue;
        }
        for (unsigned k = 0; k < t.len; k++)
            out.push_back(out.size() >= t.value ? out[out.size() - t.value] : '\0');
    }
    return out;
}

// Greedy LZ77 parse with an 8192-byte window and matches of 3 to 256 bytes.
std::vector<Token> parse(const std::string& data) {
    std::vector<Token> tokens;
    std::vector<int> head(1 << 12, -1), chain(data.size(), -1);
    auto hash = [&](size_t i) {
        return ((static_cast<unsigned char>(data[i]) << 8) ^
                (static_cast<unsigned char>(data[i + 1]) << 4) ^
                static_cast<unsigned char>(data[i + 2])) &
               0xfff;
    };
    auto insert = [&](size_t i) {
        if (i + 2 >= data.size()) return;
        chain[i] = head[hash(i)];
        head[hash(i)] = static_cast<int>(i);
    };
    for (size_t i = 0; i < data.size();) {
        unsigned best = 0, dist = 0;
        if (i + 2 < data.size()) {
            int tries = 64;
            for (int p = head[hash(i)];
                 p >= 0 && i - static_cast<size_t>(p) <= DICSIZ && tries-- > 0; p = chain[p]) {
                unsigned l = 0;
                while (l < 256 && i + l < data.size() && data[p + l] == data[i + l]) l++;
                if (l > best) {
                    best = l;
                    dist = static_cast<unsigned>(i - static_cast<size_t>(p));
                }
            }
        }
        if (best >= 3) {
            tokens.push_back(match(best, dist));
            for (unsigned k = 0; k < best; k++) insert(i + k);
            i += best;
        } else {
            tokens.push_back(lit(static_cast<unsigned char>(data[i])));
            insert(i);
            i++;
        }
    }
    return tokens;
}

// Canonical codes: by increasing length, then by increasing symbol.
std::vector<uint32_t> canonical(const std::vector<int>& len) {
    std::array<uint32_t, 18> count{}, next{};
    for (int l : len) count[l]++;
    count[0] = 0;
    for (int l = 1; l <= 16; l++) next[l + 1] = (next[l] + count[l]) << 1;
    std::vector<uint32_t> code(len.size());
    for (size_t s = 0; s < len.size(); s++)
        if (len[s] != 0) code[s] = next[len[s]]++;
    return code;
}

// One of the three codes of a block: lengths and codes, or a single symbol
// that takes no bits (single >= 0).
struct Code {
    std::vector<int> len;
    std::vector<uint32_t> code;
    int single = -1;

    Code(const std::vector<uint64_t>& freq) {
        int used = 0, last = 0;
        for (size_t s = 0; s < freq.size(); s++)
            if (freq[s] != 0) used++, last = static_cast<int>(s);
        if (used <= 1) {
            single = last;
            len.assign(freq.size(), 0);
            code.assign(freq.size(), 0);
            return;
        }
        len = legacy_test::huffman_lengths(freq, 16);
        code = canonical(len);
    }
    void put(MsbWriter& w, unsigned s) const {
        if (single < 0) w.put(code[s], len[s]);
    }
};

// Writes a code-length or position code: count, lengths (3 bits, or 7 and a
// run of 1-bits), and for the code-length code a zero run after the third.
void write_pt_len(MsbWriter& w, const Code& c, int nbit, int special) {
    if (c.single >= 0) {
        w.put(0, nbit);
        w.put(static_cast<uint32_t>(c.single), nbit);
        return;
    }
    int n = static_cast<int>(c.len.size());
    while (n > 0 && c.len[n - 1] == 0) n--;
    w.put(static_cast<uint32_t>(n), nbit);
    int i = 0;
    while (i < n) {
        int k = c.len[i++];
        if (k <= 6)
            w.put(static_cast<uint32_t>(k), 3);
        else
            w.put((1u << (k - 3)) - 2, k - 3);
        if (i == special) {
            int z = 0;
            while (i < 6 && c.len[i] == 0) i++, z++;
            w.put(static_cast<uint32_t>(z), 2);
        }
    }
}

unsigned position_symbol(unsigned pos) {
    unsigned p = 0;
    while (pos >> p) p++;
    return p;
}

// Code-length symbols for the literal/length lengths: 0 = one zero, 1 = a
// run of 3 to 18 zeros (4 bits), 2 = a run of 20 to 531 (9 bits), 3 + k =
// length k.
struct LenToken {
    unsigned t, extra;
};
std::vector<LenToken> c_len_tokens(const std::vector<int>& len) {
    std::vector<LenToken> out;
    int n = NC;
    while (n > 0 && len[n - 1] == 0) n--;
    for (int i = 0; i < n;) {
        if (len[i] != 0) {
            out.push_back({static_cast<unsigned>(len[i++] + 2), 0});
            continue;
        }
        unsigned run = 0;
        while (i < n && len[i] == 0) i++, run++;
        if (run <= 2) {
            for (unsigned k = 0; k < run; k++) out.push_back({0, 0});
        } else if (run <= 18) {
            out.push_back({1, run - 3});
        } else if (run == 19) {
            out.push_back({0, 0});
            out.push_back({1, 15});
        } else {
            out.push_back({2, run - 20});
        }
    }
    return out;
}

void write_block(MsbWriter& w, const std::vector<Token>& tokens) {
    std::vector<uint64_t> cf(NC, 0), pf(NP, 0);
    for (const Token& t : tokens) {
        if (t.len == 0) {
            cf[t.value]++;
        } else {
            cf[t.len + 253]++;
            pf[position_symbol(t.value - 1)]++;
        }
    }
    Code c(cf), p(pf);
    w.put(static_cast<uint32_t>(tokens.size()), 16);
    if (c.single >= 0) {
        write_pt_len(w, Code(std::vector<uint64_t>(NT, 0)), 5, 3);
        w.put(0, 9);
        w.put(static_cast<uint32_t>(c.single), 9);
    } else {
        std::vector<LenToken> lt = c_len_tokens(c.len);
        std::vector<uint64_t> tf(NT, 0);
        for (const auto& x : lt) tf[x.t]++;
        Code t(tf);
        write_pt_len(w, t, 5, 3);
        int n = NC;
        while (n > 0 && c.len[n - 1] == 0) n--;
        w.put(static_cast<uint32_t>(n), 9);
        for (const auto& x : lt) {
            t.put(w, x.t);
            if (x.t == 1) w.put(x.extra, 4);
            if (x.t == 2) w.put(x.extra, 9);
        }
    }
    write_pt_len(w, p, 4, -1);
    for (const Token& tk : tokens) {
        if (tk.len == 0) {
            c.put(w, tk.value);
            continue;
        }
        c.put(w, tk.len + 253);
        unsigned pos = tk.value - 1, ps = position_symbol(pos);
        p.put(w, ps);
        if (ps > 1) w.put(pos - (1u << (ps - 1)), static_cast<int>(ps) - 1);
    }
}

// An LZH stream of the given blocks, with or without the final zero block size.
std::string lzh_encode(const std::vector<std::vector<Token>>& blocks, bool final_zero = true) {
    MsbWriter w;
    for (const auto& b : blocks) write_block(w, b);
    if (final_zero) w.put(0, 16);
    return "\x1f\xa0" + w.str();
}

std::vector<std::vector<Token>> split(const std::vector<Token>& tokens, size_t per_block) {
    std::vector<std::vector<Token>> blocks;
    for (size_t i = 0; i < tokens.size(); i += per_block)
        blocks.emplace_back(
            tokens.begin() + static_cast<long>(i),
            tokens.begin() + static_cast<long>(std::min(tokens.size(), i + per_block)));
    return blocks;
}

std::string encode_data(const std::string& data, size_t per_block = 65535, bool final_zero = true) {
    return lzh_encode(split(parse(data), per_block), final_zero);
}

const std::string bad_table = "Bad table\n";
const std::string end_of_file = "unexpected end of file";

TEST(Unlzh, RoundTrips) {
    std::string text = legacy_test::sample_text(50000, 1);
    std::string noise = legacy_test::random_bytes(20000, 2);
    std::vector<Token> far;  // matches reaching into the previous chunk
    for (unsigned char c : legacy_test::random_bytes(6000, 3)) far.push_back(lit(c));
    for (int i = 0; i < 30; i++) far.push_back(match(256 - i, 6000 + i));
    std::vector<Token> repeat = {lit('x')};  // distance 1 across chunks
    for (int i = 0; i < 40; i++) repeat.push_back(match(256, 1));
    std::vector<Token> binary;  // two literals of length 1: one code-length symbol
    for (int i = 0; i < 100; i++) binary.push_back(lit(static_cast<unsigned char>(i % 3 == 0)));

    struct Case {
        const char* name;
        std::string stream;
        std::string out;
    } cases[] = {
        {"text, one block", encode_data(text), text},
        {"text, several blocks", encode_data(text, 1000), text},
        {"text, no final zero block size", encode_data(text, 1500, false), text},
        {"noise", encode_data(noise), noise},
        {"exact multiple of 8192", encode_data(text.substr(0, 2 * DICSIZ)),
         text.substr(0, 2 * DICSIZ)},
        {"exact multiple of 8192, no final zero block size",
         encode_data(text.substr(0, DICSIZ), 65535, false), text.substr(0, DICSIZ)},
        {"far matches across chunks", lzh_encode({far}), apply(far)},
        {"distance 1 across chunks", lzh_encode({repeat}), apply(repeat)},
        // Single-symbol codes take no bits: literal/length and position codes
        // of one symbol, and a code-length code of one symbol.
        {"single-symbol codes", lzh_encode({{lit('a')}, std::vector<Token>(99, match(256, 1))}),
         std::string(99 * 256 + 1, 'a')},
        {"single-symbol code-length code", lzh_encode({binary}), apply(binary)},
        {"empty data", lzh_encode({}), ""},
        {"no bytes after the magic", "\x1f\xa0", ""},
        {"no final zero block size, header only", lzh_encode({{lit('a')}}, false), "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(decode_lzh, c.stream);
        EXPECT_EQ(0, r.rc);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes instead of " << c.out.size();
        EXPECT_EQ(static_cast<int64_t>(c.out.size()), r.bytes_out);
        EXPECT_TRUE(r.reports.empty());
    }
}

TEST(Unlzh, EndsWithoutZeroBlockSizeAtEveryBitPosition) {
    // Two literals with 1-bit codes: the data ends at every bit position of
    // its last byte in turn, so the missing block size reads from 0 to 7 zero
    // bits of padding and then from zeros past the end.
    for (unsigned n = 8; n < 16; n++) {
        SCOPED_TRACE(n);
        std::vector<Token> tokens;
        for (unsigned i = 0; i < n; i++) tokens.push_back(lit("ab"[i % 2]));
        auto r = run(decode_lzh, lzh_encode({tokens}, false));
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(apply(tokens), r.out);
    }
}

TEST(Unlzh, ShortReads) {
    std::string text = legacy_test::sample_text(30000, 4);
    std::string stream = encode_data(text, 2000, false);
    for (size_t max_read : {1, 2, 500}) {
        SCOPED_TRACE(max_read);
        auto r = run(decode_lzh, stream, max_read);
        EXPECT_EQ(0, r.rc);
        EXPECT_TRUE(r.out == text);
    }
    legacy_test::ScriptedSource src(stream, legacy_test::irregular_pieces());
    auto r = run(decode_lzh, src);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.out == text);
}

TEST(Unlzh, MatchBeforeTheFirstByteCopiesZeros) {
    // Whatever an earlier stream left in the dictionary is not seen.
    auto c = std::make_unique<InputBuffer>();
    const std::string qs(2 * DICSIZ, 'Q');
    std::string earlier = encode_data(qs);
    MemorySource earlier_src(legacy_test::bytes(earlier));
    ASSERT_TRUE(qs == legacy_test::run_on(*c, decode_lzh, earlier_src).out);
    std::string stream = lzh_encode({{match(5, 100), lit('k'), match(4, 8192)}});
    MemorySource src(legacy_test::bytes(stream));
    auto r = legacy_test::run_on(*c, decode_lzh, src);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(std::string("\0\0\0\0\0k\0\0\0\0", 10), r.out);
}

TEST(Unlzh, BadTables) {
    // Block size 1 leads every stream; zero bytes follow so that the input
    // does not end first.
    auto stream = [](auto&& body) {
        MsbWriter w;
        w.put(1, 16);
        body(w);
        return "\x1f\xa0" + w.str() + std::string(16, '\0');
    };
    auto single = [](MsbWriter& w, unsigned s, int nbit) {
        w.put(0, nbit);
        w.put(s, nbit);
    };
    struct Case {
        const char* name;
        std::string stream;
    } cases[] = {
        {"20 code-length lengths", stream([](MsbWriter& w) { w.put(20, 5); })},
        {"code-length symbol 19", stream([&](MsbWriter& w) { single(w, 19, 5); })},
        {"code length 17", stream([](MsbWriter& w) {
             w.put(1, 5);
             w.put(0x3ffe, 14);  // 7, ten more 1-bits, 0
         })},
        // Four codes of length 1: twice the code space, which would wrap
        // around to exactly full in 16 bits.
        {"code lengths overfull", stream([](MsbWriter& w) {
             w.put(4, 5);
             for (int i = 0; i < 3; i++) w.put(1, 3);
             w.put(0, 2);
             w.put(1, 3);
         })},
        {"code lengths short of the code space", stream([](MsbWriter& w) {
             w.put(1, 5);
             w.put(1, 3);
         })},
        {"literal/length symbol 510", stream([&](MsbWriter& w) {
             single(w, 0, 5);
             single(w, 510, 9);
         })},
        // The code-length code has the single symbol 3 (length 1): three
        // codes of length 1.
        {"literal/length lengths overfull", stream([&](MsbWriter& w) {
             single(w, 3, 5);
             w.put(3, 9);
         })},
        {"literal/length lengths short", stream([&](MsbWriter& w) {
             single(w, 3, 5);
             w.put(1, 9);
         })},
        {"position symbol 14", stream([&](MsbWriter& w) {
             single(w, 0, 5);
             single(w, 'a', 9);
             single(w, 14, 4);
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(decode_lzh, c.stream);
        EXPECT_TRUE(threw(r, ErrorCode::corrupt, bad_table));
        EXPECT_EQ("", r.out);
    }
}

TEST(Unlzh, CutShortIsEndOfFile) {
    std::string text = legacy_test::sample_text(30000, 5);
    std::string stream = encode_data(text, 3000);
    // Inside the first block header, mid-stream, and inside the last block's
    // symbols (the zero block size and its padding take at most 3 bytes).
    for (size_t keep : {size_t{3}, size_t{6}, stream.size() / 2, stream.size() - 4}) {
        SCOPED_TRACE(keep);
        auto r = run(decode_lzh, stream.substr(0, keep));
        EXPECT_TRUE(threw(r, ErrorCode::truncated, end_of_file));
        EXPECT_EQ(0u, r.out.size() % DICSIZ);
        EXPECT_TRUE(r.out == text.substr(0, r.out.size()));
        EXPECT_EQ(static_cast<int64_t>(r.out.size()), r.bytes_out);
    }
    // A single-symbol block needs no bits past its header: nothing is missing.
    auto r = run(decode_lzh, lzh_encode({std::vector<Token>(10, lit('s'))}, false));
    EXPECT_FALSE(r.error);
    EXPECT_EQ(std::string(10, 's'), r.out);
}

TEST(Unlzh, FailedReadIsNotTheEnd) {
    // The stream lacks its final zero block size, and the next read fails:
    // the end of the data cannot be told, so the read error is reported.
    // Failing reads mid-stream are reported too.
    std::string text = legacy_test::sample_text(30000, 8);
    std::string long_stream = encode_data(text, 2000, false);
    for (const std::string& stream :
         {lzh_encode({{lit('o'), lit('k')}}, false), long_stream.substr(0, 3000), long_stream}) {
        SCOPED_TRACE(stream.size());
        legacy_test::ScriptedSource src(stream, {700}, EISDIR);
        auto r = run(decode_lzh, src);
        EXPECT_TRUE(threw(r, ErrorCode::read, "read error", EISDIR));
    }
}

TEST(Unlzh, CountsWhatTheSinkIsGiven) {
    // When testing, the command's sink discards the output; bytes_out counts
    // what was handed over all the same.
    std::string text = legacy_test::sample_text(20000, 6);
    std::string stream = encode_data(text, 4000);
    auto c = std::make_unique<InputBuffer>();
    NullSink sink;
    MemorySource src(legacy_test::bytes(stream));
    auto r = legacy_test::run_on(*c, decode_lzh, src, &sink);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(text.size(), sink.count());
    EXPECT_EQ(static_cast<int64_t>(text.size()), r.bytes_out);
}

TEST(Unlzh, TwoDecodesAtOnceGiveTheSerialResults) {
    const std::vector<std::string> streams = {
        encode_data(legacy_test::sample_text(200000, 12), 3000),
        encode_data(legacy_test::random_bytes(60000, 13) + legacy_test::sample_text(90000, 14),
                    5000, false)};
    std::vector<legacy_test::Run> serial;
    for (const auto& s : streams) serial.push_back(run(decode_lzh, s, 1000));
    for (int round = 0; round < 4; round++) {
        auto runs = legacy_test::run_at_once(decode_lzh, streams, 1000);
        for (size_t i = 0; i < streams.size(); i++) {
            SCOPED_TRACE("round " + std::to_string(round) + ", stream " + std::to_string(i));
            EXPECT_TRUE(legacy_test::same_run(serial[i], runs[i]));
        }
    }
    EXPECT_TRUE(serial[0].out == legacy_test::sample_text(200000, 12));
}

TEST(Unlzh, SurvivesArbitraryInput) {
    legacy_test::Lcg rng(13);
    std::string base = encode_data(legacy_test::sample_text(4000, 7), 700);
    for (int i = 0; i < 300; i++) {
        std::string s;
        if (i % 4 == 0) {
            s = "\x1f\xa0" +
                legacy_test::random_bytes(1 + rng.next(2000), static_cast<uint32_t>(i));
        } else {
            s = base;
            for (unsigned k = 1 + rng.next(4); k > 0; k--)
                s[2 + rng.next(static_cast<uint32_t>(s.size() - 2))] ^=
                    static_cast<char>(1 + rng.next(255));
            if (i % 4 == 3) s.resize(2 + rng.next(static_cast<uint32_t>(s.size() - 2)));
        }
        EXPECT_TRUE(legacy_test::ended_cleanly(run(decode_lzh, s, i % 3 ? SIZE_MAX : 1 + i % 53),
                                               {bad_table, end_of_file}))
            << "case " << i;
    }
}

}  // namespace
}  // namespace vrak
