#include "bits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util.h"
#include "zip_testing.h"

namespace vrak {
namespace {

using testing::bytes;
using testing::written;

TEST(BitWriter, FieldsFillBytesFromTheLowBit) {
    EXPECT_EQ((bytes{0x03, 0x00}), written([] {
                  send_bits(3, 3);
                  send_bits(0, 7);
                  bi_windup();
              }));
    // 1-bit fields land in bits 0, 1, 2...; a field crossing a byte spills over.
    EXPECT_EQ((bytes{0xad, 0x01}), written([] {
                  for (unsigned b : {1u, 0u, 1u, 1u, 0u, 1u}) send_bits(b, 1);
                  send_bits(6, 3);  // bits 6, 7 and 8
                  bi_windup();
              }));
    EXPECT_EQ((bytes{0x34, 0x12, 0x05}), written([] {
                  send_bits(0x1234, 16);
                  send_bits(5, 4);
                  bi_windup();
              }));
}

TEST(BitWriter, FullAccumulatorIsStoredByTheNextField) {
    EXPECT_TRUE(written([] {
                    send_bits(0xbeef, 16);
                    EXPECT_EQ(16, bi_valid);
                    EXPECT_EQ(0u, outcnt);
                    send_bits(1, 1);
                    EXPECT_EQ(2u, outcnt);
                    EXPECT_EQ(1, bi_valid);
                }) == (bytes{0xef, 0xbe}));
}

TEST(BitWriter, WindupStoresOnlyWholePendingBytes) {
    struct row {
        int pending;
        size_t stored;
    };
    for (row r : {row{0, 0}, row{1, 1}, row{8, 1}, row{9, 2}, row{16, 2}}) {
        bytes out = written([&] {
            if (r.pending > 0) send_bits((1u << r.pending) - 1, r.pending);
            bi_windup();
            EXPECT_EQ(0, bi_valid);
        });
        EXPECT_EQ(r.stored, out.size()) << r.pending;
        for (size_t i = 0; i < out.size(); i++) {
            int ones = std::min(8, r.pending - static_cast<int>(8 * i));
            EXPECT_EQ((1u << ones) - 1, out[i]) << r.pending;  // zero fill above the bits
        }
    }
}

TEST(BitWriter, CopyBlockAlignsAndStoresLengthWords) {
    EXPECT_EQ((bytes{0x00, 0x00, 0xff, 0xff}), written([] { copy_block(nullptr, 0, 1); }));
    const uint8_t raw[3] = {'a', 'b', 'c'};
    EXPECT_EQ((bytes{0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'}), written([&] {
                  send_bits(1, 3);
                  copy_block(raw, 3, 1);
              }));
    EXPECT_EQ((bytes{'a', 'b', 'c'}), written([&] { copy_block(raw, 3, 0); }));
}

TEST(BitWriter, BiReverse) {
    EXPECT_EQ(1u, bi_reverse(1, 1));
    EXPECT_EQ(0x4u, bi_reverse(0x1, 3));
    EXPECT_EQ(0x0cu, bi_reverse(0x30, 8));
    EXPECT_EQ(0x4000u, bi_reverse(1, 15));
    EXPECT_EQ(0x4b4du, bi_reverse(0x5969, 15));
    EXPECT_EQ(0x2u, bi_reverse(0xfa, 3));  // only the low len bits count
}

// The buffer is written the moment it holds OUTBUFSIZ bytes, also between the
// two bytes of a word, and never holds more.
TEST(BitWriter, OutputLeavesInPiecesOfExactlyOutbufsiz) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ofd = p[1];
    clear_bufs();
    bi_init(p[1]);
    for (unsigned i = 0; i < OUTBUFSIZ - 1; i++) store_byte(i & 0xff);
    EXPECT_EQ(OUTBUFSIZ - 1, outcnt);
    store_u16(0xa55a);
    EXPECT_EQ(1u, outcnt);
    EXPECT_EQ(0xa5, outbuf[0]);
    EXPECT_EQ(OUTBUFSIZ, bytes_out);

    std::vector<uint8_t> piece(OUTBUFSIZ + 1);
    EXPECT_EQ(static_cast<ssize_t>(OUTBUFSIZ), read(p[0], piece.data(), piece.size()));
    EXPECT_EQ(0xfe, piece[OUTBUFSIZ - 2]);
    EXPECT_EQ(0x5a, piece[OUTBUFSIZ - 1]);

    // At OUTBUFSIZ - 2 both bytes complete the buffer; below it neither does.
    clear_bufs();
    outcnt = OUTBUFSIZ - 3;
    store_u16(0x0102);
    EXPECT_EQ(OUTBUFSIZ - 1, outcnt);
    outcnt = OUTBUFSIZ - 2;
    store_u32(0x04030201);
    EXPECT_EQ(2u, outcnt);
    EXPECT_EQ(0x03, outbuf[0]);
    EXPECT_EQ(0x04, outbuf[1]);
    EXPECT_EQ(static_cast<ssize_t>(OUTBUFSIZ), read(p[0], piece.data(), piece.size()));
    EXPECT_EQ(0x01, piece[OUTBUFSIZ - 2]);
    EXPECT_EQ(0x02, piece[OUTBUFSIZ - 1]);
    close(p[0]);
    close(p[1]);
}

TEST(BitWriter, CopyBlockFlushesAtTheSamePointsAsSingleBytes) {
    bytes raw = testing::noise(3 * OUTBUFSIZ + 77, 5);
    int fd = testing::temp_fd();
    ofd = fd;
    clear_bufs();
    outcnt = 100;  // an arbitrary fill level
    std::fill(outbuf.begin(), outbuf.begin() + 100, uint8_t{7});
    copy_block(raw.data(), static_cast<unsigned>(raw.size()), 0);
    EXPECT_EQ((100 + raw.size()) % OUTBUFSIZ, outcnt);
    EXPECT_EQ(3 * static_cast<int64_t>(OUTBUFSIZ), bytes_out);
    flush_outbuf();
    bytes out = testing::read_back(fd);
    close(fd);
    ASSERT_EQ(100 + raw.size(), out.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin() + 100));
}

}  // namespace
}  // namespace vrak
