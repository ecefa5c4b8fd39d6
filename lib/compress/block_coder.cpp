// Symbol tally, Huffman trees and block emission of the compressor: the code
// tables, built at compile time, and the BlockCoder.
#include "block_coder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

namespace vrak::enc {

namespace {

// Canonical codes from the code lengths of symbols 0 to max_code, bit-reversed
// for the LSB-first bit writer; count[b] is the number of codes of length b.
constexpr void assign_codes(std::span<tree_node> tree, int max_code,
                            std::span<const uint16_t, MAX_BITS + 1> count) {
    std::array<unsigned, MAX_BITS + 1> next_code{};
    unsigned code = 0;
    for (int bits = 1; bits <= MAX_BITS; bits++) {
        code = (code + count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    for (int n = 0; n <= max_code; n++) {
        int len = tree[n].parent_len;
        if (len == 0) continue;
        tree[n].weight = static_cast<uint16_t>(reverse_bits(next_code[len]++, len));
    }
}

struct length_tables {
    std::array<uint8_t, 256> code{};
    std::array<int, LENGTH_CODES> base{};
};

struct dist_tables {
    std::array<uint8_t, 512> code{};
    std::array<int, D_CODES> base{};
};

constexpr length_tables make_length_tables() {
    length_tables t;
    int length = 0;
    for (int code = 0; code < LENGTH_CODES - 1; code++) {
        t.base[code] = length;
        for (int n = 0; n < (1 << length_extra[code]); n++) t.code[length++] = code;
    }
    // Length 258 has its own code (285) rather than 284 with extra value 31.
    t.code[length - 1] = LENGTH_CODES - 1;
    return t;
}

constexpr dist_tables make_dist_tables() {
    dist_tables t;
    int dist = 0;
    for (int code = 0; code < 16; code++) {
        t.base[code] = dist;
        for (int n = 0; n < (1 << dist_extra[code]); n++) t.code[dist++] = code;
    }
    dist >>= 7;  // from here on, distances are counted in units of 128
    for (int code = 16; code < D_CODES; code++) {
        t.base[code] = dist << 7;
        for (int n = 0; n < (1 << (dist_extra[code] - 7)); n++) t.code[256 + dist++] = code;
    }
    return t;
}

constexpr std::array<tree_node, FIXED_L_CODES> make_static_ltree() {
    std::array<tree_node, FIXED_L_CODES> tree{};
    std::array<uint16_t, MAX_BITS + 1> count{};
    for (int n = 0; n < FIXED_L_CODES; n++) {
        unsigned len = fixed_literal_length(static_cast<unsigned>(n));
        tree[n].parent_len = static_cast<uint16_t>(len);
        count[len]++;
    }
    assign_codes(tree, FIXED_L_CODES - 1, count);
    return tree;
}

constexpr std::array<tree_node, D_CODES> make_static_dtree() {
    std::array<tree_node, D_CODES> tree{};
    for (int n = 0; n < D_CODES; n++) {
        tree[n].parent_len = FIXED_DIST_LENGTH;
        tree[n].weight = static_cast<uint16_t>(reverse_bits(n, FIXED_DIST_LENGTH));
    }
    return tree;
}

constexpr length_tables length_tab = make_length_tables();
constexpr dist_tables dist_tab = make_dist_tables();

}  // namespace

constexpr std::array<uint8_t, 256> length_code = length_tab.code;
constexpr std::array<int, LENGTH_CODES> base_length = length_tab.base;
constexpr std::array<uint8_t, 512> dist_code = dist_tab.code;
constexpr std::array<int, D_CODES> base_dist = dist_tab.base;
constexpr std::array<tree_node, FIXED_L_CODES> fixed_ltree = make_static_ltree();
constexpr std::array<tree_node, D_CODES> fixed_dtree = make_static_dtree();

static_assert(length_tab.code[0] == 0 && length_tab.code[254] == 27 && length_tab.code[255] == 28);
static_assert(length_tab.base[8] == 8 && length_tab.base[27] == 224 && length_tab.base[28] == 0);
static_assert(dist_tab.code[0] == 0 && dist_tab.code[255] == 15 && dist_tab.code[256 + 2] == 16);
static_assert(dist_tab.code[256 + (32767 >> 7)] == 29 && dist_tab.base[29] == 24576);
constexpr bool bases_agree() {
    for (int c = 0; c < LENGTH_CODES - 1; c++)
        if (length_tab.base[c] != length_base[c] - static_cast<int>(MIN_MATCH)) return false;
    for (int c = 0; c < D_CODES; c++)
        if (dist_tab.base[c] != dist_base[c] - 1) return false;
    return true;
}
static_assert(bases_agree());
// Fixed literal/length code: 0 -> 00110000, 256 -> 0000000, 280 -> 11000000 (RFC 1951).
static_assert(fixed_ltree[0].weight == reverse_bits(0x30, 8) && fixed_ltree[0].parent_len == 8);
static_assert(fixed_ltree[256].weight == 0 && fixed_ltree[256].parent_len == 7);
static_assert(fixed_ltree[144].weight == reverse_bits(0x190, 9));
static_assert(fixed_ltree[280].weight == reverse_bits(0xc0, 8));

BlockCoder::BlockCoder(BitWriter& bit_writer)
    : literal_desc{literal_tree.data(),
                   fixed_ltree.data(),
                   length_extra.data(),
                   LITERALS + 1,
                   L_CODES,
                   MAX_BITS,
                   0},
      dist_desc{dist_tree.data(), fixed_dtree.data(), dist_extra.data(), 0, D_CODES, MAX_BITS, 0},
      code_length_desc{
          code_length_tree.data(), nullptr, code_length_extra.data(), 0, BL_CODES, MAX_BL_BITS, 0},
      writer(bit_writer) {
    start_block();
}

// Order of the heap: lower frequency first, then the shallower subtree; a
// full tie counts as smaller.
inline bool BlockCoder::smaller(const tree_node* tree, int n, int m) const {
    return tree[n].weight < tree[m].weight ||
           (tree[n].weight == tree[m].weight && depth[n] <= depth[m]);
}

// Sifts the node at heap position k down; on a full tie the right child is
// taken and the node already above stays.
void BlockCoder::sift_down(const tree_node* tree, int k) {
    int v = heap[k];
    int j = k << 1;
    while (j <= heap_len) {
        if (j < heap_len && smaller(tree, heap[j + 1], heap[j])) j++;
        if (smaller(tree, v, heap[j])) break;
        heap[k] = heap[j];
        k = j;
        j <<= 1;
    }
    heap[k] = v;
}

// Code lengths from the tree shape, cut to the length limit with the code
// kept complete; adds the block's cost in this alphabet to dynamic_bits and
// fixed_bits.
void BlockCoder::set_code_lengths(const tree_info* desc) {
    tree_node* tree = desc->block_tree;
    const tree_node* stree = desc->fixed_tree;
    const uint8_t* extra = desc->extra_table;
    const int base = desc->extra_first;
    const int max_code = desc->highest_used;
    const int max_length = desc->length_limit;
    int overflow = 0;

    length_counts.fill(0);
    tree[heap[heap_max]].parent_len = 0;  // the root

    int h = heap_max + 1;
    for (; h < HEAP_SIZE; h++) {
        int n = heap[h];
        int bits = tree[tree[n].parent_len].parent_len + 1;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        tree[n].parent_len = static_cast<uint16_t>(bits);
        if (n > max_code) continue;  // inner node

        length_counts[bits]++;
        int xbits = n >= base ? extra[n - base] : 0;
        uint32_t f = tree[n].weight;
        dynamic_bits += f * static_cast<uint32_t>(bits + xbits);
        if (stree != nullptr) fixed_bits += f * static_cast<uint32_t>(stree[n].parent_len + xbits);
    }
    if (overflow == 0) return;

    // Each step moves a leaf of depth bits < max_length one level down, next to
    // an overflowing leaf, which frees room for two codes of max_length.
    do {
        int bits = max_length - 1;
        while (length_counts[bits] == 0) bits--;
        length_counts[bits]--;
        length_counts[bits + 1] += 2;
        length_counts[max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    // Hand out the corrected lengths again in frequency order, longest codes to
    // the least frequent leaves.
    for (int bits = max_length; bits != 0; bits--) {
        int n = length_counts[bits];
        while (n != 0) {
            int m = heap[--h];
            if (m > max_code) continue;
            int len = tree[m].parent_len;
            if (len != bits) {
                dynamic_bits +=
                    static_cast<uint32_t>((bits - len) * static_cast<int>(tree[m].weight));
                tree[m].parent_len = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

void BlockCoder::make_codes(tree_node* tree, int max_code) {
    assign_codes(std::span<tree_node>(tree, static_cast<size_t>(max_code) + 1), max_code,
                 length_counts);
}

void BlockCoder::build_tree(tree_info* desc) {
    tree_node* tree = desc->block_tree;
    const tree_node* stree = desc->fixed_tree;
    const int elems = desc->symbol_count;
    int max_code = -1;
    int node = elems;  // next inner node

    heap_len = 0;
    heap_max = HEAP_SIZE;
    for (int n = 0; n < elems; n++) {
        if (tree[n].weight != 0) {
            heap[++heap_len] = max_code = n;
            depth[n] = 0;
        } else {
            tree[n].parent_len = 0;
        }
    }

    // At least two codes, so that every tree is a valid prefix code. The forced
    // symbols get 1-bit codes; their cost is taken back from the estimates.
    while (heap_len < 2) {
        int forced = heap[++heap_len] = max_code < 2 ? ++max_code : 0;
        tree[forced].weight = 1;
        depth[forced] = 0;
        dynamic_bits--;
        if (stree != nullptr) fixed_bits -= stree[forced].parent_len;
    }
    desc->highest_used = max_code;

    for (int n = heap_len / 2; n >= 1; n--) sift_down(tree, n);

    // Combine the two least frequent nodes until one is left.
    do {
        int n = heap[1];
        heap[1] = heap[heap_len--];
        sift_down(tree, 1);
        int m = heap[1];

        heap[--heap_max] = n;
        heap[--heap_max] = m;

        tree[node].weight = static_cast<uint16_t>(tree[n].weight + tree[m].weight);
        depth[node] = static_cast<uint8_t>(std::max(depth[n], depth[m]) + 1);
        tree[n].parent_len = tree[m].parent_len = static_cast<uint16_t>(node);

        heap[1] = node++;
        sift_down(tree, 1);
    } while (heap_len >= 2);

    heap[--heap_max] = heap[1];

    set_code_lengths(desc);
    make_codes(tree, max_code);
}

void BlockCoder::start_block() {
    for (int n = 0; n < L_CODES; n++) literal_tree[n].weight = 0;
    for (int n = 0; n < D_CODES; n++) dist_tree[n].weight = 0;
    for (int n = 0; n < BL_CODES; n++) code_length_tree[n].weight = 0;
    literal_tree[END_BLOCK].weight = 1;
    dynamic_bits = fixed_bits = 0;
    block_symbols = block_matches = flag_bytes = 0;
    tally_flags = 0;
    tally_flag_bit = 1;
}

// The code tables are compile-time constants; only the block state needs
// clearing. It is already clear after the last block of a member, so doing it
// on every call changes nothing and keeps a fresh start independent of what
// ran before.
void BlockCoder::start_member(int pack_level) {
    level = pack_level;
    start_block();
}

// End the block early when it is mostly literals and already compresses
// well: its symbols then no longer describe the data that follows. Called at
// every multiple of 4096 symbols, which is never the full count.
int BlockCoder::early_end_check(uint32_t in_length) const {
    return block_ends_early(level, block_symbols, block_matches, in_length,
                            [this](int dcode) { return dist_tree[dcode].weight; });
}

namespace {

inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace

// Sends the block's symbols with a 64-bit accumulator kept in registers: bits
// leave it in whole 16-bit words, eight bytes written at a time (the bytes past
// the words are overwritten later; outbuf's spare part takes those past the
// end), and outbuf is written the moment it holds OUTBUFSIZ bytes. On return
// the same bytes are stored and the same bits are pending in bit_buf as if every
// field had gone through send_bits.
void BlockCoder::send_symbols(const tree_node* ltree, const tree_node* dtree) {
    uint64_t acc = writer.bit_buf;
    unsigned nbits = static_cast<unsigned>(writer.bit_count);
    uint8_t* const out = writer.outbuf.data();
    unsigned cnt = writer.out_count;
    // Locals: the stores into outbuf could otherwise alias the counts.
    const unsigned symbols = block_symbols;
    const uint8_t* const lbuf = symbol_buf.data();
    const uint16_t* const dbuf = dist_buf.data();
    const uint8_t* const flags = match_flags.data();

    // Moves the whole words of the accumulator to outbuf, leaving at most 15
    // bits; with nbits at most 63 on entry, at most three words.
    auto spill = [&] {
        store_le64(out + cnt, acc);
        unsigned words = nbits >> 4;
        cnt += 2 * words;
        acc >>= 16 * words;
        nbits &= 15;
        if (cnt >= OUTBUFSIZ) {
            writer.out_count = OUTBUFSIZ;
            writer.flush_output();
            cnt -= OUTBUFSIZ;
            std::memcpy(out, out + OUTBUFSIZ, cnt);
        }
    };

    // Each match length's code and extra bits as one field. Lengths whose code
    // the block does not use get an entry that is never read (their node may
    // hold the end mark of count_runs).
    std::array<uint32_t, 256> length_bits;
    std::array<uint8_t, 256> length_bits_len;
    for (unsigned lc = 0; lc < 256; lc++) {
        unsigned code = length_code[lc];
        const tree_node& node = ltree[code + LITERALS + 1];
        unsigned len = node.parent_len <= MAX_BITS ? node.parent_len : 0;
        unsigned extra = length_extra[code];
        unsigned value = extra != 0 ? lc - static_cast<unsigned>(base_length[code]) : 0;
        length_bits[lc] = node.weight | value << len;
        length_bits_len[lc] = static_cast<uint8_t>(len + extra);
    }

    unsigned lx = 0;  // index in symbol_buf
    unsigned dx = 0;  // index in dist_buf
    unsigned flag = 0;
    for (; lx < symbols; lx++) {
        if ((lx & 7) == 0) flag = flags[lx >> 3];
        unsigned lc = lbuf[lx];
        if ((flag & 1) == 0) {
            acc |= uint64_t{ltree[lc].weight} << nbits;
            nbits += ltree[lc].parent_len;
        } else {
            // Length code, its extra bits, distance code, its extra bits: at
            // most 15 + 5 + 15 + 13 bits.
            acc |= uint64_t{length_bits[lc]} << nbits;
            nbits += length_bits_len[lc];

            unsigned dist = dbuf[dx++];
            unsigned code = dist_code_of(dist);
            acc |= uint64_t{dtree[code].weight} << nbits;
            nbits += dtree[code].parent_len;
            acc |= uint64_t{dist - static_cast<unsigned>(base_dist[code])} << nbits;
            nbits += dist_extra[code];
        }
        flag >>= 1;
        spill();
    }
    acc |= uint64_t{ltree[END_BLOCK].weight} << nbits;
    nbits += ltree[END_BLOCK].parent_len;

    // send_bits keeps 1 to 16 bits pending: store the words before those.
    while (nbits > 16) {
        out[cnt++] = static_cast<uint8_t>(acc);
        out[cnt++] = static_cast<uint8_t>(acc >> 8);
        if (cnt >= OUTBUFSIZ) {
            writer.out_count = OUTBUFSIZ;
            writer.flush_output();
            cnt -= OUTBUFSIZ;
            std::memcpy(out, out + OUTBUFSIZ, cnt);
        }
        acc >>= 16;
        nbits -= 16;
    }
    writer.out_count = cnt;
    writer.bit_buf = static_cast<uint16_t>(acc);
    writer.bit_count = static_cast<int>(nbits);
}

namespace {

// Run-length walk over the code lengths of symbols 0 to max_code, which
// tree[max_code + 1] ends with a length no real code has. A run is coded as
// the length itself, 16 (repeat the previous length 3-6 times), 17 (3-10
// zeros) or 18 (11-138 zeros): emit(symbol, extra, extra_bits) for each
// code-length symbol in order.
template <class Emit>
void walk_runs(const tree_node* tree, int max_code, Emit&& emit) {
    int prevlen = -1;
    int nextlen = tree[0].parent_len;
    int count = 0;
    int max_count = 7;
    int min_count = 4;

    if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
    }
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].parent_len;
        if (++count < max_count && curlen == nextlen) continue;

        if (count < min_count) {
            do emit(curlen, 0, 0);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                emit(curlen, 0, 0);
                count--;
            }
            emit(REP_3_6, count - 3, 2);
        } else if (count <= 10) {
            emit(REPZ_3_10, count - 3, 3);
        } else {
            emit(REPZ_11_138, count - 11, 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138;
            min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6;
            min_count = 3;
        } else {
            max_count = 7;
            min_count = 4;
        }
    }
}

}  // namespace

// count_runs counts the code-length symbols of the walk in code_length_tree;
// send_runs sends them with code_length_tree's codes.
void BlockCoder::count_runs(tree_node* tree, int max_code) {
    tree[max_code + 1].parent_len = 0xffff;  // ends the last run; no real length has this value
    walk_runs(tree, max_code, [this](int symbol, int, int) { code_length_tree[symbol].weight++; });
}

void BlockCoder::send_runs(const tree_node* tree, int max_code) {
    // tree[max_code + 1] holds the end mark set by count_runs.
    walk_runs(tree, max_code, [this](int symbol, int extra, int extra_bits) {
        writer.send_bits(code_length_tree[symbol].weight, code_length_tree[symbol].parent_len);
        if (extra_bits != 0) writer.send_bits(static_cast<unsigned>(extra), extra_bits);
    });
}

int BlockCoder::build_code_length_tree() {
    count_runs(literal_tree.data(), literal_desc.highest_used);
    count_runs(dist_tree.data(), dist_desc.highest_used);
    build_tree(&code_length_desc);

    // Code lengths are sent in code_length_order; trailing zeros are left out, but at
    // least four are always sent.
    int last_length_rank = BL_CODES - 1;
    for (; last_length_rank >= 3; last_length_rank--)
        if (code_length_tree[code_length_order[last_length_rank]].parent_len != 0) break;

    dynamic_bits += 3 * (static_cast<uint32_t>(last_length_rank) + 1) + 5 + 5 + 4;
    return last_length_rank;
}

void BlockCoder::send_trees(int lcodes, int dcodes, int blcodes) {
    writer.send_bits(static_cast<unsigned>(lcodes - 257), 5);
    writer.send_bits(static_cast<unsigned>(dcodes - 1), 5);
    writer.send_bits(static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++)
        writer.send_bits(code_length_tree[code_length_order[rank]].parent_len, 3);
    send_runs(literal_tree.data(), lcodes - 1);
    send_runs(dist_tree.data(), dcodes - 1);
}

void BlockCoder::flush_block(const uint8_t* buf, unsigned stored_len, int eof) {
    match_flags[flag_bytes] = tally_flags;  // the last, partial flag byte

    build_tree(&literal_desc);
    build_tree(&dist_desc);
    int last_length_rank = build_code_length_tree();

    // Sizes in whole bytes with the 3 header bits; ties go to the simpler form.
    uint32_t opt_bytes = (dynamic_bits + 3 + 7) >> 3;
    uint32_t static_bytes = (fixed_bits + 3 + 7) >> 3;
    if (static_bytes <= opt_bytes) opt_bytes = static_bytes;

    // LEN holds 16 bits: a longer stretch (possible only for a 65536-byte block
    // that codes no smaller) is never sent stored.
    last_stored = stored_len + 4 <= opt_bytes && buf != nullptr && stored_len <= 0xffff;
    if (last_stored) {
        writer.send_bits((STORED_BLOCK << 1) + static_cast<unsigned>(eof), 3);
        writer.copy_stored(buf, stored_len, true);
    } else if (static_bytes == opt_bytes) {
        writer.send_bits((STATIC_TREES << 1) + static_cast<unsigned>(eof), 3);
        send_symbols(fixed_ltree.data(), fixed_dtree.data());
    } else {
        writer.send_bits((DYN_TREES << 1) + static_cast<unsigned>(eof), 3);
        send_trees(literal_desc.highest_used + 1, dist_desc.highest_used + 1, last_length_rank + 1);
        send_symbols(literal_tree.data(), dist_tree.data());
    }
    start_block();
    if (eof) writer.align_to_byte();
}

namespace {

// Cheapest run-length coding of the code lengths len[0..n-1] with the
// code-length symbols priced by cost (bits, extra bits included); appends
// (symbol, extra value) pairs to sym and extra from index *count on.
void plan_lengths(const uint8_t* len, int n, const std::array<uint32_t, BL_CODES>& cost,
                  uint8_t* sym, uint8_t* extra, int* count) {
    std::array<uint32_t, L_CODES + 1> best;
    std::array<uint8_t, L_CODES + 1> step;  // symbol count covered by the last choice
    std::array<uint8_t, L_CODES + 1> code;  // its code-length symbol
    best[0] = 0;
    for (int i = 1; i <= n; i++) best[i] = UINT32_MAX;
    for (int i = 0; i < n; i++) {
        const uint32_t b = best[i];
        auto relax = [&](int to, uint32_t c, int s) {
            if (b + c < best[to]) {
                best[to] = b + c;
                step[to] = static_cast<uint8_t>(to - i);
                code[to] = static_cast<uint8_t>(s);
            }
        };
        relax(i + 1, cost[len[i]], len[i]);
        int run = 1;  // equal lengths from i on
        while (i + run < n && run < 138 && len[i + run] == len[i]) run++;
        if (len[i] == 0) {
            for (int k = 3; k <= std::min(run, 10); k++) relax(i + k, cost[REPZ_3_10], REPZ_3_10);
            for (int k = 11; k <= run; k++) relax(i + k, cost[REPZ_11_138], REPZ_11_138);
        }
        if (i > 0 && len[i - 1] == len[i])
            for (int k = 3; k <= std::min(run, 6); k++) relax(i + k, cost[REP_3_6], REP_3_6);
    }
    const int first = *count;
    for (int i = n; i > 0; i -= step[i]) {
        sym[*count] = code[i];
        extra[*count] = static_cast<uint8_t>(step[i] - (code[i] == REPZ_11_138 ? 11 : 3));
        (*count)++;
    }
    std::reverse(sym + first, sym + *count);
    std::reverse(extra + first, extra + *count);
}

}  // namespace

uint32_t BlockCoder::plan_tree_description(int lcodes, int dcodes, int* last_length_rank) {
    std::array<uint8_t, L_CODES> llen;
    std::array<uint8_t, D_CODES> dlen;
    for (int n = 0; n < lcodes; n++) llen[n] = static_cast<uint8_t>(literal_tree[n].parent_len);
    for (int n = 0; n < dcodes; n++) dlen[n] = static_cast<uint8_t>(dist_tree[n].parent_len);
    const uint32_t saved_opt = dynamic_bits;
    const uint32_t saved_static = fixed_bits;

    // Start from the code-length code in code_length_tree; a symbol it lacks is priced
    // as if it had a code one bit longer than the longest.
    auto prices = [&] {
        std::array<uint32_t, BL_CODES> c;
        for (int s = 0; s < BL_CODES; s++) {
            const unsigned l = code_length_tree[s].parent_len;
            c[s] = (l != 0 ? l : MAX_BL_BITS + 1) + static_cast<uint32_t>(code_length_extra[s]);
        }
        return c;
    };
    std::array<uint32_t, BL_CODES> cost = prices();
    uint32_t best = UINT32_MAX;
    std::array<tree_node, 2 * BL_CODES + 1> best_tree{};
    std::array<uint8_t, L_CODES + D_CODES> syms, extras;
    int count = 0;
    for (int round = 0; round < 4; round++) {
        int k = 0;
        plan_lengths(llen.data(), lcodes, cost, syms.data(), extras.data(), &k);
        plan_lengths(dlen.data(), dcodes, cost, syms.data(), extras.data(), &k);
        for (int s = 0; s < BL_CODES; s++) code_length_tree[s].weight = 0;
        for (int t = 0; t < k; t++) code_length_tree[syms[t]].weight++;
        build_tree(&code_length_desc);
        int blindex = BL_CODES - 1;
        for (; blindex >= 3; blindex--)
            if (code_length_tree[code_length_order[blindex]].parent_len != 0) break;
        uint32_t bits = 3 * (static_cast<uint32_t>(blindex) + 1) + 5 + 5 + 4;
        for (int t = 0; t < k; t++)
            bits += code_length_tree[syms[t]].parent_len +
                    static_cast<uint32_t>(code_length_extra[syms[t]]);
        if (bits < best) {
            best = bits;
            best_tree = code_length_tree;
            *last_length_rank = blindex;
            count = k;
            cl_symbols = syms;
            cl_extra = extras;
        }
        cost = prices();
    }
    code_length_tree = best_tree;
    cl_count = count;
    dynamic_bits = saved_opt;
    fixed_bits = saved_static;
    return best;
}

void BlockCoder::send_planned_trees(int lcodes, int dcodes, int blcodes) {
    writer.send_bits(static_cast<unsigned>(lcodes - 257), 5);
    writer.send_bits(static_cast<unsigned>(dcodes - 1), 5);
    writer.send_bits(static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++)
        writer.send_bits(code_length_tree[code_length_order[rank]].parent_len, 3);
    for (int t = 0; t < cl_count; t++) {
        const int s = cl_symbols[t];
        writer.send_bits(code_length_tree[s].weight, code_length_tree[s].parent_len);
        if (code_length_extra[s] != 0) writer.send_bits(cl_extra[t], code_length_extra[s]);
    }
}

BlockCoder::coded_sizes BlockCoder::measure_block() {
    match_flags[flag_bytes] = tally_flags;
    build_tree(&literal_desc);
    build_tree(&dist_desc);
    const uint32_t data_bits = dynamic_bits;
    int last_length_rank = build_code_length_tree();
    const uint32_t walk_bits = dynamic_bits - data_bits;
    const int lcodes = literal_desc.highest_used + 1;
    const int dcodes = dist_desc.highest_used + 1;
    int planned_blindex = 0;
    const uint32_t planned_bits = plan_tree_description(lcodes, dcodes, &planned_blindex);
    cl_planned = planned_bits < walk_bits;
    if (cl_planned) {
        dynamic_bits = data_bits + planned_bits;
        last_length_rank = planned_blindex;
    } else {
        // The walk's code-length code again, in place of the plan's.
        for (int s = 0; s < BL_CODES; s++) code_length_tree[s].weight = 0;
        dynamic_bits = data_bits;
        last_length_rank = build_code_length_tree();
    }
    return {dynamic_bits + 3, fixed_bits + 3, last_length_rank};
}

void BlockCoder::send_measured_block(bool dynamic, const coded_sizes& sizes, int eof) {
    if (dynamic) {
        writer.send_bits((DYN_TREES << 1) + static_cast<unsigned>(eof), 3);
        const int lcodes = literal_desc.highest_used + 1;
        const int dcodes = dist_desc.highest_used + 1;
        if (cl_planned) {
            send_planned_trees(lcodes, dcodes, sizes.last_length_rank + 1);
        } else {
            send_trees(lcodes, dcodes, sizes.last_length_rank + 1);
        }
        send_symbols(literal_tree.data(), dist_tree.data());
    } else {
        writer.send_bits((STATIC_TREES << 1) + static_cast<unsigned>(eof), 3);
        send_symbols(fixed_ltree.data(), fixed_dtree.data());
    }
    start_block();
}

BlockCoder::coded_sizes BlockCoder::measure_counts(std::span<const uint32_t, L_CODES> lit,
                                                   std::span<const uint32_t, D_CODES> dist) {
    start_block();
    for (int n = 0; n < L_CODES; n++) literal_tree[n].weight = static_cast<uint16_t>(lit[n]);
    literal_tree[END_BLOCK].weight++;
    for (int n = 0; n < D_CODES; n++) dist_tree[n].weight = static_cast<uint16_t>(dist[n]);
    build_tree(&literal_desc);
    build_tree(&dist_desc);
    const int last_length_rank = build_code_length_tree();
    const coded_sizes sizes{dynamic_bits + 3, fixed_bits + 3, last_length_rank};
    start_block();
    return sizes;
}

}  // namespace vrak::enc
