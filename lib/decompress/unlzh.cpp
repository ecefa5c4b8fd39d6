// Decoder for LZH data: LZ77 with an 8192-byte dictionary, coded in blocks
// that each carry three canonical Huffman codes (code lengths, literals and
// match lengths, match positions), read most significant bit first.
//
// Tables live in the shared buffers: the literal/length code lengths in
// outbuf, its look-up table in d_buf, the tree links for long codes in prev
// (left links in the lower half, right links in the upper half), and the
// dictionary, which doubles as the output chunk, in the first 8192 bytes of
// window. The bit reader and decoder state are private to this module.
#include "unlzh.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util.h"
#include "command.h"

namespace vrak {

namespace {

constexpr unsigned DICBIT = 13;
constexpr unsigned DICSIZ = 1u << DICBIT;  // dictionary and output chunk
constexpr unsigned MAXMATCH = 256;
constexpr unsigned THRESHOLD = 3;                        // shortest match
constexpr unsigned NC = 255 + MAXMATCH + 2 - THRESHOLD;  // literal/length symbols
constexpr int CBIT = 9;                                  // width of the literal/length count
constexpr int CODE_BIT = 16;                             // longest code
constexpr unsigned NP = DICBIT + 1;                      // position symbols
constexpr unsigned NT = CODE_BIT + 3;                    // code-length symbols
constexpr int PBIT = 4;                                  // width of the position count
constexpr int TBIT = 5;                                  // width of the code-length count
constexpr unsigned NPT = NT > NP ? NT : NP;
constexpr int C_TABLE_BITS = 12;
constexpr int PT_TABLE_BITS = 8;
constexpr int BITBUFSIZ = 16;

static_assert(NC == 510);
static_assert((1u << C_TABLE_BITS) <= DIST_BUFSIZE);
// Zero runs may set up to 531 lengths past the last counted one.
static_assert(NC + 1 + 531 <= OUTBUFSIZ);
// Tree nodes are numbered from the symbol count up, fewer than one per symbol.
static_assert(2 * NC <= WSIZE);
static_assert(DICSIZ <= sizeof(window));

std::array<uint8_t, NPT> pt_len;  // code-length code, then position code
std::array<uint16_t, 1u << PT_TABLE_BITS> pt_table;
uint8_t* const c_len = outbuf.data();
uint16_t* const c_table = d_buf.data();
uint16_t* const left = prev.data();
uint16_t* const right = prev.data() + WSIZE;

unsigned bitbuf;      // the next 16 input bits, the next one in bit 15
unsigned subbitbuf;   // the current input byte
int bitcount;         // bits of subbitbuf not yet moved into bitbuf
unsigned zero_bytes;  // zero bytes supplied after the end of the input

unsigned blocksize;  // symbols left in the current block
unsigned j;          // bytes of the current match still to copy
unsigned match_pos;  // where the current match copies from
int done;            // the data has ended

[[noreturn]] void bad_table() { error("Bad table\n"); }

unsigned next_byte() {
    int c = fetch_byte_or_eof();
    if (c >= 0) return static_cast<unsigned>(c);
    // A failed read might hide more data: never take it for the end.
    if (errno != 0) read_error();
    zero_bytes++;
    return 0;
}

// Drops the top n bits of bitbuf and brings n new bits in at the bottom.
// Past the end of the input zero bits come in, but only as look-ahead: the
// 16 bits of bitbuf and the rest of subbitbuf. Consuming any of them means
// the stream was cut short.
void fillbuf(int n) {
    bitbuf = (bitbuf << n) & 0xffff;
    while (n > bitcount) {
        n -= bitcount;
        bitbuf = (bitbuf | (subbitbuf << n)) & 0xffff;
        subbitbuf = next_byte();
        bitcount = 8;
    }
    bitcount -= n;
    bitbuf |= subbitbuf >> bitcount;
    if (zero_bytes != 0 && 8 * zero_bytes > static_cast<unsigned>(BITBUFSIZ + bitcount))
        read_error();
}

unsigned getbits(int n) {
    unsigned x = bitbuf >> (BITBUFSIZ - n);
    fillbuf(n);
    return x;
}

void init_getbits() {
    bitbuf = 0;
    subbitbuf = 0;
    bitcount = 0;
    zero_bytes = 0;
    fillbuf(BITBUFSIZ);
}

// Builds the look-up table of width tablebits for the code given by the
// lengths of nchar symbols, with tree nodes in left/right for longer codes.
// The lengths must fill the 16-bit code space exactly; that also guarantees
// that every table entry and every tree link is set.
void make_table(unsigned nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
    std::array<unsigned, 17> count{};
    std::array<unsigned, 17> weight{};
    std::array<unsigned, 18> start{};

    for (unsigned i = 0; i < nchar; i++) {
        if (bitlen[i] > 16) bad_table();
        count[bitlen[i]]++;
    }
    start[1] = 0;
    for (unsigned i = 1; i <= 16; i++) start[i + 1] = start[i] + (count[i] << (16 - i));
    if (start[17] != 1u << 16) bad_table();

    const int jutbits = 16 - tablebits;
    for (int i = 1; i <= tablebits; i++) {
        start[i] >>= jutbits;
        weight[i] = 1u << (tablebits - i);
    }
    for (int i = tablebits + 1; i <= 16; i++) weight[i] = 1u << (16 - i);

    // Entries from the first long code on will hold tree roots.
    for (unsigned i = start[tablebits + 1] >> jutbits; i < 1u << tablebits; i++) table[i] = 0;

    unsigned avail = nchar;
    const unsigned mask = 1u << (15 - tablebits);
    for (unsigned ch = 0; ch < nchar; ch++) {
        unsigned len = bitlen[ch];
        if (len == 0) continue;
        unsigned nextcode = start[len] + weight[len];
        if (len <= static_cast<unsigned>(tablebits)) {
            for (unsigned i = start[len]; i < nextcode; i++) table[i] = static_cast<uint16_t>(ch);
        } else {
            unsigned k = start[len];
            uint16_t* p = &table[k >> jutbits];
            for (unsigned i = len - static_cast<unsigned>(tablebits); i != 0; i--) {
                if (*p == 0) {
                    right[avail] = left[avail] = 0;
                    *p = static_cast<uint16_t>(avail++);
                }
                p = (k & mask) ? &right[*p] : &left[*p];
                k <<= 1;
            }
            *p = static_cast<uint16_t>(ch);
        }
        start[len] = nextcode;
    }
}

// Follows the tree below a look-up entry that is a node (nchar or more),
// testing the bits of bitbuf below the table bits from the highest down.
unsigned walk_tree(unsigned node, unsigned nchar, int tablebits) {
    unsigned mask = 1u << (BITBUFSIZ - 1 - tablebits);
    while (node >= nchar) {
        node = (bitbuf & mask) ? right[node] : left[node];
        mask >>= 1;
    }
    return node;
}

// Reads the code-length code (nn = 19, nbit = 5, zero run after index 2) or
// the position code (nn = 14, nbit = 4, i_special = -1).
void read_pt_len(unsigned nn, int nbit, int i_special) {
    unsigned n = getbits(nbit);
    if (n == 0) {
        unsigned c = getbits(nbit);
        if (c >= nn) bad_table();
        for (unsigned i = 0; i < nn; i++) pt_len[i] = 0;
        for (auto& e : pt_table) e = static_cast<uint16_t>(c);
        return;
    }
    if (n > NPT) bad_table();
    unsigned i = 0;
    while (i < n) {
        unsigned c = bitbuf >> (BITBUFSIZ - 3);
        if (c == 7) {
            unsigned mask = 1u << (BITBUFSIZ - 1 - 3);
            while (mask & bitbuf) {
                mask >>= 1;
                c++;
            }
            if (c > 16) bad_table();
        }
        fillbuf(c < 7 ? 3 : static_cast<int>(c) - 3);
        pt_len[i++] = static_cast<uint8_t>(c);
        if (static_cast<int>(i) == i_special) {
            for (unsigned z = getbits(2); z > 0; z--) pt_len[i++] = 0;
        }
    }
    while (i < nn) pt_len[i++] = 0;
    make_table(nn, pt_len.data(), PT_TABLE_BITS, pt_table.data());
}

void read_c_len() {
    unsigned n = getbits(CBIT);
    if (n == 0) {
        unsigned c = getbits(CBIT);
        if (c >= NC) bad_table();
        std::memset(c_len, 0, NC);
        for (unsigned i = 0; i < 1u << C_TABLE_BITS; i++) c_table[i] = static_cast<uint16_t>(c);
        return;
    }
    unsigned i = 0;
    while (i < n) {
        unsigned c = pt_table[bitbuf >> (BITBUFSIZ - PT_TABLE_BITS)];
        if (c >= NT) c = walk_tree(c, NT, PT_TABLE_BITS);
        fillbuf(pt_len[c]);
        if (c <= 2) {
            unsigned run;
            if (c == 0)
                run = 1;
            else if (c == 1)
                run = getbits(4) + 3;
            else
                run = getbits(CBIT) + 20;
            // Runs may pass n and NC; outbuf has room and the excess is ignored.
            std::memset(c_len + i, 0, run);
            i += run;
        } else {
            c_len[i++] = static_cast<uint8_t>(c - 2);
        }
    }
    if (i < NC) std::memset(c_len + i, 0, NC - i);
    make_table(NC, c_len, C_TABLE_BITS, c_table);
}

// The next literal/length symbol, or NC at the end of the data.
unsigned decode_c() {
    if (blocksize == 0) {
        // A block size of 0 ends the data. Streams do not always carry it:
        // then it reads as zero bits past the end of the input.
        if (bitbuf == 0) return NC;
        blocksize = getbits(16);
        read_pt_len(NT, TBIT, 3);
        read_c_len();
        read_pt_len(NP, PBIT, -1);
    }
    blocksize--;
    unsigned c = c_table[bitbuf >> (BITBUFSIZ - C_TABLE_BITS)];
    if (c >= NC) c = walk_tree(c, NC, C_TABLE_BITS);
    fillbuf(c_len[c]);
    return c;
}

// The next match position, 0 to 8191.
unsigned decode_p() {
    unsigned p = pt_table[bitbuf >> (BITBUFSIZ - PT_TABLE_BITS)];
    if (p >= NP) p = walk_tree(p, NP, PT_TABLE_BITS);
    fillbuf(pt_len[p]);
    if (p != 0) p = (1u << (p - 1)) + getbits(static_cast<int>(p) - 1);
    return p;
}

void huf_decode_start() {
    init_getbits();
    blocksize = 0;
}

void decode_start() {
    // A match reaching before the first byte of this stream copies zeros,
    // never what an earlier file left in the window.
    std::memset(window.data(), 0, DICSIZ);
    huf_decode_start();
    j = 0;
    match_pos = 0;
    done = 0;
}

// Fills buffer, which doubles as the dictionary, with up to count bytes;
// fewer only when the data ends. A match may stay pending for the next call.
unsigned decode(unsigned count, uint8_t* buffer) {
    unsigned r = 0;
    while (j > 0) {
        buffer[r] = buffer[match_pos];
        match_pos = (match_pos + 1) & (DICSIZ - 1);
        j--;
        if (++r == count) return r;
    }
    for (;;) {
        unsigned c = decode_c();
        if (c == NC) {
            done = 1;
            return r;
        }
        if (c <= 255) {
            buffer[r] = static_cast<uint8_t>(c);
            if (++r == count) return r;
        } else {
            j = c - (256 - THRESHOLD);
            match_pos = (r - decode_p() - 1) & (DICSIZ - 1);
            while (j > 0) {
                buffer[r] = buffer[match_pos];
                match_pos = (match_pos + 1) & (DICSIZ - 1);
                j--;
                if (++r == count) return r;
            }
        }
    }
}

}  // namespace

int unlzh(int in, int out) {
    ifd = in;
    ofd = out;
    decode_start();
    while (!done) {
        unsigned n = decode(DICSIZ, window.data());
        if (!test && n > 0) {
            write_buf(out, window.data(), n);
            bytes_out += n;
        }
    }
    return 0;
}

}  // namespace vrak
