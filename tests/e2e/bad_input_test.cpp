// Damaged and malformed input for every decoder, end to end: the message, the
// exit status, and what is left on disk (the input untouched, no output file
// or a complete one). Header refusals and trailer checks of members are in
// detect_test.cpp and pkzip_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "harness.h"
#include "legacy_streams.h"

namespace e2e {
namespace {

using legacy::MsbBits;

std::string fatal(const std::string& name, const std::string& msg) {
    return "\nvrak: " + name + ": " + msg + "\n";
}

// A file that fails to decompress: the message and status, no output file,
// the input as it was.
Case refused(std::string what, std::string name, std::string data, std::string err,
             int status = 1) {
    std::string out = name.substr(0, name.rfind('.'));
    return {.name = std::move(what), .args = {"-d", name}, .err = std::move(err), .status = status,
            .before = {file(name, data)}, .after = {absent(out), file(name, data)}};
}

// --- DEFLATE streams by hand ---

// Bits packed least significant bit first; Huffman codes go in from their
// most significant bit.
using LsbBits = vrak::test_support::LsbBitWriter;

// The fixed literal/length code.
void fixed_symbol(LsbBits& w, unsigned s) {
    if (s < 144) w.put_code(0x30 + s, 8);
    else if (s < 256) w.put_code(0x190 + s - 144, 9);
    else if (s < 280) w.put_code(s - 256, 7);
    else w.put_code(0xc0 + s - 280, 8);
}

// Canonical codes for lengths.
std::vector<uint32_t> canonical(const std::vector<int>& len) {
    std::array<uint32_t, 17> count{}, next{};
    for (int l : len) count[l]++;
    count[0] = 0;
    for (int l = 1; l < 16; l++) next[l + 1] = (next[l] + count[l]) << 1;
    std::vector<uint32_t> code(len.size());
    for (size_t s = 0; s < len.size(); s++)
        if (len[s] != 0) code[s] = next[len[s]]++;
    return code;
}

// Lengths of size n, all zero except the given symbols.
std::vector<int> lengths(size_t n, std::initializer_list<std::pair<unsigned, int>> set) {
    std::vector<int> l(n, 0);
    for (auto [s, v] : set) l[s] = v;
    return l;
}

// The header of a final dynamic block: the code-length code gives each of
// the lengths 0 to 15 a 4-bit code (the length itself), so the literal/length
// and distance lengths follow as plain 4-bit codes. Returns the literal/length
// codes for writing symbols.
std::vector<uint32_t> dynamic_header(LsbBits& w, const std::vector<int>& lit,
                                     const std::vector<int>& dist) {
    static constexpr int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    w.put(1, 1);
    w.put(2, 2);
    w.put(static_cast<uint32_t>(lit.size() - 257), 5);
    w.put(static_cast<uint32_t>(dist.size() - 1), 5);
    w.put(15, 4);
    for (int s : order) w.put(s < 16 ? 4 : 0, 3);
    for (int l : lit) w.put_code(static_cast<uint32_t>(l), 4);
    for (int l : dist) w.put_code(static_cast<uint32_t>(l), 4);
    return canonical(lit);
}

// A member around a DEFLATE stream, followed by zeros so that the decoder
// meets the fault before the end of the input.
std::string deflate_member(const LsbBits& w) {
    return hex("1f 8b 08 00 00000000 00 03") + w.str() + std::string(16, '\0');
}

TEST(BadInput, Deflate) {
    const std::string violated = fatal("a.vk", "invalid compressed data--format violated");
    std::vector<Case> cases;
    auto add = [&](const std::string& what, const LsbBits& w, const std::string& before = "") {
        cases.push_back(refused(what, "a.vk", deflate_member(w), before + violated));
    };
    {
        LsbBits w;  // stored block whose length complement is wrong
        w.put(1, 1);
        w.put(0, 2);
        w.align();
        w.put(5, 16);
        w.put(0xfffb, 16);
        add("stored length complement", w);
    }
    {
        LsbBits w;  // fixed block: 'A', then the length symbol 286
        w.put(1, 1);
        w.put(1, 2);
        fixed_symbol(w, 'A');
        fixed_symbol(w, 286);
        add("length symbol 286", w);
    }
    {
        LsbBits w;  // fixed block: 'A', a match of 3, distance symbol 30
        w.put(1, 1);
        w.put(1, 2);
        fixed_symbol(w, 'A');
        fixed_symbol(w, 257);
        w.put_code(30, 5);
        add("distance symbol 30", w);
    }
    {
        // 287 literal/length codes: lengths 8 for 0 to 224 and 9 for the rest
        // make a complete code, so only the count is wrong.
        std::vector<int> lit(287, 9);
        std::fill(lit.begin(), lit.begin() + 225, 8);
        LsbBits w;
        auto codes = dynamic_header(w, lit, {1});
        w.put_code(codes[256], lit[256]);
        add("287 literal/length codes", w);
    }
    {
        // 31 distance codes: one of 4 bits and thirty of 5.
        std::vector<int> lit(257, 8);
        lit[255] = lit[256] = 9;
        std::vector<int> dist(31, 5);
        dist[0] = 4;
        LsbBits w;
        auto codes = dynamic_header(w, lit, dist);
        w.put_code(codes[256], lit[256]);
        add("31 distance codes", w);
    }
    {
        LsbBits w;  // 'A' of 1 bit and the end of 2: half a code space short of a quarter
        auto lit = lengths(257, {{'A', 1}, {256, 2}});
        dynamic_header(w, lit, {1});
        add("incomplete literal/length code", w, " incomplete literal tree\n");
    }
    {
        LsbBits w;  // a single distance code of 2 bits
        auto lit = lengths(257, {{'A', 1}, {256, 1}});
        dynamic_header(w, lit, {2});
        add("incomplete distance code", w, " incomplete distance tree\n");
    }
    {
        LsbBits w;  // three codes of 1 bit
        dynamic_header(w, lengths(257, {{'A', 1}, {'B', 1}, {256, 1}}), {1});
        add("over-subscribed literal/length code", w);
    }
    {
        LsbBits w;  // a match, but every distance length is 0
        auto lit = lengths(257 + 1, {{'A', 1}, {256, 2}, {257, 2}});
        auto codes = dynamic_header(w, lit, {0});
        w.put_code(codes['A'], 1);
        w.put_code(codes[257], 2);
        add("match without a distance code", w);
    }
    {
        LsbBits w;  // four code-length lengths, all 0
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);
        w.put(0, 5);
        w.put(0, 4);
        w.put(0, 12);
        add("empty code-length code", w);
    }
    for (const Case& c : cases) check(c);
}

TEST(BadInput, Lzw) {
    const std::string z = fixture("lzw/b16.txt.Z");
    const std::string text = fixture("lzw/b16.txt");
    std::string reserved = z, wide = z;
    reserved[2] = '\xb0';  // block mode, 16 bits and the reserved bit 0x20
    wide[2] = '\x91';      // 17 bits
    const std::string corrupt = fatal("a.Z", "corrupt input. Use vcat to recover some data.");
    // 'a', then a code above the next free code (257).
    const std::string above = legacy::lzw9(0x90, {'a', 'b', 400});
    const Case cases[] = {
        {.name = "reserved flag: warning, decoded", .args = {"-d", "a.Z"},
         .err = "\nvrak: a.Z: warning, unknown flags 0x20\n", .status = 2,
         .before = {file("a.Z", reserved)}, .after = {file("a", text), absent("a.Z")}},
        {.name = "reserved flag -q", .args = {"-dcq", "a.Z"}, .out = text, .err = "", .status = 2,
         .before = {file("a.Z", reserved)}},
        refused("17 bits", "a.Z", wide,
                "\nvrak: a.Z: compressed with 17 bits, can only handle 16 bits\n"),
        refused("code above the next free code", "a.Z", above, corrupt),
        // The bytes decoded before the fault reach standard output.
        {.name = "code above the next free code -c", .args = {"-dc", "a.Z"}, .out = "ab",
         .err = corrupt, .status = 1, .before = {file("a.Z", above)}},
        refused("first code 256 or more", "a.Z", legacy::lzw9(0x90, {300, 'a'}), corrupt),
        // Width 8: the table limit is 256, so no entry can ever be made.
        refused("next free code with a full table", "a.Z", legacy::lzw9(0x88, {'a', 257}), corrupt),
        refused("flags byte missing", "a.Z", hex("1f 9d"), fatal("a.Z", "unexpected end of file")),
    };
    for (const Case& c : cases) check(c);
}

TEST(BadInput, Pack) {
    const std::string data = "pack data, pack data, pack data\n";
    const std::string pad(16, '\x55');
    const std::string too_many = fatal("a.z", "too many leaves in Huffman tree");
    const std::string incomplete =
        fatal("a.z", "invalid compressed data -- incomplete Huffman tree");
    const std::string wrong_length = legacy::pack(data, static_cast<int64_t>(data.size()) + 1);
    const std::string length_error = fatal("a.z", "invalid compressed data--length error");
    const std::string whole = legacy::pack(data);
    const Case cases[] = {
        refused("L of 26", "a.z", legacy::pack_header(100, 26, std::vector<int>(26, 0)) + pad,
                fatal("a.z", "invalid compressed data -- Huffman code > 32 bits")),
        refused("257 literals", "a.z", legacy::pack_header(100, 3, {0, 200, 56}) + pad, too_many),
        refused("three codes of 1 bit", "a.z", legacy::pack_header(100, 2, {3, 0}) + pad, too_many),
        refused("L of 0", "a.z", legacy::pack_header(100, 0, {}) + pad, incomplete),
        refused("free code values", "a.z", legacy::pack_header(100, 2, {0, 0}) + pad, incomplete),
        refused("length field off by one", "a.z", wrong_length, length_error),
        // All the data is written before the length is compared.
        {.name = "length field off by one -c", .args = {"-dc", "a.z"}, .out = data,
         .err = length_error, .status = 1, .before = {file("a.z", wrong_length)}},
        refused("cut before the end-of-block code", "a.z", whole.substr(0, whole.size() - 3),
                fatal("a.z", "unexpected end of file")),
        refused("cut inside the header", "a.z", whole.substr(0, 20),
                fatal("a.z", "unexpected end of file")),
    };
    for (const Case& c : cases) check(c);
}

TEST(BadInput, Lzh) {
    std::string data;
    for (int i = 0; i < 20000; i++)
        data.push_back(static_cast<char>("lzh data "[i % 9] + i / 9 % 3));
    const std::string whole = legacy::lzh(data);
    const std::string cut = whole.substr(0, whole.size() / 2);
    const std::string eof = fatal("a.vk", "unexpected end of file");
    const std::string bad_table = fatal("a.vk", "Bad table\n");
    auto stream = [](auto&& body) {
        MsbBits w;
        w.put(1, 16);
        body(w);
        return "\x1f\xa0" + w.str() + std::string(16, '\0');
    };
    const Case cases[] = {
        refused("20 code-length lengths", "a.vk", stream([](MsbBits& w) { w.put(20, 5); }),
                bad_table),
        refused("position symbol 14", "a.vk", stream([](MsbBits& w) {
                    w.put(0, 10);
                    w.put(0, 9);
                    w.put('a', 9);
                    w.put(0, 4);
                    w.put(14, 4);
                }),
                bad_table),
        // Two literal lengths of 1 bit from a code-length code of one symbol,
        // then a third: more codes than the code space holds.
        refused("literal/length lengths overfull", "a.vk", stream([](MsbBits& w) {
                    w.put(0, 5);
                    w.put(3, 5);
                    w.put(3, 9);
                }),
                bad_table),
        refused("cut inside a block", "a.vk", cut, eof),
        // Whole chunks decoded before the cut reach standard output.
        {.name = "cut inside a block -c", .args = {"-dc", "a.vk"}, .out = data.substr(0, 8192),
         .err = eof, .status = 1, .before = {file("a.vk", cut)}},
        refused("cut inside the first block header", "a.vk", whole.substr(0, 4), eof),
    };
    for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace e2e
