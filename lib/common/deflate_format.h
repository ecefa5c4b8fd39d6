// Constants and code tables of the DEFLATE format (RFC 1951), written once for
// the encoder and the decoder, and the buffer sizes both build on. Read-only
// data: no state.
#pragma once

#include <array>
#include <cstdint>

namespace vrak {

// Buffer sizes.
constexpr unsigned WSIZE = 0x8000;              // the window: the farthest a match reaches back
constexpr unsigned WINDOW_SPARE = 320;          // bytes past a 64 KiB window that may be touched
constexpr unsigned OUTBUFSIZ = 16384;           // output leaves in pieces of this size
constexpr unsigned LIT_BUFSIZE = 0x8000;        // symbols per block: at most LIT_BUFSIZE - 1
constexpr unsigned DIST_BUFSIZE = LIT_BUFSIZE;  // matches per block, 16 bits each

// Matches.
constexpr unsigned MIN_MATCH = 3;
constexpr unsigned MAX_MATCH = 258;

// Alphabets and code lengths.
constexpr int MAX_BITS = 15;    // longest literal/length or distance code
constexpr int MAX_BL_BITS = 7;  // longest code-length code
constexpr int LENGTH_CODES = 29;
constexpr int LITERALS = 256;
constexpr int END_BLOCK = 256;
constexpr int L_CODES = LITERALS + 1 + LENGTH_CODES;  // 286 literal/length symbols in use
constexpr int FIXED_L_CODES = 288;                    // the fixed code also assigns 286 and 287
constexpr int D_CODES = 30;
constexpr int BL_CODES = 19;
constexpr int REP_3_6 = 16;      // code-length symbol: the previous length 3 to 6 times
constexpr int REPZ_3_10 = 17;    // 3 to 10 zero lengths
constexpr int REPZ_11_138 = 18;  // 11 to 138 zero lengths

// Block types (the two bits after the last-block bit).
constexpr int STORED_BLOCK = 0;
constexpr int STATIC_TREES = 1;
constexpr int DYN_TREES = 2;

// Length codes (symbol - 257): extra bits and first length covered.
constexpr std::array<uint8_t, LENGTH_CODES> length_extra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, LENGTH_CODES> length_base = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};

// Distance codes: extra bits and first distance covered.
constexpr std::array<uint8_t, D_CODES> dist_extra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint16_t, D_CODES> dist_base = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

// Extra bits of the code-length symbols, and the order in which a dynamic
// block header sends their code lengths.
constexpr std::array<uint8_t, BL_CODES> code_length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr std::array<uint8_t, BL_CODES> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// Code lengths of the fixed codes.
constexpr unsigned fixed_literal_length(unsigned symbol) {
    return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
constexpr unsigned FIXED_DIST_LENGTH = 5;

namespace detail {
constexpr bool codes_are_contiguous() {
    for (int c = 0; c + 1 < LENGTH_CODES - 1; c++)
        if (length_base[c] + (1u << length_extra[c]) != length_base[c + 1]) return false;
    for (int c = 0; c + 1 < D_CODES; c++)
        if (dist_base[c] + (1u << dist_extra[c]) != dist_base[c + 1]) return false;
    return true;
}
}  // namespace detail

static_assert(detail::codes_are_contiguous());
// Length 258 has its own code rather than the last of code 27's range.
static_assert(length_base[27] + (1u << length_extra[27]) - 1 == MAX_MATCH &&
              length_base[28] == MAX_MATCH && length_extra[28] == 0);
static_assert(dist_base[D_CODES - 1] + (1u << dist_extra[D_CODES - 1]) - 1 == WSIZE,
              "the farthest distance is the window");

}  // namespace vrak
