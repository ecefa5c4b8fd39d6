/*
 * Checks unzip() and check_zipfile() on gzip members and zip archives built byte by byte in
 * memory. stream_of() encodes the data plus two copies, expanded() gives what that stream must
 * decode to, and member(), or local_header() with descriptor(), adds the headers and check values.
 * The fixture feeds the result through the global input buffer; clear_bufs(), the header step and
 * unzip() run in that order and work on shared globals such as ifd, inptr, method and pkzip. Fatal
 * errors are checked in a child process with EXPECT_EXIT, refusals by return value, exit_code and
 * captured stderr.
 */
#include "unzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "block_writer.h"
#include "util.h"
#include "command.h"

namespace vrak {
namespace {

using namespace vrak::testkit;
using ::testing::ExitedWithCode;

const std::string text = "Sing, goddess, the anger of Peleus' son Achilleus and its devastation.\n";

// The data's literals, then two copies when there is data to copy from.
std::vector<sym> symbols_of(const std::string& data) {
    // The copy match(6, 4) reaches back four bytes, so shorter data gets no copies at all. For
    // text, 71 bytes long, the stream expands to 71 + 6 + 12 = 89 bytes.
    std::vector<sym> syms = literals(data);
    if (data.size() >= 4) {
        syms.push_back(match(6, 4));
        syms.push_back(match(12, 1));
    }
    return syms;
}

// A final dynamic block whose one-bit end-of-block code makes the decoder
// read ahead past the stream, then give the byte back for the trailer.
bytes stream_of(const std::string& data) {
    // Code lengths indexed by symbol, where 0 means the symbol has no code. A new copy length or
    // distance in symbols_of() needs an entry here, and the shares must still add up to a complete
    // code: 1/2 + 1/4 + 1/16 + 1/16 + 1/8 = 1.
    std::vector<int> ll(286, 0), dl(30, 0);
    for (int c = 0; c < 256; c++) ll[c] = 9;  // 256/512
    ll[256] = 2;                              // 1/4
    ll[257] = 4;                              // 1/16: length 3
    ll[260] = 4;                              // length 6
    ll[265] = 3;                              // 1/8: lengths 11-12; total 1
    dl[0] = dl[3] = 1;                        // distances 1 and 4
    bit_writer bw;
    dynamic_block(bw, true, ll, dl, symbols_of(data));
    return bw.finish();
}
std::string expanded(const std::string& data) {
    std::string s;
    expand(s, symbols_of(data));
    return s;
}

// The trailer describes the expanded output, not data, which lacks the two copies. A nonzero delta
// spoils just one of the two trailer fields, so a test can tell the CRC check from the length
// check.
bytes member(const std::string& data, uint32_t crc_delta = 0, uint32_t len_delta = 0) {
    bytes m = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    append(m, stream_of(data));
    std::string out = expanded(data);
    put_le32(m, crc32_of(out) + crc_delta);
    put_le32(m, static_cast<uint32_t>(out.size()) + len_delta);
    return m;
}

// The fixed part is 30 bytes, then come the name and the extra field. With the default arguments
// the entry's data starts at 30 + 9 + 3 = 42, so a reader has to add both lengths to find it.
bytes local_header(unsigned flags, unsigned method, uint32_t crc, uint32_t csize, uint32_t usize,
                   const std::string& name = "entry.txt", const bytes& extra = {1, 2, 3}) {
    bytes h = {0x50, 0x4b, 3, 4, 20, 0};
    put_le16(h, flags);
    put_le16(h, method);
    put_le32(h, 0x12345678);  // time and date
    put_le32(h, crc);
    put_le32(h, csize);
    put_le32(h, usize);
    put_le16(h, static_cast<unsigned>(name.size()));
    put_le16(h, static_cast<unsigned>(extra.size()));
    append(h, to_bytes(name));
    append(h, extra);
    return h;
}

// Follows the entry's data when bit 3 of the header's flags (value 8) is set, and then carries the
// CRC and sizes that the header leaves at 0.
bytes descriptor(uint32_t crc, uint32_t csize, uint32_t usize) {
    bytes d = {0x50, 0x4b, 7, 8};
    put_le32(d, crc);
    put_le32(d, csize);
    put_le32(d, usize);
    return d;
}

// Just the start of a directory record. Its signature differs from a local header's, so whatever
// follows the entry is not taken for a second one.
const bytes central_directory = {0x50, 0x4b, 1, 2, 0, 0, 0, 0, 0, 0};

class MemberReader : public ::testing::Test {
  protected:
    // These globals outlive a test, so each test starts from the same values. The expected
    // messages are built from progname and ifname; method is not reset here, and the header step
    // has to set it.
    void SetUp() override {
        progname = "vrak";
        strcpy(ifname, "in.vk");
        strcpy(ofname, "in");
        exit_code = 0;
        quiet = to_stdout = test = 0;
        pkzip = ext_header = 0;
        remove_ofname = 0;
    }

    // Output for the tests that end in a fatal error, where the contents are not looked at.
    temp_file out;

    // Decodes `members` members from the input, each after its 10-byte header
    // is consumed as detection does; the output, and the byte that follows.
    std::string decode_members(const bytes& input, int members, int* next = nullptr) {
        temp_file in(input), o;
        ifd = in.fd;
        clear_bufs();
        for (int m = 0; m < members; m++) {
            // Each trailer holds the length of its own member alone, so the output count has to
            // start over before the next one.
            if (m > 0) bytes_out = 0;
            for (int i = 0; i < 10; i++) fetch_byte();
            method = DEFLATED;
            EXPECT_EQ(0, unzip(in.fd, o.fd));
        }
        if (next) *next = fetch_byte_or_eof();
        return o.contents();
    }

    // Detection's part for an archive: the first load of the buffer is read,
    // the position set back to its start, and the local header checked.
    int open_archive(const temp_file& in) {
        // Must be set before the first fetch_byte(), which takes no descriptor. The result is 0
        // for an accepted archive, with pkzip set to 1, and 1 for a refused one.
        ifd = in.fd;
        clear_bufs();
        fetch_byte();
        fetch_byte();
        inptr = 0;
        return check_zipfile(in.fd);
    }
};

TEST_F(MemberReader, DecodesMembersOneAfterAnother) {
    bytes input = member(text);
    append(input, member(text + text));
    append(input, member(""));
    input.push_back(0x77);
    int next;
    EXPECT_EQ(expanded(text) + expanded(text + text) + expanded(""),
              decode_members(input, 3, &next));
    EXPECT_EQ(0x77, next) << "the position after a member is the byte that follows it";
    EXPECT_EQ(0, pkzip);

    // Large enough for several windows and buffer loads.
    std::string big;
    // 10007 is prime, so the 9000 numbers are all different (0, 7919, 5831, 3743, ...) and the
    // sequence never starts over.
    for (int i = 0; i < 9000; i++) big += std::to_string(i * 7919 % 10007) + ",";
    bytes input2 = member(big);
    append(input2, member(text));
    // Compared inside EXPECT_TRUE so that a failure does not print both long strings.
    EXPECT_TRUE(expanded(big) + expanded(text) == decode_members(input2, 2));
}

// Fatal ends: message, exit status 1.
TEST_F(MemberReader, CorruptMembersEndTheProgram) {
    // The byte 0x07 sets the final-block bit and block type 3, which DEFLATE reserves. The zeros
    // after it keep the input from ending first.
    bytes bad_stream = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes truncated_stream = member(text);
    // Keeps the 10-byte header and 10 bytes of the stream, whose literals alone take 71 * 9 bits,
    // about 80 bytes.
    truncated_stream.resize(20);
    bytes truncated_trailer = member(text);
    // Leaves the whole CRC but only one byte of the length.
    truncated_trailer.resize(truncated_trailer.size() - 3);
    struct {
        const char* what;
        bytes input;
        const char* message;
    } cases[] = {
        {"crc", member(text, 1), "\nvrak: in.vk: invalid compressed data--crc error\n"},
        {"length", member(text, 0, 1), "\nvrak: in.vk: invalid compressed data--length error\n"},
        {"format", bad_stream, "\nvrak: in.vk: invalid compressed data--format violated\n"},
        {"cut in stream", truncated_stream, "\nvrak: in.vk: unexpected end of file\n"},
        {"cut in trailer", truncated_trailer, "\nvrak: in.vk: unexpected end of file\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The child process takes the exit, so the loop goes on here with the globals unchanged.
        EXPECT_EXIT(decode_members(c.input, 1), ExitedWithCode(1), c.message);
    }
    EXPECT_EXIT(
        {
            temp_file in(member(text));
            ifd = in.fd;
            clear_bufs();
            method = STORED;  // stored without an archive
            unzip(in.fd, out.fd);
        },
        ExitedWithCode(1), "internal error, invalid method");
}

// The child creates the output, decodes all of it and fails at the trailer. The directory is made
// in the parent, which can then look for the file after the child has ended.
TEST_F(MemberReader, CrcErrorRemovesTheFinishedOutput) {
    char dir[] = "/tmp/vrak-unzip-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/in";
    EXPECT_EXIT(
        {
            strcpy(ofname, path.c_str());
            int fd = open(ofname, O_WRONLY | O_CREAT | O_EXCL, 0600);
            remove_ofname = 1;
            temp_file in(member(text, 0x100));
            ifd = in.fd;
            clear_bufs();
            for (int i = 0; i < 10; i++) fetch_byte();
            method = DEFLATED;
            unzip(in.fd, fd);
        },
        ExitedWithCode(1), "crc error");
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st)) << "output left behind";
    // Succeeds only on an empty directory, so it also depends on the output being gone.
    rmdir(dir);
}

TEST_F(MemberReader, ArchiveEntries) {
    const std::string want = expanded(text);
    const uint32_t crc = crc32_of(want);
    const uint32_t size = static_cast<uint32_t>(want.size());
    const bytes deflated = stream_of(text);
    const uint32_t csize = static_cast<uint32_t>(deflated.size());

    bytes plain = local_header(0, 8, crc, csize, size);
    append(plain, deflated);
    append(plain, central_directory);

    // The low byte of 0x0108 is 8, and the entry is expected to decode as deflated.
    bytes method_0108 = local_header(0, 0x0108, crc, csize, size);
    append(method_0108, deflated);
    append(method_0108, central_directory);

    bytes with_descriptor = local_header(8, 8, 0, 0, 0);
    append(with_descriptor, deflated);
    append(with_descriptor, descriptor(crc, csize, size));
    append(with_descriptor, central_directory);

    bytes stored = local_header(0, 0, crc, size, size, "s", {});
    append(stored, to_bytes(want));
    append(stored, central_directory);

    std::string big(100000, 'x');
    // Every seventh byte depends on its position, and the pattern repeats only after 7 * 26 = 182
    // bytes, so most losses or repeats between buffer loads would shift it visibly.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    bytes stored_big = local_header(0, 0, crc32_of(big), 100000, 100000);
    append(stored_big, to_bytes(big));

    // The rows hold references, so the archives and expected outputs must be named variables that
    // outlive the table.
    struct {
        const char* what;
        const bytes& archive;
        const std::string& out;
    } cases[] = {
        {"deflated", plain, want},
        {"method 0x0108", method_0108, want},
        {"data descriptor", with_descriptor, want},
        {"stored", stored, want},
        {"stored, several loads", stored_big, big},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_file in(c.archive), o;
        ASSERT_EQ(0, open_archive(in));
        EXPECT_EQ(1, pkzip);
        EXPECT_EQ(0, unzip(in.fd, o.fd));
        EXPECT_TRUE(o.contents() == c.out);
        // Both flags must be back at 0 after the entry, or input read next would still be treated
        // as part of an archive.
        EXPECT_EQ(0, pkzip);
        EXPECT_EQ(0, ext_header);
        EXPECT_EQ(0, exit_code);
    }
}

TEST_F(MemberReader, ArchiveRefusals) {
    // The name puts the end of the header at 30 + 40000 + 3 = 40033 bytes, while its length still
    // fits the 16-bit field.
    bytes long_name = local_header(0, 8, 0, 0, 0, std::string(40000, 'n'));
    bytes short_input = {0x50, 0x4b, 3, 4, 20, 0, 0, 0, 8, 0};
    struct {
        const char* what;
        bytes archive;
        const char* message;
    } cases[] = {
        {"encrypted", local_header(1, 8, 0, 0, 0), "\nvrak: in.vk: encrypted file -- use unzip\n"},
        {"method 12", local_header(0, 12, 0, 0, 0),
         "\nvrak: in.vk: first entry not deflated or stored -- use unzip\n"},
        {"header beyond the first load", long_name, "\nvrak: in.vk: not a valid zip file\n"},
        {"shorter than a header", short_input, "\nvrak: in.vk: not a valid zip file\n"},
        {"bad signature",
         {0x50, 0x4b, 3, 5, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,
          0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "\nvrak: in.vk: not a valid zip file\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal returns instead of exiting, so the previous case's 1 would still be here.
        exit_code = 0;
        temp_file in(c.archive);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(1, open_archive(in));
        EXPECT_EQ(c.message, ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(1, exit_code);
        EXPECT_EQ(0, pkzip);
    }
}

TEST_F(MemberReader, StoredEntryErrors) {
    std::string data(100, 's');
    // A stored entry must have equal sizes; here the compressed size is 12 too large, and the
    // message gives the uncompressed size as len and the compressed one as siz.
    bytes mismatch = local_header(0, 0, crc32_of(data), 112, 100);
    append(mismatch, to_bytes(data));
    append(mismatch, central_directory);
    EXPECT_EXIT(
        {
            temp_file in(mismatch);
            open_archive(in);
            unzip(in.fd, out.fd);
        },
        ExitedWithCode(1),
        "^len 100, siz 112\n\nvrak: in.vk: invalid compressed data--length mismatch\n$");

    // With a data descriptor the header's sizes are 0: nothing is copied and
    // the data itself is taken for the descriptor.
    bytes described = local_header(8, 0, 0, 0, 0);
    // Any four of these bytes read as 0x73737373, while the CRC of no output is 0.
    append(described, to_bytes(data));
    append(described, descriptor(crc32_of(data), 100, 100));
    EXPECT_EXIT(
        {
            temp_file in(described);
            open_archive(in);
            unzip(in.fd, out.fd);
        },
        ExitedWithCode(1), "invalid compressed data--crc error");

    // The CRC is right, so only the length, 1 against 89 bytes written, can fail.
    bytes bad_descriptor = local_header(8, 8, 0, 0, 0);
    append(bad_descriptor, stream_of(text));
    append(bad_descriptor, descriptor(crc32_of(expanded(text)), 0, 1));
    EXPECT_EXIT(
        {
            temp_file in(bad_descriptor);
            open_archive(in);
            unzip(in.fd, out.fd);
        },
        ExitedWithCode(1), "invalid compressed data--length error");
}

TEST_F(MemberReader, SecondEntry) {
    const std::string want = expanded(text);
    // The compressed size is 0 although a stream follows: the end of a deflated entry is found
    // from the stream itself.
    bytes two = local_header(0, 8, crc32_of(want), 0, static_cast<uint32_t>(want.size()));
    append(two, stream_of(text));
    append(two, local_header(0, 8, 0, 0, 0, "second"));
    append(two, stream_of(text));
    struct {
        int stdout_, quiet_;
        int rc;
        const char* message;
        int exit;
    } cases[] = {
        {0, 0, 1, "vrak: in.vk has more than one entry -- unchanged\n", 1},
        {0, 1, 1, "vrak: in.vk has more than one entry -- unchanged\n", 1},
        {1, 0, 0, "vrak: in.vk has more than one entry--rest ignored\n", 2},
        {1, 1, 0, "", 2},
    };
    // Without to_stdout a second entry is an error that quiet does not silence; with it, a warning
    // that quiet does. The first entry has been written in full either way.
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stdout_) + std::to_string(c.quiet_));
        exit_code = 0;
        to_stdout = c.stdout_;
        quiet = c.quiet_;
        temp_file in(two), o;
        ASSERT_EQ(0, open_archive(in));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.rc, unzip(in.fd, o.fd));
        EXPECT_EQ(c.message, ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.exit, exit_code);
        EXPECT_EQ(want, o.contents());
        EXPECT_EQ(0, pkzip);
    }
}

}  // namespace
}  // namespace vrak
