// DEFLATE decoder. build_decode_tables turns code lengths into a root look-up table
// indexed by the next W stream bits plus chained sub-tables for longer codes;
// inflate decodes stored, fixed and dynamic blocks into the window, handing
// every 32 KiB of output to flush_window.
//
// Output is written linearly into the upper half of window; the lower half
// holds the 32 KiB before it. When the upper half is full it is copied to the
// lower half and flushed from there, so a copy's source is always contiguous
// memory just before its destination, and the fast decoding loop may write a
// little past the end of a copy (into bytes not yet produced, or into the
// window's spare bytes) without harming the history. With output in place
// (the context's in_place, for the parallel decoder's runs of members) the
// window is a stretch of the caller's buffer instead: a full upper half is
// flushed where it lies and the window moves up over it, so the bytes are
// never copied.
//
// Besides the multi-level tables of build_decode_tables, which validate each code and
// drive the careful decoder, every fixed and dynamic block gets flat fast
// tables built from the same code lengths: 32-bit entries that give the bits
// to drop, a literal or a base with its extra bits, and links to small
// sub-tables. The fast loop uses them with a 64-bit bit buffer refilled a
// word at a time while plenty of input remains in inbuf; the careful decoder
// takes the last bytes of each input load byte by byte through fetch_byte.
// The fast loop only reads bytes that are already in inbuf and hands back the
// whole bytes it has not used, so the end of the input, the bytes given back
// before the trailer, the flush points and every refusal are the same
// whichever of the two decodes a symbol. The same loop, built for 16-bit
// cells as well as bytes, decodes the parallel decoder's pieces (piece_codes).
//
// An Inflater owns the bit buffer (bit_buffer_, bit_count_), whether this stream's output
// has filled the window at least once, which decides how far back a copy may
// reach, the table arena and the fast tables of dynamic blocks; the window
// position during a stream is kept in the context's outcnt between blocks.
// The fixed code's fast tables are constant data. The hot loops keep the
// state they use in locals: stores through the output pointer could alias
// any member and would otherwise force reloads.
#include "inflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "deflate_format.h"

namespace vrak {

namespace {

// Preferred root widths of the dynamic literal/length and distance tables.
constexpr int lbits = 9;
constexpr int dbits = 6;

// Base lengths and extra bits of the length symbols 257..287; 286 and 287 are
// invalid (kind 99).
template <size_t N, typename T, size_t M>
constexpr std::array<uint16_t, N> widened(const std::array<T, M>& from, uint16_t rest) {
    std::array<uint16_t, N> to{};
    for (size_t i = 0; i < N; i++) to[i] = i < M ? from[i] : rest;
    return to;
}
constexpr std::array<uint16_t, 31> cplens = widened<31>(length_base, 0);
constexpr std::array<uint16_t, 31> cplext = widened<31>(length_extra, 99);
// Base distances and extra bits of the distance symbols 0..29.
constexpr std::array<uint16_t, 30> cpdist = widened<30>(dist_base, 0);
constexpr std::array<uint16_t, 30> cpdext = widened<30>(dist_extra, 0);

// Order in which the code-length code lengths are sent.
constexpr std::array<uint8_t, BL_CODES> border = code_length_order;

constexpr std::array<uint16_t, 17> make_masks() {
    std::array<uint16_t, 17> m{};
    for (unsigned n = 0; n <= 16; n++) m[n] = static_cast<uint16_t>((1u << n) - 1);
    return m;
}
constexpr std::array<uint16_t, 17> mask_bits = make_masks();

// Output goes to slide[0..WSIZE); slide[-WSIZE..0) holds the preceding 32 KiB.
inline uint8_t* window_of(DecodeContext& c) {
    return c.in_place != nullptr ? c.in_place : c.window.data();
}
inline uint8_t* slide_of(DecodeContext& c) { return window_of(c) + WSIZE; }

// Loads whole input bytes until at least n (at most 16) bits are held.
inline void need_bits(DecodeContext& c, uint32_t& b, unsigned& k, unsigned n) {
    while (k < n) {
        b |= static_cast<uint32_t>(c.fetch_byte()) << k;
        k += 8;
    }
}

inline void dump_bits(uint32_t& b, unsigned& k, unsigned n) {
    b >>= n;
    k -= n;
}

// Hands the full upper half to the output; it stays, in the lower half, as
// the history of what follows (in place, the window moves up instead).
void flush_full_window(DecodeContext& c, bool& window_filled) {
    window_filled = true;
    if (c.in_place != nullptr) {
        uint8_t* const half = c.in_place + WSIZE;
        c.crc.update(half, WSIZE);
        c.bytes_out += WSIZE;
        c.in_place = half;
        c.write_buf(half, WSIZE);
        return;
    }
    std::memcpy(c.window.data(), slide_of(c), WSIZE);
    c.outcnt = WSIZE;
    c.flush_window();
}

// Walks the tables from the root entry selected by the low bits of b until a
// non-link entry; null for an invalid code. Drops the bits of every link.
inline const decode_entry* decode(DecodeContext& c, const decode_entry* t, uint32_t& b, unsigned& k,
                                  unsigned bits) {
    need_bits(c, b, k, bits);
    t += b & mask_bits[bits];
    unsigned e = t->kind;
    while (e > KIND_SIMPLE) {
        if (e == KIND_INVALID) return nullptr;
        dump_bits(b, k, t->nbits);
        e -= KIND_SIMPLE;
        need_bits(c, b, k, e);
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
constexpr unsigned reverse_bits(unsigned code, unsigned len) {
    const unsigned r = (static_cast<unsigned>(reversed_bytes[code & 0xff]) << 8) |
                       reversed_bytes[(code >> 8) & 0xff];
    return r >> (16 - len);
}

// The lengths of one code, counted and sorted.
struct length_order {
    unsigned count[MAX_CODE_BITS + 1];  // symbols per length
    unsigned sorted[MAX_SYMBOLS];       // by length, then by symbol; zero lengths last
};

// Counts the symbols of each length 0..16 and lists the symbols of nonzero
// length by length, then by symbol, followed by those of length 0. The
// alphabet is handled as four quarters side by side, so that a run of equal
// lengths makes four chains of counter updates in memory instead of one.
// Lengths must be at most 16.
constexpr void sort_by_length(const unsigned* lengths, unsigned n, length_order& order) {
    unsigned* const count = order.count;
    unsigned* const sorted = order.sorted;
    constexpr unsigned G = 4;
    const unsigned q = n / G;  // the last group also takes the n % G left over
    unsigned c[G][MAX_CODE_BITS + 1] = {};
    for (unsigned i = 0; i < q; i++)
        for (unsigned g = 0; g < G; g++) c[g][lengths[g * q + i]]++;
    for (unsigned s = G * q; s < n; s++) c[G - 1][lengths[s]]++;

    unsigned o[G][MAX_CODE_BITS + 1];
    unsigned next = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS + 1; len++) {
        const unsigned l = len <= MAX_CODE_BITS ? len : 0;  // the zero lengths come last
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

constexpr uint32_t lit_entry(unsigned sym, unsigned len) {
    if (sym < 256) return literal_entry(sym, len);
    if (sym == 256) return F_EXC | F_EOB | (len << 8) | len;
    const unsigned i = sym - 257;
    if (cplext[i] == KIND_INVALID) return F_INVALID;
    return base_entry(cplens[i], cplext[i], len);
}

constexpr uint32_t dist_entry(unsigned sym, unsigned len) {
    if (sym >= 30) return F_INVALID;
    return base_entry(cpdist[sym], cpdext[sym], len);
}

// Fills the table at f.t[BASE..BASE + SIZE) for the code whose lengths order
// describes (lengths of at most 15 bits; over-subscribed codes have been
// refused by build_decode_tables already, but nothing is written out of bounds even
// then). Bit patterns without a code get F_INVALID. entry(sym, len) gives a
// symbol's entry for a code of len bits at its level.
template <unsigned ROOT, unsigned BASE, unsigned SIZE>
constexpr void build_fast(fast_tables& f, const length_order& order,
                          uint32_t (*entry)(unsigned, unsigned)) {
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

constexpr void build_fast_tables(fast_tables& f, const length_order& lit,
                                 const length_order& dist) {
    build_fast<FAST_LBITS, 0, FAST_LSIZE>(f, lit, lit_entry);
    build_fast<FAST_DBITS, FAST_LSIZE, FAST_DSIZE>(f, dist, dist_entry);
}

constexpr std::array<unsigned, 288> make_fixed_lengths() {
    std::array<unsigned, 288> l{};
    for (unsigned i = 0; i < 288; i++) l[i] = fixed_literal_length(i);
    return l;
}
constexpr std::array<unsigned, 288> fixed_lengths = make_fixed_lengths();

// The fast tables of the fixed code, which never changes: constant data.
constexpr fast_tables make_fixed_fast() {
    fast_tables f{};
    length_order lit{}, dist{};
    sort_by_length(fixed_lengths.data(), 288, lit);
    unsigned dl[30] = {};
    for (unsigned& l : dl) l = 5;
    sort_by_length(dl, 30, dist);
    build_fast_tables(f, lit, dist);
    return f;
}
constexpr fast_tables fixed_fast = make_fixed_fast();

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
// The most output one iteration produces: two literals, or a literal and a
// copy of up to 258.
constexpr unsigned FAST_STEP_OUT = 2 + 258;
// How far one iteration may write past the end of the upper half: it starts
// below it, and a copy may store up to 15 bytes beyond its last byte (48 in
// all for a short one).
constexpr unsigned FAST_OUT_OVERRUN = FAST_STEP_OUT + 15;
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
    DecodeContext& c;
    uint32_t b;
    unsigned k;
    void need(unsigned n) { need_bits(c, b, k, n); }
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

// Moves what the loop wrote past the upper half after flushing it (in
// place, it is where it belongs already).
inline uint8_t* flush_overrun(DecodeContext& c, bool& window_filled, uint8_t* out) {
    uint8_t* const slide = slide_of(c);
    const unsigned extra = static_cast<unsigned>(out - (slide + WSIZE));
    flush_full_window(c, window_filled);
    if (c.in_place != nullptr) return out;
    std::memcpy(slide, slide + WSIZE, extra);
    return slide + extra;
}

// The low n (below 64) bits of v: in the BMI2 build one instruction, which
// the compiler does not reliably find by itself.
template <bool BMI2>
[[gnu::always_inline]] inline uint64_t low_bits(uint64_t v, unsigned n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (BMI2) {
        uint64_t r;
        asm("bzhi %2, %1, %0" : "=r"(r) : "r"(v), "r"(uint64_t{n}));
        return r;
    }
#endif
    return v & ~(~uint64_t{0} << n);
}

// Where the fast loop stands: input and output positions with their limits,
// the oldest entry a copy may reach, and the bit buffer (below 8 bits between
// two runs). The output is bytes (T = uint8_t) or a worker's 16-bit cells,
// which copies move like bytes, two to a cell.
template <class T>
struct fast_io {
    const uint8_t* in;
    const uint8_t* in_limit;  // last position at which FAST_IN_MARGIN bytes remain
    T* out;
    T* out_end;       // the end of the upper half of the window, or before a cap
    const T* lowest;  // this stream's first byte, or the start of the history (bytes only)
    uint32_t b;
    unsigned k;
};

// Decodes symbols with the fast tables while in is at most in_limit and out
// is below out_end. On return the state is back in the careful form: b and k
// (k < 8) and in on the byte after the last one that holds unused bits; out
// may stand up to FAST_STEP_OUT entries past out_end (and bytes up to
// FAST_OUT_OVERRUN past it may have been stored), for the caller to flush.
// The loop touches nothing but its tables and io, so that all its state can
// stay in registers.
// Compiled twice (below): for any processor, and for those with the BMI2
// shifts and bit-field instructions, which shorten every step.
template <bool BMI2, class T>
[[gnu::always_inline]] inline fast_result decode_fast_body(const fast_tables& f, fast_io<T>& io) {
    const uint32_t* const lt = f.t.data();
    const uint32_t* const dt = lt + FAST_LSIZE;
    const uint8_t* in = io.in;
    const uint8_t* const in_limit = io.in_limit;
    T* out = io.out;
    T* const out_end = io.out_end;
    const T* const lowest = io.lowest;
    uint64_t bitbuf = io.b;
    // Only the low 8 bits of bitsleft count (they are below 64): entries are
    // subtracted whole, their bit count being their low byte.
    uint32_t bitsleft = io.k;  // below 8: the caller gave back whole bytes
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
        return (x >> 16) + static_cast<unsigned>(low_bits<BMI2>(saved, x & 63) >> ((x >> 8) & 63));
    };
    auto sub_entry = [&](uint32_t link) {
        return lt[(link >> 16 & 0x7fff) + (bitbuf & ((1u << ((link >> 8) & 15)) - 1))];
    };
    auto literal = [](uint32_t x) { return static_cast<T>((x >> 16) & 0xff); };

    // At the top of the loop e is the root entry of the next literal/length
    // code, not yet consumed, and the buffer holds 56 bits or more: enough for
    // the code, its extra bits and a distance. Between two checks of in
    // against in_limit there are at most two refills. After a refill all 64
    // bits of the buffer are stream bits, those above bitsleft included, and
    // dropping bits keeps that true for all but the top ones.
    if (in > in_limit) goto done;
    refill();
    e = lt[bitbuf & lmask];
    while (in <= in_limit && out < out_end) {
        consume(e);
        if (e & F_LIT) {
            // Up to two literals per refill (11 bits each).
            *out++ = literal(e);
            e = lt[bitbuf & lmask];
            if (e & F_LIT) {
                consume(e);
                *out++ = literal(e);
                e = lt[bitbuf & lmask];
                refill();
                continue;
            }
            // A length and a distance take up to 48 bits.
            refill();
            consume(e);
        }
        if (e & F_EXC) [[unlikely]] {
            if (e & F_LINK) {
                e = sub_entry(e);
                consume(e);
                if (e & F_LIT) {
                    *out++ = literal(e);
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
        if (d & F_EXC) [[unlikely]] {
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
        // stream left in the window. Cells always follow a whole window of
        // stand-ins, which every distance stays within.
        if (sizeof(T) == 1 && out - dist < lowest) {
            r = FAST_INVALID;
            goto done;
        }

        // Look up the next code before copying, so that the two overlap. The
        // look-up may precede the refill: since the last refill at most 48
        // bits were dropped, so the low 16 bits of the buffer are stream bits.
        e = lt[bitbuf & lmask];
        refill();

        // Copies move bytes; a cell is two of them.
        uint8_t* o = reinterpret_cast<uint8_t*>(out);
        const uint8_t* src = o - dist * sizeof(T);
        uint8_t* const end = o + len * sizeof(T);
        const unsigned dist_bytes = dist * sizeof(T);
        const unsigned len_bytes = len * sizeof(T);
        if (dist_bytes >= 16) {
            // Most copies are 48 bytes or shorter.
            copy16(o, src);
            copy16(o + 16, src + 16);
            copy16(o + 32, src + 32);
            if (len_bytes > 48) {
                o += 48;
                src += 48;
                do {
                    copy16(o, src);
                    o += 16;
                    src += 16;
                } while (o < end);
            }
        } else if (dist_bytes >= 8) {
            copy8(o, src);
            copy8(o + 8, src + 8);
            copy8(o + 16, src + 16);
            copy8(o + 24, src + 24);
            if (len_bytes > 32) {
                o += 32;
                src += 32;
                do {
                    copy8(o, src);
                    o += 8;
                    src += 8;
                } while (o < end);
            }
        } else {
            copy_near(o, dist_bytes, end);
        }
        out = reinterpret_cast<T*>(end);
    }

done:
    // Give back the whole bytes not yet used; they are still in inbuf.
    bitsleft &= 63;
    in -= bitsleft >> 3;
    bitsleft &= 7;
    io.in = in;
    io.out = out;
    io.b = static_cast<uint32_t>(bitbuf & ((1u << bitsleft) - 1));
    io.k = bitsleft;
    return r;
}

template <class T>
[[gnu::noinline]] fast_result decode_fast_plain(const fast_tables& f, fast_io<T>& io) {
    return decode_fast_body<false>(f, io);
}

template <class T>
using decode_fast_fn = fast_result (*)(const fast_tables&, fast_io<T>&);

#if defined(__x86_64__) && defined(__GNUC__)
template <class T>
[[gnu::noinline, gnu::target("bmi2")]] fast_result decode_fast_bmi2(const fast_tables& f,
                                                                    fast_io<T>& io) {
    return decode_fast_body<true>(f, io);
}

template <class T>
decode_fast_fn<T> choose_decode_fast() {
    return __builtin_cpu_supports("bmi2") ? decode_fast_bmi2<T> : decode_fast_plain<T>;
}
#else
template <class T>
decode_fast_fn<T> choose_decode_fast() {
    return decode_fast_plain<T>;
}
#endif

// The one choice made at start-up: which build of the fast loop this
// processor runs, for bytes and for cells.
template <class T>
const decode_fast_fn<T> decode_fast = choose_decode_fast<T>();

}  // namespace

namespace {

// What build_decode_tables makes of a code, judged from its counts of each length
// without building anything.
struct code_shape {
    // complete (also: empty, or one one-bit code), incomplete, or invalid
    // (over-subscribed)
    BuildResult result = BuildResult::complete;
    bool empty = true;  // no symbol has a length
    int minl = 0;       // shortest and longest length in use
    int maxl = 0;
    int unused = 0;  // bit patterns left free at the longest length
};

constexpr code_shape shape_of(const unsigned* count, unsigned nsym) {
    code_shape sh;
    if (count[0] == nsym) return sh;
    sh.empty = false;
    sh.minl = 1;
    while (count[sh.minl] == 0) sh.minl++;
    sh.maxl = MAX_CODE_BITS;
    while (count[sh.maxl] == 0) sh.maxl--;
    int unused = 1 << sh.minl;
    for (int len = sh.minl; len < sh.maxl; len++) {
        unused -= static_cast<int>(count[len]);
        if (unused < 0) break;
        unused <<= 1;
    }
    if (unused >= 0) unused -= static_cast<int>(count[sh.maxl]);
    sh.unused = unused;
    sh.result = unused < 0                    ? BuildResult::invalid
                : unused != 0 && sh.maxl != 1 ? BuildResult::incomplete
                                              : BuildResult::complete;
    return sh;
}

static_assert(shape_of(std::array<unsigned, MAX_CODE_BITS + 1>{29, 1}.data(), 30).result ==
                  BuildResult::complete,
              "a single one-bit code is complete enough");
static_assert(shape_of(std::array<unsigned, MAX_CODE_BITS + 1>{26, 0, 4}.data(), 30).result ==
              BuildResult::complete);
static_assert(shape_of(std::array<unsigned, MAX_CODE_BITS + 1>{27, 0, 3}.data(), 30).result ==
              BuildResult::incomplete);
static_assert(shape_of(std::array<unsigned, MAX_CODE_BITS + 1>{25, 0, 5}.data(), 30).result ==
              BuildResult::invalid);
static_assert(shape_of(std::array<unsigned, MAX_CODE_BITS + 1>{30}.data(), 30).empty);

// build_decode_tables on lengths already counted and sorted by sort_by_length.
BuildResult build_tables(TableArena& arena, const length_order& order, unsigned nsym,
                         unsigned nsimple, const uint16_t* base, const uint16_t* extra,
                         decode_entry** root, int* bits) {
    const code_shape sh = shape_of(order.count, nsym);
    if (sh.empty) {
        *root = nullptr;
        *bits = 0;
        return BuildResult::complete;
    }
    if (sh.result == BuildResult::invalid) return BuildResult::invalid;
    unsigned count[MAX_CODE_BITS + 1];
    std::copy_n(order.count, MAX_CODE_BITS + 1, count);
    const unsigned* const sorted = order.sorted;
    const int minl = sh.minl;
    const int maxl = sh.maxl;
    const int unused = sh.unused;

    const int W = std::min(std::max(*bits, minl), maxl);
    *bits = W;

    const unsigned nreal = nsym - count[0];

    // The unused patterns become dummy codes of the longest length, so that
    // every bit pattern of every table has an entry.
    count[maxl] += static_cast<unsigned>(unused);

    decode_entry* table_of[MAX_CODE_BITS];  // table of each level
    unsigned
        prefix_of[MAX_CODE_BITS];  // code bits below the level's offset when its table was made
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
                decode_entry* const blk = arena.alloc(qsize + 1);
                if (blk == nullptr) {
                    free_decode_tables(arena, first);
                    return BuildResult::no_memory;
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
    return sh.result;
}

// Releases a build's tables when the block that uses them is done, however
// it ends (a cut input throws from inside the decoding loops).
class built_tables {
  public:
    explicit built_tables(TableArena& arena) : arena_(arena) {}
    ~built_tables() { free_decode_tables(arena_, root); }
    built_tables(const built_tables&) = delete;
    built_tables& operator=(const built_tables&) = delete;
    // Frees the tables now.
    void reset() {
        free_decode_tables(arena_, root);
        root = nullptr;
    }
    decode_entry* root = nullptr;

  private:
    TableArena& arena_;
};

}  // namespace

decode_entry* TableArena::alloc(unsigned entries) {
    if (used_ + entries <= ENTRIES) {
        decode_entry* p = entries_.data() + used_;
        used_ += entries;
        live_++;
        return p;
    }
    return static_cast<decode_entry*>(malloc(entries * sizeof(decode_entry)));
}

void TableArena::release(decode_entry* blk) {
    if (blk >= entries_.data() && blk < entries_.data() + ENTRIES) {
        if (--live_ == 0) used_ = 0;
    } else {
        free(blk);
    }
}

BuildResult build_decode_tables(TableArena& arena, const unsigned* lengths, unsigned nsym,
                                unsigned nsimple, const uint16_t* base, const uint16_t* extra,
                                decode_entry** root, int* bits) {
    if (nsym == 0 || nsym > MAX_SYMBOLS) return BuildResult::invalid;
    bool too_long = false;
    for (unsigned s = 0; s < nsym; s++) too_long |= lengths[s] > MAX_CODE_BITS;
    if (too_long) return BuildResult::invalid;
    length_order order;
    sort_by_length(lengths, nsym, order);
    return build_tables(arena, order, nsym, nsimple, base, extra, root, bits);
}

void free_decode_tables(TableArena& arena, decode_entry* root) {
    while (root != nullptr) {
        decode_entry* blk = root - 1;
        root = blk->subtable;
        arena.release(blk);
    }
}

namespace {

// The result of a block whose table build failed.
InflateResult failed_build(BuildResult r) {
    switch (r) {
        case BuildResult::complete: break;
        case BuildResult::incomplete: return InflateResult::corrupt;
        case BuildResult::invalid: return InflateResult::invalid;
        case BuildResult::no_memory: return InflateResult::no_memory;
    }
    return InflateResult::ok;
}

}  // namespace

InflateResult Inflater::inflate_codes(const fast_tables* fast, const decode_entry* tl,
                                      const decode_entry* td, int bl, int bd) {
    DecodeContext& c = c_;
    uint8_t* slide = slide_of(c);
    uint32_t b = bit_buffer_;
    unsigned k = bit_count_;
    unsigned w = c.outcnt;
    const unsigned lw = static_cast<unsigned>(bl);
    const unsigned dw = static_cast<unsigned>(bd);

    for (;;) {
        // The fast loop runs while enough input is at hand; it starts on a
        // byte boundary of inbuf, so the bytes it may give back are there.
        // It stops when the upper half of the window is full, to be flushed
        // here and started again.
        if (fast != nullptr && c.insize - c.inptr >= FAST_IN_MARGIN + (k >> 3) &&
            c.inptr >= (k >> 3)) {
            c.inptr -= k >> 3;
            k &= 7;
            uint8_t* const inbuf = c.inbuf.data();
            fast_io<uint8_t> io{inbuf + c.inptr,
                                inbuf + c.insize - FAST_IN_MARGIN,
                                slide + w,
                                slide + WSIZE,
                                window_filled_ ? slide - WSIZE : slide,
                                b & ((1u << k) - 1),
                                k};
            const fast_result r = decode_fast<uint8_t>(*fast, io);
            c.inptr = static_cast<unsigned>(io.in - inbuf);
            b = io.b;
            k = io.k;
            uint8_t* out = io.out;
            if (out >= slide + WSIZE) {
                out = flush_overrun(c, window_filled_, out);
                slide = slide_of(c);
            }
            w = static_cast<unsigned>(out - slide);
            if (r == FAST_INVALID) return InflateResult::corrupt;
            if (r == FAST_END_OF_BLOCK) break;
        }

        const decode_entry* t = decode(c, tl, b, k, lw);
        if (t == nullptr) return InflateResult::corrupt;
        unsigned e = t->kind;
        if (e == KIND_SIMPLE) {
            slide[w++] = static_cast<uint8_t>(t->value);
            if (w == WSIZE) {
                flush_full_window(c, window_filled_);
                slide = slide_of(c);
                w = 0;
            }
            continue;
        }
        if (e == KIND_END_OF_BLOCK) break;

        // Length, then distance.
        need_bits(c, b, k, e);
        unsigned n = t->value + (b & mask_bits[e]);
        dump_bits(b, k, e);
        if (td == nullptr) return InflateResult::corrupt;
        t = decode(c, td, b, k, dw);
        if (t == nullptr) return InflateResult::corrupt;
        e = t->kind;
        if (e > 13) return InflateResult::corrupt;
        need_bits(c, b, k, e);
        const unsigned d = t->value + (b & mask_bits[e]);
        dump_bits(b, k, e);
        // Only bytes of this stream may be copied, never what an earlier
        // stream left in the window.
        if (d > w && !window_filled_) return InflateResult::corrupt;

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
                flush_full_window(c, window_filled_);
                slide = slide_of(c);
                w = 0;
                src = slide - d;
            }
        } while (n != 0);
    }

    c.outcnt = w;
    bit_buffer_ = b;
    bit_count_ = k;
    return InflateResult::ok;
}

InflateResult Inflater::inflate_stored() {
    DecodeContext& c = c_;
    uint8_t* slide = slide_of(c);
    uint32_t b = bit_buffer_;
    unsigned k = bit_count_;
    unsigned w = c.outcnt;

    dump_bits(b, k, k & 7);
    need_bits(c, b, k, 16);
    unsigned n = b & 0xffff;
    dump_bits(b, k, 16);
    need_bits(c, b, k, 16);
    if (n != (~b & 0xffff)) return InflateResult::corrupt;
    dump_bits(b, k, 16);

    while (n != 0) {
        if (k == 0 && c.inptr < c.insize) {
            // Byte aligned with nothing read ahead: move straight from the
            // input buffer, as far as the input, the block and the window allow.
            unsigned chunk = std::min({n, c.insize - c.inptr, WSIZE - w});
            std::memcpy(slide + w, c.inbuf.data() + c.inptr, chunk);
            c.inptr += chunk;
            w += chunk;
            n -= chunk;
        } else {
            need_bits(c, b, k, 8);
            slide[w++] = static_cast<uint8_t>(b);
            dump_bits(b, k, 8);
            n--;
        }
        if (w == WSIZE) {
            flush_full_window(c, window_filled_);
            slide = slide_of(c);
            w = 0;
        }
    }

    c.outcnt = w;
    bit_buffer_ = b;
    bit_count_ = k;
    return InflateResult::ok;
}

InflateResult Inflater::inflate_fixed() {
    unsigned l[288];
    std::copy(fixed_lengths.begin(), fixed_lengths.end(), l);
    built_tables tl(arena_);
    int bl = 7;
    BuildResult r =
        build_decode_tables(arena_, l, 288, 257, cplens.data(), cplext.data(), &tl.root, &bl);
    if (r != BuildResult::complete) {
        if (r != BuildResult::incomplete) tl.root = nullptr;  // nothing was allocated
        return failed_build(r);
    }

    std::fill(l, l + 30, 5u);
    built_tables td(arena_);
    int bd = 5;
    r = build_decode_tables(arena_, l, 30, 0, cpdist.data(), cpdext.data(), &td.root, &bd);
    if (r == BuildResult::invalid || r == BuildResult::no_memory) {
        td.root = nullptr;
        return failed_build(r);
    }

    return inflate_codes(&fixed_fast, tl.root, td.root, bl, bd);
}

InflateResult Inflater::inflate_dynamic() {
    DecodeContext& c = c_;
    uint32_t b = bit_buffer_;
    unsigned k = bit_count_;
    unsigned ll[286 + 30];

    need_bits(c, b, k, 5);
    const unsigned nl = 257 + (b & 0x1f);
    dump_bits(b, k, 5);
    need_bits(c, b, k, 5);
    const unsigned nd = 1 + (b & 0x1f);
    dump_bits(b, k, 5);
    need_bits(c, b, k, 4);
    const unsigned nb = 4 + (b & 0xf);
    dump_bits(b, k, 4);
    if (nl > 286 || nd > 30) return InflateResult::corrupt;

    // Code-length code.
    unsigned j = 0;
    for (; j < nb; j++) {
        need_bits(c, b, k, 3);
        ll[border[j]] = b & 7;
        dump_bits(b, k, 3);
    }
    for (; j < 19; j++) ll[border[j]] = 0;

    built_tables tl(arena_);
    int bl = 7;
    BuildResult r = build_decode_tables(arena_, ll, 19, 19, nullptr, nullptr, &tl.root, &bl);
    if (r != BuildResult::complete) {
        if (r != BuildResult::incomplete) tl.root = nullptr;
        return failed_build(r);
    }
    if (tl.root == nullptr) return InflateResult::corrupt;

    // Literal/length and distance code lengths, as one sequence; with a word
    // buffer when the input buffer surely holds all of them, else byte by byte.
    const unsigned n = nl + nd;
    bool ok;
    if (c.insize - c.inptr >= LENGTHS_IN_MARGIN + (k >> 3) && c.inptr >= (k >> 3)) {
        c.inptr -= k >> 3;
        k &= 7;
        word_bits bits{b & ((1u << k) - 1), k, c.inbuf.data() + c.inptr};
        ok = read_code_lengths(bits, tl.root, static_cast<unsigned>(bl), n, ll);
        bits.in -= bits.bitsleft >> 3;
        k = bits.bitsleft & 7;
        b = static_cast<uint32_t>(bits.bitbuf & ((1u << k) - 1));
        c.inptr = static_cast<unsigned>(bits.in - c.inbuf.data());
    } else {
        careful_bits bits{c, b, k};
        ok = read_code_lengths(bits, tl.root, static_cast<unsigned>(bl), n, ll);
        b = bits.b;
        k = bits.k;
    }
    tl.reset();
    if (!ok) return InflateResult::corrupt;
    bit_buffer_ = b;
    bit_count_ = k;

    // The literal/length and distance codes: the multi-level tables that
    // validate them and drive the careful loop, and the fast tables, from
    // one sort of each code's lengths (all at most 15 here).
    length_order lit_order, dist_order;
    sort_by_length(ll, nl, lit_order);
    sort_by_length(ll + nl, nd, dist_order);
    bl = lbits;
    r = build_tables(arena_, lit_order, nl, 257, cplens.data(), cplext.data(), &tl.root, &bl);
    if (r != BuildResult::complete) {
        if (r == BuildResult::incomplete) {
            c.report(Event::incomplete_literal_code, Severity::note, ErrorCode::corrupt);
            return InflateResult::corrupt;
        }
        tl.root = nullptr;
        return failed_build(r);
    }
    if (tl.root == nullptr) return InflateResult::corrupt;

    built_tables td(arena_);
    int bd = dbits;
    r = build_tables(arena_, dist_order, nd, 0, cpdist.data(), cpdext.data(), &td.root, &bd);
    if (r != BuildResult::complete) {
        if (r == BuildResult::incomplete) {
            c.report(Event::incomplete_distance_code, Severity::note, ErrorCode::corrupt);
        } else {
            td.root = nullptr;
        }
        return failed_build(r);
    }

    // No distance code leaves the fast distance table all invalid, so that a
    // length symbol fails there as it does in the careful loop.
    build_fast_tables(dynamic_fast_, lit_order, dist_order);
    return inflate_codes(&dynamic_fast_, tl.root, td.root, bl, bd);
}

InflateResult Inflater::inflate_block(int* last) {
    DecodeContext& c = c_;
    uint32_t b = bit_buffer_;
    unsigned k = bit_count_;

    need_bits(c, b, k, 1);
    *last = static_cast<int>(b & 1);
    dump_bits(b, k, 1);
    need_bits(c, b, k, 2);
    const unsigned type = b & 3;
    dump_bits(b, k, 2);
    bit_buffer_ = b;
    bit_count_ = k;

    switch (type) {
        case 2: return inflate_dynamic();
        case 0: return inflate_stored();
        case 1: return inflate_fixed();
        default: return InflateResult::invalid;
    }
}

void Inflater::begin_stream() {
    c_.outcnt = 0;
    bit_buffer_ = 0;
    bit_count_ = 0;
    window_filled_ = false;
}

InflateResult Inflater::inflate_blocks(uint64_t stop_bit, bool* last) {
    *last = false;
    while (bit_position() < stop_bit) {
        int l;
        if (InflateResult r = inflate_block(&l); r != InflateResult::ok) return r;
        if (l) {
            *last = true;
            break;
        }
    }
    return InflateResult::ok;
}

InflateResult Inflater::inflate() {
    begin_stream();
    int last;
    do {
        if (InflateResult r = inflate_block(&last); r != InflateResult::ok) return r;
    } while (!last);
    end_stream();
    return InflateResult::ok;
}

void Inflater::end_stream() {
    DecodeContext& c = c_;
    // Give back whole bytes read ahead, so that the input position is on the
    // first byte after the stream; the fill bits of its last byte are dropped.
    // The bytes given back are the ones most recently loaded.
    while (bit_count_ >= 8 && c.inptr > 0) {
        bit_count_ -= 8;
        c.inptr--;
    }
    bit_buffer_ = 0;
    bit_count_ = 0;
    if (c.in_place != nullptr) {
        if (c.outcnt == 0) return;
        uint8_t* const half = c.in_place + WSIZE;
        c.crc.update(half, c.outcnt);
        c.bytes_out += c.outcnt;
        c.write_buf(half, std::exchange(c.outcnt, 0u));
        return;
    }
    std::memcpy(c.window.data(), slide_of(c), c.outcnt);
    c.flush_window();
}

// ------------------------------------------------------------ pieces
//
// The parallel decoder's workers decode from memory with the same tables and
// the same checks as the Inflater: the code lengths go through
// read_code_lengths and build_tables, the symbols through the fast loop, on
// bytes or on cells, and near the ends of a piece one at a time.

namespace {

// read_code_lengths' bit source over a piece; a read past the limit yields
// zero bits and marks the piece overrun.
struct piece_reader {
    piece_bits& b;
    void need(unsigned) {}
    unsigned peek() {
        if (b.pos > b.limit) {
            b.overrun = true;
            return 0;
        }
        return static_cast<unsigned>(load64(b.data + (b.pos >> 3)) >> (b.pos & 7));
    }
    void drop(unsigned n) { b.pos += n; }
};

inline unsigned piece_take(piece_bits& b, unsigned n) {
    piece_reader r{b};
    const unsigned v = r.peek() & ((1u << n) - 1);
    b.pos += n;
    return v;
}

}  // namespace

bool piece_header(piece_bits& b, TableArena& arena, fast_tables& dyn, piece_block& blk) {
    if (b.pos > b.limit) return false;
    const unsigned h = piece_take(b, 3);
    blk.last = (h & 1) != 0;
    blk.type = h >> 1;
    if (blk.type == 3) return false;
    if (blk.type == 1) {
        blk.tables = &fixed_fast;
        return true;
    }
    if (blk.type == 0) {
        b.pos = (b.pos + 7) & ~uint64_t{7};
        const unsigned n = piece_take(b, 16);
        const unsigned nn = piece_take(b, 16);
        if (b.overrun || b.pos > b.limit || n != (~nn & 0xffff)) return false;
        if (b.pos + uint64_t{8} * n > b.limit) return false;
        blk.stored_len = n;
        return true;
    }

    const unsigned nl = 257 + piece_take(b, 5);
    const unsigned nd = 1 + piece_take(b, 5);
    const unsigned nb = 4 + piece_take(b, 4);
    if (nl > 286 || nd > 30) return false;
    unsigned ll[286 + 30];
    unsigned j = 0;
    for (; j < nb; j++) ll[border[j]] = piece_take(b, 3);
    for (; j < 19; j++) ll[border[j]] = 0;
    if (b.overrun) return false;

    decode_entry* tl = nullptr;
    int bl = 7;
    if (BuildResult r = build_decode_tables(arena, ll, 19, 19, nullptr, nullptr, &tl, &bl);
        r != BuildResult::complete) {
        // An incomplete code's tables are the caller's; the others leave none.
        if (r == BuildResult::incomplete) free_decode_tables(arena, tl);
        return false;
    }
    if (tl == nullptr) return false;
    piece_reader reader{b};
    const bool ok = read_code_lengths(reader, tl, static_cast<unsigned>(bl), nl + nd, ll);
    free_decode_tables(arena, tl);
    if (!ok || b.overrun || b.pos > b.limit) return false;

    // The Inflater's checks of the two codes, without its linked tables: a
    // literal/length code complete and not empty, a distance code complete
    // or empty.
    length_order lit_order, dist_order;
    sort_by_length(ll, nl, lit_order);
    sort_by_length(ll + nl, nd, dist_order);
    const code_shape lit = shape_of(lit_order.count, nl);
    if (lit.result != BuildResult::complete || lit.empty) return false;
    if (shape_of(dist_order.count, nd).result != BuildResult::complete) return false;
    build_fast_tables(dyn, lit_order, dist_order);
    blk.tables = &dyn;
    return true;
}

namespace {

// One symbol at a time, each checked against the limit and the cap: the
// rest of a block where the fast loop may not go.
template <class T>
PieceEnd piece_codes_careful(piece_bits& b, const fast_tables& f, T* out, size_t& n_io,
                             size_t cap) {
    const uint32_t* const lt = f.t.data();
    const uint32_t* const dt = lt + FAST_LSIZE;
    const uint8_t* const data = b.data;
    const uint64_t limit = b.limit;
    uint64_t pos = b.pos;
    size_t n = n_io;
    PieceEnd r;
    for (;;) {
        if (pos > limit) {
            r = PieceEnd::past_limit;
            break;
        }
        uint64_t bits = load64(data + (pos >> 3)) >> (pos & 7);
        uint32_t e = lt[bits & ((1u << FAST_LBITS) - 1)];
        if (e & F_LINK) {
            bits >>= FAST_LBITS;
            pos += FAST_LBITS;
            e = lt[(e >> 16 & 0x7fff) + (bits & ((1u << ((e >> 8) & 15)) - 1))];
        }
        if (e & F_LIT) {
            if (n >= cap) {
                r = PieceEnd::output_full;
                break;
            }
            out[n++] = static_cast<T>((e >> 16) & 0xff);
            pos += e & 0xff;
            continue;
        }
        if (e & F_EXC) {
            if (e & F_EOB) {
                pos += e & 0xff;
                r = PieceEnd::end_of_block;
            } else {
                r = PieceEnd::invalid_code;
            }
            break;
        }
        unsigned used = e & 0xff;
        const unsigned len =
            (e >> 16) +
            static_cast<unsigned>((bits & ((uint64_t{1} << used) - 1)) >> ((e >> 8) & 15));
        bits >>= used;
        pos += used;
        uint32_t d = dt[bits & ((1u << FAST_DBITS) - 1)];
        if (d & F_LINK) {
            bits >>= FAST_DBITS;
            pos += FAST_DBITS;
            d = lt[(d >> 16 & 0x7fff) + (bits & ((1u << ((d >> 8) & 15)) - 1))];
        }
        if (d & F_EXC) {
            r = PieceEnd::invalid_code;
            break;
        }
        used = d & 0xff;
        const unsigned dist =
            (d >> 16) +
            static_cast<unsigned>((bits & ((uint64_t{1} << used) - 1)) >> ((d >> 8) & 15));
        pos += used;
        if (n + len > cap) {
            r = PieceEnd::output_full;
            break;
        }
        T* const dst = out + n;
        const T* src = dst - dist;
        constexpr unsigned step = 16 / sizeof(T);
        if (dist >= step) {
            // 16 bytes at a time, each read ending before the first entry it
            // writes; the last may pass the copy's end by less than 16 bytes,
            // into the room past cap.
            for (unsigned i = 0; i < len; i += step) std::memcpy(dst + i, src + i, 16);
        } else {
            for (unsigned i = 0; i < len; i++) dst[i] = src[i];
        }
        n += len;
    }
    b.pos = pos;
    n_io = n;
    return r;
}

// The fast loop while every symbol it decodes starts at or before the limit
// (its input pointer, past every bit it holds, stays at or before the
// limit's byte, and a refill reads at most 15 bytes past it, within the
// margin) and fits below cap; then the careful loop. Neither stops where the
// other would not, so the outcome is the careful loop's.
template <class T>
PieceEnd piece_codes_of(piece_bits& b, const fast_tables& f, T* out, size_t& n, size_t cap) {
    if (cap > n + FAST_STEP_OUT && b.pos <= b.limit) {
        const uint8_t* const data = b.data;
        const unsigned skip = static_cast<unsigned>(b.pos & 7);
        const unsigned k = (8 - skip) & 7;
        fast_io<T> io{data + ((b.pos + 7) >> 3),
                      data + (b.limit >> 3),
                      out + n,
                      out + (cap - FAST_STEP_OUT),
                      out - WSIZE,
                      k != 0 ? static_cast<uint32_t>(data[b.pos >> 3] >> skip) : 0u,
                      k};
        const fast_result r = decode_fast<T>(f, io);
        b.pos = static_cast<uint64_t>(io.in - data) * 8 - io.k;
        n = static_cast<size_t>(io.out - out);
        if (r == FAST_END_OF_BLOCK) return PieceEnd::end_of_block;
        if (r == FAST_INVALID) return PieceEnd::invalid_code;
    }
    return piece_codes_careful(b, f, out, n, cap);
}

}  // namespace

PieceEnd piece_codes(piece_bits& b, const fast_tables& f, uint16_t* out, size_t& n, size_t cap) {
    return piece_codes_of(b, f, out, n, cap);
}

PieceEnd piece_codes(piece_bits& b, const fast_tables& f, uint8_t* out, size_t& n, size_t cap) {
    return piece_codes_of(b, f, out, n, cap);
}

}  // namespace vrak
