/*
 * Drives a bit writer through its packing, alignment, stored copies and output buffering, and
 * compares exact bytes. Packing tests run a lambda through the fixture's helper, which returns the
 * bytes that came out. Bits first gather in an accumulator, move to the output buffer as bytes,
 * and leave for the sink in full buffers or on an explicit flush. The buffering tests attach their
 * own sink and look at the counters between steps.
 */
#include "bits.h"

#include <gtest/gtest.h>

#include "member_writer_testing.h"

namespace vrak::enc {
namespace {

using testing::bytes;

class BitWriterTest : public ::testing::Test {
  protected:
    template <typename F>
    bytes written(F body) {
        return testing::written(*parts, body);
    }
    // Must stay declared before w: members are initialised in declaration order, and w is bound to
    // an object inside parts.
    std::unique_ptr<testing::compressor_parts> parts = testing::make_parts();
    BitWriter& w = parts->bits;
};

TEST_F(BitWriterTest, FieldsFillBytesFromTheLowBit) {
    EXPECT_EQ((bytes{0x03, 0x00}), written([&] {
                  w.send_bits(3, 3);
                  w.send_bits(0, 7);
                  w.align_to_byte();
              }));
    // 1-bit fields land in bits 0, 1, 2...; a field crossing a byte spills over.
    EXPECT_EQ((bytes{0xad, 0x01}), written([&] {
                  for (unsigned b : {1u, 0u, 1u, 1u, 0u, 1u}) w.send_bits(b, 1);
                  // The six single bits give 0x2d; 6 is 110, so its low 0 goes to bit 6 and its
                  // ones to bits 7 and 8, making 0xad and 0x01.
                  w.send_bits(6, 3);  // bits 6, 7 and 8
                  w.align_to_byte();
              }));
    EXPECT_EQ((bytes{0x34, 0x12, 0x05}), written([&] {
                  w.send_bits(0x1234, 16);
                  w.send_bits(5, 4);
                  w.align_to_byte();
              }));
}

// Sixteen pending bits stay in the accumulator until another field arrives. There is no
// align_to_byte at the end, so the last 1-bit field stays pending and is missing from the expected
// bytes.
TEST_F(BitWriterTest, FullAccumulatorIsStoredByTheNextField) {
    EXPECT_TRUE(written([&] {
                    w.send_bits(0xbeef, 16);
                    EXPECT_EQ(16, w.bit_count);
                    EXPECT_EQ(0u, w.out_count);
                    w.send_bits(1, 1);
                    EXPECT_EQ(2u, w.out_count);
                    EXPECT_EQ(1, w.bit_count);
                }) == (bytes{0xef, 0xbe}));
}

TEST_F(BitWriterTest, WindupStoresOnlyWholePendingBytes) {
    struct row {
        int pending;
        size_t stored;
    };
    for (row r : {row{0, 0}, row{1, 1}, row{8, 1}, row{9, 2}, row{16, 2}}) {
        bytes out = written([&] {
            if (r.pending > 0) w.send_bits((1u << r.pending) - 1, r.pending);
            w.align_to_byte();
            EXPECT_EQ(0, w.bit_count);
        });
        EXPECT_EQ(r.stored, out.size()) << r.pending;
        for (size_t i = 0; i < out.size(); i++) {
            // With 9 pending bits, byte 0 has 8 ones (0xff) and byte 1 has min(8, 9 - 8) = 1, so
            // 0x01.
            int ones = std::min(8, r.pending - static_cast<int>(8 * i));
            EXPECT_EQ((1u << ones) - 1, out[i]) << r.pending;  // zero fill above the bits
        }
    }
}

TEST_F(BitWriterTest, CopyBlockAlignsAndStoresLengthWords) {
    EXPECT_EQ((bytes{0x00, 0x00, 0xff, 0xff}), written([&] { w.copy_stored(nullptr, 0, true); }));
    const uint8_t raw[3] = {'a', 'b', 'c'};
    // The 3 pending bits are padded to the byte 0x01; then come the length 3 and its complement
    // 0xfffc, low byte first.
    EXPECT_EQ((bytes{0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'}), written([&] {
                  w.send_bits(1, 3);
                  w.copy_stored(raw, 3, true);
              }));
    EXPECT_EQ((bytes{'a', 'b', 'c'}), written([&] { w.copy_stored(raw, 3, false); }));
}

TEST(BitReverse, LowBitsInReverseOrder) {
    EXPECT_EQ(1u, reverse_bits(1, 1));
    EXPECT_EQ(0x4u, reverse_bits(0x1, 3));
    EXPECT_EQ(0x0cu, reverse_bits(0x30, 8));
    EXPECT_EQ(0x4000u, reverse_bits(1, 15));
    EXPECT_EQ(0x4b4du, reverse_bits(0x5969, 15));
    EXPECT_EQ(0x2u, reverse_bits(0xfa, 3));  // only the low len bits count
}

// The buffer is written the moment it holds OUTBUFSIZ bytes, also between the
// two bytes of a word, and never holds more.
TEST_F(BitWriterTest, OutputLeavesInPiecesOfExactlyOutbufsiz) {
    testing::PieceSink sink;
    w.start_output(sink);
    for (unsigned i = 0; i < OUTBUFSIZ - 1; i++) w.store_byte(i & 0xff);
    EXPECT_EQ(OUTBUFSIZ - 1, w.out_count);
    EXPECT_TRUE(sink.pieces.empty());
    // The low byte 0x5a fills the last slot and sends the buffer out; the high byte 0xa5 starts
    // the next one.
    w.store_u16(0xa55a);
    EXPECT_EQ(1u, w.out_count);
    EXPECT_EQ(0xa5, w.outbuf[0]);
    EXPECT_EQ(OUTBUFSIZ, w.bytes_out);
    ASSERT_EQ(1u, sink.pieces.size());
    ASSERT_EQ(OUTBUFSIZ, sink.pieces[0].size());
    // The loop's last index is OUTBUFSIZ - 2, whose low byte is 0xfe because OUTBUFSIZ is a
    // multiple of 256.
    EXPECT_EQ(0xfe, sink.pieces[0][OUTBUFSIZ - 2]);
    EXPECT_EQ(0x5a, sink.pieces[0][OUTBUFSIZ - 1]);

    // At OUTBUFSIZ - 2 both bytes complete the buffer; below it neither does.
    w.start_output(sink);
    // Setting the count directly skips the filling, so only the bytes stored afterwards have known
    // values.
    w.out_count = OUTBUFSIZ - 3;
    w.store_u16(0x0102);
    EXPECT_EQ(OUTBUFSIZ - 1, w.out_count);
    w.out_count = OUTBUFSIZ - 2;
    w.store_u32(0x04030201);
    EXPECT_EQ(2u, w.out_count);
    EXPECT_EQ(0x03, w.outbuf[0]);
    EXPECT_EQ(0x04, w.outbuf[1]);
    ASSERT_EQ(2u, sink.pieces.size());
    ASSERT_EQ(OUTBUFSIZ, sink.pieces[1].size());
    EXPECT_EQ(0x01, sink.pieces[1][OUTBUFSIZ - 2]);
    EXPECT_EQ(0x02, sink.pieces[1][OUTBUFSIZ - 1]);

    // The rest leaves only when asked; an empty buffer writes nothing.
    w.flush_output();
    w.flush_output();
    ASSERT_EQ(3u, sink.pieces.size());
    EXPECT_EQ((bytes{0x03, 0x04}), sink.pieces[2]);
}

TEST_F(BitWriterTest, CopyBlockFlushesAtTheSamePointsAsSingleBytes) {
    bytes raw = testing::noise(3 * OUTBUFSIZ + 77, 5);
    testing::PieceSink sink;
    w.start_output(sink);
    w.out_count = 100;  // an arbitrary fill level
    std::fill(w.outbuf.begin(), w.outbuf.begin() + 100, uint8_t{7});
    w.copy_stored(raw.data(), static_cast<unsigned>(raw.size()), false);
    // 100 + 77 = 177 bytes remain after three full buffers; bytes_out counts only what has left.
    EXPECT_EQ((100 + raw.size()) % OUTBUFSIZ, w.out_count);
    EXPECT_EQ(3 * static_cast<int64_t>(OUTBUFSIZ), w.bytes_out);
    EXPECT_EQ(3u, sink.pieces.size());
    for (const bytes& p : sink.pieces) EXPECT_EQ(OUTBUFSIZ, p.size());
    w.flush_output();
    bytes out = sink.joined();
    // Has to be fatal: the comparison below reads raw.size() bytes from offset 100 of out.
    ASSERT_EQ(100 + raw.size(), out.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin() + 100));
}

}  // namespace
}  // namespace vrak::enc
