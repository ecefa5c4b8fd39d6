// The block-start search, the decoding of a piece from the start found, and
// the turning of its cells into bytes once the history before it is known.
#include "block_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "crc32.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vrak {

Piece::Piece()
    : marks(new PieceMark[PIECE_MARKS]),
      cells(new uint16_t[PIECE_HIST + PIECE_CELL_CAP + PIECE_SLACK]),
      bytes(new uint8_t[PIECE_HIST + PIECE_OUT_CAP + PIECE_SLACK]) {
    for (size_t i = 0; i < PIECE_HIST; i++) cells[i] = static_cast<uint16_t>(256 + i);
}

namespace {

// For four 3-bit code lengths side by side: their share of the code space
// in 128ths (low 16 bits) and how many are not 0 (high bits).
constexpr std::array<uint32_t, 4096> kraft_of_four = [] {
    std::array<uint32_t, 4096> t{};
    for (unsigned v = 0; v < 4096; v++) {
        uint32_t e = 0;
        for (unsigned j = 0; j < 4; j++) {
            const unsigned len = (v >> (3 * j)) & 7;
            if (len != 0) e += (128u >> len) + (1u << 16);
        }
        t[v] = e;
    }
    return t;
}();
static_assert(kraft_of_four[0] == 0 && kraft_of_four[01111] == 4 * 64 + (4u << 16));

// 25 bits or more from bit pos on.
inline unsigned bits_at(const uint8_t* data, uint64_t pos) {
    const uint8_t* d = data + (pos >> 3);
    const uint32_t v =
        d[0] | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
    return static_cast<unsigned>(v >> (pos & 7));
}

}  // namespace

namespace {

inline uint64_t load_le64(const uint8_t* d) {
    uint64_t v;
    std::memcpy(&v, d, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(uint8_t* d, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(d, &v, 8);
}

// The rest of a dynamic header's quick test, once its first 13 bits pass:
// the code-length code the Inflater would take, of 4 + hclen lengths.
inline bool code_length_code_fits(const uint8_t* data, uint64_t pos, unsigned hclen) {
    const unsigned nb = 4 + hclen;
    const uint64_t p = pos + 17;
    uint64_t lens = load_le64(data + (p >> 3)) >> (p & 7);  // the 57 bits of the longest
    lens &= (uint64_t{1} << (3 * nb)) - 1;                  // the lengths sent; the others are 0
    uint32_t sum = 0;
    for (unsigned g = 0; g < 5; g++) sum += kraft_of_four[(lens >> (12 * g)) & 0xfff];
    const uint32_t kraft = sum & 0xffff;
    return kraft == 128 || (sum >> 16 == 1 && kraft == 64);
}

// A stored block's length and its complement at byte at.
inline bool stored_length_fits(const uint8_t* data, uint64_t at) {
    const unsigned n = data[at] | (data[at + 1] << 8);
    const unsigned nn = data[at + 2] | (data[at + 3] << 8);
    return n == (~nn & 0xffff);
}

}  // namespace

bool plausible_block_start(const uint8_t* data, uint64_t pos) {
    const unsigned h = bits_at(data, pos);
    if (h & 1) return false;
    const unsigned type = (h >> 1) & 3;
    if (type == 0) return stored_length_fits(data, (pos + 3 + 7) >> 3);
    if (type != 2) return false;
    const unsigned v = h >> 3;
    if ((v & 0x1f) > 29 || ((v >> 5) & 0x1f) > 29) return false;
    return code_length_code_fits(data, pos, (h >> 13) & 0xf);
}

uint64_t block_start_candidates(const uint8_t* data, uint64_t at) {
    constexpr uint64_t all = (uint64_t{1} << CANDIDATE_SPAN) - 1;
    const uint8_t* const d = data + (at >> 3);
    const uint64_t x = load_le64(d);
    // Bit i of these words tells of the header that would start at bit i:
    // not the last block, then dynamic with both counts in range (a count of
    // 30 or 31 has its four high bits set), or stored.
    const uint64_t head = ~x & ~(x >> 1);
    const uint64_t big_lit = (x >> 4) & (x >> 5) & (x >> 6) & (x >> 7);
    const uint64_t big_dist = (x >> 9) & (x >> 10) & (x >> 11) & (x >> 12);
    uint64_t dyn = head & (x >> 2) & ~big_lit & ~big_dist & all;
    uint64_t stored = head & ~(x >> 2) & all;
    // A stored block's length stands on the first whole byte after its three
    // header bits: byte k of d for the headers at bits 8k - 10 to 8k - 3.
    // First for all seven at once: byte k - 1 of c and of c >> 8 is all
    // ones where the length at byte k fits, so byte k - 1 of e is 0; the
    // test below flags every 0 byte (and perhaps others, after one).
    static_assert(CANDIDATE_SPAN == 48);
    const uint64_t c = load_le64(d + 1) ^ load_le64(d + 3);
    const uint64_t e = ~(c & (c >> 8));  // its top byte is never 0
    constexpr uint64_t ones = 0x0001010101010101u;
    uint64_t stored_ok = 0;
    if (((e - ones) & ~e & (ones << 7)) != 0) {
        for (unsigned k = 1; k <= 7; k++) {
            if (stored_length_fits(d, k)) stored_ok |= (uint64_t{0xff} << 8 * k) >> 10;
        }
    }
    uint64_t m = stored & stored_ok;
    while (dyn != 0) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(dyn));
        dyn &= dyn - 1;
        if (code_length_code_fits(data, at + i, (x >> (i + 13)) & 0xf)) m |= uint64_t{1} << i;
    }
    return m;
}

namespace {

// Every cell is looked up, literal or stand-in, sixteen at a time without a
// branch: on real data most runs of 16 hold a stand-in, and telling the
// others apart costs more in mispredicted branches than it saves. Each run
// is read whole before its bytes are stored, and the bytes of cell i go to
// dst + i, below the cells still to be read when dst overlays them.
void cells_to_bytes_words(const uint16_t* cells, size_t n, const uint8_t* byte_of, uint8_t* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t w0 = 0;
        uint64_t w1 = 0;
        for (unsigned j = 0; j < 8; j++) {
            w0 |= uint64_t{byte_of[cells[i + j]]} << (8 * j);
            w1 |= uint64_t{byte_of[cells[i + 8 + j]]} << (8 * j);
        }
        store_le64(dst + i, w0);
        store_le64(dst + i + 8, w1);
    }
    for (; i < n; i++) dst[i] = byte_of[cells[i]];
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with the bytes inserted into two vector registers straight from
// the table (SSE4.1): half the instructions, the same speed.
[[gnu::target("sse4.1")]] void cells_to_bytes_insert(const uint16_t* cells, size_t n,
                                                     const uint8_t* byte_of, uint8_t* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint16_t* const c = cells + i;
        __m128i a = _mm_setzero_si128();
        __m128i b = _mm_setzero_si128();
        a = _mm_insert_epi8(a, byte_of[c[0]], 0);
        b = _mm_insert_epi8(b, byte_of[c[8]], 8);
        a = _mm_insert_epi8(a, byte_of[c[1]], 1);
        b = _mm_insert_epi8(b, byte_of[c[9]], 9);
        a = _mm_insert_epi8(a, byte_of[c[2]], 2);
        b = _mm_insert_epi8(b, byte_of[c[10]], 10);
        a = _mm_insert_epi8(a, byte_of[c[3]], 3);
        b = _mm_insert_epi8(b, byte_of[c[11]], 11);
        a = _mm_insert_epi8(a, byte_of[c[4]], 4);
        b = _mm_insert_epi8(b, byte_of[c[12]], 12);
        a = _mm_insert_epi8(a, byte_of[c[5]], 5);
        b = _mm_insert_epi8(b, byte_of[c[13]], 13);
        a = _mm_insert_epi8(a, byte_of[c[6]], 6);
        b = _mm_insert_epi8(b, byte_of[c[14]], 14);
        a = _mm_insert_epi8(a, byte_of[c[7]], 7);
        b = _mm_insert_epi8(b, byte_of[c[15]], 15);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(a, b));
    }
    for (; i < n; i++) dst[i] = byte_of[cells[i]];
}

#endif

}  // namespace

void cells_to_bytes(const uint16_t* cells, size_t n, const uint8_t* byte_of, uint8_t* dst) {
    // Asked at each call (a look at the feature word the runtime filled in
    // at start-up), so that the library keeps no choice of its own.
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("sse4.1")) return cells_to_bytes_insert(cells, n, byte_of, dst);
#endif
    cells_to_bytes_words(cells, n, byte_of, dst);
}

namespace {

bool attempt(Piece& pc, uint64_t cand, uint64_t limit);

// One past the last stand-in among cells[from, to), or from when there is
// none; eight cells at a time while they hold none.
size_t past_last_stand_in(const uint16_t* cells, size_t from, size_t to) {
    constexpr uint64_t high = 0xff00ff00ff00ff00u;  // the high bytes, in either byte order
    size_t i = to;
    for (; i >= from + 8; i -= 8) {
        uint64_t a, b;
        std::memcpy(&a, cells + i - 8, 8);
        std::memcpy(&b, cells + i - 4, 8);
        if (((a | b) & high) != 0) break;
    }
    for (; i > from; i--) {
        if (cells[i - 1] >= 256) return i;
    }
    return from;
}

}  // namespace

void decode_piece(Piece& pc) {
    pc.length = pc.prefix = pc.head_len = 0;
    pc.final_block = false;
    if (pc.size < PIECE_IN_MARGIN + 8) return;
    const uint64_t origin = pc.base * 8;
    const uint64_t limit = (pc.size - PIECE_IN_MARGIN) * 8;
    const uint64_t from = pc.search_from - origin;
    const uint64_t to = std::min(pc.search_to - origin, limit);
    const uint8_t* const data = pc.in;
    for (uint64_t at = from & ~uint64_t{7}; at < to; at += CANDIDATE_SPAN) {
        if (pc.cancel.load(std::memory_order_relaxed)) return;
        uint64_t m = block_start_candidates(data, at);
        if (at < from) m &= ~uint64_t{0} << (from - at);
        while (m != 0) {
            const uint64_t cand = at + static_cast<unsigned>(std::countr_zero(m));
            m &= m - 1;
            if (cand >= to) break;
            if (attempt(pc, cand, limit)) return;
        }
    }
}

namespace {

// Decodes from cand: true when the start holds (a whole block and the next
// header), with the results set.
bool attempt(Piece& pc, uint64_t cand, uint64_t limit) {
    const uint64_t origin = pc.base * 8;
    uint16_t* const cells = pc.cells.get() + PIECE_HIST;
    uint8_t* const bytes = pc.bytes.get() + PIECE_HIST;
    piece_bits b{pc.in, cand, limit};
    bool switched = false;
    size_t n = 0;           // output in the current form
    size_t sw = 0;          // output held as cells, once switched
    size_t last_n = 0;      // n at the last block boundary
    size_t scanned = 0;     // cells looked at for stand-ins
    size_t clean_from = 0;  // no stand-in at or after this cell
    uint64_t boundary = cand;
    unsigned blocks = 0;
    bool confirmed = false;
    bool published = false;
    bool final_block = false;
    pc.marked.store(0, std::memory_order_relaxed);

    for (;;) {
        const size_t total = switched ? sw + n : n;
        if (blocks >= 1 && (boundary + origin >= pc.stop_at || total >= PIECE_OUT_SOFT ||
                            pc.cancel.load(std::memory_order_relaxed))) {
            if (!confirmed) {
                piece_bits peek = b;
                piece_block blk;
                confirmed = piece_header(peek, pc.arena, pc.dyn, blk);
            }
            if (!confirmed) return false;
            break;
        }
        piece_block blk;
        b.pos = boundary;
        if (!piece_header(b, pc.arena, pc.dyn, blk)) {
            if (!confirmed) return false;
            break;
        }
        if (blk.last) {
            // Not as a start: a stream's last block follows others.
            if (blocks == 0) return false;
            confirmed = true;
        }
        if (blocks == 1 && !confirmed) {
            confirmed = true;
            published = true;
            pc.start.store(cand + origin, std::memory_order_release);
        }
        PieceEnd r = PieceEnd::end_of_block;
        if (blk.type == 0) {
            const uint8_t* src = b.data + (b.pos >> 3);
            const size_t len = blk.stored_len;
            if (!switched) {
                if (n + len > PIECE_CELL_CAP) {
                    r = PieceEnd::output_full;
                } else {
                    for (size_t i = 0; i < len; i++) cells[n + i] = src[i];
                    n += len;
                }
            } else if (n + len > PIECE_OUT_CAP) {
                r = PieceEnd::output_full;
            } else {
                std::memcpy(bytes + n, src, len);
                n += len;
            }
            b.pos += uint64_t{8} * len;
        } else if (!switched) {
            r = piece_codes(b, *blk.tables, cells, n, PIECE_CELL_CAP);
        } else {
            r = piece_codes(b, *blk.tables, bytes, n, PIECE_OUT_CAP);
        }
        if (r != PieceEnd::end_of_block) {
            if (!confirmed) return false;
            if (blocks == 1 && r == PieceEnd::invalid_code) {
                // A start whose second block cannot be decoded is most
                // likely a false one, inside a long block: taken back, so
                // that the true start after it is found.
                if (published) pc.start.store(NO_START, std::memory_order_release);
                return false;
            }
            n = last_n;
            break;
        }
        blocks++;
        boundary = b.pos;
        if (!switched) {
            // Only the last 32 KiB matter: an older stand-in is as good as none.
            const size_t lo = std::max(scanned, n >= PIECE_HIST ? n - PIECE_HIST : 0);
            if (const size_t k = past_last_stand_in(cells, lo, n); k > lo) clean_from = k;
            scanned = n;
            if (n >= clean_from + PIECE_HIST) {
                // No stand-in in the last 32 KiB: none can come again.
                // The bytes continue after the last 32 KiB of cells.
                sw = n;
                for (size_t i = 0; i < PIECE_HIST; i++)
                    bytes[i - PIECE_HIST] = static_cast<uint8_t>(cells[n - PIECE_HIST + i]);
                switched = true;
                n = 0;
            }
        }
        last_n = n;
        if (const size_t k = pc.marked.load(std::memory_order_relaxed); k < PIECE_MARKS) {
            pc.marks[k] = PieceMark{boundary + origin, switched ? sw + n : n,
                                    switched ? sw - PIECE_HIST : n, blk.last};
            pc.marked.store(k + 1, std::memory_order_release);
        }
        if (blk.last) {
            final_block = true;
            break;
        }
    }

    if (blocks == 0) return false;
    if (!published) pc.start.store(cand + origin, std::memory_order_release);
    pc.final_block = final_block;
    pc.end = boundary + origin;
    if (switched) {
        pc.length = sw + n;
        pc.prefix = sw - PIECE_HIST;
        pc.head_len = n;
        pc.head_crc = crc32_update(0xffffffffu, pc.bytes.get(), n) ^ 0xffffffffu;
    } else {
        pc.length = pc.prefix = n;
        pc.head_len = 0;
    }
    return true;
}

}  // namespace

}  // namespace vrak
