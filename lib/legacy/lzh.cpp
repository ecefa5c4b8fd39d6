// Decoder for LZH data: LZ77 with an 8192-byte dictionary, coded in blocks
// that each carry three canonical Huffman codes (code lengths, literals and
// match lengths, match positions), read most significant bit first.
//
// The decoder object owns its tables (the literal/length code lengths and
// look-up table, the tree links for long codes, the dictionary, which doubles
// as the output chunk), the bit reader and the decoder state, for one call.
#include "lzh.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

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
constexpr unsigned TREE_NODES = 0x8000;  // entries of each of the left and right links
// Zero runs may set up to 531 lengths past the last counted one.
constexpr unsigned C_LEN_ROOM = NC + 1 + 531;

static_assert(NC == 510);
// Tree nodes are numbered from the symbol count up, fewer than one per symbol.
static_assert(2 * NC <= TREE_NODES);

[[noreturn]] void bad_table() { throw Error(ErrorCode::corrupt, Fault::lzh_bad_table); }

class LzhDecoder {
  public:
    explicit LzhDecoder(LegacyStream& s) : s_(s) {}
    int run();

  private:
    unsigned next_byte();
    void fillbuf(int n);
    unsigned getbits(int n);
    void init_getbits();
    void make_table(unsigned nchar, const uint8_t* bitlen, int tablebits, uint16_t* table);
    unsigned walk_tree(unsigned node, unsigned nchar, int tablebits) const;
    void read_pt_len(unsigned nn, int nbit, int i_special);
    void read_c_len();
    unsigned decode_c();
    unsigned decode_p();
    void decode_start();
    unsigned decode(unsigned count, uint8_t* buffer);

    LegacyStream& s_;
    std::array<uint8_t, C_LEN_ROOM> c_len_;
    std::array<uint16_t, 1u << C_TABLE_BITS> c_table_;
    std::array<uint16_t, TREE_NODES> left_;  // tree links of codes longer than a table's width
    std::array<uint16_t, TREE_NODES> right_;
    std::array<uint8_t, DICSIZ> dictionary_;
    std::array<uint8_t, NPT> pt_len_{};  // code-length code, then position code
    std::array<uint16_t, 1u << PT_TABLE_BITS> pt_table_{};

    unsigned bitbuf_ = 0;      // the next 16 input bits, the next one in bit 15
    unsigned subbitbuf_ = 0;   // the current input byte
    int bitcount_ = 0;         // bits of subbitbuf_ not yet moved into bitbuf_
    unsigned zero_bytes_ = 0;  // zero bytes supplied after the end of the input

    unsigned blocksize_ = 0;  // symbols left in the current block
    unsigned j_ = 0;          // bytes of the current match still to copy
    unsigned match_pos_ = 0;  // where the current match copies from
    bool done_ = false;       // the data has ended
};

unsigned LzhDecoder::next_byte() {
    int ch = s_.in.fetch_byte_or_eof();
    if (ch >= 0) return static_cast<unsigned>(ch);
    // A failed read might hide more data: never take it for the end.
    if (errno != 0) throw_read_error(errno);
    zero_bytes_++;
    return 0;
}

// Drops the top n bits of bitbuf and brings n new bits in at the bottom.
// Past the end of the input zero bits come in, but only as look-ahead: the
// 16 bits of bitbuf and the rest of subbitbuf. Consuming any of them means
// the stream was cut short.
void LzhDecoder::fillbuf(int n) {
    bitbuf_ = (bitbuf_ << n) & 0xffff;
    while (n > bitcount_) {
        n -= bitcount_;
        bitbuf_ = (bitbuf_ | (subbitbuf_ << n)) & 0xffff;
        subbitbuf_ = next_byte();
        bitcount_ = 8;
    }
    bitcount_ -= n;
    bitbuf_ |= subbitbuf_ >> bitcount_;
    if (zero_bytes_ != 0 && 8 * zero_bytes_ > static_cast<unsigned>(BITBUFSIZ + bitcount_))
        throw_read_error(0);
}

unsigned LzhDecoder::getbits(int n) {
    unsigned x = bitbuf_ >> (BITBUFSIZ - n);
    fillbuf(n);
    return x;
}

void LzhDecoder::init_getbits() {
    bitbuf_ = 0;
    subbitbuf_ = 0;
    bitcount_ = 0;
    zero_bytes_ = 0;
    fillbuf(BITBUFSIZ);
}

// Builds the look-up table of width tablebits for the code given by the
// lengths of nchar symbols, with tree nodes in left/right for longer codes.
// The lengths must fill the 16-bit code space exactly; that also guarantees
// that every table entry and every tree link is set.
void LzhDecoder::make_table(unsigned nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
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
                    right_[avail] = left_[avail] = 0;
                    *p = static_cast<uint16_t>(avail++);
                }
                p = (k & mask) ? &right_[*p] : &left_[*p];
                k <<= 1;
            }
            *p = static_cast<uint16_t>(ch);
        }
        start[len] = nextcode;
    }
}

// Follows the tree below a look-up entry that is a node (nchar or more),
// testing the bits of bitbuf below the table bits from the highest down.
unsigned LzhDecoder::walk_tree(unsigned node, unsigned nchar, int tablebits) const {
    unsigned mask = 1u << (BITBUFSIZ - 1 - tablebits);
    while (node >= nchar) {
        node = (bitbuf_ & mask) ? right_[node] : left_[node];
        mask >>= 1;
    }
    return node;
}

// Reads the code-length code (nn = 19, nbit = 5, zero run after index 2) or
// the position code (nn = 14, nbit = 4, i_special = -1).
void LzhDecoder::read_pt_len(unsigned nn, int nbit, int i_special) {
    unsigned n = getbits(nbit);
    if (n == 0) {
        unsigned ch = getbits(nbit);
        if (ch >= nn) bad_table();
        for (unsigned i = 0; i < nn; i++) pt_len_[i] = 0;
        for (auto& e : pt_table_) e = static_cast<uint16_t>(ch);
        return;
    }
    if (n > NPT) bad_table();
    unsigned i = 0;
    while (i < n) {
        unsigned ch = bitbuf_ >> (BITBUFSIZ - 3);
        if (ch == 7) {
            unsigned mask = 1u << (BITBUFSIZ - 1 - 3);
            while (mask & bitbuf_) {
                mask >>= 1;
                ch++;
            }
            if (ch > 16) bad_table();
        }
        fillbuf(ch < 7 ? 3 : static_cast<int>(ch) - 3);
        pt_len_[i++] = static_cast<uint8_t>(ch);
        if (static_cast<int>(i) == i_special) {
            for (unsigned z = getbits(2); z > 0; z--) pt_len_[i++] = 0;
        }
    }
    while (i < nn) pt_len_[i++] = 0;
    make_table(nn, pt_len_.data(), PT_TABLE_BITS, pt_table_.data());
}

void LzhDecoder::read_c_len() {
    unsigned n = getbits(CBIT);
    if (n == 0) {
        unsigned ch = getbits(CBIT);
        if (ch >= NC) bad_table();
        std::memset(c_len_.data(), 0, NC);
        for (unsigned i = 0; i < 1u << C_TABLE_BITS; i++) c_table_[i] = static_cast<uint16_t>(ch);
        return;
    }
    unsigned i = 0;
    while (i < n) {
        unsigned ch = pt_table_[bitbuf_ >> (BITBUFSIZ - PT_TABLE_BITS)];
        if (ch >= NT) ch = walk_tree(ch, NT, PT_TABLE_BITS);
        fillbuf(pt_len_[ch]);
        if (ch <= 2) {
            unsigned run;
            if (ch == 0)
                run = 1;
            else if (ch == 1)
                run = getbits(4) + 3;
            else
                run = getbits(CBIT) + 20;
            // Runs may pass n and NC; c_len_ has room and the excess is ignored.
            std::memset(c_len_.data() + i, 0, run);
            i += run;
        } else {
            c_len_[i++] = static_cast<uint8_t>(ch - 2);
        }
    }
    if (i < NC) std::memset(c_len_.data() + i, 0, NC - i);
    make_table(NC, c_len_.data(), C_TABLE_BITS, c_table_.data());
}

// The next literal/length symbol, or NC at the end of the data.
unsigned LzhDecoder::decode_c() {
    if (blocksize_ == 0) {
        // A block size of 0 ends the data. Streams do not always carry it:
        // then it reads as zero bits past the end of the input.
        if (bitbuf_ == 0) return NC;
        blocksize_ = getbits(16);
        read_pt_len(NT, TBIT, 3);
        read_c_len();
        read_pt_len(NP, PBIT, -1);
    }
    blocksize_--;
    unsigned ch = c_table_[bitbuf_ >> (BITBUFSIZ - C_TABLE_BITS)];
    if (ch >= NC) ch = walk_tree(ch, NC, C_TABLE_BITS);
    fillbuf(c_len_[ch]);
    return ch;
}

// The next match position, 0 to 8191.
unsigned LzhDecoder::decode_p() {
    unsigned p = pt_table_[bitbuf_ >> (BITBUFSIZ - PT_TABLE_BITS)];
    if (p >= NP) p = walk_tree(p, NP, PT_TABLE_BITS);
    fillbuf(pt_len_[p]);
    if (p != 0) p = (1u << (p - 1)) + getbits(static_cast<int>(p) - 1);
    return p;
}

void LzhDecoder::decode_start() {
    // A match reaching before the first byte of this stream copies zeros,
    // never what an earlier input left in the window.
    dictionary_.fill(0);
    init_getbits();
    blocksize_ = 0;
    j_ = 0;
    match_pos_ = 0;
    done_ = false;
}

// Fills buffer, which doubles as the dictionary, with up to count bytes;
// fewer only when the data ends. A match may stay pending for the next call.
unsigned LzhDecoder::decode(unsigned count, uint8_t* buffer) {
    unsigned r = 0;
    while (j_ > 0) {
        buffer[r] = buffer[match_pos_];
        match_pos_ = (match_pos_ + 1) & (DICSIZ - 1);
        j_--;
        if (++r == count) return r;
    }
    for (;;) {
        unsigned ch = decode_c();
        if (ch == NC) {
            done_ = true;
            return r;
        }
        if (ch <= 255) {
            buffer[r] = static_cast<uint8_t>(ch);
            if (++r == count) return r;
        } else {
            j_ = ch - (256 - THRESHOLD);
            match_pos_ = (r - decode_p() - 1) & (DICSIZ - 1);
            while (j_ > 0) {
                buffer[r] = buffer[match_pos_];
                match_pos_ = (match_pos_ + 1) & (DICSIZ - 1);
                j_--;
                if (++r == count) return r;
            }
        }
    }
}

int LzhDecoder::run() {
    decode_start();
    while (!done_) {
        unsigned n = decode(DICSIZ, dictionary_.data());
        if (n > 0) s_.write(dictionary_.data(), n);
    }
    return 0;
}

}  // namespace

int decode_lzh(LegacyStream& s) {
    auto d = std::make_unique<LzhDecoder>(s);
    return d->run();
}

}  // namespace vrak
