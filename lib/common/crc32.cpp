// CRC-32 of the member format (reflected, polynomial 0xEDB88320): slicing by
// eight everywhere, carry-less multiplication over 16- or 32-byte registers
// where the processor has it. No state: callers keep their own register.
#include "crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vrak {

namespace {

// Reflected CRC-32, polynomial 0xEDB88320. Table k maps a byte that stands k
// places before the end of an 8-byte group, for slicing by eight.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
        for (int k = 1; k < 8; k++) t[k][n] = t[0][t[k - 1][n] & 0xff] ^ (t[k - 1][n] >> 8);
    return t;
}

constexpr auto crc_tables = make_crc_tables();
static_assert(crc_tables[0][1] == 0x77073096u);
static_assert(crc_tables[0][255] == 0x2d02ef8du);

#if defined(__x86_64__) || defined(__i386__)
#define VRAK_CRC_CLMUL 1

// Folding constants for the carry-less multiplication path. The register's bit
// i stands for the coefficient of x^(31 - i); a 16-byte group loaded little-
// endian has bit i for x^(127 - i). Multiplying the low 64 bits of such a group
// (its high-degree half) by fold_constant(d + 64) and the high 64 bits by
// fold_constant(d) gives, in the same bit order, a 96-bit polynomial congruent
// to the group times x^d, ready to be XORed into the group d bits further on.
constexpr uint64_t x_power_mod(unsigned d) {  // x^d mod P, plain bit order
    uint64_t r = 1;
    while (d-- != 0) {
        r <<= 1;
        if (r & (uint64_t{1} << 32)) r ^= 0x104c11db7u;
    }
    return r;
}

constexpr uint64_t reflect32(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 32; i++)
        if (v & (uint64_t{1} << i)) r |= uint64_t{1} << (31 - i);
    return r;
}

// x^(d - 1) mod P reflected into bits 32..63: as the second factor of a 64 x 64
// product it stands for x times that remainder, which is congruent to x^d.
constexpr uint64_t fold_constant(unsigned d) { return reflect32(x_power_mod(d - 1)) << 32; }

constexpr uint64_t k_fold4_lo = fold_constant(512 + 64);  // four groups ahead
constexpr uint64_t k_fold4_hi = fold_constant(512);
constexpr uint64_t k_fold8_lo = fold_constant(1024 + 64);  // eight groups ahead
constexpr uint64_t k_fold8_hi = fold_constant(1024);
constexpr uint64_t k_fold1_lo = fold_constant(128 + 64);  // one group ahead
constexpr uint64_t k_fold1_hi = fold_constant(128);

#endif

}  // namespace

uint32_t crc32_slice8(uint32_t c, const uint8_t* s, size_t n) {
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, s + 4, 4);
        lo ^= c;
        c = crc_tables[7][lo & 0xff] ^ crc_tables[6][(lo >> 8) & 0xff] ^
            crc_tables[5][(lo >> 16) & 0xff] ^ crc_tables[4][lo >> 24] ^ crc_tables[3][hi & 0xff] ^
            crc_tables[2][(hi >> 8) & 0xff] ^ crc_tables[1][(hi >> 16) & 0xff] ^
            crc_tables[0][hi >> 24];
        s += 8;
        n -= 8;
    }
    while (n--) c = crc_tables[0][(c ^ *s++) & 0xff] ^ (c >> 8);
    return c;
}

#ifdef VRAK_CRC_CLMUL

// The processor's features are read once at start-up (by the compiler's
// run-time support), so these tests are two loads each.
bool crc32_clmul_usable() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

namespace {

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i a = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i b = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

// The register is XORed into the first four bytes, which turns the update into
// the remainder of the message alone. Four running 16-byte groups are folded
// 64 bytes ahead at a time, then into one; its 16 bytes and the tail go through
// the tables, starting from a zero register.
__attribute__((target("pclmul,sse2"))) uint32_t crc32_clmul(uint32_t c, const uint8_t* s,
                                                            size_t n) {
    if (n < 64) return crc32_slice8(c, s, n);

    __m128i x0 = _mm_xor_si128(load128(s), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load128(s + 16);
    __m128i x2 = load128(s + 32);
    __m128i x3 = load128(s + 48);
    s += 64;
    n -= 64;

    const __m128i k4 =
        _mm_set_epi64x(static_cast<long long>(k_fold4_hi), static_cast<long long>(k_fold4_lo));
    while (n >= 64) {
        x0 = fold(x0, k4, load128(s));
        x1 = fold(x1, k4, load128(s + 16));
        x2 = fold(x2, k4, load128(s + 32));
        x3 = fold(x3, k4, load128(s + 48));
        s += 64;
        n -= 64;
    }

    const __m128i k1 =
        _mm_set_epi64x(static_cast<long long>(k_fold1_hi), static_cast<long long>(k_fold1_lo));
    __m128i x = fold(x0, k1, x1);
    x = fold(x, k1, x2);
    x = fold(x, k1, x3);
    while (n >= 16) {
        x = fold(x, k1, load128(s));
        s += 16;
        n -= 16;
    }

    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc32_slice8(crc32_slice8(0, rest, 16), s, n);
}

bool crc32_vclmul_usable() {
    return crc32_clmul_usable() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
}

namespace {

#define VRAK_VCLMUL_TARGET __attribute__((target("vpclmulqdq,pclmul,avx2")))

VRAK_VCLMUL_TARGET inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
    __m256i a = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i b = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(a, b), next);
}

VRAK_VCLMUL_TARGET inline __m256i load256(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

// The same folding over 32-byte registers: eight running groups, 128 bytes
// ahead at a time, folded one by one into a single group at the end.
VRAK_VCLMUL_TARGET uint32_t crc32_vclmul(uint32_t c, const uint8_t* s, size_t n) {
    if (n < 256) return crc32_clmul(c, s, n);

    __m256i y0 = _mm256_xor_si256(load256(s),
                                  _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
    __m256i y1 = load256(s + 32);
    __m256i y2 = load256(s + 64);
    __m256i y3 = load256(s + 96);
    s += 128;
    n -= 128;

    const __m256i k8 =
        _mm256_set_epi64x(static_cast<long long>(k_fold8_hi), static_cast<long long>(k_fold8_lo),
                          static_cast<long long>(k_fold8_hi), static_cast<long long>(k_fold8_lo));
    while (n >= 128) {
        y0 = fold256(y0, k8, load256(s));
        y1 = fold256(y1, k8, load256(s + 32));
        y2 = fold256(y2, k8, load256(s + 64));
        y3 = fold256(y3, k8, load256(s + 96));
        s += 128;
        n -= 128;
    }

    const __m128i k1 =
        _mm_set_epi64x(static_cast<long long>(k_fold1_hi), static_cast<long long>(k_fold1_lo));
    __m128i x = _mm256_castsi256_si128(y0);
    x = fold(x, k1, _mm256_extracti128_si256(y0, 1));
    for (__m256i y : {y1, y2, y3}) {
        x = fold(x, k1, _mm256_castsi256_si128(y));
        x = fold(x, k1, _mm256_extracti128_si256(y, 1));
    }
    while (n >= 16) {
        x = fold(x, k1, load128(s));
        s += 16;
        n -= 16;
    }

    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc32_slice8(crc32_slice8(0, rest, 16), s, n);
}

#else

bool crc32_clmul_usable() { return false; }
bool crc32_vclmul_usable() { return false; }
uint32_t crc32_vclmul(uint32_t c, const uint8_t* s, size_t n) { return crc32_slice8(c, s, n); }
uint32_t crc32_clmul(uint32_t c, const uint8_t* s, size_t n) { return crc32_slice8(c, s, n); }

#endif

namespace {

// Polynomials modulo P in the register's reflected order: bit 31 holds the
// coefficient of x^0, bit 0 that of x^31.
constexpr uint32_t X0 = 1u << 31;

// a times b modulo P.
constexpr uint32_t mul_mod_p(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = X0; m != 0 && a != 0; m >>= 1) {
        if (a & m) {
            product ^= b;
            a ^= m;
        }
        b = (b & 1) ? (b >> 1) ^ 0xedb88320u : b >> 1;  // b times x
    }
    return product;
}

// x^(8 * 2^k) modulo P for k = 0..63: the shift by 2^k bytes.
constexpr std::array<uint32_t, 64> make_byte_shifts() {
    std::array<uint32_t, 64> t{};
    t[0] = X0 >> 8;  // x^8
    for (unsigned k = 1; k < 64; k++) t[k] = mul_mod_p(t[k - 1], t[k - 1]);
    return t;
}
constexpr auto byte_shifts = make_byte_shifts();

}  // namespace

uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
    // Appending len2 bytes multiplies A's contribution by x^(8 * len2); B's
    // own CRC already accounts for the register's preset and final inversion.
    uint32_t shift = X0;
    for (unsigned k = 0; len2 != 0; k++, len2 >>= 1)
        if (len2 & 1) shift = mul_mod_p(shift, byte_shifts[k]);
    return mul_mod_p(crc1, shift) ^ crc2;
}

uint32_t crc32_update(uint32_t reg, const uint8_t* s, size_t n) {
    if (crc32_vclmul_usable()) return crc32_vclmul(reg, s, n);
    if (crc32_clmul_usable()) return crc32_clmul(reg, s, n);
    return crc32_slice8(reg, s, n);
}

}  // namespace vrak
