// DEFLATE decoder: multi-level Huffman decoding tables (build_decode_tables,
// free_decode_tables, over a caller's TableArena) and Inflater, which decodes one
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

constexpr unsigned MAX_CODE_BITS = 16;  // longest code length accepted by build_decode_tables
constexpr unsigned MAX_SYMBOLS = 288;   // most symbols in one build

// Where build_decode_tables takes its tables from: a fixed block of entries while it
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

// What a table build found: a complete code (or a single one-bit code); an
// incomplete one (the tables are built and belong to the caller);
// over-subscribed or invalid lengths (nothing allocated); exhausted memory
// (nothing left allocated).
enum class BuildResult : uint8_t { complete, incomplete, invalid, no_memory };

// How the decoding of a stream or a block ended: decoded; a format
// violation; block type 3 or over-subscribed code lengths; out of table
// memory. The values are those of the parallel decoder's int results.
enum class InflateResult : int { ok = 0, corrupt = 1, invalid = 2, no_memory = 3 };

// Builds the decoding tables of the canonical code given by lengths[0..nsym).
// Symbols below nsimple decode to themselves (kind 16, or 15 for 256 and up);
// the others take kind extra[sym - nsimple] and value base[sym - nsimple].
// *bits is the preferred root width on entry and the width used on return.
BuildResult build_decode_tables(TableArena& arena, const unsigned* lengths, unsigned nsym,
                                unsigned nsimple, const uint16_t* base, const uint16_t* extra,
                                decode_entry** root, int* bits);

// Releases every table of the build whose root is given, into the arena it
// was built from; null is allowed.
void free_decode_tables(TableArena& arena, decode_entry* root);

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

// A stream held in memory, for decoding a piece of it away from any context
// (the parallel decoder's workers): pos is the next bit, counted from
// data[0]; no bit past limit is consumed, and limit leaves PIECE_IN_MARGIN
// readable bytes after it.
constexpr unsigned PIECE_IN_MARGIN = 16;
struct piece_bits {
    const uint8_t* data;
    uint64_t pos;
    uint64_t limit;
    bool overrun = false;  // a read went past limit
};

// A block header read by piece_header: the final flag, the type (0 stored,
// 1 fixed, 2 dynamic), a stored block's length (pos then stands on its data)
// and the fast tables of a fixed or dynamic block.
struct piece_block {
    bool last = false;
    unsigned type = 0;
    unsigned stored_len = 0;
    const fast_tables* tables = nullptr;
};

// Reads the block header at b.pos with the checks the Inflater makes; the
// tables of a dynamic block go to dyn, built from arena. False where the
// Inflater would refuse the block (or might: an incomplete code, which it
// reports) and where the header reaches past b.limit.
bool piece_header(piece_bits& b, TableArena& arena, fast_tables& dyn, piece_block& blk);

// Decodes the codes of a fixed or dynamic block into out[n..cap), as the
// Inflater would: out[-32768..0) must be readable (the output before the
// piece, or stand-ins for it), and room for 258 entries past cap. Cells
// copy cells, so that stand-ins travel with the copies. Ends at the end of
// the block (b.pos after it), at an invalid code, at the first symbol that
// starts past b.limit (b.pos on it), or at the first whose output would pass
// cap; n counts the output.
enum class PieceEnd : uint8_t { end_of_block, invalid_code, past_limit, output_full };
PieceEnd piece_codes(piece_bits& b, const fast_tables& f, uint16_t* out, size_t& n, size_t cap);
PieceEnd piece_codes(piece_bits& b, const fast_tables& f, uint8_t* out, size_t& n, size_t cap);

// What decodes one whole DEFLATE stream at the context's input position: the
// Inflater, or a parallel decoder that drives one. The Decoder chooses which
// the member reader is given.
class StreamInflate {
  public:
    // Decodes one whole stream from the current input position. On success
    // the input position stands on the first byte after the stream. The end
    // of the input throws (Error).
    virtual InflateResult inflate() = 0;

  protected:
    ~StreamInflate() = default;
};

// Decodes DEFLATE streams from c's input into c's window, flushing every
// 32 KiB (and the rest at the end) through c.flush_window. Owns the bit
// buffer, whether the current stream has filled the window once (which
// decides how far back a copy may reach), the table arena and the fast
// tables of dynamic blocks. One Inflater per context; it keeps nothing
// between streams.
class Inflater final : public StreamInflate {
  public:
    explicit Inflater(DecodeContext& c) : c_(c) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes one whole stream from the current input position. On success
    // the input position stands on the first byte after the stream. The end
    // of the input throws (Error).
    InflateResult inflate() override;

    TableArena& arena() { return arena_; }

    // A stream a part at a time, for the parallel decoder. begin_stream starts a stream at the
    // input position; inflate_blocks decodes whole blocks while the position
    // is before stop_bit and the final block has not been decoded (*last then
    // set), with inflate's results as ints; end_stream does what inflate does after
    // the final block. bit_position is the input position in bits from the
    // first byte the context has read; set_bits and set_window_filled put
    // the Inflater where a serial run would stand after the parallel decoder
    // moved the context's input and window.
    void begin_stream();
    InflateResult inflate_blocks(uint64_t stop_bit, bool* last);
    void end_stream();
    uint64_t bit_position() const {
        return (static_cast<uint64_t>(c_.bytes_in) - c_.insize + c_.inptr) * 8 - bit_count_;
    }
    void set_bits(uint32_t b, unsigned k) {
        bit_buffer_ = b;
        bit_count_ = k;
    }
    bool window_filled() const { return window_filled_; }
    void set_window_filled(bool f) { window_filled_ = f; }

  private:
    InflateResult inflate_block(int* last);
    InflateResult inflate_stored();
    InflateResult inflate_fixed();
    InflateResult inflate_dynamic();
    InflateResult inflate_codes(const fast_tables* fast, const decode_entry* tl,
                                const decode_entry* td, int bl, int bd);

    DecodeContext& c_;
    uint32_t bit_buffer_ = 0;     // bit buffer, next bit in bit 0
    unsigned bit_count_ = 0;      // valid bits in bit_buffer_
    bool window_filled_ = false;  // this stream has produced 32768 bytes or more
    TableArena arena_;
    fast_tables dynamic_fast_;  // rebuilt for every dynamic block
};

}  // namespace vrak
