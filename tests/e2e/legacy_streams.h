// Small encoders for the legacy input formats, for the end-to-end tests:
// compress (LZW) codes at 9 bits, pack data with one fixed code, and LZH
// blocks of two fixed shapes. They write valid streams, and the pieces from
// which the tests build broken ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bit_writer.h"

namespace e2e::legacy {

// Bits packed most significant bit first (pack, LZH).
using MsbBits = vrak::test_support::MsbBitWriter;

// compress data: magic, flags, then 9-bit codes least significant bit first.
// Valid while fewer than 255 codes are given, so that the width stays 9.
inline std::string lzw9(uint8_t flags, const std::vector<unsigned>& codes) {
    vrak::test_support::LsbBitWriter w;
    for (unsigned c : codes) w.put(c & 0x1ff, 9);
    std::string s = "\x1f\x9d";
    s.push_back(static_cast<char>(flags));
    return s + w.str();
}

// A pack header by hand: length field, L, the counts as stored, and the
// literals 'a', 'b', ... that they announce.
inline std::string pack_header(uint32_t length, int max_len, const std::vector<int>& counts) {
    std::string s = "\x1f\x1e";
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(length >> shift));
    s.push_back(static_cast<char>(max_len));
    int sum = 1;
    for (int c : counts) {
        s.push_back(static_cast<char>(c));
        sum += c;
    }
    for (int i = 0; i < sum && i < 256; i++) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// pack data with one code for any bytes: L = 9; the byte values 0 to 254 have
// 8-bit codes (value + 1, code 0 being the prefix of the two 9-bit codes), and
// 255 and the end-of-block code have the 9-bit codes 0 and 1. The length field
// says length when given, else the size of data.
inline std::string pack(const std::string& data, int64_t length = -1) {
    std::vector<int> counts(9, 0);
    counts[7] = 255;  // length 8; length 9 holds the stored count 0, two codes
    std::string s =
        pack_header(static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(data.size()) : length),
                    9, counts);
    s.resize(s.size() - 256);  // the literals: 0 to 254 at 8 bits, then 255
    for (int b = 0; b < 256; b++) s.push_back(static_cast<char>(b));
    MsbBits w;
    for (unsigned char c : data) {
        if (c == 255) {
            w.put(0, 9);
        } else {
            w.put(c + 1u, 8);
        }
    }
    w.put(1, 9);
    return s + w.str();
}

// LZH: a block that codes every byte value in 8 bits. The code-length code
// has the single symbol 10 (length 8, no bits), so 256 literal lengths of 8
// follow for free; the position code is the single symbol 0.
inline void lzh_literals(MsbBits& w, const std::string& data) {
    w.put(static_cast<uint32_t>(data.size()), 16);
    w.put(0, 5);
    w.put(10, 5);
    w.put(256, 9);
    w.put(0, 4);
    w.put(0, 4);
    for (unsigned char c : data) w.put(c, 8);
}

// LZH: a block of count matches of 256 bytes at distance 1 (repeating the
// last byte), with single-symbol codes: no bits per symbol at all.
inline void lzh_repeats(MsbBits& w, unsigned count) {
    w.put(count, 16);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 9);
    w.put(509, 9);
    w.put(0, 4);
    w.put(0, 4);
}

// An LZH stream: data as literals, then repeats of its last byte, then the
// zero block size unless left out.
inline std::string lzh(const std::string& data, unsigned repeats = 0, bool final_zero = true) {
    MsbBits w;
    lzh_literals(w, data);
    if (repeats != 0) lzh_repeats(w, repeats);
    if (final_zero) w.put(0, 16);
    return "\x1f\xa0" + w.str();
}

}  // namespace e2e::legacy
