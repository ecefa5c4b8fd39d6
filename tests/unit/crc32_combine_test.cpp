// crc32_combine joins the CRCs of two pieces into the CRC of the whole, for
// every split of an input, for pieces far longer than memory would hold, and
// over a chain of many pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crc32.h"
#include "sample_data.h"

namespace {

using vrak::test::random_bytes;

uint32_t crc_of(const uint8_t* p, size_t n) {
    vrak::Crc32 c;
    c.update(p, n);
    return c.value();
}

TEST(Crc32Combine, EverySplitOfAnInput) {
    const std::vector<uint8_t> data = random_bytes(300, 1);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{300}}) {
        const uint32_t whole = crc_of(data.data(), n);
        for (size_t cut = 0; cut <= n; cut++) {
            const uint32_t a = crc_of(data.data(), cut);
            const uint32_t b = crc_of(data.data() + cut, n - cut);
            ASSERT_EQ(whole, vrak::crc32_combine(a, b, n - cut)) << n << " " << cut;
        }
    }
}

TEST(Crc32Combine, EmptySecondPieceKeepsTheFirst) {
    EXPECT_EQ(0xCBF43926u, vrak::crc32_combine(0xCBF43926u, 0, 0));
}

// A long run of zeros appended: the whole of "123456789" + 2^k zeros, with
// the zeros' own CRC computed piecewise by doubling, against a direct CRC
// of a buffer as long as the last step.
TEST(Crc32Combine, LongPiecesByDoubling) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const std::vector<uint8_t> zeros(1u << 22, 0);
    uint32_t zero_crc = crc_of(zeros.data(), 1);
    uint64_t zero_len = 1;
    while (zero_len < zeros.size()) {
        zero_crc = vrak::crc32_combine(zero_crc, zero_crc, zero_len);
        zero_len *= 2;
    }
    ASSERT_EQ(crc_of(zeros.data(), zeros.size()), zero_crc);
    std::vector<uint8_t> whole(digits, digits + sizeof digits);
    whole.insert(whole.end(), zeros.begin(), zeros.end());
    EXPECT_EQ(crc_of(whole.data(), whole.size()),
              vrak::crc32_combine(crc_of(digits, sizeof digits), zero_crc, zero_len));
    // Lengths beyond 32 bits take the upper shifts: x^(8 * 2^32) composed
    // with itself must match one shift of 2^33 bytes.
    const uint32_t a = 0x12345678u;
    const uint32_t zero32 = [&] {
        uint32_t c = zero_crc;
        for (uint64_t l = zero_len; l < (uint64_t{1} << 32); l *= 2)
            c = vrak::crc32_combine(c, c, l);
        return c;
    }();
    EXPECT_EQ(vrak::crc32_combine(vrak::crc32_combine(a, zero32, uint64_t{1} << 32), zero32,
                                  uint64_t{1} << 32),
              vrak::crc32_combine(a, vrak::crc32_combine(zero32, zero32, uint64_t{1} << 32),
                                  uint64_t{1} << 33));
}

TEST(Crc32Combine, ChainOfUnevenPieces) {
    const std::vector<uint8_t> data = random_bytes(100000, 2);
    std::mt19937 gen(3);
    uint32_t joined = crc_of(nullptr, 0);
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(data.size() - at, gen() % 5000);
        joined = vrak::crc32_combine(joined, crc_of(data.data() + at, n), n);
        at += n;
    }
    EXPECT_EQ(crc_of(data.data(), data.size()), joined);
}

}  // namespace
