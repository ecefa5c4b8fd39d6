// Symbol tally, Huffman trees and block emission of the compressor.
//
// BlockCoder::tally records each literal and match of the current block
// (literals and lengths in symbol_buf, distances in dist_buf, one flag bit per symbol
// in match_flags) and counts frequencies; flush_block builds length-limited
// Huffman trees, picks the smallest of the stored, fixed-code and dynamic-code
// forms and sends the block through the bit writer.
//
// The code tables (fixed_ltree, fixed_dtree, length_code, dist_code, ...)
// are computed at compile time; a BlockCoder owns the trees of the current
// block and their descriptors, the symbol buffers, the block counters and the
// heap used to build the trees.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bits.h"
#include "deflate_format.h"

namespace vrak::enc {

constexpr int HEAP_SIZE = 2 * L_CODES + 1;  // 573

// While counting: weight is the frequency, parent_len the parent node. After
// code generation: weight is the bit-reversed code, parent_len its length.
struct tree_node {
    uint16_t weight;
    uint16_t parent_len;
};

struct tree_info {
    tree_node* block_tree;
    const tree_node* fixed_tree;  // nullptr for the code-length alphabet
    const uint8_t* extra_table;   // extra bits of symbols from extra_first on
    int extra_first;
    int symbol_count;
    int length_limit;
    int highest_used;  // largest symbol in the tree, set by build_tree
};

// Code tables, in read-only data (block_coder.cpp).
extern const std::array<tree_node, FIXED_L_CODES> fixed_ltree;
extern const std::array<tree_node, D_CODES> fixed_dtree;
extern const std::array<uint8_t, 256> length_code;       // match length - 3 -> length code
extern const std::array<uint8_t, 512> dist_code;         // see dist_code_of
extern const std::array<int, LENGTH_CODES> base_length;  // first match length - 3 of a code
extern const std::array<int, D_CODES> base_dist;         // first distance - 1 of a code

// Distance code of a distance minus one.
inline unsigned dist_code_of(unsigned dist) {
    return dist < 256 ? dist_code[dist] : dist_code[256 + (dist >> 7)];
}

// Whether a block of lits symbols, dists of them matches, covering covered
// input bytes, ends early when its symbol count reaches a multiple of 4096:
// only above level 2, when matches are fewer than half the symbols and the
// symbols would take less than half the input at 8 bits a literal and 5 plus
// the extra bits a distance. dcode_count(c) is the count of distance code c.
template <typename DcodeCount>
bool block_ends_early(int level, unsigned lits, unsigned dists, uint32_t covered,
                      DcodeCount dcode_count) {
    if (level <= 2) return false;
    uint32_t out_length = lits * 8u;
    for (int dcode = 0; dcode < D_CODES; dcode++)
        out_length += dcode_count(dcode) * (5u + uint32_t{dist_extra[dcode]});
    out_length >>= 3;
    return dists < lits / 2 && out_length < covered / 2;
}

class BlockCoder {
  public:
    // Sends its blocks through bit_writer, which must outlive it.
    explicit BlockCoder(BitWriter& bit_writer);
    BlockCoder(const BlockCoder&) = delete;
    BlockCoder& operator=(const BlockCoder&) = delete;

    // Starts a new member at pack_level (which decides on early block ends).
    void start_member(int pack_level);
    void start_block();

    // Records a literal (dist 0, lc the byte) or a match (dist 1 to 32768,
    // length lc + 3); returns 1 when the block must end now. covered is the
    // number of input bytes the block spans so far (for the early end).
    // Inline: it runs once per symbol.
    int tally(int dist, int lc, uint32_t covered) {
        // The count is kept in a local: the byte store into symbol_buf could alias
        // block_symbols and would otherwise force a reload after it.
        const unsigned n = block_symbols + 1;
        symbol_buf[n - 1] = static_cast<uint8_t>(lc);
        block_symbols = n;
        if (dist == 0) {
            literal_tree[lc].weight++;
        } else {
            unsigned d = static_cast<unsigned>(dist) - 1;
            literal_tree[length_code[lc] + LITERALS + 1].weight++;
            dist_tree[dist_code_of(d)].weight++;
            dist_buf[block_matches++] = static_cast<uint16_t>(d);
            tally_flags |= tally_flag_bit;
        }
        tally_flag_bit = static_cast<uint8_t>(tally_flag_bit << 1);

        if ((n & 7) == 0) {
            match_flags[flag_bytes++] = tally_flags;
            tally_flags = 0;
            tally_flag_bit = 1;
            if ((n & 0xfff) == 0) return early_end_check(covered);
        }
        return n == LIT_BUFSIZE - 1;
    }

    // Whether a block whose symbol count has just reached a multiple of 4096
    // should end early; the rare part of tally.
    int early_end_check(uint32_t covered) const;

    void build_tree(tree_info* desc);
    void make_codes(tree_node* tree, int max_code);

    // Sends the block of the symbols tallied since the last one; buf holds
    // its stored_len input bytes, or is null when they have left the window.
    // eof marks the last block of the member, after which the bits are
    // aligned to a byte.
    void flush_block(const uint8_t* buf, unsigned stored_len, int eof);
    void send_symbols(const tree_node* ltree, const tree_node* dtree);

    // Exact sizes in bits, the 3 header bits included, of the block tallied
    // so far with dynamic and with fixed codes; builds the trees that
    // send_measured_block then sends with.
    struct coded_sizes {
        uint32_t dynamic_bits;
        uint32_t fixed_bits;
        int last_length_rank;
    };
    coded_sizes measure_block();

    // Sends the block measured last, with dynamic or fixed codes and eof as
    // its last-block flag, and clears the block state. Unlike flush_block it
    // never aligns to a byte: the caller does after the last block.
    void send_measured_block(bool dynamic, const coded_sizes& sizes, int eof);

    // The sizes of a block of these symbol counts (the end of block not
    // counted; each count below 65535), without its symbols; the block state
    // is cleared before and after.
    coded_sizes measure_counts(std::span<const uint32_t, L_CODES> lit,
                               std::span<const uint32_t, D_CODES> dist);

    int build_code_length_tree();

    // The description of the two dynamic trees as a list of code-length
    // symbols chosen by exact cost: a shortest path over the run-length
    // choices of each length sequence, priced by the code-length code, which
    // is rebuilt from the chosen symbols a few times. Returns its size in
    // bits with the count fields and the 3-bit code lengths, leaves the
    // code-length code in code_length_tree and sets last_length_rank.
    uint32_t plan_tree_description(int lcodes, int dcodes, int* last_length_rank);
    void send_planned_trees(int lcodes, int dcodes, int blcodes);
    void count_runs(tree_node* tree, int max_code);
    void send_runs(const tree_node* tree, int max_code);
    void send_trees(int lcodes, int dcodes, int blcodes);

    std::array<tree_node, HEAP_SIZE> literal_tree{};
    std::array<tree_node, 2 * D_CODES + 1> dist_tree{};
    std::array<tree_node, 2 * BL_CODES + 1> code_length_tree{};
    tree_info literal_desc;
    tree_info dist_desc;
    tree_info code_length_desc;

    // Written before they are read; left uninitialised, like the window.
    alignas(64) std::array<uint8_t, LIT_BUFSIZE> symbol_buf;  // literals and match lengths - 3
    alignas(64) std::array<uint16_t, DIST_BUFSIZE> dist_buf;  // match distances - 1
    std::array<uint8_t, LIT_BUFSIZE / 8> match_flags{};       // bit set: the symbol is a match
    unsigned block_symbols = 0;                               // symbols in the block
    unsigned block_matches = 0;                               // matches in the block
    unsigned flag_bytes = 0;                                  // completed bytes of match_flags
    uint8_t tally_flags = 0;     // flags of the symbols not yet stored in match_flags
    uint8_t tally_flag_bit = 1;  // mask of the next flag in tally_flags
    uint32_t dynamic_bits = 0;   // bits of the block with dynamic trees
    uint32_t fixed_bits = 0;     // bits of the block with the fixed trees
    int level = 6;               // pack level of the member
    bool last_stored = false;    // the last block sent was a stored block

    // The code-length symbols of plan_tree_description: symbol, extra value.
    std::array<uint8_t, L_CODES + D_CODES> cl_symbols{};
    std::array<uint8_t, L_CODES + D_CODES> cl_extra{};
    int cl_count = 0;
    bool cl_planned = false;  // measure_block chose the planned description

  private:
    bool smaller(const tree_node* tree, int n, int m) const;
    void sift_down(const tree_node* tree, int k);
    void set_code_lengths(const tree_info* desc);

    BitWriter& writer;
    std::array<int, HEAP_SIZE> heap{};  // heap[1..heap_len]; heap[heap_max..] the sorted nodes
    int heap_len = 0;
    int heap_max = 0;
    std::array<uint8_t, HEAP_SIZE> depth{};  // subtree heights, to break frequency ties
    std::array<uint16_t, MAX_BITS + 1> length_counts{};
};

}  // namespace vrak::enc
