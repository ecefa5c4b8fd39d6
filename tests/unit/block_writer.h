// Test-only DEFLATE block writer: builds stored, fixed and dynamic blocks by
// hand, including malformed ones, so that decoder tests can state exactly
// which bits they send. Also a reference expansion of a symbol list, a
// bitwise CRC-32, and temporary files for the decoder's input and output.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bit_writer.h"

namespace vrak::testkit {

using bytes = std::vector<uint8_t>;

// LSB-first bit output, as DEFLATE packs it.
using bit_writer = test_support::LsbBitWriter;

// Canonical codes for the given lengths (RFC 1951, 3.2.2).
inline std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths) {
    int bl_count[17] = {};
    for (int l : lengths) bl_count[l]++;
    bl_count[0] = 0;
    uint32_t next[17] = {};
    uint32_t code = 0;
    for (int bits = 1; bits <= 16; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    return codes;
}

// One decoded symbol: a literal byte, or a copy (len 3..258, dist 1..32768).
struct sym {
    int lit = -1;
    int len = 0;
    int dist = 0;
};
inline sym lit(int c) { return {c, 0, 0}; }
inline sym match(int len, int dist) { return {-1, len, dist}; }
inline std::vector<sym> literals(const std::string& s) {
    std::vector<sym> v;
    for (unsigned char c : s) v.push_back(lit(c));
    return v;
}

// Length symbol, extra bits and their value for a copy length; the same for a
// distance. Derived from the group structure rather than from tables.
struct coded {
    int symbol, extra_bits, extra;
};
inline coded length_code(int len) {
    if (len == 258) return {285, 0, 0};
    if (len < 11) return {257 + len - 3, 0, 0};
    int base = 11, symbol = 265;
    for (int eb = 1; eb <= 5; eb++)
        for (int i = 0; i < 4; i++, symbol++, base += 1 << eb)
            if (len < base + (1 << eb)) return {symbol, eb, len - base};
    return {-1, 0, 0};
}
inline coded distance_code(int dist) {
    if (dist <= 4) return {dist - 1, 0, 0};
    int base = 5, symbol = 4;
    for (int eb = 1; eb <= 13; eb++)
        for (int i = 0; i < 2; i++, symbol++, base += 1 << eb)
            if (dist < base + (1 << eb)) return {symbol, eb, dist - base};
    return {-1, 0, 0};
}

inline void block_header(bit_writer& bw, bool final, int type) {
    bw.put(final ? 1 : 0, 1);
    bw.put(static_cast<uint32_t>(type), 2);
}

inline void stored_block(bit_writer& bw, bool final, const bytes& data) {
    block_header(bw, final, 0);
    bw.align();
    uint32_t len = static_cast<uint32_t>(data.size());
    bw.put(len, 16);
    bw.put(~len & 0xffff, 16);
    for (uint8_t c : data) bw.put(c, 8);
}

// Sends symbols (and the end of block) with the given codes.
inline void put_symbols(bit_writer& bw, const std::vector<sym>& syms, const std::vector<int>& ll,
                        const std::vector<int>& dl) {
    auto lc = canonical_codes(ll);
    auto dc = canonical_codes(dl);
    for (const sym& s : syms) {
        if (s.lit >= 0) {
            bw.put_code(lc[s.lit], ll[s.lit]);
            continue;
        }
        coded l = length_code(s.len), d = distance_code(s.dist);
        bw.put_code(lc[l.symbol], ll[l.symbol]);
        bw.put(static_cast<uint32_t>(l.extra), l.extra_bits);
        bw.put_code(dc[d.symbol], dl[d.symbol]);
        bw.put(static_cast<uint32_t>(d.extra), d.extra_bits);
    }
    bw.put_code(lc[256], ll[256]);
}

inline std::vector<int> fixed_literal_lengths() {
    std::vector<int> l(288);
    for (int i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}

inline void fixed_block(bit_writer& bw, bool final, const std::vector<sym>& syms) {
    block_header(bw, final, 1);
    put_symbols(bw, syms, fixed_literal_lengths(), std::vector<int>(30, 5));
}

// A code-length symbol with its extra bits (for 16, 17, 18).
struct cl_sym {
    int symbol;
    int extra = 0;
};

// Dynamic block header with full control: the counts as sent (nlit 257..288,
// ndist 1..32, ncl 4..19), the 19 code-length code lengths in symbol order,
// and the code-length symbols that follow.
inline void dynamic_header(bit_writer& bw, bool final, int nlit, int ndist, int ncl,
                           const std::vector<int>& cl_lengths, const std::vector<cl_sym>& seq) {
    static const int border[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
    block_header(bw, final, 2);
    bw.put(static_cast<uint32_t>(nlit - 257), 5);
    bw.put(static_cast<uint32_t>(ndist - 1), 5);
    bw.put(static_cast<uint32_t>(ncl - 4), 4);
    for (int i = 0; i < ncl; i++) bw.put(static_cast<uint32_t>(cl_lengths[border[i]]), 3);
    auto cc = canonical_codes(cl_lengths);
    for (const cl_sym& s : seq) {
        bw.put_code(cc[s.symbol], cl_lengths[s.symbol]);
        if (s.symbol == 16) bw.put(static_cast<uint32_t>(s.extra), 2);
        if (s.symbol == 17) bw.put(static_cast<uint32_t>(s.extra), 3);
        if (s.symbol == 18) bw.put(static_cast<uint32_t>(s.extra), 7);
    }
}

// The code-length code used by dynamic_block: 0..15 at 4 bits (complete).
inline std::vector<int> flat_cl_lengths() {
    std::vector<int> cl(19, 0);
    for (int i = 0; i < 16; i++) cl[i] = 4;
    return cl;
}

// Dynamic block sending every length plainly; ll and dl give the codes.
inline void dynamic_block(bit_writer& bw, bool final, const std::vector<int>& ll,
                          const std::vector<int>& dl, const std::vector<sym>& syms) {
    std::vector<cl_sym> seq;
    for (int l : ll) seq.push_back({l});
    for (int l : dl) seq.push_back({l});
    dynamic_header(bw, final, static_cast<int>(ll.size()), static_cast<int>(dl.size()), 19,
                   flat_cl_lengths(), seq);
    put_symbols(bw, syms, ll, dl);
}

// What the symbols expand to, appended to out (which holds the history).
inline void expand(std::string& out, const std::vector<sym>& syms) {
    for (const sym& s : syms) {
        if (s.lit >= 0) {
            out.push_back(static_cast<char>(s.lit));
        } else {
            for (int i = 0; i < s.len; i++) out.push_back(out[out.size() - s.dist]);
        }
    }
}

// Bitwise reflected CRC-32, independent of the table-driven one under test.
inline uint32_t crc32_of(const std::string& s) {
    uint32_t c = 0xffffffffu;
    for (unsigned char ch : s) {
        c ^= ch;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
}

inline void put_le32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_le16(bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// An unnamed temporary file, removed when closed.
struct temp_file {
    FILE* f = tmpfile();
    int fd = fileno(f);

    temp_file() = default;
    explicit temp_file(const bytes& data) {
        if (!data.empty() &&
            write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            perror("temp_file");
        lseek(fd, 0, SEEK_SET);
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file() { fclose(f); }

    std::string contents() const {
        std::string s;
        char buf[65536];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
            s.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return s;
    }
};

}  // namespace vrak::testkit
