// Format detection and member headers, end to end, on members built by hand.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

const std::string text = "The quick brown fox jumps over the lazy dog.\n";

// A stored member with the given header flags and optional fields.
std::string member_with(uint8_t flags, const std::string& fields, const std::string& data = text,
                        uint8_t method = 8, uint8_t magic1 = 0x8b) {
    // The first four bytes of an ordinary member are replaced, its bytes 4 to 9 are kept, and the
    // optional fields go in between the 10-byte header and the data. Nothing ties the flags to the
    // fields, so the caller must pass fields that suit the flag bits, in header order.
    std::string m = member(data);
    std::string h;
    h.push_back(0x1f);
    h.push_back(static_cast<char>(magic1));
    h.push_back(static_cast<char>(method));
    h.push_back(static_cast<char>(flags));
    return h + m.substr(4, 6) + fields + m.substr(10);
}

TEST(Detect, HeaderFields) {
    // In header order: part number 7 and an extra field length of 3, both low byte first, then the
    // extra bytes, the name and the comment, each of these two ended by a zero. They take 30 bytes
    // and go with flags 0x1e, one bit for each of the four fields.
    const std::string all = hex("07 00") + hex("03 00") + "abc" + "sub/dir/name" + std::string(1, '\0') +
                            "a comment" + std::string(1, '\0');
    // Doubling -f makes the command decode past the multi-part and reserved flags, yet the message
    // and status 1 remain; the encrypted flag is refused even then. The verbose ratio leaves out
    // the header and trailer: the member has 98 bytes, less 40 of header and 8 of trailer is 50,
    // and (45 - 50) / 45 is -11.1%. The 5 bytes lost are the stored block's own header.
    const Case cases[] = {
        {.name = "old magic 1f 9e", .args = {"-dc", "a.vk"}, .out = text, .err = "",
         .before = {file("a.vk", member_with(0, "", text, 8, 0x9e))}},
        {.name = "all four fields need -f twice", .args = {"-dcff", "a.vk"}, .out = text,
         .err = "vrak: a.vk is a a multi-part vrak file -- get newer version of vrak\n", .status = 1,
         .before = {file("a.vk", member_with(0x1e, all))}},
        {.name = "all four fields, verbose", .args = {"-dcffv", "a.vk"}, .out = text,
         .err = "vrak: a.vk is a a multi-part vrak file -- get newer version of vrak\n"
                "vrak: a.vk: part number 7\nvrak: a.vk: extra field of 3 bytes ignored\n"
                "a.vk:\t\t\t-11.1%\n",
         .status = 1, .before = {file("a.vk", member_with(0x1e, all))}},
        {.name = "multi-part refused with one -f", .args = {"-dcf", "a.vk"}, .out = "",
         .err = "vrak: a.vk is a a multi-part vrak file -- get newer version of vrak\n", .status = 1,
         .before = {file("a.vk", member_with(0x02, hex("01 00")))}},
        {.name = "reserved flags", .args = {"-d", "a.vk"},
         .err = "vrak: a.vk has flags 0x40 -- get newer version of vrak\n", .status = 1,
         .before = {file("a.vk", member_with(0x40, ""))}, .after = {absent("a"), present("a.vk")}},
        {.name = "reserved flags with -ff", .args = {"-dff", "a.vk"},
         .err = "vrak: a.vk has flags 0xc0 -- get newer version of vrak\n", .status = 1,
         .before = {file("a.vk", member_with(0xc0, ""))}, .after = {file("a", text), absent("a.vk")}},
        {.name = "encrypted", .args = {"-dff", "a.vk"},
         .err = "vrak: a.vk is encrypted -- get newer version of vrak\n", .status = 1,
         .before = {file("a.vk", member_with(0x20, ""))}, .after = {absent("a")}},
        {.name = "unknown method", .args = {"-d", "a.vk"},
         .err = "vrak: a.vk: unknown method 7 -- get newer version of vrak\n", .status = 1,
         .before = {file("a.vk", member_with(0, "", text, 7))}, .after = {absent("a")}},
        {.name = "extra field of length 0", .args = {"-dc", "a.vk"}, .out = text, .err = "",
         .before = {file("a.vk", member_with(0x04, hex("00 00")))}},
        {.name = "header cut short", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: unexpected end of file\n", .status = 1,
         .before = {file("a.vk", hex("1f 8b 08 00 00 00"))}, .after = {absent("a")}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Detect, StoredName) {
    const std::string named = member(text, 0, "sub/dir/name");
    // A stored name loses its directory parts and the output lands beside the input, so in/x.vk
    // gives in/name. With two members, the output already goes to the first one's name, and the
    // second member's data is appended there.
    const Case cases[] = {
        {.name = "restored without its directory parts", .args = {"-d", "in/x.vk"}, .err = "",
         .before = {file("in/x.vk", named)}, .after = {file("in/name", text), absent("in/x")}},
        {.name = "-n keeps the derived name", .args = {"-dn", "in/x.vk"}, .err = "",
         .before = {file("in/x.vk", named)}, .after = {file("in/x", text), absent("in/name")}},
        {.name = "plain name", .args = {"-d", "x.vk"}, .err = "",
         .before = {file("x.vk", member(text, 0, "orig.txt"))}, .after = {file("orig.txt", text)}},
        {.name = "second member's name ignored", .args = {"-d", "x.vk"}, .err = "",
         .before = {file("x.vk", member("A", 0, "one") + member("B", 0, "two"))},
         .after = {file("one", "AB"), absent("two"), absent("x")}},
        {.name = "name too long", .args = {"-d", "x.vk"},
         .err = "\nvrak: x.vk: corrupted input -- file name too large\n", .status = 1,
         .before = {file("x.vk", member(text, 0, std::string(1100, 'n')))},
         .after = {present("x.vk")}},
    };
    for (const Case& c : cases) check(c);
    // A stored name that just fits: 1023 characters in all.
    check({.name = "name at the limit", .args = {"-dl", "x.vk"}, .status = 0,
           .before = {file("x.vk", member(text, 0, std::string(1022, 'n')))}});
}

TEST(Detect, TrailingDataAndPassThrough) {
    // This member takes 68 bytes: 10 of header, 5 of stored block header, 45 of text and 8 of
    // trailer. The sizes in the verbose ratios below build on it.
    const std::string m = member(text);
    // What follows a member decides the result. Zeros give a warning, status 2 and a finished
    // output; a single other byte ends in an error, and the output of the good member before it is
    // lost, as it is when a second member is refused. With -cf the remaining bytes are copied
    // through instead, even when they begin like a zip. In verbose mode the name is printed before
    // decoding and the ratio after it, which is why the trailing garbage warning appears between
    // the two.
    const Case cases[] = {
        {.name = "not in vrak format", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: not in vrak format\n", .status = 1,
         .before = {file("a.vk", "plain text\n")}, .after = {absent("a"), present("a.vk")}},
        {.name = "empty input", .args = {"-d", "a.vk"}, .err = "\nvrak: a.vk: unexpected end of file\n",
         .status = 1, .before = {file("a.vk", "")}},
        {.name = "empty input -cf", .args = {"-dcf", "a.vk"}, .out = "", .err = "",
         .before = {file("a.vk", "")}},
        {.name = "one byte -cf", .args = {"-dcf", "a.vk"}, .out = "x", .err = "",
         .before = {file("a.vk", "x")}},
        {.name = "text -cf", .args = {"-dcf", "a.vk"}, .out = "plain text\n", .err = "",
         .before = {file("a.vk", "plain text\n")}},
        {.name = "trailing zeros", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: decompression OK, trailing garbage ignored\n", .status = 2,
         .before = {file("a.vk", m + std::string(10, '\0'))}, .after = {file("a", text), absent("a.vk")}},
        {.name = "trailing zeros -q", .args = {"-dq", "a.vk"}, .err = "", .status = 2,
         .before = {file("a.vk", m + std::string(10, '\0'))}, .after = {file("a", text)}},
        {.name = "member + 1 byte", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: unexpected end of file\n", .status = 1,
         .before = {file("a.vk", m + "x")}, .after = {absent("a"), present("a.vk")}},
        {.name = "member + 1 byte -cf", .args = {"-dcf", "a.vk"}, .out = text + "x", .err = "",
         .before = {file("a.vk", m + "x")}},
        {.name = "member + data -cf", .args = {"-dcf", "a.vk"}, .out = text + "PK\3\4 trailing",
         .err = "", .before = {file("a.vk", m + "PK\3\4 trailing")}},
        {.name = "two members", .args = {"-d", "a.vk"}, .err = "",
         .before = {file("a.vk", m + member("second\n"))}, .after = {file("a", text + "second\n")}},
        {.name = "second member refused loses the output", .args = {"-d", "a.vk"},
         .err = "vrak: a.vk: unknown method 9 -- get newer version of vrak\n", .status = 1,
         .before = {file("a.vk", m + member_with(0, "", "x", 9))}, .after = {absent("a")}},
        {.name = "PK that is not a zip", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: not in vrak format\n", .status = 1, .before = {file("a.vk", "PK\1\2xx")}},
        // The ratio takes the counters after the loop: the last member's
        // output, the whole input, and the header bytes of the last
        // detection, 0 for any but the first: (7 - 98) / 7 and (45 - 78) / 45.
        {.name = "two members, verbose ratio", .args = {"-dcv", "a.vk"}, .out = text + "second\n",
         .err = "a.vk:\t\t\t-1300.0%\n", .before = {file("a.vk", m + member("second\n"))}},
        {.name = "trailing zeros, verbose ratio", .args = {"-dcv", "a.vk"}, .out = text,
         .err = "a.vk:\t\t\t\nvrak: a.vk: decompression OK, trailing garbage ignored\n-73.3%\n",
         .status = 2, .before = {file("a.vk", m + std::string(10, '\0'))}},
    };
    for (const Case& c : cases) check(c);
}

// The output's modification time is the time stamp of the last header that
// detection read; each detection starts again from the input's own time, so
// trailing garbage leaves the input's time.
TEST(Detect, TimeStampOfTheLastDetection) {
    // Differs from all the stamps used in the members, so the result tells which source the
    // output's time came from.
    constexpr time_t input_time = 1000000000;
    // In the second row a stamp of 0 counts as no time: the output gets the input's 1000000000,
    // not the 1200000000 of the first member. In the last row the zeros start one more detection,
    // which finds no header and so drops the first member's stamp.
    struct Row {
        const char* name;
        std::string input;
        time_t want;
        int status;
    } rows[] = {
        {"second member's stamp", member("A", 1200000000) + member("B", 1300000000), 1300000000, 0},
        {"second member's stamp 0", member("A", 1200000000) + member("B", 0), input_time, 0},
        {"trailing garbage", member("A", 1200000000) + std::string(10, '\0'), input_time, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string d;
        Result r = run({.name = row.name,
                        .args = {"-d", "a.vk"},
                        .before = {file("a.vk", row.input)},
                        .child_setup =
                            [] {
                                // Access time and modification time, in that order. The path is
                                // relative, so this relies on running in the directory that holds
                                // the test's files. The constant needs no capture because it is
                                // constexpr.
                                struct timespec times[2] = {{input_time, 0}, {input_time, 0}};
                                utimensat(AT_FDCWD, "a.vk", times, 0);
                            }},
                       &d);
        // Does not stop the test on a mismatch, so the time is still checked and the directory
        // still removed.
        EXPECT_EQ(row.status, r.status);
        struct stat st;
        ASSERT_EQ(0, stat((d + "/a").c_str(), &st));
        // Whole seconds are enough, as the stamps in the headers are given in seconds.
        EXPECT_EQ(row.want, st.st_mtim.tv_sec);
        // A caller that asks run for the directory has to remove it.
        std::filesystem::remove_all(d);
    }
}

TEST(Detect, MemberEndingOnBufferBoundary) {
    // The first member ends exactly where the first 32768-byte load ends.
    std::string first_data(32768 - 10 - 8 - 5, 'a');
    // The data is 32745 bytes, and 10 of header, 5 of stored block header and 8 of trailer bring
    // the member to 32768.
    std::string m1 = member(first_data);
    // Guards the premise: if the helper's layout changed, the member would end elsewhere and the
    // case below could pass without meeting the boundary.
    ASSERT_EQ(32768u, m1.size());
    check({.name = "boundary", .args = {"-dc", "a.vk"}, .out = first_data + "tail", .err = "",
           .before = {file("a.vk", m1 + member("tail"))}});
    // Garbage starting on the boundary: its first byte is the last of a load.
    std::string m2 = member(std::string(32768 - 10 - 8 - 5 - 1, 'b'));
    // With one data byte fewer the member has 32767 bytes, so 'x' is the last byte of the first
    // load and "yz" comes with the next. The check for a following member has to read across the
    // two loads, and all three bytes must still come out, in order, after the 32744 bytes of data.
    check({.name = "pass-through across loads", .args = {"-dcf", "a.vk"},
           .out = std::string(32768 - 24, 'b') + "xyz", .err = "", .before = {file("a.vk", m2 + "xyz")}});
}

}  // namespace
}  // namespace e2e
