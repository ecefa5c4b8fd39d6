/*
 * Runs zip() on small inputs and compares the member it writes, byte by byte, with the gzip
 * layout: header, optional name, DEFLATE stream, trailer. zip_file() and run_zip() set the global
 * options, run the compressor and return the output; counters such as header_bytes, bytes_in and
 * bytes_out then describe the latest run only. Fatal errors are checked in a child process.
 */
#include "zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "util.h"
#include "command.h"
#include "zip_testing.h"

namespace vrak {
namespace {

using testing::bytes;
using testing::zip_file;

// The ten header bytes hold the stamp low byte first, 03 00 is an empty final block with fixed
// codes, and the trailer is eight zeros. header_bytes counts header and trailer, 10 + 8, without
// the stream.
TEST(Zip, EmptyInputIsTwentyBytes) {
    bytes m = zip_file({}, {.level = 6, .stamp = 0x5a0b0c0d});
    EXPECT_EQ((bytes{0x1f, 0x8b, 0x08, 0x00, 0x0d, 0x0c, 0x0b, 0x5a, 0x00, 0x03,
                     0x03, 0x00, 0,    0,    0,    0,    0,    0,    0,    0}),
              m);
    EXPECT_EQ(18, header_bytes);
    EXPECT_EQ(20, bytes_out);
    EXPECT_EQ(0, bytes_in);
    EXPECT_EQ(DEFLATED, method);
}

TEST(Zip, ExtraFlagsByLevel) {
    for (int lvl = 1; lvl <= 9; lvl++) {
        bytes m = zip_file({'a', 'b'}, {.level = lvl});
        EXPECT_EQ(lvl == 1 ? 4 : lvl == 9 ? 2 : 0, m[8]) << lvl;
        EXPECT_EQ(3, m[9]);
    }
}

TEST(Zip, StoredNameIsTheBaseName) {
    struct row {
        const char* ifname;
        std::string stored;
    };
    for (row r : {row{"dir/sub/notes.txt", "notes.txt"}, row{"plain", "plain"}, row{"/x", "x"}}) {
        bytes m = zip_file({'q'}, {.save_name = true, .name = r.ifname});
        EXPECT_EQ(0x08, m[3]) << r.ifname;
        std::string name(m.begin() + 10, m.begin() + 10 + static_cast<long>(r.stored.size()));
        EXPECT_EQ(r.stored, name);
        EXPECT_EQ(0, m[10 + r.stored.size()]);
        // Must come before the second run, which overwrites the counter. For notes.txt it is 18 +
        // 9 + 1 = 28.
        EXPECT_EQ(static_cast<int64_t>(18 + r.stored.size() + 1), header_bytes);
        // Same stream after the name as without it.
        bytes plain = zip_file({'q'}, {.name = r.ifname});
        EXPECT_EQ(0, plain[3]);
        EXPECT_TRUE(std::equal(plain.begin() + 10, plain.end(),
                               m.begin() + 11 + static_cast<long>(r.stored.size())));
    }
}

TEST(Zip, TimeStampOutsideTheFieldIsNoTime) {
    struct row {
        int64_t stamp;
        uint32_t stored;
    };
    // The last row has 5 in its low 32 bits, so storing 0 shows a range check rather than
    // truncation.
    for (row r : {row{0, 0}, row{1, 1}, row{0xffffffffLL, 0xffffffffu}, row{0x100000000LL, 0},
                  row{-1, 0}, row{-0x100000000LL + 5, 0}}) {
        bytes m = zip_file({}, {.stamp = r.stamp});
        EXPECT_EQ(r.stored, testing::le32(m, 4)) << r.stamp;
    }
}

TEST(Zip, TrailerHoldsCrcAndLengthModulo2To32) {
    bytes data = testing::noise(100000, 11);
    bytes m = zip_file(data);
    EXPECT_EQ(testing::crc_of(data), testing::le32(m, m.size() - 8));
    EXPECT_EQ(100000u, testing::le32(m, m.size() - 4));
    EXPECT_EQ(100000, bytes_in);
    EXPECT_EQ(static_cast<int64_t>(m.size()), bytes_out);

    // The count is 64-bit; the field keeps its low 32 bits (as after 2^32 bytes).
    int in = testing::temp_fd(), out = testing::temp_fd();
    testing::write_all(in, data.data(), 10);
    lseek(in, 0, SEEK_SET);
    clear_bufs();
    // zip_file() offers no place to preset the count between clear_bufs() and zip(), so the run is
    // spelled out. The total is 2^32 + 10, stored as 10.
    bytes_in = int64_t{1} << 32;
    level = 6;
    save_orig_name = 0;
    zip(in, out);
    bytes m2 = testing::read_back(out);
    close(in);
    close(out);
    EXPECT_EQ(10u, testing::le32(m2, m2.size() - 4));
}

TEST(ZipDeathTest, BadLevelIsFatal) {
    for (int lvl : {0, 10}) {
        EXPECT_EXIT(zip_file({'a'}, {.level = lvl, .name = "in.txt"}), ::testing::ExitedWithCode(1),
                    "\n.*: in.txt: bad pack level\n");
    }
}

TEST(ZipDeathTest, ReadFailureIsFatal) {
    EXPECT_EXIT(
        {
            int dir = open(".", O_RDONLY | O_DIRECTORY);
            testing::run_zip(dir, {.name = "somedir"});
        },
        ::testing::ExitedWithCode(1), "somedir: Is a directory");
}

}  // namespace
}  // namespace vrak
