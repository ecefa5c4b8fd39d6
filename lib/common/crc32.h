// CRC-32 of the member format (reflected, polynomial 0xEDB88320). Stateless
// functions over a raw register, and Crc32, the running value a caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vrak {

// Each takes the raw register (no final inversion) and returns it updated by
// n bytes. crc32_update takes the carry-less multiplication over 32-byte
// registers where crc32_vclmul_usable() says the processor has it, else over
// 16-byte registers where crc32_clmul_usable() does, else slicing by eight.
// Each of the faster ones may be called only where its test says yes.
uint32_t crc32_update(uint32_t reg, const uint8_t* s, size_t n);
uint32_t crc32_slice8(uint32_t reg, const uint8_t* s, size_t n);
uint32_t crc32_clmul(uint32_t reg, const uint8_t* s, size_t n);
uint32_t crc32_vclmul(uint32_t reg, const uint8_t* s, size_t n);
bool crc32_clmul_usable();
bool crc32_vclmul_usable();

// The CRC-32 (final value) of the concatenation of A and B from crc1, the
// CRC-32 of A, crc2, that of B, and len2, the length of B: what lets pieces
// of one output be checked separately and the results joined. Takes a time
// logarithmic in len2.
uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2);

// The CRC-32 of the bytes fed so far.
class Crc32 {
  public:
    void reset() { reg_ = 0xffffffffu; }
    void update(const uint8_t* s, size_t n) { reg_ = crc32_update(reg_, s, n); }
    void update(std::span<const uint8_t> s) { update(s.data(), s.size()); }
    // As if the len2 bytes whose CRC-32 is crc2 had been fed.
    void append(uint32_t crc2, uint64_t len2) {
        reg_ = crc32_combine(value(), crc2, len2) ^ 0xffffffffu;
    }
    uint32_t value() const { return reg_ ^ 0xffffffffu; }

  private:
    uint32_t reg_ = 0xffffffffu;
};

}  // namespace vrak
