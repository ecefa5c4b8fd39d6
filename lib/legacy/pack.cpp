// Decoder for the Huffman data of the Unix pack program: a header with the
// decoded length and the code lengths of the literals, then Huffman codes
// packed most significant bit first up to an end-of-block code.
//
// The decoder object owns, for one call, the header tables, the look-up
// table that finds codes of up to 12 bits, the bit reader and the output
// chunk.
#include "pack.h"

#include <array>
#include <cstdint>
#include <memory>

namespace vrak {

namespace {

constexpr int MAX_BITLEN = 25;  // longest code the format allows
constexpr int LITERALS = 256;
constexpr int MAX_PEEK = 12;            // width of the look-up table
constexpr unsigned OUT_CHUNK = 0x8000;  // output written at a time

static_assert(MAX_BITLEN - 1 + 8 <= 32);  // a refill never loses a bit still needed

// Counts whose codes leave values unused would make the decoder look for
// lengths and literals that do not exist.
[[noreturn]] void bad_header(Fault fault) { throw Error(ErrorCode::corrupt, fault); }

class PackDecoder {
  public:
    explicit PackDecoder(LegacyStream& s) : s_(s) {}
    int run();

  private:
    void read_tree();
    void build_tree();

    // Brings the input bits up to at least bits.
    void need(int bits) {
        while (valid_ < bits) {
            bitbuf_ = (bitbuf_ << 8) | static_cast<uint32_t>(s_.in.fetch_byte());
            valid_ += 8;
        }
    }

    void flush() {
        s_.write(out_.data(), outcnt_);
        outcnt_ = 0;
    }

    LegacyStream& s_;
    uint32_t orig_len_ = 0;  // length of the decoded data, from the header
    int max_len_ = 0;        // L, the longest code length
    // Indexed by code length 1 to L: codes of that length (the end-of-block
    // code included at L), codes that are prefixes of longer ones, and the
    // index in literal_ of the length's first literal minus its first code
    // value.
    std::array<int, MAX_BITLEN + 1> leaves_{};
    std::array<int, MAX_BITLEN + 1> parents_{};
    std::array<int, MAX_BITLEN + 1> lit_base_{};
    std::array<uint8_t, LITERALS> literal_{};
    int peek_bits_ = 0;    // width of the look-up table: min(L, 12)
    uint32_t bitbuf_ = 0;  // input bits; bytes enter at the low end
    int valid_ = 0;        // unconsumed bits at the low end of bitbuf_
    // By the first peek_bits_ bits: the length of the code they begin, 0 for
    // a code longer than that.
    std::array<uint8_t, 1u << MAX_PEEK> table_;
    std::array<uint8_t, OUT_CHUNK> out_;
    unsigned outcnt_ = 0;  // bytes in out_
};

void PackDecoder::read_tree() {
    for (int n = 0; n < 4; n++)
        orig_len_ = (orig_len_ << 8) | static_cast<uint32_t>(s_.in.fetch_byte());

    max_len_ = s_.in.fetch_byte();
    if (max_len_ > MAX_BITLEN) bad_header(Fault::pack_code_too_long);
    if (max_len_ == 0) bad_header(Fault::pack_incomplete_code);

    int n = 0;
    for (int len = 1; len <= max_len_; len++) {
        leaves_[len] = s_.in.fetch_byte();
        n += leaves_[len];
    }
    if (n + 1 > LITERALS) bad_header(Fault::pack_too_many_leaves);

    // The count at L is stored minus 2: one for the offset, one for the
    // end-of-block code, which is not listed among the literals.
    leaves_[max_len_]++;
    int base = 0;
    for (int len = 1; len <= max_len_; len++) {
        lit_base_[len] = base;
        for (int k = leaves_[len]; k > 0; k--)
            literal_[base++] = static_cast<uint8_t>(s_.in.fetch_byte());
    }
    leaves_[max_len_]++;
}

void PackDecoder::build_tree() {
    // The counts must describe a complete prefix code: exactly 2^L codes of
    // length L once every shorter code is counted for the ones it covers.
    // Then every code value at every length names a prefix or a literal.
    uint64_t space = 0;
    for (int len = 1; len <= max_len_; len++)
        space += static_cast<uint64_t>(leaves_[len]) << (max_len_ - len);
    if (space > uint64_t{1} << max_len_) bad_header(Fault::pack_too_many_leaves);
    if (space < uint64_t{1} << max_len_) bad_header(Fault::pack_incomplete_code);

    int nodes = 0;
    for (int len = max_len_; len >= 1; len--) {
        nodes >>= 1;
        parents_[len] = nodes;
        lit_base_[len] -= nodes;
        nodes += leaves_[len];
    }

    // The codes in use take the largest values at every length, so each
    // length's entries form one block just below those of the next shorter
    // length; what is left at the bottom begins codes longer than the table.
    peek_bits_ = max_len_ < MAX_PEEK ? max_len_ : MAX_PEEK;
    uint8_t* const table = table_.data();
    uint8_t* prefixp = table + (1u << peek_bits_);
    for (int len = 1; len <= peek_bits_; len++) {
        for (int k = leaves_[len] << (peek_bits_ - len); k > 0; k--)
            *--prefixp = static_cast<uint8_t>(len);
    }
    while (prefixp > table) *--prefixp = 0;
}

int PackDecoder::run() {
    read_tree();
    build_tree();
    const uint32_t eob = static_cast<uint32_t>(leaves_[max_len_] - 1);
    const uint32_t peek_mask = (1u << peek_bits_) - 1;
    const uint8_t* const table = table_.data();

    for (;;) {
        // The end-of-block code is the longest, so peeking peek_bits bits
        // never reads past the byte that ends it.
        need(peek_bits_);
        uint32_t peek = (bitbuf_ >> (valid_ - peek_bits_)) & peek_mask;
        int len = table[peek];
        if (len > 0) {
            peek >>= peek_bits_ - len;
        } else {
            // A code longer than the table: widen one bit at a time until
            // the value is no prefix. parents_[L] is 0, so this ends at L.
            uint32_t mask = peek_mask;
            len = peek_bits_;
            do {
                len++;
                mask = (mask << 1) | 1;
                need(len);
                peek = (bitbuf_ >> (valid_ - len)) & mask;
            } while (peek < static_cast<uint32_t>(parents_[len]));
        }
        if (len == max_len_ && peek == eob) break;
        out_[outcnt_++] = literal_[peek + static_cast<uint32_t>(lit_base_[len])];
        if (outcnt_ == OUT_CHUNK) flush();
        valid_ -= len;
    }
    if (outcnt_ != 0) flush();
    // The length field holds the decoded length modulo 2^32.
    if (static_cast<uint32_t>(s_.bytes_out) != orig_len_) throw Error(ErrorCode::length);
    return 0;
}

}  // namespace

int decode_pack(LegacyStream& s) {
    auto d = std::make_unique<PackDecoder>(s);
    return d->run();
}

}  // namespace vrak
