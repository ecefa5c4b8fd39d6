// DEFLATE decoder. huft_build turns code lengths into a root look-up table
// indexed by the next W stream bits plus chained sub-tables for longer codes;
// inflate decodes stored, fixed and dynamic blocks into the window, handing
// every 32 KiB of output to flush_window.
//
// Output is written linearly into the upper half of window; the lower half
// holds the 32 KiB before it. When the upper half is full it is copied to the
// lower half and flushed from there, so a copy's source is always contiguous
// memory just before its destination, and the fast decoding loop may write a
// little past the end of a copy (into bytes not yet produced, or into the
// window's spare bytes) without harming the history.
//
// Besides the multi-level tables of huft_build, which validate each code and
// drive the careful decoder, every fixed and dynamic block gets flat fast
// tables built from the same code lengths: 32-bit entries that give the bits
// to drop, a literal or a base with its extra bits, and links to small
// sub-tables. The fast loop uses them with a 64-bit bit buffer refilled a
// word at a time while plenty of input remains in inbuf; the careful decoder
// takes the last bytes of each input load byte by byte through fetch_byte.
// The fast loop only reads bytes that are already in inbuf and hands back the
// whole bytes it has not used, so the end of the input, the bytes given back
// before the trailer, the flush points and every refusal are the same
// whichever of the two decodes a symbol.
//
// Owns the bit buffer (bb, bk), the window position during a stream (kept in
// outcnt between blocks), whether this stream's output has filled the window
// at least once, which decides how far back a copy may reach, and the fast
// tables.
#include "inflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"
#include "command.h"

namespace vrak {

namespace {

// Preferred root widths of the dynamic literal/length and distance tables.
constexpr int lbits = 9;
constexpr int dbits = 6;

// Base lengths and extra bits of the length symbols 257..287; 286 and 287 are
// invalid (kind 99).
constexpr uint16_t cplens[31] = {3,  4,   5,   6,   7,   8,   9,   10, 11, 13, 15,
                                 17, 19,  23,  27,  31,  35,  43,  51, 59, 67, 83,
                                 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint16_t cplext[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2, 2,
                                 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
// Base distances and extra bits of the distance symbols 0..29.
constexpr uint16_t cpdist[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint16_t cpdext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static_assert(cplens[28] == 258 && cplens[27] + (1 << cplext[27]) - 1 == 258);
static_assert(cpdist[29] + (1 << cpdext[29]) - 1 == 32768, "the farthest distance is the window");

// Order in which the code-length code lengths are sent.
constexpr uint8_t border[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr std::array<uint16_t, 17> make_masks() {
    std::array<uint16_t, 17> m{};
    for (unsigned n = 0; n <= 16; n++) m[n] = static_cast<uint16_t>((1u << n) - 1);
    return m;
}
constexpr std::array<uint16_t, 17> mask_bits = make_masks();

uint32_t bb;         // bit buffer, next bit in bit 0
unsigned bk;         // valid bits in bb
bool window_filled;  // this stream has produced 32768 bytes or more

// Output goes to slide[0..WSIZE); slide[-WSIZE..0) holds the preceding 32 KiB.
uint8_t* const slide = window.data() + WSIZE;

// Loads whole input bytes until at least n (at most 16) bits are held.
inline void need_bits(uint32_t& b, unsigned& k, unsigned n) {
    while (k < n) {
        b |= static_cast<uint32_t>(fetch_byte()) << k;
        k += 8;
    }
}

inline void dump_bits(uint32_t& b, unsigned& k, unsigned n) {
    b >>= n;
    k -= n;
}

// Hands the full upper half to the output; it stays, in the lower half, as
// the history of what follows.
void flush_full_window() {
    std::memcpy(window.data(), slide, WSIZE);
    outcnt = WSIZE;
    flush_window();
    window_filled = true;
}

// Walks the tables from the root entry selected by the low bits of b until a
// non-link entry; null for an invalid code. Drops the bits of every link.
inline const decode_entry* decode(const decode_entry* t, uint32_t& b, unsigned& k, unsigned bits) {
    need_bits(b, k, bits);
    t += b & mask_bits[bits];
    unsigned e = t->kind;
    while (e > KIND_SIMPLE) {
        if (e == KIND_INVALID) return nullptr;
        dump_bits(b, k, t->nbits);
        e -= KIND_SIMPLE;
        need_bits(b, k, e);
        t = t->subtable + (b & mask_bits[e]);
        e = t->kind;
    }
    dump_bits(b, k, t->nbits);
    return t;
}

// ------------------------------------------------------------ fast tables
//
// Entry layout (32 bits):
//   bits 0-7    bits to drop: code length plus extra bits; for a link the
//               root width
//   bits 8-11   code length (where the extra bits start); for a link the
//               width of its sub-table
//   bit 12      end of block          bit 13  link to a sub-table
//   bit 14      not a plain length or distance (end, link or invalid)
//   bits 16-30  literal byte, base length or base distance, or the offset of
//               a link's sub-table
//   bit 31      literal
// An invalid code is an entry with bit 14 only and nothing to drop.
constexpr uint32_t F_EOB = 1u << 12;
constexpr uint32_t F_LINK = 1u << 13;
constexpr uint32_t F_EXC = 1u << 14;
constexpr uint32_t F_LIT = 1u << 31;
constexpr uint32_t F_INVALID = F_EXC;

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

fast_tables dynamic_fast;  // rebuilt for every dynamic block
fast_tables fixed_fast;    // built once: the fixed code never changes
bool fixed_fast_built;
// Set right before inflate_codes runs for a block whose fast tables are
// ready; inflate_codes takes it and clears it.
const fast_tables* pending_fast;

constexpr std::array<uint8_t, 256> make_reversed_bytes() {
    std::array<uint8_t, 256> r{};
    for (unsigned n = 0; n < 256; n++) {
        unsigned v = 0;
        for (unsigned i = 0; i < 8; i++) v |= ((n >> i) & 1u) << (7 - i);
        r[n] = static_cast<uint8_t>(v);
    }
    return r;
}
constexpr std::array<uint8_t, 256> reversed_bytes = make_reversed_bytes();

// The low len bits of code in reverse order (len at most 16).
inline unsigned reverse_bits(unsigned code, unsigned len) {
    const unsigned r = (static_cast<unsigned>(reversed_bytes[code & 0xff]) << 8) |
                       reversed_bytes[(code >> 8) & 0xff];
    return r >> (16 - len);
}

// The lengths of one code, counted and sorted.
struct length_order {
    unsigned count[BMAX + 1];  // symbols per length
    unsigned sorted[N_MAX];    // by length, then by symbol; zero lengths last
};

// Counts the symbols of each length 0..16 and lists the symbols of nonzero
// length by length, then by symbol, followed by those of length 0. The
// alphabet is handled as four quarters side by side, so that a run of equal
// lengths makes four chains of counter updates in memory instead of one.
// Lengths must be at most 16.
void sort_by_length(const unsigned* lengths, unsigned n, length_order& order) {
    unsigned* const count = order.count;
    unsigned* const sorted = order.sorted;
    constexpr unsigned G = 4;
    const unsigned q = n / G;  // the last group also takes the n % G left over
    unsigned c[G][BMAX + 1] = {};
    for (unsigned i = 0; i < q; i++)
        for (unsigned g = 0; g < G; g++) c[g][lengths[g * q + i]]++;
    for (unsigned s = G * q; s < n; s++) c[G - 1][lengths[s]]++;

    unsigned o[G][BMAX + 1];
    unsigned next = 0;
    for (unsigned len = 1; len <= BMAX + 1; len++) {
        const unsigned l = len <= BMAX ? len : 0;  // the zero lengths come last
        count[l] = 0;
        for (unsigned g = 0; g < G; g++) {
            o[g][l] = next + count[l];
            count[l] += c[g][l];
        }
        next += count[l];
    }
    for (unsigned i = 0; i < q; i++)
        for (unsigned g = 0; g < G; g++) sorted[o[g][lengths[g * q + i]]++] = g * q + i;
    for (unsigned s = G * q; s < n; s++) sorted[o[G - 1][lengths[s]]++] = s;
}

constexpr uint32_t literal_entry(unsigned sym, unsigned len) {
    return F_LIT | (sym << 16) | (len << 8) | len;
}
constexpr uint32_t base_entry(unsigned base, unsigned extra, unsigned len) {
    return (base << 16) | (len << 8) | (len + extra);
}

uint32_t lit_entry(unsigned sym, unsigned len) {
    if (sym < 256) return literal_entry(sym, len);
    if (sym == 256) return F_EXC | F_EOB | (len << 8) | len;
    const unsigned i = sym - 257;
    if (cplext[i] == KIND_INVALID) return F_INVALID;
    return base_entry(cplens[i], cplext[i], len);
}

uint32_t dist_entry(unsigned sym, unsigned len) {
    if (sym >= 30) return F_INVALID;
    return base_entry(cpdist[sym], cpdext[sym], len);
}

// Fills the table at f.t[BASE..BASE + SIZE) for the code whose lengths order
// describes (lengths of at most 15 bits; over-subscribed codes have been
// refused by huft_build already, but nothing is written out of bounds even
// then). Bit patterns without a code get F_INVALID. entry(sym, len) gives a
// symbol's entry for a code of len bits at its level.
template <unsigned ROOT, unsigned BASE, unsigned SIZE>
void build_fast(fast_tables& f, const length_order& order, uint32_t (*entry)(unsigned, unsigned)) {
    uint32_t* const t = f.t.data() + BASE;
    const unsigned* const count = order.count;
    const unsigned* const sorted = order.sorted;
    unsigned maxlen = MAX_CODE;
    while (maxlen > 0 && count[maxlen] == 0) maxlen--;

    constexpr unsigned root_size = 1u << ROOT;
    unsigned code = 0;  // canonical code, first stream bit most significant
    unsigned next = 0;  // index into sorted

    // Codes that fit the root: the table grows from 2 entries, each time
    // doubled by copying, so that the codes of each length are stored once
    // and the shorter ones replicate with the copies. Unused patterns keep
    // the initial F_INVALID.
    t[0] = t[1] = F_INVALID;
    for (unsigned len = 1; len <= ROOT; len++) {
        if (len > 1) std::copy_n(t, 1u << (len - 1), t + (1u << (len - 1)));
        for (unsigned left = count[len]; left != 0; left--) {
            t[reverse_bits(code, len)] = entry(sorted[next++], len);
            code++;
        }
        code <<= 1;
    }

    // Longer codes: a sub-table per root index that they share.
    unsigned sub = root_size;  // next free sub-table slot
    unsigned sub_width = 0;
    unsigned prefix = ~0u;  // root index of the current sub-table
    unsigned sub_start = 0;
    for (unsigned len = ROOT + 1; len <= maxlen; len++) {
        for (unsigned left = count[len]; left != 0; left--) {
            const unsigned s = sorted[next++];
            const unsigned rev = reverse_bits(code, len);
            const unsigned p = rev & (root_size - 1);
            if (p != prefix) {
                // The sub-table is as wide as the codes under this prefix
                // need: widen while the codes still to place at the next
                // lengths do not fill it.
                unsigned w = len - ROOT;
                int room = (1 << w) - static_cast<int>(left);
                while (ROOT + w < maxlen && room > 0) {
                    w++;
                    room = room * 2 - static_cast<int>(count[ROOT + w]);
                }
                if (sub + (1u << w) > SIZE) return;  // cannot happen for a valid code
                prefix = p;
                sub_start = sub;
                sub_width = w;
                sub += 1u << w;
                std::fill(t + sub_start, t + sub, F_INVALID);
                t[p] = F_EXC | F_LINK | ((BASE + sub_start) << 16) | (w << 8) | ROOT;
            }
            const uint32_t e = entry(s, len - ROOT);
            for (unsigned i = rev >> ROOT; i < (1u << sub_width); i += 1u << (len - ROOT))
                t[sub_start + i] = e;
            code++;
        }
        code <<= 1;
    }
}

void build_fast_tables(fast_tables& f, const length_order& lit, const length_order& dist) {
    build_fast<FAST_LBITS, 0, FAST_LSIZE>(f, lit, lit_entry);
    build_fast<FAST_DBITS, FAST_LSIZE, FAST_DSIZE>(f, dist, dist_entry);
}

constexpr std::array<unsigned, 288> make_fixed_lengths() {
    std::array<unsigned, 288> l{};
    for (unsigned i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}
constexpr std::array<unsigned, 288> fixed_lengths = make_fixed_lengths();

// ------------------------------------------------------------ fast loop

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void copy8(uint8_t* d, const uint8_t* s) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    std::memcpy(d, &v, 8);
}

inline void copy16(uint8_t* d, const uint8_t* s) {
    uint8_t v[16];
    std::memcpy(v, s, 16);
    std::memcpy(d, v, 16);
}

// Bytes of input the fast loop needs at the top of an iteration: two 8-byte
// refills, each of which may advance by 7 bytes, stay within insize.
constexpr unsigned FAST_IN_MARGIN = 16;
// How far one iteration may write past the end of the upper half: it starts
// below it, writes two literals or a literal and a copy of up to 258 bytes,
// and a copy may store up to 15 bytes beyond its last byte (48 in all for a
// short one).
constexpr unsigned FAST_OUT_OVERRUN = 2 + 258 + 15;
static_assert(FAST_OUT_OVERRUN <= WINDOW_SPARE);

inline void store64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Fills out[0..end - out) with the pattern of the dist (1 to 7) bytes before
// it, as a front-to-back copy would, in 8-byte stores that may pass end by up
// to 14 bytes. The pattern is built in a register, so that no store has to
// wait for the one before. Kept out of the fast loop: such copies are rare.
[[gnu::noinline]] void copy_near(uint8_t* out, unsigned dist, uint8_t* end) {
    const uint64_t m = load64(out - dist) & ((uint64_t{1} << (8 * dist)) - 1);
    uint64_t pattern = m;
    for (unsigned k = dist; k < 8; k += dist) pattern |= m << (8 * k);
    const unsigned step = 8 - 8 % dist;  // a whole number of periods
    do {
        store64(out, pattern);
        store64(out + step, pattern);
        out += 2 * step;
    } while (out < end);
}

// Bit sources for read_code_lengths: the careful one loads byte by byte
// through fetch_byte; the word one refills a 64-bit buffer from inbuf, for
// callers that know the input buffer holds every byte it may need.
struct careful_bits {
    uint32_t b;
    unsigned k;
    void need(unsigned n) { need_bits(b, k, n); }
    unsigned peek() const { return b; }
    void drop(unsigned n) { dump_bits(b, k, n); }
};

struct word_bits {
    uint64_t bitbuf;
    unsigned bitsleft;
    const uint8_t* in;
    void need(unsigned n) {
        if (bitsleft < n) {
            bitbuf |= load64(in) << bitsleft;
            in += (63 - bitsleft) >> 3;
            bitsleft |= 56;
        }
    }
    unsigned peek() const { return static_cast<unsigned>(bitbuf); }
    void drop(unsigned n) {
        bitbuf >>= n;
        bitsleft -= n;
    }
};

// The most bytes the code lengths of a dynamic block take (316 lengths of at
// most 14 bits each), plus a refill's look-ahead.
constexpr unsigned LENGTHS_IN_MARGIN = (286 + 30) * 14 / 8 + 16;

// Reads n code lengths with the code-length code tl (root width bl, no
// sub-tables) into ll, expanding the repeat symbols. False for an invalid
// code or a repeat past the end.
template <class Bits>
bool read_code_lengths(Bits& bits, const decode_entry* tl, unsigned bl, unsigned n, unsigned* ll) {
    const unsigned mask = mask_bits[bl];
    unsigned prev_len = 0;
    for (unsigned i = 0; i < n;) {
        bits.need(bl);
        const decode_entry* t = tl + (bits.peek() & mask);
        if (t->kind != KIND_SIMPLE) return false;  // no code, or (impossible at width <= 7) a link
        bits.drop(t->nbits);
        const unsigned sym = t->value;
        unsigned repeat;
        unsigned len;
        if (sym < 16) {
            ll[i++] = prev_len = sym;
            continue;
        } else if (sym == 16) {
            bits.need(2);
            repeat = 3 + (bits.peek() & 3);
            bits.drop(2);
            len = prev_len;
        } else if (sym == 17) {
            bits.need(3);
            repeat = 3 + (bits.peek() & 7);
            bits.drop(3);
            len = prev_len = 0;
        } else {
            bits.need(7);
            repeat = 11 + (bits.peek() & 0x7f);
            bits.drop(7);
            len = prev_len = 0;
        }
        if (i + repeat > n) return false;
        while (repeat--) ll[i++] = len;
    }
    return true;
}

enum fast_result { FAST_MORE, FAST_END_OF_BLOCK, FAST_INVALID };

// Moves what the loop wrote past the upper half after flushing it.
inline uint8_t* flush_overrun(uint8_t* out) {
    const unsigned extra = static_cast<unsigned>(out - (slide + WSIZE));
    flush_full_window();
    std::memcpy(slide, slide + WSIZE, extra);
    return slide + extra;
}

// Decodes symbols with the fast tables while at least FAST_IN_MARGIN bytes
// remain in inbuf. On return the state is back in the careful form: b and k
// (k < 8) and inptr on the byte after the last one that holds unused bits,
// *w below WSIZE, and every full window flushed as the careful loop would have.
// Compiled twice (below): for any processor, and for those with the BMI2
// shifts and bit-field instructions, which shorten every step.
[[gnu::always_inline]] inline fast_result decode_fast_body(const fast_tables& f, uint32_t& b,
                                                           unsigned& k, unsigned& w) {
    const uint32_t* const lt = f.t.data();
    const uint32_t* const dt = lt + FAST_LSIZE;
    const uint8_t* in = inbuf.data() + inptr;
    const uint8_t* const in_limit = inbuf.data() + insize - FAST_IN_MARGIN;
    uint8_t* out = slide + w;
    uint8_t* const out_end = slide + WSIZE;
    const uint8_t* lowest = window_filled ? window.data() : slide;
    uint64_t bitbuf = b;
    // Only the low 8 bits of bitsleft count (they are below 64): entries are
    // subtracted whole, their bit count being their low byte.
    uint32_t bitsleft = k;  // below 8: the caller gave back whole bytes
    fast_result r = FAST_MORE;
    uint32_t e;
    uint64_t saved;

    constexpr uint64_t lmask = (1u << FAST_LBITS) - 1;
    constexpr uint64_t dmask = (1u << FAST_DBITS) - 1;

    // Fills the bit buffer to 56 bits or more, taking whole bytes.
    auto refill = [&] {
        bitbuf |= load64(in) << (bitsleft & 63);
        in += (63 - (bitsleft & 63)) >> 3;
        bitsleft |= 56;
    };
    // Drops the bits of entry x (for a link, the root bits), keeping the
    // buffer as it was in saved for the extra bits.
    auto consume = [&](uint32_t x) {
        saved = bitbuf;
        bitbuf >>= x & 63;
        bitsleft -= x;
    };
    // The value of a consumed entry plus its extra bits.
    // The value of a consumed length or distance entry plus its extra bits
    // (such entries have bits 12-15 and 31 clear).
    auto value = [&](uint32_t x) {
        return (x >> 16) +
               static_cast<unsigned>((saved & ~(~uint64_t{0} << (x & 63))) >> ((x >> 8) & 63));
    };
    auto sub_entry = [&](uint32_t link) {
        return lt[(link >> 16 & 0x7fff) + (bitbuf & ((1u << ((link >> 8) & 15)) - 1))];
    };

    // At the top of the loop e is the root entry of the next literal/length
    // code, not yet consumed, and the buffer holds 56 bits or more: enough for
    // the code, its extra bits and a distance. Between two checks of in
    // against in_limit there are at most two refills. After a refill all 64
    // bits of the buffer are stream bits, those above bitsleft included, and
    // dropping bits keeps that true for all but the top ones.
    if (in > in_limit) goto done;
    refill();
    e = lt[bitbuf & lmask];
    while (in <= in_limit) {
        if (out >= out_end) {
            out = flush_overrun(out);
            lowest = window.data();
        }
        consume(e);
        if (e & F_LIT) {
            // Up to two literals per refill (11 bits each).
            *out++ = static_cast<uint8_t>(e >> 16);
            e = lt[bitbuf & lmask];
            if (e & F_LIT) {
                consume(e);
                *out++ = static_cast<uint8_t>(e >> 16);
                e = lt[bitbuf & lmask];
                refill();
                continue;
            }
            // A length and a distance take up to 48 bits.
            refill();
            consume(e);
        }
        if (e & F_EXC) {
            if (e & F_LINK) {
                e = sub_entry(e);
                consume(e);
                if (e & F_LIT) {
                    *out++ = static_cast<uint8_t>(e >> 16);
                    e = lt[bitbuf & lmask];
                    refill();
                    continue;
                }
            }
            if (e & F_EXC) {
                r = (e & F_EOB) ? FAST_END_OF_BLOCK : FAST_INVALID;
                goto done;
            }
        }
        const unsigned len = value(e);
        uint32_t d = dt[bitbuf & dmask];
        consume(d);
        if (d & F_EXC) {
            if (d & F_LINK) {
                d = sub_entry(d);
                consume(d);
            }
            if (d & F_EXC) {
                r = FAST_INVALID;
                goto done;
            }
        }
        const unsigned dist = value(d);
        // Only bytes of this stream may be copied, never what an earlier
        // stream left in the window.
        if (out - dist < lowest) {
            r = FAST_INVALID;
            goto done;
        }

        // Look up the next code before copying, so that the two overlap. The
        // look-up may precede the refill: since the last refill at most 48
        // bits were dropped, so the low 16 bits of the buffer are stream bits.
        e = lt[bitbuf & lmask];
        refill();

        const uint8_t* src = out - dist;
        uint8_t* const end = out + len;
        if (dist >= 16) {
            // Most copies are 48 bytes or shorter.
            copy16(out, src);
            copy16(out + 16, src + 16);
            copy16(out + 32, src + 32);
            if (len > 48) {
                out += 48;
                src += 48;
                do {
                    copy16(out, src);
                    out += 16;
                    src += 16;
                } while (out < end);
            }
        } else if (dist >= 8) {
            copy8(out, src);
            copy8(out + 8, src + 8);
            copy8(out + 16, src + 16);
            copy8(out + 24, src + 24);
            if (len > 32) {
                out += 32;
                src += 32;
                do {
                    copy8(out, src);
                    out += 8;
                    src += 8;
                } while (out < end);
            }
        } else {
            copy_near(out, dist, end);
        }
        out = end;
    }

done:
    if (out >= out_end) out = flush_overrun(out);
    // Give back the whole bytes not yet used; they are still in inbuf.
    bitsleft &= 63;
    in -= bitsleft >> 3;
    bitsleft &= 7;
    inptr = static_cast<unsigned>(in - inbuf.data());
    b = static_cast<uint32_t>(bitbuf & ((1u << bitsleft) - 1));
    k = bitsleft;
    w = static_cast<unsigned>(out - slide);
    return r;
}

[[gnu::noinline]] fast_result decode_fast_plain(const fast_tables& f, uint32_t& b, unsigned& k,
                                                unsigned& w) {
    return decode_fast_body(f, b, k, w);
}

using decode_fast_fn = fast_result (*)(const fast_tables&, uint32_t&, unsigned&, unsigned&);

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::noinline, gnu::target("bmi2")]] fast_result decode_fast_bmi2(const fast_tables& f,
                                                                    uint32_t& b, unsigned& k,
                                                                    unsigned& w) {
    return decode_fast_body(f, b, k, w);
}

decode_fast_fn choose_decode_fast() {
    return __builtin_cpu_supports("bmi2") ? decode_fast_bmi2 : decode_fast_plain;
}
#else
decode_fast_fn choose_decode_fast() { return decode_fast_plain; }
#endif

const decode_fast_fn decode_fast = choose_decode_fast();

}  // namespace

namespace {

// Tables are taken from a static arena while it has room, which the tables of
// any one block leave (they take about a thousand entries), and from malloc
// otherwise; the arena starts over once every table taken from it has been
// released, as happens after each block.
constexpr unsigned ARENA_ENTRIES = 4096;
std::array<decode_entry, ARENA_ENTRIES> arena;
unsigned arena_used;  // entries handed out since the arena was last empty
unsigned arena_live;  // tables taken from it and not yet released

decode_entry* table_alloc(unsigned entries) {
    if (arena_used + entries <= ARENA_ENTRIES) {
        decode_entry* p = arena.data() + arena_used;
        arena_used += entries;
        arena_live++;
        return p;
    }
    return static_cast<decode_entry*>(malloc(entries * sizeof(decode_entry)));
}

void table_release(decode_entry* blk) {
    if (blk >= arena.data() && blk < arena.data() + ARENA_ENTRIES) {
        if (--arena_live == 0) arena_used = 0;
    } else {
        free(blk);
    }
}

// huft_build on lengths already counted and sorted by sort_by_length.
int build_tables(const length_order& order, unsigned nsym, unsigned nsimple, const uint16_t* base,
                 const uint16_t* extra, decode_entry** root, int* bits) {
    unsigned count[BMAX + 1];
    std::copy_n(order.count, BMAX + 1, count);
    const unsigned* const sorted = order.sorted;
    if (count[0] == nsym) {
        *root = nullptr;
        *bits = 0;
        return 0;
    }
    int minl = 1;
    while (count[minl] == 0) minl++;
    int maxl = BMAX;
    while (count[maxl] == 0) maxl--;

    const int W = std::min(std::max(*bits, minl), maxl);
    *bits = W;

    // Unused bit patterns at the longest length; over-subscription fails.
    int unused = 1 << minl;
    for (int len = minl; len < maxl; len++) {
        unused -= static_cast<int>(count[len]);
        if (unused < 0) return 2;
        unused <<= 1;
    }
    unused -= static_cast<int>(count[maxl]);
    if (unused < 0) return 2;

    const unsigned nreal = nsym - count[0];

    // The unused patterns become dummy codes of the longest length, so that
    // every bit pattern of every table has an entry.
    count[maxl] += static_cast<unsigned>(unused);

    decode_entry* table_of[BMAX];  // table of each level
    unsigned prefix_of[BMAX];      // code bits below the level's offset when its table was made
    prefix_of[0] = 0;
    int h = -1;          // current level
    int B = -W;          // code bits resolved above the current level
    unsigned code = 0;   // current code, first stream bit in bit 0
    unsigned canon = 0;  // the same as a number, first stream bit most significant
    unsigned next_sym = 0;
    decode_entry* q = nullptr;  // most recently made table
    unsigned qsize = 0;
    decode_entry* last_header = nullptr;
    decode_entry* first = nullptr;

    for (int len = minl; len <= maxl; len++) {
        for (unsigned left = count[len]; left != 0; left--) {  // left: codes of len still to place
            // Open tables until one covers this code's last bit.
            while (len > B + W) {
                h++;
                B += W;
                // Width: the smallest that the remaining codes fill, at most
                // W (a table of links when the codes reach beyond B + W) and
                // at most what the longest code needs.
                const int limit = std::min(maxl - B, W);
                int j = std::min(len - B, limit);
                unsigned patterns = 1u << j;
                if (j < limit && patterns > left) {
                    patterns -= left;
                    const unsigned* cp = count + len;
                    while (++j < limit) {
                        patterns <<= 1;
                        if (patterns <= *++cp) break;
                        patterns -= *cp;
                    }
                }
                qsize = 1u << j;
                decode_entry* const blk = table_alloc(qsize + 1);
                if (blk == nullptr) {
                    huft_free(first);
                    return 3;
                }
                blk[0].kind = 0;
                blk[0].nbits = 0;
                blk[0].subtable = nullptr;
                // No need to clear the entries: with the dummies the code is
                // complete, so every pattern of every table is written below,
                // by a code or by a link.
                q = blk + 1;
                if (last_header != nullptr) {
                    last_header->subtable = q;
                } else {
                    first = q;
                    *root = q;
                }
                last_header = blk;
                table_of[h] = q;
                if (h > 0) {
                    prefix_of[h] = code;
                    decode_entry& link = table_of[h - 1][code >> (B - W)];
                    link.kind = static_cast<uint8_t>(KIND_SIMPLE + j);
                    link.nbits = static_cast<uint8_t>(W);
                    link.subtable = q;
                }
            }

            decode_entry r;
            r.subtable = nullptr;  // the whole entry defined, so that it copies as one
            r.nbits = static_cast<uint8_t>(len - B);
            if (next_sym >= nreal) {
                r.kind = KIND_INVALID;
                r.value = 0;
            } else {
                const unsigned s = sorted[next_sym++];
                if (s < nsimple) {
                    r.kind = s < 256 ? KIND_SIMPLE : KIND_END_OF_BLOCK;
                    r.value = static_cast<uint16_t>(s);
                } else {
                    r.kind = static_cast<uint8_t>(extra[s - nsimple]);
                    r.value = base[s - nsimple];
                }
            }
            const unsigned step = 1u << (len - B);
            for (unsigned n = code >> B; n < qsize; n += step) std::memcpy(&q[n], &r, sizeof r);

            // Next canonical code: add one with the first stream bit as the
            // most significant (after the last code of a length all its bits
            // clear, as the carry leaves them). The count runs in canon, so
            // that one code does not wait for the reversal of the one before.
            canon++;
            code = reverse_bits(canon, static_cast<unsigned>(len));

            // Close the levels whose prefix this code has left.
            while ((code & ((1u << B) - 1)) != prefix_of[h]) {
                h--;
                B -= W;
            }
        }
        canon <<= 1;  // the same register read as one bit longer
    }
    return unused != 0 && maxl != 1 ? 1 : 0;
}

}  // namespace

int huft_build(const unsigned* lengths, unsigned nsym, unsigned nsimple, const uint16_t* base,
               const uint16_t* extra, decode_entry** root, int* bits) {
    if (nsym == 0 || nsym > N_MAX) return 2;
    bool too_long = false;
    for (unsigned s = 0; s < nsym; s++) too_long |= lengths[s] > BMAX;
    if (too_long) return 2;
    length_order order;
    sort_by_length(lengths, nsym, order);
    return build_tables(order, nsym, nsimple, base, extra, root, bits);
}

int huft_free(decode_entry* root) {
    while (root != nullptr) {
        decode_entry* blk = root - 1;
        root = blk->subtable;
        table_release(blk);
    }
    return 0;
}

int inflate_codes(const decode_entry* tl, const decode_entry* td, int bl, int bd) {
    const fast_tables* const fast = pending_fast;
    pending_fast = nullptr;
    uint32_t b = bb;
    unsigned k = bk;
    unsigned w = outcnt;
    const unsigned lw = static_cast<unsigned>(bl);
    const unsigned dw = static_cast<unsigned>(bd);

    for (;;) {
        // The fast loop runs while enough input is at hand; it starts on a
        // byte boundary of inbuf, so the bytes it may give back are there.
        if (fast != nullptr && insize - inptr >= FAST_IN_MARGIN + (k >> 3) && inptr >= (k >> 3)) {
            inptr -= k >> 3;
            k &= 7;
            b &= (1u << k) - 1;
            const fast_result r = decode_fast(*fast, b, k, w);
            if (r == FAST_INVALID) return 1;
            if (r == FAST_END_OF_BLOCK) break;
        }

        const decode_entry* t = decode(tl, b, k, lw);
        if (t == nullptr) return 1;
        unsigned e = t->kind;
        if (e == KIND_SIMPLE) {
            slide[w++] = static_cast<uint8_t>(t->value);
            if (w == WSIZE) {
                flush_full_window();
                w = 0;
            }
            continue;
        }
        if (e == KIND_END_OF_BLOCK) break;

        // Length, then distance.
        need_bits(b, k, e);
        unsigned n = t->value + (b & mask_bits[e]);
        dump_bits(b, k, e);
        if (td == nullptr) return 1;
        t = decode(td, b, k, dw);
        if (t == nullptr) return 1;
        e = t->kind;
        if (e > 13) return 1;
        need_bits(b, k, e);
        const unsigned d = t->value + (b & mask_bits[e]);
        dump_bits(b, k, e);
        // Only bytes of this stream may be copied, never what an earlier
        // stream left in the window.
        if (d > w && !window_filled) return 1;

        // The source is contiguous with the destination; split the copy at
        // the flush point only. Front to back, so that a source overlapping
        // its own output repeats the most recent bytes.
        const uint8_t* src = slide + w - d;
        do {
            const unsigned chunk = std::min(n, WSIZE - w);
            n -= chunk;
            if (d >= chunk) {
                std::memcpy(slide + w, src, chunk);
            } else {
                for (unsigned i = 0; i < chunk; i++) slide[w + i] = src[i];
            }
            w += chunk;
            src += chunk;
            if (w == WSIZE) {
                flush_full_window();
                w = 0;
                src -= WSIZE;
            }
        } while (n != 0);
    }

    outcnt = w;
    bb = b;
    bk = k;
    return 0;
}

int inflate_stored() {
    uint32_t b = bb;
    unsigned k = bk;
    unsigned w = outcnt;

    dump_bits(b, k, k & 7);
    need_bits(b, k, 16);
    unsigned n = b & 0xffff;
    dump_bits(b, k, 16);
    need_bits(b, k, 16);
    if (n != (~b & 0xffff)) return 1;
    dump_bits(b, k, 16);

    while (n != 0) {
        if (k == 0 && inptr < insize) {
            // Byte aligned with nothing read ahead: move straight from the
            // input buffer, as far as the input, the block and the window allow.
            unsigned chunk = std::min({n, insize - inptr, WSIZE - w});
            std::memcpy(slide + w, inbuf.data() + inptr, chunk);
            inptr += chunk;
            w += chunk;
            n -= chunk;
        } else {
            need_bits(b, k, 8);
            slide[w++] = static_cast<uint8_t>(b);
            dump_bits(b, k, 8);
            n--;
        }
        if (w == WSIZE) {
            flush_full_window();
            w = 0;
        }
    }

    outcnt = w;
    bb = b;
    bk = k;
    return 0;
}

int inflate_fixed() {
    unsigned l[288];
    std::copy(fixed_lengths.begin(), fixed_lengths.end(), l);
    decode_entry* tl = nullptr;
    int bl = 7;
    int r = huft_build(l, 288, 257, cplens, cplext, &tl, &bl);
    if (r != 0) {
        if (r == 1) huft_free(tl);
        return r;
    }

    std::fill(l, l + 30, 5u);
    decode_entry* td = nullptr;
    int bd = 5;
    r = huft_build(l, 30, 0, cpdist, cpdext, &td, &bd);
    if (r > 1) {
        huft_free(tl);
        return r;
    }

    if (!fixed_fast_built) {
        length_order lit, dist;
        sort_by_length(fixed_lengths.data(), 288, lit);
        sort_by_length(l, 30, dist);
        build_fast_tables(fixed_fast, lit, dist);
        fixed_fast_built = true;
    }
    pending_fast = &fixed_fast;
    r = inflate_codes(tl, td, bl, bd);
    huft_free(tl);
    huft_free(td);
    return r != 0 ? 1 : 0;
}

int inflate_dynamic() {
    uint32_t b = bb;
    unsigned k = bk;
    unsigned ll[286 + 30];

    need_bits(b, k, 5);
    const unsigned nl = 257 + (b & 0x1f);
    dump_bits(b, k, 5);
    need_bits(b, k, 5);
    const unsigned nd = 1 + (b & 0x1f);
    dump_bits(b, k, 5);
    need_bits(b, k, 4);
    const unsigned nb = 4 + (b & 0xf);
    dump_bits(b, k, 4);
    if (nl > 286 || nd > 30) return 1;

    // Code-length code.
    unsigned j = 0;
    for (; j < nb; j++) {
        need_bits(b, k, 3);
        ll[border[j]] = b & 7;
        dump_bits(b, k, 3);
    }
    for (; j < 19; j++) ll[border[j]] = 0;

    decode_entry* tl = nullptr;
    int bl = 7;
    int r = huft_build(ll, 19, 19, nullptr, nullptr, &tl, &bl);
    if (r != 0) {
        if (r == 1) huft_free(tl);
        return r;
    }
    if (tl == nullptr) return 1;

    // Literal/length and distance code lengths, as one sequence; with a word
    // buffer when the input buffer surely holds all of them, else byte by byte.
    const unsigned n = nl + nd;
    bool ok;
    if (insize - inptr >= LENGTHS_IN_MARGIN + (k >> 3) && inptr >= (k >> 3)) {
        inptr -= k >> 3;
        k &= 7;
        word_bits bits{b & ((1u << k) - 1), k, inbuf.data() + inptr};
        ok = read_code_lengths(bits, tl, static_cast<unsigned>(bl), n, ll);
        bits.in -= bits.bitsleft >> 3;
        k = bits.bitsleft & 7;
        b = static_cast<uint32_t>(bits.bitbuf & ((1u << k) - 1));
        inptr = static_cast<unsigned>(bits.in - inbuf.data());
    } else {
        careful_bits bits{b, k};
        ok = read_code_lengths(bits, tl, static_cast<unsigned>(bl), n, ll);
        b = bits.b;
        k = bits.k;
    }
    if (!ok) {
        huft_free(tl);
        return 1;
    }
    huft_free(tl);
    bb = b;
    bk = k;

    // The literal/length and distance codes: the multi-level tables that
    // validate them and drive the careful loop, and the fast tables, from
    // one sort of each code's lengths (all at most 15 here).
    length_order lit_order, dist_order;
    sort_by_length(ll, nl, lit_order);
    sort_by_length(ll + nl, nd, dist_order);
    bl = lbits;
    r = build_tables(lit_order, nl, 257, cplens, cplext, &tl, &bl);
    if (r != 0) {
        if (r == 1) {
            fprintf(stderr, " incomplete literal tree\n");
            huft_free(tl);
            return 1;
        }
        return r;
    }
    if (tl == nullptr) return 1;

    decode_entry* td = nullptr;
    int bd = dbits;
    r = build_tables(dist_order, nd, 0, cpdist, cpdext, &td, &bd);
    if (r != 0) {
        if (r == 1) {
            fprintf(stderr, " incomplete distance tree\n");
            huft_free(td);
        }
        huft_free(tl);
        return r;
    }

    // No distance code leaves the fast distance table all invalid, so that a
    // length symbol fails there as it does in the careful loop.
    build_fast_tables(dynamic_fast, lit_order, dist_order);
    pending_fast = &dynamic_fast;
    r = inflate_codes(tl, td, bl, bd);
    huft_free(tl);
    huft_free(td);
    return r != 0 ? 1 : 0;
}

int inflate_block(int* last) {
    uint32_t b = bb;
    unsigned k = bk;

    need_bits(b, k, 1);
    *last = static_cast<int>(b & 1);
    dump_bits(b, k, 1);
    need_bits(b, k, 2);
    const unsigned type = b & 3;
    dump_bits(b, k, 2);
    bb = b;
    bk = k;

    switch (type) {
        case 2: return inflate_dynamic();
        case 0: return inflate_stored();
        case 1: return inflate_fixed();
        default: return 2;
    }
}

int inflate() {
    outcnt = 0;
    bb = 0;
    bk = 0;
    window_filled = false;
    pending_fast = nullptr;

    int last;
    do {
        if (int r = inflate_block(&last); r != 0) return r;
    } while (!last);

    // Give back whole bytes read ahead, so that the input position is on the
    // first byte after the stream; the fill bits of its last byte are dropped.
    // The bytes given back are the ones most recently loaded.
    while (bk >= 8 && inptr > 0) {
        bk -= 8;
        inptr--;
    }
    bb = 0;
    bk = 0;
    std::memcpy(window.data(), slide, outcnt);
    flush_window();
    return 0;
}

}  // namespace vrak
