// Decoder for the Huffman data of the Unix pack program: a header with the
// decoded length and the code lengths of the literals, then Huffman codes
// packed most significant bit first up to an end-of-block code.
//
// The look-up table that finds codes of up to 12 bits lives in outbuf, which
// the decoder does not otherwise use; output goes through window and
// flush_window. The header tables are private to this module.
#include "unpack.h"

#include <array>
#include <cstdint>

#include "util.h"
#include "command.h"

namespace vrak {

namespace {

constexpr int MAX_BITLEN = 25;  // longest code the format allows
constexpr int LITERALS = 256;
constexpr int MAX_PEEK = 12;  // width of the look-up table

static_assert((1u << MAX_PEEK) <= OUTBUFSIZ);
static_assert(MAX_BITLEN - 1 + 8 <= 32);  // a refill never loses a bit still needed

uint32_t orig_len;  // length of the decoded data, from the header
int max_len;        // L, the longest code length
// Indexed by code length 1 to L: codes of that length (the end-of-block code
// included at L), codes that are prefixes of longer ones, and the index in
// literal of the length's first literal minus its first code value.
std::array<int, MAX_BITLEN + 1> leaves;
std::array<int, MAX_BITLEN + 1> parents;
std::array<int, MAX_BITLEN + 1> lit_base;
std::array<uint8_t, LITERALS> literal;
int peek_bits;    // width of the look-up table: min(L, 12)
uint32_t bitbuf;  // input bits; bytes enter at the low end
int valid;        // unconsumed bits at the low end of bitbuf

// Counts whose codes leave values unused would make the decoder look for
// lengths and literals that do not exist.
constexpr const char* incomplete_msg = "invalid compressed data -- incomplete Huffman tree";

void read_tree() {
    orig_len = 0;
    for (int n = 0; n < 4; n++) orig_len = (orig_len << 8) | static_cast<uint32_t>(fetch_byte());

    max_len = fetch_byte();
    if (max_len > MAX_BITLEN) error("invalid compressed data -- Huffman code > 32 bits");
    if (max_len == 0) error(incomplete_msg);

    int n = 0;
    for (int len = 1; len <= max_len; len++) {
        leaves[len] = fetch_byte();
        n += leaves[len];
    }
    if (n + 1 > LITERALS) error("too many leaves in Huffman tree");

    // The count at L is stored minus 2: one for the offset, one for the
    // end-of-block code, which is not listed among the literals.
    leaves[max_len]++;
    int base = 0;
    for (int len = 1; len <= max_len; len++) {
        lit_base[len] = base;
        for (int k = leaves[len]; k > 0; k--) literal[base++] = static_cast<uint8_t>(fetch_byte());
    }
    leaves[max_len]++;
}

void build_tree() {
    // The counts must describe a complete prefix code: exactly 2^L codes of
    // length L once every shorter code is counted for the ones it covers.
    // Then every code value at every length names a prefix or a literal.
    uint64_t space = 0;
    for (int len = 1; len <= max_len; len++)
        space += static_cast<uint64_t>(leaves[len]) << (max_len - len);
    if (space > uint64_t{1} << max_len) error("too many leaves in Huffman tree");
    if (space < uint64_t{1} << max_len) error(incomplete_msg);

    int nodes = 0;
    for (int len = max_len; len >= 1; len--) {
        nodes >>= 1;
        parents[len] = nodes;
        lit_base[len] -= nodes;
        nodes += leaves[len];
    }

    // The codes in use take the largest values at every length, so each
    // length's entries form one block just below those of the next shorter
    // length; what is left at the bottom begins codes longer than the table.
    peek_bits = max_len < MAX_PEEK ? max_len : MAX_PEEK;
    uint8_t* prefixp = outbuf.data() + (1u << peek_bits);
    for (int len = 1; len <= peek_bits; len++) {
        for (int k = leaves[len] << (peek_bits - len); k > 0; k--)
            *--prefixp = static_cast<uint8_t>(len);
    }
    while (prefixp > outbuf.data()) *--prefixp = 0;
}

}  // namespace

int unpack(int in, int out) {
    ifd = in;
    ofd = out;

    read_tree();
    build_tree();
    bitbuf = 0;
    valid = 0;
    const uint32_t eob = static_cast<uint32_t>(leaves[max_len] - 1);
    const uint32_t peek_mask = (1u << peek_bits) - 1;

    auto need = [](int bits) {
        while (valid < bits) {
            bitbuf = (bitbuf << 8) | static_cast<uint32_t>(fetch_byte());
            valid += 8;
        }
    };

    for (;;) {
        // The end-of-block code is the longest, so peeking peek_bits bits
        // never reads past the byte that ends it.
        need(peek_bits);
        uint32_t peek = (bitbuf >> (valid - peek_bits)) & peek_mask;
        int len = outbuf[peek];
        if (len > 0) {
            peek >>= peek_bits - len;
        } else {
            // A code longer than the table: widen one bit at a time until
            // the value is no prefix. parents[L] is 0, so this ends at L.
            uint32_t mask = peek_mask;
            len = peek_bits;
            do {
                len++;
                mask = (mask << 1) | 1;
                need(len);
                peek = (bitbuf >> (valid - len)) & mask;
            } while (peek < static_cast<uint32_t>(parents[len]));
        }
        if (len == max_len && peek == eob) break;
        window[outcnt++] = literal[peek + static_cast<uint32_t>(lit_base[len])];
        if (outcnt == WSIZE) flush_window();
        valid -= len;
    }
    flush_window();
    // The length field holds the decoded length modulo 2^32.
    if (static_cast<uint32_t>(bytes_out) != orig_len)
        error("invalid compressed data--length error");
    return 0;
}

}  // namespace vrak
