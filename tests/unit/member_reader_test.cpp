/*
 * Builds gzip-format members and zip archives byte by byte in memory, decodes them, and checks
 * output, reports, stderr and exit status. stream_of codes a symbol list as one dynamic block, and
 * expanded runs the same list through expand, so the expected output does not come from the
 * decoder under test. reader ties source, context, inflater, sink and reporter together; its
 * open_archive has to run before unzip_entry. Problems surface either as a thrown Error, which
 * as_command turns into a process exit inside a death test, or as a Diagnostic handed to the
 * reporter.
 */
#include "member_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_writer.h"
#include "command.h"
#include "context.h"
#include "error.h"
#include "inflate.h"
#include "io.h"
#include "report.h"

namespace vrak {
namespace {

using namespace vrak::testkit;
using ::testing::ExitedWithCode;

const std::string text = "Sing, goddess, the anger of Peleus' son Achilleus and its devastation.\n";

// The data's literals, then two copies when there is data to copy from.
std::vector<sym> symbols_of(const std::string& data) {
    std::vector<sym> syms = literals(data);
    // The first copy reaches 4 bytes back, so shorter data stays literal. Both copies are longer
    // than their distance and read bytes they have just written: "abcd" grows by "abcdab", then by
    // twelve times 'b', to 22 bytes.
    if (data.size() >= 4) {
        syms.push_back(match(6, 4));
        syms.push_back(match(12, 1));
    }
    return syms;
}

// A final dynamic block whose one-bit end-of-block code makes the decoder
// read ahead past the stream, then give the byte back for the trailer.
bytes stream_of(const std::string& data) {
    // The literal and length codes must fill the code space exactly: 1/2 + 1/4 + 1/16 + 1/16 + 1/8
    // = 1. symbols_of never emits length 3; its code is there to complete the sum. Lengthening or
    // shortening one code means adjusting another.
    std::vector<int> ll(286, 0), dl(30, 0);
    // Every byte value gets a code, so any data can be passed in, at nine bits a literal.
    for (int c = 0; c < 256; c++) ll[c] = 9;  // 256/512
    ll[256] = 2;                              // 1/4
    ll[257] = 4;                              // 1/16: length 3
    ll[260] = 4;                              // length 6
    ll[265] = 3;                              // 1/8: lengths 11-12; total 1
    // Two one-bit codes fill the distance code as well. Symbols 0 and 3 stand for distances 1 and
    // 4, the two that symbols_of uses.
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

// The trailer describes the expanded output, not the data passed in: the 71 bytes of text expand
// to 71 + 6 + 12 = 89. The deltas spoil one trailer field and leave the stream valid, so decoding
// gets all the way to the check concerned.
bytes member(const std::string& data, uint32_t crc_delta = 0, uint32_t len_delta = 0) {
    bytes m = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    append(m, stream_of(data));
    std::string out = expanded(data);
    put_le32(m, crc32_of(out) + crc_delta);
    put_le32(m, static_cast<uint32_t>(out.size()) + len_delta);
    return m;
}

// The fixed part is 30 bytes, followed by name and extra field. With the defaults the data starts
// at 30 + 9 + 3 = 42, so a reader that forgets to skip either field lands in the wrong place.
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

// Follows the data of an entry whose flags have bit 3 (value 8) set, and carries the CRC and sizes
// that the local header left at zero.
bytes descriptor(uint32_t crc, uint32_t csize, uint32_t usize) {
    bytes d = {0x50, 0x4b, 7, 8};
    put_le32(d, crc);
    put_le32(d, csize);
    put_le32(d, usize);
    return d;
}

// What comes after the last entry. Its signature differs from a local header's, so it does not
// count as a further entry; SecondEntry puts a real local header in this place.
const bytes central_directory = {0x50, 0x4b, 1, 2, 0, 0, 0, 0, 0, 0};

// Records each report and prints it as the command does (message, exit
// status), so that the tests see the bytes a user sees.
struct tee_reporter final : Reporter {
    void report(const Diagnostic& d) override {
        // Recorded before printing, so a report that quiet keeps off stderr can still be checked.
        reports.push_back(d);
        command.report(d);
    }
    CommandReporter command;
    std::vector<Diagnostic> reports;
};

// A context and an inflater reading input from memory (at most max_read
// bytes per read; small values behave like a pipe), writing to a vector or
// to the sink given.
struct reader {
    // The context keeps pointers to members of this object, so a reader has to stay where it was
    // built. When a sink is passed in, out stays empty and output() returns nothing.
    explicit reader(const bytes& in, size_t max_read = SIZE_MAX, Sink* to = nullptr)
        : input(in), src(input, max_read), sink(out) {
        c->src = &src;
        c->sink = to != nullptr ? to : &sink;
        c->reporter = &reporter;
        c->clear_bufs();
    }
    std::string output() const { return std::string(out.begin(), out.end()); }

    // Detection's part for an archive: the first load of the buffer is read,
    // the position set back to its start, and the local header checked.
    int open_archive() {
        c->fetch_byte();
        c->fetch_byte();
        c->inptr = 0;
        return check_zip_header(*c, entry);
    }
    // Needs a successful open_archive first, which fills entry and leaves the input at the entry's
    // data. Passing the entry instead of nullptr is what selects archive handling.
    int unzip_entry(bool to_stdout = false) {
        return read_member(*c, *inflater, entry.method, &entry, to_stdout);
    }

    // Members are initialised in the order declared: input before src, out before sink, and the
    // context before the inflater built on it.
    bytes input;
    MemorySource src;
    std::vector<uint8_t> out;
    VectorSink sink;
    tee_reporter reporter;
    std::unique_ptr<DecodeContext> c = std::make_unique<DecodeContext>();
    std::unique_ptr<Inflater> inflater = std::make_unique<Inflater>(*c);
    zip_entry entry;
};

class MemberReader : public ::testing::Test {
  protected:
    // These are process-wide variables that a previous test may have changed. The expected
    // messages contain progname and ifname, and with remove_ofname at 0 no output file is up for
    // removal.
    void SetUp() override {
        progname = "vrak";
        strcpy(ifname, "in.vk");
        strcpy(ofname, "in");
        exit_code = 0;
        quiet = to_stdout = test = 0;
        remove_ofname = 0;
    }

    // Decodes `members` members from the input, each after its 10-byte header
    // is consumed as detection does; the output, and the byte that follows.
    std::string decode_members(const bytes& input, int members, int* next = nullptr,
                               size_t max_read = SIZE_MAX) {
        reader r(input, max_read);
        for (int m = 0; m < members; m++) {
            // Each trailer holds the length of its own member alone, so the count starts again
            // from zero for every member after the first.
            if (m > 0) r.c->bytes_out = 0;
            // Ten bytes are the entire header because member() sets no flags and so adds no
            // optional fields.
            for (int i = 0; i < 10; i++) r.c->fetch_byte();
            EXPECT_EQ(0, read_member(*r.c, *r.inflater, DEFLATED, nullptr, false));
        }
        // Shows that the decoder gave back what it had read ahead: the next byte must be the one
        // right after the trailer.
        if (next) *next = r.c->fetch_byte_or_eof();
        EXPECT_TRUE(r.reporter.reports.empty());
        return r.output();
    }
};

// Runs f, ending the process as the command does when it throws.
template <class F>
void as_command(F f) {
    // fatal ends the process, so a call that may throw belongs inside EXPECT_EXIT, which runs it
    // in a child.
    try {
        f();
    } catch (const Error& e) {
        fatal(e);
    }
}

TEST_F(MemberReader, DecodesMembersOneAfterAnother) {
    bytes input = member(text);
    append(input, member(text + text));
    append(input, member(""));
    input.push_back(0x77);
    // One byte per read puts a read boundary at every position; five bytes cut headers, codes and
    // trailers at shifting places.
    for (size_t max_read : {SIZE_MAX, size_t{1}, size_t{5}}) {
        SCOPED_TRACE(max_read);
        int next;
        EXPECT_EQ(expanded(text) + expanded(text + text) + expanded(""),
                  decode_members(input, 3, &next, max_read));
        EXPECT_EQ(0x77, next) << "the position after a member is the byte that follows it";
    }

    // Large enough for several windows and buffer loads.
    std::string big;
    // 10007 is prime, so the 9000 numbers are all different. Together they make over 40000 bytes,
    // more than one 32 KiB window, and at nine bits a literal the stream is longer still.
    for (int i = 0; i < 9000; i++) big += std::to_string(i * 7919 % 10007) + ",";
    bytes input2 = member(big);
    append(input2, member(text));
    EXPECT_TRUE(expanded(big) + expanded(text) == decode_members(input2, 2));
    EXPECT_TRUE(expanded(big) + expanded(text) == decode_members(input2, 2, nullptr, 777));
}

// Fatal ends: an Error whose code tells the cause, printed by the command
// with exit status 1.
TEST_F(MemberReader, CorruptMembersEndTheProgram) {
    // After the header, 0x07 has its low three bits set: last block, type 3, which Deflate
    // reserves. The zeros behind it keep the input from simply running out.
    bytes bad_stream = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes truncated_stream = member(text);
    // Leaves 10 stream bytes after the header. The 71 literals alone need about 80, so the cut
    // falls inside the block.
    truncated_stream.resize(20);
    bytes truncated_trailer = member(text);
    // Five of the eight trailer bytes remain: the whole CRC and one byte of the length.
    truncated_trailer.resize(truncated_trailer.size() - 3);
    struct {
        const char* what;
        bytes input;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"crc", member(text, 1), ErrorCode::crc,
         "\nvrak: in.vk: invalid compressed data--crc error\n"},
        {"length", member(text, 0, 1), ErrorCode::length,
         "\nvrak: in.vk: invalid compressed data--length error\n"},
        {"format", bad_stream, ErrorCode::corrupt,
         "\nvrak: in.vk: invalid compressed data--format violated\n"},
        {"cut in stream", truncated_stream, ErrorCode::truncated,
         "\nvrak: in.vk: unexpected end of file\n"},
        {"cut in trailer", truncated_trailer, ErrorCode::truncated,
         "\nvrak: in.vk: unexpected end of file\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            decode_members(c.input, 1);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(c.code, e.code());
        }
        // The case runs a second time, in a child process, because the exit status and the printed
        // text can be seen only when the process really ends. The run above catches the Error
        // itself to compare its code.
        EXPECT_EXIT(as_command([&] { decode_members(c.input, 1); }), ExitedWithCode(1), c.message);
    }
    reader r(member(text));
    try {
        read_member(*r.c, *r.inflater, STORED, nullptr, false);  // stored without an archive
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(ErrorCode::unsupported, e.code());
        EXPECT_EQ("internal error, invalid method", error_text(e));
    }
}

TEST_F(MemberReader, CrcErrorRemovesTheFinishedOutput) {
    char dir[] = "/tmp/vrak-member-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/in";
    // The child creates the file and has to remove it on its way out; the parent shares nothing
    // but the file system with it, and so looks for the path afterwards.
    EXPECT_EXIT(as_command([&] {
                    strcpy(ofname, path.c_str());
                    int fd = open(ofname, O_WRONLY | O_CREAT | O_EXCL, 0600);
                    remove_ofname = 1;
                    FdSink file(fd);
                    // The stream is intact and only the stored CRC is off by 0x100, so all output
                    // has been produced by the time the error is found.
                    reader r(member(text, 0x100), SIZE_MAX, &file);
                    for (int i = 0; i < 10; i++) r.c->fetch_byte();
                    read_member(*r.c, *r.inflater, DEFLATED, nullptr, false);
                }),
                ExitedWithCode(1), "crc error");
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st)) << "output left behind";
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

    // Only the low byte of the method field counts: 0x0108 must be taken as 8, deflated.
    bytes method_0108 = local_header(0, 0x0108, crc, csize, size);
    append(method_0108, deflated);
    append(method_0108, central_directory);

    // Flag value 8 announces a descriptor, so CRC and sizes are zero in the header and the real
    // ones follow the data.
    bytes with_descriptor = local_header(8, 8, 0, 0, 0);
    append(with_descriptor, deflated);
    append(with_descriptor, descriptor(crc, csize, size));
    append(with_descriptor, central_directory);

    bytes stored = local_header(0, 0, crc, size, size, "s", {});
    append(stored, to_bytes(want));
    append(stored, central_directory);

    std::string big(100000, 'x');
    // Every seventh byte varies ('a' at 0, 'h' at 7, 'o' at 14), so a load that is dropped,
    // repeated or shifted would not go unnoticed among equal bytes.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    bytes stored_big = local_header(0, 0, crc32_of(big), 100000, 100000);
    append(stored_big, to_bytes(big));

    struct {
        const char* what;
        // A reference, so the archives built above must outlive the table.
        const bytes& archive;
        const std::string& out;
        int method;
        bool ext_header;
    } cases[] = {
        {"deflated", plain, want, DEFLATED, false},
        {"method 0x0108", method_0108, want, DEFLATED, false},
        {"data descriptor", with_descriptor, want, DEFLATED, true},
        {"stored", stored, want, STORED, false},
        {"stored, several loads", stored_big, big, STORED, false},
    };
    for (auto& c : cases) {
        for (size_t max_read : {SIZE_MAX, size_t{7}}) {
            SCOPED_TRACE(std::string(c.what) + ", max_read " + std::to_string(max_read));
            reader r(c.archive, max_read);
            ASSERT_EQ(0, r.open_archive());
            EXPECT_EQ(c.method, r.entry.method);
            EXPECT_EQ(c.ext_header, r.entry.ext_header);
            EXPECT_EQ(0, r.unzip_entry());
            EXPECT_TRUE(r.output() == c.out);
            EXPECT_TRUE(r.reporter.reports.empty());
            EXPECT_EQ(0, exit_code);
        }
    }
}

TEST_F(MemberReader, ArchiveRefusals) {
    // The header comes to 30 + 40000 + 3 bytes, too long to lie within the first load of the
    // buffer.
    bytes long_name = local_header(0, 8, 0, 0, 0, std::string(40000, 'n'));
    bytes short_input = {0x50, 0x4b, 3, 4, 20, 0, 0, 0, 8, 0};
    struct {
        const char* what;
        bytes archive;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"encrypted", local_header(1, 8, 0, 0, 0), ErrorCode::unsupported,
         "\nvrak: in.vk: encrypted file -- use unzip\n"},
        {"method 12", local_header(0, 12, 0, 0, 0), ErrorCode::unsupported,
         "\nvrak: in.vk: first entry not deflated or stored -- use unzip\n"},
        {"header beyond the first load", long_name, ErrorCode::not_compressed,
         "\nvrak: in.vk: not a valid zip file\n"},
        {"shorter than a header", short_input, ErrorCode::not_compressed,
         "\nvrak: in.vk: not a valid zip file\n"},
        {"bad signature",
         {0x50, 0x4b, 3, 5, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,
          0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         ErrorCode::not_compressed,
         "\nvrak: in.vk: not a valid zip file\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once per test, not once per case, so the status left by the previous case is
        // cleared here.
        exit_code = 0;
        reader r(c.archive);
        ::testing::internal::CaptureStderr();
        // A refusal returns 1 and does not throw, so stderr can be captured in this process
        // without a death test.
        EXPECT_EQ(1, r.open_archive());
        EXPECT_EQ(c.message, ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(1, exit_code);
        ASSERT_EQ(1u, r.reporter.reports.size());
        EXPECT_EQ(c.code, r.reporter.reports[0].code);
    }
}

TEST_F(MemberReader, StoredEntryErrors) {
    std::string data(100, 's');
    // Stored data is copied unchanged, so both sizes ought to be equal; here the header claims 112
    // compressed bytes for 100 plain ones.
    bytes mismatch = local_header(0, 0, crc32_of(data), 112, 100);
    append(mismatch, to_bytes(data));
    append(mismatch, central_directory);
    EXPECT_EXIT(as_command([&] {
                    reader r(mismatch);
                    r.open_archive();
                    r.unzip_entry();
                }),
                ExitedWithCode(1),
                "^len 100, siz 112\n\nvrak: in.vk: invalid compressed data--length mismatch\n$");

    // With a data descriptor the header's sizes are 0: nothing is copied and
    // the data itself is taken for the descriptor.
    bytes described = local_header(8, 0, 0, 0, 0);
    append(described, to_bytes(data));
    append(described, descriptor(crc32_of(data), 100, 100));

    bytes bad_descriptor = local_header(8, 8, 0, 0, 0);
    append(bad_descriptor, stream_of(text));
    // The CRC is right and the length is 1 instead of 89, so the check has to get past the CRC and
    // fail on the length.
    append(bad_descriptor, descriptor(crc32_of(expanded(text)), 0, 1));

    struct {
        const char* what;
        const bytes& archive;
        ErrorCode code;
        const char* message;
        const char* note;  // printed before the error
    } cases[] = {
        {"length mismatch", mismatch, ErrorCode::length, "length mismatch", "len 100, siz 112\n"},
        {"descriptor with stored data", described, ErrorCode::crc, "crc error", ""},
        {"descriptor length", bad_descriptor, ErrorCode::length, "length error", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(as_command([&] {
                        reader r(c.archive);
                        r.open_archive();
                        r.unzip_entry();
                    }),
                    ExitedWithCode(1), std::string("invalid compressed data--") + c.message);
        reader r(c.archive);
        r.open_archive();
        ::testing::internal::CaptureStderr();
        try {
            r.unzip_entry();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(c.code, e.code());
        }
        // The Error is caught here and never reaches fatal, so stderr holds just the note printed
        // before the throw.
        EXPECT_EQ(c.note, ::testing::internal::GetCapturedStderr());
    }
}

TEST_F(MemberReader, SecondEntry) {
    const std::string want = expanded(text);
    // The compressed size is left at 0 and the entry must still decode, since a deflated stream
    // marks its own end.
    bytes two = local_header(0, 8, crc32_of(want), 0, static_cast<uint32_t>(want.size()));
    append(two, stream_of(text));
    // This header directly behind the first stream is what reveals a second entry. Its CRC and
    // size are zero because its data is not meant to be decoded.
    append(two, local_header(0, 8, 0, 0, 0, "second"));
    append(two, stream_of(text));
    struct {
        // Writing to a file, a second entry is refused with status 1 even when quiet. Writing to
        // stdout, it is a warning with return value 0 and status 2, and quiet drops the message
        // but not the status.
        bool stdout_;
        int quiet_;
        int rc;
        const char* message;
        int exit;
    } cases[] = {
        {false, 0, 1, "vrak: in.vk has more than one entry -- unchanged\n", 1},
        {false, 1, 1, "vrak: in.vk has more than one entry -- unchanged\n", 1},
        {true, 0, 0, "vrak: in.vk has more than one entry--rest ignored\n", 2},
        {true, 1, 0, "", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stdout_) + std::to_string(c.quiet_));
        exit_code = 0;
        quiet = c.quiet_;
        reader r(two);
        ASSERT_EQ(0, r.open_archive());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.rc, r.unzip_entry(c.stdout_));
        EXPECT_EQ(c.message, ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.exit, exit_code);
        // The first entry is written in full in all four cases, including those that return 1.
        EXPECT_EQ(want, r.output());
        ASSERT_EQ(1u, r.reporter.reports.size());
        EXPECT_EQ(ErrorCode::unsupported, r.reporter.reports[0].code);
    }
}

}  // namespace
}  // namespace vrak
