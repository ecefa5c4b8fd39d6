// DEFLATE decoder: multi-level Huffman decoding tables (huft_build,
// huft_free) and the block inflater that decodes one stream from the input
// buffer into the 32 KiB output window.
#pragma once

#include <cstdint>

namespace vrak {

// One entry of a decoding table. kind 0..13: length or distance base with
// that many extra bits; 15: end of block; 16: simple symbol (literal or
// code-length symbol); 17..32: link to a sub-table indexed by kind - 16
// further bits; 99: no valid code. nbits is the number of code bits the
// entry accounts for at its level.
struct decode_entry {
    uint8_t kind;
    uint8_t nbits;
    union {
        uint16_t value;
        decode_entry* subtable;
    };
};

constexpr unsigned KIND_END_OF_BLOCK = 15;
constexpr unsigned KIND_SIMPLE = 16;
constexpr unsigned KIND_INVALID = 99;

constexpr unsigned BMAX = 16;    // longest code length accepted by huft_build
constexpr unsigned N_MAX = 288;  // most symbols in one build

// Builds the decoding tables of the canonical code given by lengths[0..nsym).
// Symbols below nsimple decode to themselves (kind 16, or 15 for 256 and up);
// the others take kind extra[sym - nsimple] and value base[sym - nsimple].
// *bits is the preferred root width on entry and the width used on return.
// Result: 0 complete (or a single one-bit code), 1 incomplete (the tables are
// built and belong to the caller), 2 over-subscribed or invalid lengths
// (nothing allocated), 3 out of memory (nothing left allocated).
int huft_build(const unsigned* lengths, unsigned nsym, unsigned nsimple, const uint16_t* base,
               const uint16_t* extra, decode_entry** root, int* bits);

// Releases every table of the build whose root is given; null is allowed.
int huft_free(decode_entry* root);

// Decodes one whole stream from the current input position into the window,
// flushing it through flush_window. On success the input position stands on
// the first byte after the stream. 0 success, 1 format violation, 2 block type
// 3 or over-subscribed lengths, 3 out of table memory.
int inflate();

// The steps of inflate, continuing the bit buffer and window position of the
// stream that inflate started; same results.
int inflate_block(int* last);
int inflate_stored();
int inflate_fixed();
int inflate_dynamic();
int inflate_codes(const decode_entry* tl, const decode_entry* td, int bl, int bd);

}  // namespace vrak
