// The tests' bit writer, for streams built by hand: DEFLATE and LZW pack
// their bits least significant first, pack and LZH most significant first.
// One writer, the order a parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrak::test_support {

enum class BitOrder { lsb_first, msb_first };

template <BitOrder order>
class BitWriter {
  public:
    // The bits of value: from the lowest up (lsb_first), or from bit
    // bits - 1 down (msb_first).
    void put(uint32_t value, int bits) {
        for (int i = 0; i < bits; i++) {
            const int at = order == BitOrder::lsb_first ? i : bits - 1 - i;
            put_bit((value >> at) & 1u);
        }
    }
    // A Huffman code of DEFLATE: its most significant bit first.
    void put_code(uint32_t code, int len) {
        for (int i = len - 1; i >= 0; i--) put_bit((code >> i) & 1u);
    }
    // Zero bits up to the next byte boundary.
    void align() {
        while (n_ != 0) put_bit(0);
    }
    // Zero bits until bit_count() is bit (no bits when it is already past).
    void pad_to(size_t bit) {
        while (bit_count() < bit) put_bit(0);
    }
    size_t bit_count() const { return out_.size() * 8 + static_cast<size_t>(n_); }

    // The bytes written, the last one filled up with zero bits.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> v = out_;
        if (n_ != 0) v.push_back(cur_);
        return v;
    }
    std::string str() const {
        std::vector<uint8_t> v = bytes();
        return std::string(v.begin(), v.end());
    }
    // Aligns and returns the bytes.
    std::vector<uint8_t> finish() {
        align();
        return out_;
    }

  private:
    void put_bit(uint32_t bit) {
        const int shift = order == BitOrder::lsb_first ? n_ : 7 - n_;
        cur_ = static_cast<uint8_t>(cur_ | bit << shift);
        if (++n_ == 8) {
            out_.push_back(cur_);
            cur_ = 0;
            n_ = 0;
        }
    }

    std::vector<uint8_t> out_;
    uint8_t cur_ = 0;  // the byte being filled
    int n_ = 0;        // bits in cur_
};

using LsbBitWriter = BitWriter<BitOrder::lsb_first>;
using MsbBitWriter = BitWriter<BitOrder::msb_first>;

}  // namespace vrak::test_support
