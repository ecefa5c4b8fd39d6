/*
 * Checks the CRC routines, the percentage display and two string helpers against known values.
 * updcrc keeps its register between calls, so each checksum must begin with a null-pointer call
 * that restarts it. The crc32_ functions behind it take and return the bare register instead,
 * which lets the tests start them from arbitrary values and compare them with a bit-by-bit
 * reference.
 */
#include "util.h"

#include <unistd.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command.h"

namespace vrak {
namespace {

uint32_t crc_of(const std::string& s) {
    updcrc(nullptr, 0);
    return updcrc(reinterpret_cast<const uint8_t*>(s.data()), static_cast<unsigned>(s.size()));
}

TEST(Crc, CheckValues) {
    EXPECT_EQ(0u, updcrc(nullptr, 0));
    EXPECT_EQ(0x352441C2u, crc_of("abc"));
    EXPECT_EQ(0xCBF43926u, crc_of("123456789"));
    EXPECT_EQ(0u, crc_of(""));
    // Split feeding, and a zero-byte call that only reads the CRC.
    updcrc(nullptr, 0);
    updcrc(reinterpret_cast<const uint8_t*>("ab"), 2);
    EXPECT_EQ(0x352441C2u, updcrc(reinterpret_cast<const uint8_t*>("c"), 1));
    EXPECT_EQ(0x352441C2u, updcrc(reinterpret_cast<const uint8_t*>(""), 0));
}

TEST(Crc, WordPathMatchesBytewise) {
    std::string data;
    for (int i = 0; i < 1000; i++) data.push_back(static_cast<char>(i * 7 + (i >> 3)));
    // The lengths sit on and beside multiples of 8, where a word-wise loop hands its leftover
    // bytes to a bytewise one.
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 999u}) {
        uint32_t whole = crc_of(data.substr(0, len));
        updcrc(nullptr, 0);
        uint32_t bytewise = 0;
        for (size_t i = 0; i < len; i++)
            bytewise = updcrc(reinterpret_cast<const uint8_t*>(data.data() + i), 1);
        if (len == 0) bytewise = 0;
        EXPECT_EQ(bytewise, whole) << len;
    }
}

// Bit-at-a-time definition of the register update, independent of the tables.
uint32_t crc_by_bits(uint32_t c, const uint8_t* s, size_t n) {
    while (n--) {
        c ^= *s++;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c;
}

// Both implementations behind updcrc give the definition's register for every
// length around the group sizes of the folding path, at every alignment and
// from arbitrary register values; updcrc itself agrees over split calls.
TEST(Crc, FastPathsMatchTheDefinition) {
    // The 16 spare bytes keep the longest run in bounds at the largest offset, 15 + 70000.
    std::vector<uint8_t> data(70000 + 16);
    uint32_t seed = 12345;
    for (auto& b : data) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 30, as the low bits of such a generator repeat with short periods. The
        // fixed seed makes failures repeatable.
        b = static_cast<uint8_t>(seed >> 23);
    }
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
    for (size_t n : {383u, 384u, 400u, 511u, 512u, 513u, 4095u, 32768u, 65536u, 70000u})
        lengths.push_back(n);
    for (size_t len : lengths) {
        for (size_t offset : {0u, 1u, 3u, 8u, 15u}) {
            const uint8_t* p = data.data() + offset;
            for (uint32_t reg : {0xffffffffu, 0u, 0x12345678u}) {
                uint32_t want = crc_by_bits(reg, p, len);
                ASSERT_EQ(want, crc32_slice8(reg, p, len)) << len << " " << offset;
                // The carry-less multiply versions need processor support, so they are compared
                // only where their check reports it.
                if (crc32_clmul_usable()) {
                    ASSERT_EQ(want, crc32_clmul(reg, p, len)) << len << " " << offset;
                }
                if (crc32_vclmul_usable()) {
                    ASSERT_EQ(want, crc32_vclmul(reg, p, len)) << len << " " << offset;
                }
            }
        }
    }
    updcrc(nullptr, 0);
    updcrc(data.data(), 100);
    // Three calls cover 100 + 40000 + 29900 = 70000 bytes, and the register must carry over
    // between them.
    updcrc(data.data() + 100, 40000);
    EXPECT_EQ(~crc_by_bits(0xffffffffu, data.data(), 70000),
              updcrc(data.data() + 40100, 70000 - 40100));
}

std::string ratio(int64_t num, int64_t den) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    display_ratio(num, den, f);
    // The buffer and size of a memory stream are valid only after a flush or close, so this comes
    // before the string is built. The buffer then belongs to the caller.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

TEST(DisplayRatio, Forms) {
    EXPECT_EQ(" 33.3%", ratio(1, 3));
    EXPECT_EQ("  0.0%", ratio(0, 0));
    EXPECT_EQ("-50.0%", ratio(-5, 10));
    EXPECT_EQ(" 100.0%", ratio(10, 10));
    // Here 4000000 / 1000 = 4000 and 3000000 / 4000 = 750 tenths of a percent. The next case gives
    // 3786 * 1000 / 5000 = 757, with the rest cut off.
    EXPECT_EQ(" 75.0%", ratio(3000000, 4000000));          // den >= 2147483: num / (den / 1000)
    EXPECT_EQ(" 75.7%", ratio(5000 - 1234 + 20, 5000));
    // 64-bit: sizes past 4 GiB, and a numerator whose num * 1000 passes 2^31.
    EXPECT_EQ(" 50.0%", ratio(int64_t{3} << 32, int64_t{6} << 32));
    EXPECT_EQ("-100000.0%", ratio(-2000000, 2000));
}

TEST(Strings, StrlwrAndBasename) {
    // A writable array, because strlwr changes its argument in place. The byte 0xc3 is not an
    // ASCII letter and must stay as it is.
    char s[] = "AbC.Z-9\xc3";
    EXPECT_STREQ("abc.z-9\xc3", strlwr(s));
    EXPECT_STREQ("c", basename("a/b/c"));
    EXPECT_STREQ("abc", basename("abc"));
    // A trailing slash gives an empty name, unlike the POSIX basename, which would return "dir".
    EXPECT_STREQ("", basename("dir/"));
}

}  // namespace
}  // namespace vrak
