// DEFLATE decoder: multi-level Huffman decoding tables (huft_build,
// huft_free, over a caller's TableArena) and Inflater, which decodes one
// stream at a time from the input buffer of a DecodeContext into its window.
#pragma once

#include <array>
#include <cstdint>

#include "context.h"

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

// Where huft_build takes its tables from: a fixed block of entries while it
// has room, which the tables of any one DEFLATE block leave (they take about
// a thousand entries), and malloc beyond it. The block starts over once
// every table taken from it has been released, as happens after each block.
class TableArena {
  public:
    TableArena() = default;
    TableArena(const TableArena&) = delete;
    TableArena& operator=(const TableArena&) = delete;

    // A block of entries; null when memory is exhausted.
    decode_entry* alloc(unsigned entries);
    void release(decode_entry* blk);

  private:
    static constexpr unsigned ENTRIES = 4096;
    std::array<decode_entry, ENTRIES> entries_;
    unsigned used_ = 0;  // entries handed out since the block was last empty
    unsigned live_ = 0;  // tables taken from it and not yet released
};

// Builds the decoding tables of the canonical code given by lengths[0..nsym).
// Symbols below nsimple decode to themselves (kind 16, or 15 for 256 and up);
// the others take kind extra[sym - nsimple] and value base[sym - nsimple].
// *bits is the preferred root width on entry and the width used on return.
// Result: 0 complete (or a single one-bit code), 1 incomplete (the tables are
// built and belong to the caller), 2 over-subscribed or invalid lengths
// (nothing allocated), 3 out of memory (nothing left allocated).
int huft_build(TableArena& arena, const unsigned* lengths, unsigned nsym, unsigned nsimple,
               const uint16_t* base, const uint16_t* extra, decode_entry** root, int* bits);

// Releases every table of the build whose root is given, into the arena it
// was built from; null is allowed.
int huft_free(TableArena& arena, decode_entry* root);

// The flat tables of the fast decoding loop, built for every fixed and
// dynamic block from the same code lengths as the multi-level tables.
constexpr unsigned FAST_LBITS = 11;  // root width of the fast literal/length table
constexpr unsigned FAST_DBITS = 8;   // root width of the fast distance table
constexpr unsigned MAX_CODE = 15;    // longest code the block header can send
// A sub-table per long code at most, each of at most 2^(15 - root) entries.
constexpr unsigned FAST_LSIZE = (1u << FAST_LBITS) + 288 * (1u << (MAX_CODE - FAST_LBITS));
constexpr unsigned FAST_DSIZE = (1u << FAST_DBITS) + 32 * (1u << (MAX_CODE - FAST_DBITS));
static_assert(FAST_LSIZE + FAST_DSIZE < (1u << 15), "offsets fit in 15 bits");

// The literal/length table, then the distance table, in one array so that
// the decoder addresses both from one register. Links hold offsets from the
// start of the array.
struct fast_tables {
    alignas(64) std::array<uint32_t, FAST_LSIZE + FAST_DSIZE> t;
};

// Decodes DEFLATE streams from c's input into c's window, flushing every
// 32 KiB (and the rest at the end) through c.flush_window. Owns the bit
// buffer, whether the current stream has filled the window once (which
// decides how far back a copy may reach), the table arena and the fast
// tables of dynamic blocks. One Inflater per context; it keeps nothing
// between streams.
class Inflater {
  public:
    explicit Inflater(DecodeContext& c) : c_(c) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes one whole stream from the current input position. On success
    // the input position stands on the first byte after the stream. 0
    // success, 1 format violation, 2 block type 3 or over-subscribed lengths,
    // 3 out of table memory. The end of the input throws (Error).
    int inflate();

    TableArena& arena() { return arena_; }

  private:
    int inflate_block(int* last);
    int inflate_stored();
    int inflate_fixed();
    int inflate_dynamic();
    int inflate_codes(const fast_tables* fast, const decode_entry* tl, const decode_entry* td,
                      int bl, int bd);

    DecodeContext& c_;
    uint32_t bb_ = 0;             // bit buffer, next bit in bit 0
    unsigned bk_ = 0;             // valid bits in bb_
    bool window_filled_ = false;  // this stream has produced 32768 bytes or more
    TableArena arena_;
    fast_tables dynamic_fast_;  // rebuilt for every dynamic block
};

}  // namespace vrak
