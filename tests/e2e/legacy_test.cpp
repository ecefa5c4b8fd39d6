// The legacy formats (compress, pack, LZH) through the whole program:
// decoding into files and to standard output, testing, listing, and pack
// data followed by further members.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "legacy_streams.h"

namespace e2e {
namespace {

// Feeds compress, pack and LZH data to the program and checks the decoded bytes, the messages, the
// exit status and the files left. The compress inputs are fixtures stored next to their plain
// text, while pack and LZH inputs are built in memory by the encoders in legacy_streams.h, mostly
// from sample(). Each test fills a table or a loop of cases and hands them to check(), so cases do
// not depend on each other.
const std::string heading = "compressed  uncompr. ratio uncompressed_name\n";

// Text with every byte value in it, 0 and 255 included.
std::string sample() {
    // 31 + 256 + 8 = 295 bytes. The value 255 makes pack() use one of its 9-bit codes, and the
    // final newline is the byte that the LZH repeats copy.
    std::string s = "legacy formats, legacy formats\n";
    for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
    return s + "the end\n";
}

// Sets the modification time of name in the test directory, from the child.
std::function<void()> set_mtime(std::string name, time_t t) {
    return [name, t] {
        // The first entry is the access time and the second the modification time; both get t.
        struct timespec times[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, name.c_str(), times, 0);
    };
}

TEST(Legacy, CompressFilesOfNcompress) {
    // Without -c or -k the .Z file is replaced by the text, so it must be gone afterwards.
    for (const char* name : {"b9", "b12", "b16", "default"}) {
        std::string txt = std::string(name) + ".txt";
        std::string original = fixture("lzw/" + txt);
        std::string z = fixture("lzw/" + txt + ".Z");
        check({.name = txt, .args = {"-d", txt + ".Z"}, .out = "", .err = "",
               .before = {file(txt + ".Z", z)},
               .after = {file(txt, original), absent(txt + ".Z")}});
    }
    std::string z = fixture("lzw/b16.txt.Z");
    // With no operand the data comes from standard input and the text goes to standard output, so
    // there are no files to check.
    check({.name = "standard input", .args = {"-d"}, .input = z, .out = fixture("lzw/b16.txt"),
           .err = ""});
}

TEST(Legacy, PackAndLzhDecode) {
    const std::string data = sample();
    // lzh(data, 40) adds 40 matches of 256 bytes at distance 1, that is 10240 more copies of the
    // last byte, 10535 bytes in all.
    const std::string long_run = data + std::string(40 * 256, data.back());
    const std::string chunk(8192, 'k');
    // In the row with one literal value, the first 8 header bytes are magic, length, L and one
    // count; substr drops the 'a' after them and "q" takes its place. The byte 04 is 00000100 in
    // bits: five codes 0 give "qqqqq", the 1 ends the block and two bits are padding. The empty
    // LZH input is just the magic and a block size of zero.
    const Case cases[] = {
        {.name = "pack", .args = {"-d", "a.z"}, .out = "", .err = "",
         .before = {file("a.z", legacy::pack(data))}, .after = {file("a", data), absent("a.z")}},
        {.name = "pack, one literal value", .args = {"-dc", "a.z"}, .out = std::string(5, 'q'),
         .err = "",
         // L = 1: the literal has code 0 and the end-of-block code is 1.
         .before = {file("a.z", legacy::pack_header(5, 1, {0}).substr(0, 8) + "q" + hex("04"))}},
        {.name = "LZH", .args = {"-d", "a.vk"}, .out = "", .err = "",
         .before = {file("a.vk", legacy::lzh(data, 40))}, .after = {file("a", long_run)}},
        {.name = "LZH, exactly one chunk", .args = {"-dc", "a.vk"}, .out = chunk, .err = "",
         .before = {file("a.vk", legacy::lzh(chunk))}},
        {.name = "LZH without the final zero block size", .args = {"-dc", "a.vk"}, .out = long_run,
         .err = "", .before = {file("a.vk", legacy::lzh(data, 40, false))}},
        {.name = "LZH, empty", .args = {"-dc", "a.vk"}, .out = "", .err = "",
         .before = {file("a.vk", hex("1f a0 00 00"))}},
        {.name = "LZH from standard input", .args = {"-d"}, .input = legacy::lzh(data, 40),
         .out = long_run, .err = ""},
    };
    for (const Case& c : cases) check(c);
}

TEST(Legacy, PackFollowedByMoreData) {
    const std::string data = sample();
    // The encoder fills its last byte with zero bits, so whatever is appended to p starts on a
    // byte boundary.
    const std::string p = legacy::pack(data);
    // Trailing garbage is only a warning: status 2, but the output is kept and the input removed.
    // With -cf the unknown bytes are copied to standard output after the decoded data instead.
    const Case cases[] = {
        {.name = "pack then a member", .args = {"-d", "a.z"}, .err = "",
         .before = {file("a.z", p + member("tail\n"))}, .after = {file("a", data + "tail\n")}},
        {.name = "pack then pack", .args = {"-dc", "a.z"}, .out = data + data, .err = "",
         .before = {file("a.z", p + p)}},
        {.name = "member then pack", .args = {"-dc", "a.z"}, .out = "head\n" + data, .err = "",
         .before = {file("a.z", member("head\n") + p)}},
        {.name = "pack then garbage", .args = {"-d", "a.z"},
         .err = "\nvrak: a.z: decompression OK, trailing garbage ignored\n", .status = 2,
         .before = {file("a.z", p + "garbage")}, .after = {file("a", data), absent("a.z")}},
        {.name = "pack then garbage -cf", .args = {"-dcf", "a.z"}, .out = data + "garbage",
         .err = "", .before = {file("a.z", p + "garbage")}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Legacy, TestWritesNothing) {
    const std::string z = fixture("lzw/b12.txt.Z");
    const std::string p = legacy::pack(sample());
    const std::string h = legacy::lzh(sample(), 40);
    // For the last row the header claims 7 bytes while 295 are decoded, so the error must come
    // from comparing the lengths.
    const Case cases[] = {
        {.name = "compress", .args = {"-t", "a.Z"}, .out = "", .err = "",
         .before = {file("a.Z", z)}, .after = {file("a.Z", z), absent("a")}},
        {.name = "pack", .args = {"-t", "a.z"}, .out = "", .err = "",
         .before = {file("a.z", p)}, .after = {file("a.z", p), absent("a")}},
        {.name = "LZH", .args = {"-t", "a.vk"}, .out = "", .err = "",
         .before = {file("a.vk", h)}, .after = {file("a.vk", h), absent("a")}},
        {.name = "all three, verbose", .args = {"-tv", "a.Z", "b.z", "c.vk"}, .out = "",
         .err = "a.Z:\t\t\t OK\nb.z:\t\t\t OK\nc.vk:\t\t\t OK\n",
         .before = {file("a.Z", z), file("b.z", p), file("c.vk", h)},
         .after = {absent("a"), absent("b"), absent("c")}},
        // The length check of pack still runs when nothing is written.
        {.name = "pack with a wrong length", .args = {"-t", "a.z"}, .out = "",
         .err = "\nvrak: a.z: invalid compressed data--length error\n", .status = 1,
         .before = {file("a.z", legacy::pack(sample(), 7))}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Legacy, ListingHasNoSizesAndNoTotals) {
    const std::string z = fixture("lzw/b9.txt.Z");  // 264 bytes
    const std::string p = legacy::pack("packed");
    const std::string h = legacy::lzh("lzh");
    // Right-aligns a size in the first column: 264 becomes six blanks and "264". It works for up
    // to nine digits.
    auto size9 = [](size_t n) {
        std::string s = std::to_string(n);
        return std::string(9 - s.size(), ' ') + s;
    };
    // An uncompressed size of -1 and a ratio of 0.0% are what the listing prints for these
    // formats.
    const std::string undetermined = "       -1   0.0% ";
    // In the row with a member, that member still gets its real sizes; one input of unknown size
    // is enough to drop the totals line for the whole listing.
    const Case cases[] = {
        {.name = "three formats", .args = {"-l", "a.Z", "b.z", "c.vk"},
         .out = heading + size9(z.size()) + " " + undetermined + "a\n" + size9(p.size()) + " " +
                undetermined + "b\n" + size9(h.size()) + " " + undetermined + "c\n",
         .err = "", .before = {file("a.Z", z), file("b.z", p), file("c.vk", h)},
         .after = {file("a.Z", z), absent("a"), absent("b"), absent("c")}},
        {.name = "verbose", .args = {"-lv", "a.Z", "b.z", "c.vk"},
         .out = "method  crc     date  time  " + heading + "compr ffffffff Jan  1 00:00 " +
                size9(z.size()) + " " + undetermined + "a\n" + "pack  ffffffff Jan  1 00:00 " +
                size9(p.size()) + " " + undetermined + "b\n" + "lzh   ffffffff Jan  1 00:00 " +
                size9(h.size()) + " " + undetermined + "c\n",
         .err = "", .before = {file("a.Z", z), file("b.z", p), file("c.vk", h)},
         .child_setup =
             [] {
                 // 365 days after the epoch is January 1, 1971, 00:00 UTC, the date expected in
                 // the verbose lines. set_mtime() only returns a function, hence the second pair
                 // of parentheses that calls it.
                 for (const char* f : {"a.Z", "b.z", "c.vk"}) set_mtime(f, 86400 * 365)();
             }},
        // A legacy input among members: the totals line is still left out.
        {.name = "with a member", .args = {"-l", "m.vk", "a.Z"},
         .out = heading + "       49        26 -19.2% m\n" + size9(z.size()) + " " + undetermined +
                "a\n",
         .err = "",
         .before = {file("m.vk", member("hello, hello, hello world\n")), file("a.Z", z)}},
        {.name = "standard input", .args = {"-l"}, .input = z,
         .out = heading + "       -1        -1   0.0% stdout\n", .err = ""},
    };
    for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace e2e
