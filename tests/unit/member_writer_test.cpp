/*
 * Checks the members that Encoder writes, byte by byte where the format fixes them and otherwise
 * against a second run over the same data. Most tests go through zip_file, which puts the data in
 * a temporary file and runs the one encoder shared by the helpers, so each result also has to be
 * independent of what earlier members left in that encoder. The sources and sinks defined here
 * count reads, fail on purpose or refuse writes, to show when the encoder touches its input and
 * output and how errors come out. The CommandZip tests go through compress_member instead, which
 * takes its options from global variables and leaves its counts in others, so those must be set
 * before each call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "command.h"
#include "compress.h"
#include "encoder.h"
#include "member_writer.h"
#include "report.h"
#include "util.h"
#include "member_writer_testing.h"

namespace vrak {
namespace {

using testing::bytes;
using testing::zip_file;

// The member is a 10-byte header, the two bytes 03 00 that encode an empty final block, and 8 zero
// bytes of CRC and length. The stamp 0x5a0b0c0d appears low byte first, as 0d 0c 0b 5a.
// header_bytes counts header and trailer together, 10 + 8 = 18, and so leaves out the two bytes of
// compressed data.
TEST(Encoder, EmptyInputIsTwentyBytes) {
    EncodeResult r;
    bytes m = zip_file({}, {.level = 6, .stamp = 0x5a0b0c0d}, &r);
    EXPECT_EQ((bytes{0x1f, 0x8b, 0x08, 0x00, 0x0d, 0x0c, 0x0b, 0x5a, 0x00, 0x03,
                     0x03, 0x00, 0,    0,    0,    0,    0,    0,    0,    0}),
              m);
    EXPECT_EQ(18, r.header_bytes);
    EXPECT_EQ(20, r.bytes_out);
    EXPECT_EQ(0, r.bytes_in);
    EXPECT_EQ(0u, r.crc);
}

TEST(Encoder, ExtraFlagsByLevel) {
    for (int lvl = 1; lvl <= 9; lvl++) {
        bytes m = zip_file({'a', 'b'}, {.level = lvl});
        // Byte 8 holds the gzip extra flags: 4 marks the fastest level, 2 the strongest, and
        // levels 2 to 8 leave it 0. Byte 9 is the system code, 3 for Unix.
        EXPECT_EQ(lvl == 1 ? 4 : lvl == 9 ? 2 : 0, m[8]) << lvl;
        EXPECT_EQ(3, m[9]);
    }
}

TEST(Encoder, NameIsStoredAsGiven) {
    for (std::string name : {"notes.txt", "dir/sub/notes.txt", "x"}) {
        EncodeResult r;
        bytes m = zip_file({'q'}, {.name = name.c_str()}, &r);
        // Flag bit 0x08 announces a name. The encoder keeps directories in it; cutting a path to
        // its base name happens on the compress_member route, tested further down.
        EXPECT_EQ(0x08, m[3]) << name;
        EXPECT_EQ(name,
                  std::string(m.begin() + 10, m.begin() + 10 + static_cast<long>(name.size())));
        EXPECT_EQ(0, m[10 + name.size()]);
        EXPECT_EQ(static_cast<int64_t>(18 + name.size() + 1), r.header_bytes);
        // Same stream after the name as without it.
        bytes plain = zip_file({'q'});
        EXPECT_EQ(0, plain[3]);
        // The name and its zero byte push the compressed data from offset 10 to 11 + size, so for
        // "x" it starts at 12. From there on, trailer included, the two members must agree.
        EXPECT_TRUE(std::equal(plain.begin() + 10, plain.end(),
                               m.begin() + 11 + static_cast<long>(name.size())));
    }
}

TEST(Encoder, TimeStampOutsideTheFieldIsNoTime) {
    struct row {
        int64_t stamp;
        uint32_t stored;
    };
    // The field is 32 bits wide, and a stamp that does not fit is stored as 0 rather than
    // truncated. The last row shows the difference: the low 32 bits of -0x100000000 + 5 are 5, yet
    // 0 is expected.
    for (row r : {row{0, 0}, row{1, 1}, row{0xffffffffLL, 0xffffffffu}, row{0x100000000LL, 0},
                  row{-1, 0}, row{-0x100000000LL + 5, 0}}) {
        bytes m = zip_file({}, {.stamp = r.stamp});
        EXPECT_EQ(r.stored, testing::le32(m, 4)) << r.stamp;
    }
}

TEST(Encoder, TrailerHoldsCrcAndLengthModulo2To32) {
    bytes data = testing::noise(100000, 11);
    EncodeResult r;
    bytes m = zip_file(data, {}, &r);
    EXPECT_EQ(testing::crc_of(data), testing::le32(m, m.size() - 8));
    EXPECT_EQ(testing::crc_of(data), r.crc);
    EXPECT_EQ(100000u, testing::le32(m, m.size() - 4));
    EXPECT_EQ(100000, r.bytes_in);
    EXPECT_EQ(static_cast<int64_t>(m.size()), r.bytes_out);

    // The count is 64-bit; the field keeps its low 32 bits (as after 2^32 bytes).
    auto parts = testing::make_parts();
    // Calling store_trailer directly avoids compressing 4 GiB. The length 2^32 + 10 keeps only 10,
    // giving 10 0 0 0, after the CRC 0x01020304 written low byte first as 4 3 2 1.
    bytes trailer = testing::written(
        *parts, [&] { enc::store_trailer(parts->bits, 0x01020304, (int64_t{1} << 32) + 10); });
    EXPECT_EQ((bytes{4, 3, 2, 1, 10, 0, 0, 0}), trailer);
}

// A source that counts its reads and fails the test when it is read again
// after reporting its end; it delivers at most max_read bytes a read.
class StrictSource final : public Source {
  public:
    // Only a reference to data is kept, so the vector must outlive the source.
    StrictSource(const bytes& data, size_t max_read) : data_(data), max_read_(max_read) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        reads++;
        EXPECT_FALSE(ended) << "read after the end of the input";
        size_t k = std::min({n, max_read_, data_.size() - pos_});
        if (k == 0) ended = true;
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (k != 0) std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return static_cast<ptrdiff_t>(k);
    }
    int reads = 0;
    bool ended = false;

  private:
    const bytes& data_;
    size_t pos_ = 0;
    size_t max_read_;
};

TEST(Encoder, BadLevelThrowsBeforeReadingOrWriting) {
    const bytes data = {'a', 'b', 'c'};
    for (int lvl : {0, 10, -1}) {
        // With no limit on the read size, a single read would be enough to show up in the count
        // checked below.
        StrictSource src(data, SIZE_MAX);
        testing::PieceSink sink;
        EncodeOptions o;
        o.level = lvl;
        try {
            testing::shared_encoder().compress(src, sink, o);
            ADD_FAILURE() << "level " << lvl << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(ErrorCode::bad_level, e.code());
            EXPECT_EQ("bad pack level", error_text(e));
        }
        EXPECT_EQ(0, src.reads) << lvl;
        EXPECT_TRUE(sink.pieces.empty()) << lvl;
    }
}

// Fails after handing out its first fail_after bytes.
class FailingSource final : public Source {
  public:
    explicit FailingSource(size_t fail_after) : left_(fail_after) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        if (left_ == 0) {
            // Mimics read(2), which sets errno and returns -1; the test expects this value back
            // from sys_errno().
            errno = EIO;
            return -1;
        }
        size_t k = std::min({n, left_, size_t{1000}});
        std::memset(buf, 'z', k);
        left_ -= k;
        return static_cast<ptrdiff_t>(k);
    }

  private:
    size_t left_;
};

TEST(Encoder, ReadFailureThrowsWithErrno) {
    // Opening a directory for reading succeeds on Linux, and the failure comes only with the first
    // read, as EISDIR. This gives a real descriptor error beside the simulated one that strikes
    // after 150000 bytes.
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    FdSource from_dir(dir);
    FailingSource midway(150000);
    struct row {
        Source* src;
        int sys_errno;
    };
    for (row r : {row{&from_dir, EISDIR}, row{&midway, EIO}}) {
        bytes out;
        VectorSink sink(out);
        try {
            testing::shared_encoder().compress(*r.src, sink, EncodeOptions{});
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(ErrorCode::read, e.code());
            EXPECT_EQ(r.sys_errno, e.sys_errno());
        }
    }
    close(dir);
}

// Reads are repeated until the request is filled, so a source that gives a
// few bytes at a time yields the same member; the end is read once.
TEST(Encoder, SourceIsReadToItsEndOnce) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{70000}}) {
        bytes data = testing::noise(size, 3, 0x3f);
        for (int lvl : {1, 6, 9}) {
            bytes from_file = zip_file(data, {.level = lvl});
            for (size_t max_read : {size_t{1}, size_t{7}, SIZE_MAX}) {
                StrictSource src(data, max_read);
                bytes m = testing::run_encoder(src, {.level = lvl});
                EXPECT_TRUE(src.ended) << size << " " << lvl << " " << max_read;
                EXPECT_EQ(from_file, m) << size << " " << lvl << " " << max_read;
                if (max_read == 1) {
                    // One byte a read takes size reads plus one that reports the end: 70001 for
                    // 70000 bytes, and a single read for empty input.
                    EXPECT_EQ(static_cast<int>(size) + 1, src.reads);
                }
            }
        }
    }
}

TEST(Encoder, OutputLeavesInPiecesOf16384Bytes) {
    bytes data = testing::noise(200000, 8);
    for (int lvl : {1, 6}) {
        testing::PieceSink sink;
        MemorySource src(data);
        EncodeResult r = testing::shared_encoder().compress(src, sink, {.level = lvl});
        // Makes sure that the loop below has at least two full pieces to check and that back() has
        // an element to return. The last piece is left out of the loop because it holds whatever
        // remains.
        ASSERT_GT(sink.pieces.size(), 2u);
        for (size_t i = 0; i + 1 < sink.pieces.size(); i++)
            EXPECT_EQ(16384u, sink.pieces[i].size()) << i;
        EXPECT_GT(sink.pieces.back().size(), 0u);
        EXPECT_LE(sink.pieces.back().size(), 16384u);
        bytes m = sink.joined();
        EXPECT_EQ(static_cast<int64_t>(m.size()), r.bytes_out);
        EXPECT_EQ(zip_file(data, {.level = lvl}), m);
    }
}

// Throws at its first write.
class RefusingSink final : public Sink {
  public:
    void write(const uint8_t*, size_t) override {
        throw Error(ErrorCode::write, ENOSPC);
    }
};

// A member cut short by a failure leaves nothing behind that changes the
// next one.
TEST(Encoder, NextMemberAfterAFailureIsUnchanged) {
    bytes text = testing::noise(300000, 21, 0x0f);
    bytes other = testing::noise(50000, 22, 0x07);
    for (int lvl : {2, 7}) {
        // A fresh encoder rather than the shared one, so that the write failure, the read failure
        // and the good member all hit the same object, while the expected bytes come from another
        // one.
        Encoder encoder;
        MemorySource src(text);
        RefusingSink refusing;
        EXPECT_THROW(encoder.compress(src, refusing, {.level = lvl}), Error);
        FailingSource failing(120000);
        bytes ignored;
        VectorSink to_ignored(ignored);
        EXPECT_THROW(encoder.compress(failing, to_ignored, {.level = lvl}), Error);

        bytes after;
        VectorSink sink(after);
        MemorySource again(other);
        encoder.compress(again, sink, {.level = lvl});
        EXPECT_EQ(zip_file(other, {.level = lvl}), after) << lvl;
    }
}

// bound() holds for data that does not compress, at every level, for sizes
// around the block and window limits.
TEST(Encoder, BoundHoldsForIncompressibleData) {
    const size_t sizes[] = {0,     1,     2,     100,   4095,  4096,  32506, 32767,  32768,
                            32769, 65273, 65274, 65535, 65536, 65537, 98304, 1000003};
    // Each size is tested on a prefix of this one buffer, so it must be as long as the largest
    // entry in sizes.
    bytes all = testing::noise(1000003, 99);
    for (size_t n : sizes) {
        bytes data(all.begin(), all.begin() + static_cast<long>(n));
        for (int lvl = 1; lvl <= 9; lvl++) {
            EncodeResult r;
            bytes m = zip_file(data, {.level = lvl}, &r);
            ASSERT_EQ(static_cast<int64_t>(m.size()), r.bytes_out);
            EXPECT_LE(m.size(), Encoder::bound(n)) << n << " bytes at level " << lvl;
        }
    }
    // Growing with n, and far from the type's limit for any real size.
    for (uint64_t n : {uint64_t{0}, uint64_t{4095}, uint64_t{1} << 32, uint64_t{1} << 40})
        EXPECT_LE(Encoder::bound(n), Encoder::bound(n + 1)) << n;
    // For 1 TiB the bound must stay below 2 TiB, so the allowance for overhead is less than the
    // data itself.
    EXPECT_LT(Encoder::bound(uint64_t{1} << 40), uint64_t{1} << 41);
}

// Two encoders at work at the same time in two threads write exactly what
// they write one after the other.
TEST(Encoder, EncodersInTwoThreadsMatchTheirSequentialMembers) {
    struct job {
        bytes data;
        int level;
    };
    std::vector<job> jobs = {{testing::noise(1500000, 5, 0x1f), 6},
                             {testing::noise(700000, 6), 9},
                             {bytes(900000, 'r'), 1},
                             {testing::noise(1200000, 7, 0x03), 4}};
    std::vector<bytes> sequential;
    for (const job& j : jobs) sequential.push_back(zip_file(j.data, {.level = j.level}));

    Encoder first, second;
    std::vector<bytes> parallel(jobs.size());
    // Starting at 0 or 1 and stepping by 2, the first encoder takes jobs 0 and 2 and the second 1
    // and 3. Each thread writes only its own elements of parallel, which has its full size before
    // the threads start, so no lock is needed.
    auto run = [&](Encoder& e, size_t from) {
        for (size_t k = from; k < jobs.size(); k += 2) {
            MemorySource src(jobs[k].data, 65537);
            VectorSink sink(parallel[k]);
            e.compress(src, sink, {.level = jobs[k].level});
        }
    };
    // std::thread copies its arguments, so std::ref is needed to hand over the encoder itself.
    std::thread a(run, std::ref(first), 0);
    std::thread b(run, std::ref(second), 1);
    a.join();
    b.join();
    for (size_t k = 0; k < jobs.size(); k++) EXPECT_EQ(sequential[k], parallel[k]) << k;
}

// The command's work routine: the run's encoder over the descriptors, with the
// file state as options, and the counts left where the command reads them.
bytes command_zip(int in, int lvl, bool save_name, const char* name) {
    int out = testing::temp_fd();
    clear_bufs();
    level = lvl;
    time_stamp = 0;
    save_orig_name = save_name;
    // Copies at most sizeof ifname - 1 bytes, so the last byte of the array is never overwritten
    // by a long name.
    std::strncpy(ifname, name, sizeof ifname - 1);
    try {
        compress_member(in, out);
    } catch (const Error& e) {
        fatal(e);  // as the driver does
    }
    bytes member = testing::read_back(out);
    // Only the output descriptor is closed here; in stays with the caller.
    close(out);
    return member;
}

TEST(CommandZip, StoresTheBaseNameAndTheCounts) {
    struct row {
        const char* ifname;
        std::string stored;
    };
    bytes data = testing::noise(5000, 4, 0x0f);
    for (row r : {row{"dir/sub/notes.txt", "notes.txt"}, row{"plain", "plain"}, row{"/x", "x"}}) {
        int in = testing::temp_fd();
        testing::write_all(in, data.data(), data.size());
        // Writing left the offset at the end of the file, and without the rewind the member would
        // be that of an empty input.
        lseek(in, 0, SEEK_SET);
        // A value other than DEFLATED, so that the check below proves the call set it.
        method = -1;
        bytes m = command_zip(in, 6, true, r.ifname);
        close(in);
        EXPECT_EQ(bytes(m.begin(), m.end()), zip_file(data, {.name = r.stored.c_str()}));
        EXPECT_EQ(DEFLATED, method);
        EXPECT_EQ(5000, bytes_in);
        EXPECT_EQ(static_cast<int64_t>(m.size()), bytes_out);
        // For "notes.txt" this is 18 + 9 + 1 = 28: the base name alone is counted, with its
        // closing zero.
        EXPECT_EQ(static_cast<int64_t>(18 + r.stored.size() + 1), header_bytes);
    }
    // With save_orig_name off, the name in ifname must leave no trace: the member equals one made
    // without a name, and the count falls back to 18.
    int in = testing::temp_fd();
    bytes m = command_zip(in, 6, false, "unsaved");
    close(in);
    EXPECT_EQ(zip_file({}), m);
    EXPECT_EQ(18, header_bytes);
}

TEST(CommandZipDeathTest, BadLevelIsFatal) {
    for (int lvl : {0, 10}) {
        // The statement runs in a child process, so neither the exit in fatal nor the changed
        // globals reach the other tests. The pattern expects the input's name from ifname before
        // the message.
        EXPECT_EXIT(
            {
                int in = testing::temp_fd();
                command_zip(in, lvl, false, "in.txt");
            },
            ::testing::ExitedWithCode(1), "\n.*: in.txt: bad pack level\n");
    }
}

// Here the text after the name is the system's own message for EISDIR, so the errno of the failed
// read has to survive all the way to fatal.
TEST(CommandZipDeathTest, ReadFailureIsFatal) {
    EXPECT_EXIT(
        {
            int dir = open(".", O_RDONLY | O_DIRECTORY);
            command_zip(dir, 6, false, "somedir");
        },
        ::testing::ExitedWithCode(1), "somedir: Is a directory");
}

}  // namespace
}  // namespace vrak
