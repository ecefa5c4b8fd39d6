// Listing, end to end. The listing reads only headers and the last trailer,
// so most inputs here are headers and trailers around filler bytes.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// Checks the lines, headings and totals that -l prints, for files and for standard input. Most
// inputs come from fake_member(), which sets size, name, CRC and length freely, so the expected
// columns can be worked out by hand; a few rows use real stored members from the harness.
const std::string heading = "compressed  uncompr. ratio uncompressed_name\n";
// Built from heading, which must stay defined above it: strings in one file are initialized in
// order of definition.
const std::string vheading = "method  crc     date  time  " + heading;

// A file of total bytes with a header naming name and a trailer claiming
// crc and length: enough for the listing, not for decompression.
std::string fake_member(size_t total, const std::string& name, uint32_t crc, uint32_t length,
                        uint32_t mtime = 0) {
    // Three fixed bytes, the flags, four bytes of time and two more make 10. Flag 08 announces a
    // stored name, which ends in a zero byte.
    std::string h = hex("1f 8b 08") + std::string(1, name.empty() ? '\0' : '\x08') + le32(mtime) +
                    hex("00 03");
    if (!name.empty()) h += name + std::string(1, '\0');
    // The filler makes up the size: for 1234 bytes and the name "a" it is 1234 - 12 - 8 = 1214.
    // total must be at least header plus 8, or the unsigned subtraction wraps around.
    return h + std::string(total - h.size() - 8, '\x55') + le32(crc) + le32(length);
}

TEST(List, Lines) {
    const std::string f1234 = fake_member(1234, "a", 0x1234abcd, 5000, 86400 * 365);
    // The ratio leaves header and trailer out of the compressed size: 100 of 200 with 18 such
    // bytes is (200 - 82) / 200 = 59.0%. Two joined members take 33 + 27 = 60 bytes, but only the
    // last length, 4, counts: (4 - 42) / 4 = -950.0%. An empty member has no totals line.
    const Case cases[] = {
        {.name = "1234 of 5000", .args = {"-l", "x.vk"},
         .out = heading + "     1234      5000  75.7% a\n     1234      5000  75.7% (totals)\n",
         .err = "", .before = {file("x.vk", f1234)}},
        {.name = "verbose", .args = {"-lv", "x.vk"},
         .out = vheading + "defla 1234abcd Jan  1 00:00      1234      5000  75.7% a\n"
                "                                 1234      5000  75.7% (totals)\n",
         .err = "", .before = {file("x.vk", f1234)}},
        {.name = "quiet: no heading, no totals", .args = {"-lq", "x.vk"},
         .out = "     1234      5000  75.7% a\n", .err = "", .before = {file("x.vk", f1234)}},
        {.name = "derived name when none stored", .args = {"-l", "x.vk"},
         .out = heading + "      100       200  59.0% x\n      100       200  59.0% (totals)\n",
         .before = {file("x.vk", fake_member(100, "", 0, 200))}},
        {.name = "empty-file member", .args = {"-l", "e.vk"},
         .out = heading + "       20         0   0.0% e\n",
         .before = {file("e.vk", fake_member(20, "", 0, 0))}},
        {.name = "grew: negative ratio", .args = {"-l", "g.vk"},
         .out = heading + "       49        26 -19.2% g\n       49        26 -19.2% (totals)\n",
         .before = {file("g.vk", member("hello, hello, hello world\n"))}},
        {.name = "two files and totals", .args = {"-l", "x.vk", "y.vk"},
         .out = heading + "     1234      5000  75.7% a\n      100       200  59.0% y\n"
                "     1334      5200  74.6% (totals)\n",
         .before = {file("x.vk", f1234), file("y.vk", fake_member(100, "", 0, 200))}},
        {.name = "two members: whole size, last trailer", .args = {"-l", "t.vk"},
         .out = heading + "       60         4 -950.0% t\n       60         4 -950.0% (totals)\n",
         .before = {file("t.vk", member("0123456789") + member("abcd"))}},
        {.name = "pass-through with -f", .args = {"-lf", "p.vk"},
         .out = heading + "        5        -1   0.0% p\n", .before = {file("p.vk", "plain")}},
        {.name = "refused input: no line", .args = {"-l", "p.vk"}, .out = "",
         .err = "\nvrak: p.vk: not in vrak format\n", .status = 1, .before = {file("p.vk", "plain")}},
        {.name = "unknown suffix is listed anyway", .args = {"-l", "x.bin"},
         .out = heading + "      100       200  59.0% x.bin\n      100       200  59.0% (totals)\n",
         .before = {file("x.bin", fake_member(100, "", 0, 200))}},
    };
    for (const Case& c : cases) check(c);
}

TEST(List, StandardInputFromPipe) {
    // A pipe cannot be positioned at its end, so the length 200 in the trailer is not shown and
    // both sizes are -1.
    check({.name = "stdin", .args = {"-l"}, .input = fake_member(100, "", 0, 200),
           .out = heading + "       -1        -1   0.0% stdout\n", .err = ""});
}

}  // namespace
}  // namespace e2e
