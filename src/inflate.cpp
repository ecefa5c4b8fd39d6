// DEFLATE decoder. huft_build turns code lengths into a root look-up table
// indexed by the next W stream bits plus chained sub-tables for longer codes;
// inflate decodes stored, fixed and dynamic blocks into the first 32 KiB of
// window, handing each full window to flush_window.
//
// Owns the bit buffer (bb, bk), the window position during a stream (kept in
// outcnt between blocks) and whether this stream's output has filled the
// window at least once, which decides how far back a copy may reach.
#include "inflate.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"
#include "vrak.h"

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

// Hands the full window to the output; its bytes stay as history.
inline void flush_full_window() {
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

}  // namespace

int huft_build(const unsigned* lengths, unsigned nsym, unsigned nsimple, const uint16_t* base,
               const uint16_t* extra, decode_entry** root, int* bits) {
    if (nsym == 0 || nsym > N_MAX) return 2;

    // Symbols per length.
    unsigned count[BMAX + 1] = {};
    for (unsigned s = 0; s < nsym; s++) {
        if (lengths[s] > BMAX) return 2;
        count[lengths[s]]++;
    }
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

    // Symbols sorted by length, then by value.
    unsigned offs[BMAX + 2];
    offs[1] = 0;
    for (unsigned len = 1; len <= BMAX; len++) offs[len + 1] = offs[len] + count[len];
    const unsigned nreal = offs[BMAX + 1];
    unsigned sorted[N_MAX];
    for (unsigned s = 0; s < nsym; s++)
        if (lengths[s] != 0) sorted[offs[lengths[s]]++] = s;

    // The unused patterns become dummy codes of the longest length, so that
    // every bit pattern of every table has an entry.
    count[maxl] += static_cast<unsigned>(unused);

    decode_entry* table_of[BMAX];  // table of each level
    unsigned prefix_of[BMAX];      // code bits below the level's offset when its table was made
    prefix_of[0] = 0;
    int h = -1;         // current level
    int B = -W;         // code bits resolved above the current level
    unsigned code = 0;  // current code, first stream bit in bit 0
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
                auto blk = static_cast<decode_entry*>(malloc((qsize + 1) * sizeof(decode_entry)));
                if (blk == nullptr) {
                    huft_free(first);
                    return 3;
                }
                blk[0].kind = 0;
                blk[0].nbits = 0;
                blk[0].subtable = nullptr;
                for (unsigned n = 1; n <= qsize; n++) {
                    blk[n].kind = KIND_INVALID;
                    blk[n].nbits = 1;
                    blk[n].value = 0;
                }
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
            for (unsigned n = code >> B; n < qsize; n += step) q[n] = r;

            // Next canonical code: add one with the first stream bit as the
            // most significant.
            unsigned bit = 1u << (len - 1);
            while (code & bit) {
                code ^= bit;
                bit >>= 1;
            }
            code ^= bit;

            // Close the levels whose prefix this code has left.
            while ((code & ((1u << B) - 1)) != prefix_of[h]) {
                h--;
                B -= W;
            }
        }
    }
    return unused != 0 && maxl != 1 ? 1 : 0;
}

int huft_free(decode_entry* root) {
    while (root != nullptr) {
        decode_entry* blk = root - 1;
        root = blk->subtable;
        free(blk);
    }
    return 0;
}

int inflate_codes(const decode_entry* tl, const decode_entry* td, int bl, int bd) {
    uint32_t b = bb;
    unsigned k = bk;
    unsigned w = outcnt;
    uint8_t* const slide = window.data();
    const unsigned lw = static_cast<unsigned>(bl);
    const unsigned dw = static_cast<unsigned>(bd);

    for (;;) {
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

        unsigned src = (w - d) & (WSIZE - 1);
        do {
            unsigned chunk = WSIZE - std::max(src, w);
            if (chunk > n) chunk = n;
            n -= chunk;
            if (src > w || w - src >= chunk) {
                std::memmove(slide + w, slide + src, chunk);
                w += chunk;
                src += chunk;
            } else {
                // Overlapping: repeat the most recent bytes, front to back.
                do {
                    slide[w++] = slide[src++];
                } while (--chunk);
            }
            if (w == WSIZE) {
                flush_full_window();
                w = 0;
            }
            src &= WSIZE - 1;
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
    uint8_t* const slide = window.data();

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
    std::fill(l, l + 144, 8u);
    std::fill(l + 144, l + 256, 9u);
    std::fill(l + 256, l + 280, 7u);
    std::fill(l + 280, l + 288, 8u);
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

    // Literal/length and distance code lengths, as one sequence.
    const unsigned n = nl + nd;
    const unsigned mask = mask_bits[bl];
    unsigned prev_len = 0;
    for (unsigned i = 0; i < n;) {
        need_bits(b, k, static_cast<unsigned>(bl));
        const decode_entry* t = tl + (b & mask);
        if (t->kind != KIND_SIMPLE) {  // no code, or (impossible at width <= 7) a link
            huft_free(tl);
            return 1;
        }
        dump_bits(b, k, t->nbits);
        const unsigned sym = t->value;
        unsigned repeat;
        unsigned len;
        if (sym < 16) {
            ll[i++] = prev_len = sym;
            continue;
        } else if (sym == 16) {
            need_bits(b, k, 2);
            repeat = 3 + (b & 3);
            dump_bits(b, k, 2);
            len = prev_len;
        } else if (sym == 17) {
            need_bits(b, k, 3);
            repeat = 3 + (b & 7);
            dump_bits(b, k, 3);
            len = prev_len = 0;
        } else {
            need_bits(b, k, 7);
            repeat = 11 + (b & 0x7f);
            dump_bits(b, k, 7);
            len = prev_len = 0;
        }
        if (i + repeat > n) {
            huft_free(tl);
            return 1;
        }
        while (repeat--) ll[i++] = len;
    }
    huft_free(tl);
    bb = b;
    bk = k;

    bl = lbits;
    r = huft_build(ll, nl, 257, cplens, cplext, &tl, &bl);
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
    r = huft_build(ll + nl, nd, 0, cpdist, cpdext, &td, &bd);
    if (r != 0) {
        if (r == 1) {
            fprintf(stderr, " incomplete distance tree\n");
            huft_free(td);
        }
        huft_free(tl);
        return r;
    }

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

    int last;
    do {
        if (int r = inflate_block(&last); r != 0) return r;
    } while (!last);

    // Give back whole bytes read ahead, so that the input position is on the
    // first byte after the stream; the fill bits of its last byte are dropped.
    // At most one byte is ever ahead, the one most recently loaded.
    while (bk >= 8 && inptr > 0) {
        bk -= 8;
        inptr--;
    }
    bb = 0;
    bk = 0;
    flush_window();
    return 0;
}

}  // namespace vrak
