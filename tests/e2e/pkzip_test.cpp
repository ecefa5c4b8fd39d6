// Members and PKZIP archives through the whole program: trailer checks and
// the first-entry rules.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// 39 bytes long, which is the "len 39" that the stored size mismatch row expects; a change to this
// string must be carried over to that message.
const std::string text = "zip entry contents, zip entry contents\n";

// Low byte first, as ZIP header fields require: 0x0108 becomes 08 01. The braces pick the
// initializer-list constructor, so the result has two characters even when one or both are NUL.
std::string le16(unsigned v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// The DEFLATE stream (stored blocks) of data, without member header and trailer.
std::string raw_deflate(const std::string& data) {
    // Relies on member() writing a 10-byte header without a name when called with data alone. The
    // 18 taken off the length is that header plus the 8-byte trailer, so 10 bytes go from the
    // front and 8 from the back.
    std::string m = member(data);
    return m.substr(10, m.size() - 18);
}

// The defaults describe a valid deflated entry, so a row names just the field it wants to differ.
struct Entry {
    unsigned flags = 0;
    unsigned method = 8;
    std::string data = text;
    bool descriptor = false;  // sizes and CRC after the data
    // A negative value means the real body size. It has no effect together with descriptor, which
    // writes zero sizes in the header.
    long csize_override = -1;
};

// Builds a local file header and its body, with no central directory after it. The fixed part is
// 30 bytes, followed by the 5-byte name and a 2-byte extra field, so a reader must add both
// lengths to find the data at offset 37.
std::string local_entry(const Entry& e) {
    std::string body = e.method == 0 ? e.data : raw_deflate(e.data);
    uint32_t crc = e.descriptor ? 0 : crc32(e.data);
    uint32_t csize = e.descriptor ? 0 : static_cast<uint32_t>(e.csize_override >= 0 ? e.csize_override : body.size());
    uint32_t usize = e.descriptor ? 0 : static_cast<uint32_t>(e.data.size());
    // Flag bit 3 (value 8) announces the data descriptor and is set along with the zeroed CRC and
    // sizes above; the other flag bits come from the row.
    std::string h = hex("50 4b 03 04 14 00") + le16(e.flags | (e.descriptor ? 8 : 0)) + le16(e.method) +
                    le16(0) + le16(0) + le32(crc) + le32(csize) + le32(usize) + le16(5) + le16(2) +
                    "e.txt" + "xx" + body;
    // The descriptor carries the true values that the header left at zero: signature, CRC,
    // compressed size, then uncompressed size, 16 bytes in all.
    if (e.descriptor)
        h += hex("50 4b 07 08") + le32(crc32(e.data)) + le32(static_cast<uint32_t>(body.size())) +
             le32(static_cast<uint32_t>(e.data.size()));
    return h;
}

TEST(Unzip, Members) {
    const std::string m = member(text);
    std::string bad_crc = m;
    // The trailer is the CRC followed by the length, each four bytes with the low byte first, so
    // size - 8 is the lowest CRC byte. The length stays correct.
    bad_crc[bad_crc.size() - 8] ^= 1;
    std::string bad_len = m;
    // Changes the lowest length byte from 39 to 38 and leaves the CRC correct, so the length check
    // alone can fail.
    bad_len[bad_len.size() - 4] ^= 1;
    // The cuts are placed by offset: dropping 3 bytes leaves 5 of the 8 trailer bytes, and keeping
    // 20 leaves the header and 10 bytes of the stream. In the block type row, the stream byte 07
    // is binary 111: the last-block bit, then type 3. In the final row the first member is good,
    // yet its output must go too.
    const Case cases[] = {
        {.name = "crc error removes the output", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: invalid compressed data--crc error\n", .status = 1,
         .before = {file("a.vk", bad_crc)}, .after = {absent("a"), file("a.vk", bad_crc)}},
        {.name = "length error", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: invalid compressed data--length error\n", .status = 1,
         .before = {file("a.vk", bad_len)}, .after = {absent("a")}},
        {.name = "cut inside the trailer", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: unexpected end of file\n", .status = 1,
         .before = {file("a.vk", m.substr(0, m.size() - 3))}, .after = {absent("a")}},
        {.name = "cut inside the stream", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: unexpected end of file\n", .status = 1,
         .before = {file("a.vk", m.substr(0, 20))}, .after = {absent("a")}},
        {.name = "block type 3", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: invalid compressed data--format violated\n", .status = 1,
         .before = {file("a.vk", hex("1f 8b 08 00 00000000 00 03 07 00"))}, .after = {absent("a")}},
        {.name = "two members checked each on its own", .args = {"-t", "a.vk"}, .err = "",
         .before = {file("a.vk", m + member("x"))}},
        {.name = "second member's crc error", .args = {"-d", "a.vk"},
         .err = "\nvrak: a.vk: invalid compressed data--crc error\n", .status = 1,
         .before = {file("a.vk", m + bad_crc)}, .after = {absent("a")}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Unzip, Archives) {
    const std::string deflated = local_entry({});
    // In the "header beyond the buffer" row, 4 signature bytes and 22 zeros reach offset 26, where
    // the name and extra lengths are both 65535, putting the data at 30 + 65535 + 65535 = 131100.
    // A second entry is an error with status 1 when writing to a file, but a warning with status 2
    // under -c; -q drops the message and keeps the status.
    const Case cases[] = {
        {.name = "deflated entry", .args = {"-d", "a.zip", "-S", ".zip"}, .err = "",
         .before = {file("a.zip", deflated)}, .after = {file("a", text), absent("a.zip")}},
        {.name = "stored entry", .args = {"-dc", "a.zip"}, .out = text, .err = "",
         .before = {file("a.zip", local_entry({.method = 0}))}},
        {.name = "data descriptor", .args = {"-dc", "a.zip"}, .out = text, .err = "",
         .before = {file("a.zip", local_entry({.descriptor = true}))}},
        {.name = "method 0x0108 reads as deflate", .args = {"-dc", "a.zip"}, .out = text, .err = "",
         .before = {file("a.zip", local_entry({.method = 0x0108}))}},
        {.name = "encrypted", .args = {"-dc", "a.zip"}, .out = "",
         .err = "\nvrak: a.zip: encrypted file -- use unzip\n", .status = 1,
         .before = {file("a.zip", local_entry({.flags = 1}))}},
        {.name = "method 12", .args = {"-dc", "a.zip"}, .out = "",
         .err = "\nvrak: a.zip: first entry not deflated or stored -- use unzip\n", .status = 1,
         .before = {file("a.zip", local_entry({.method = 12}))}},
        {.name = "header beyond the buffer", .args = {"-dc", "a.zip"}, .out = "",
         .err = "\nvrak: a.zip: not a valid zip file\n", .status = 1,
         .before = {file("a.zip", hex("50 4b 03 04") + std::string(22, '\0') + hex("ff ff ff ff"))}},
        {.name = "stored size mismatch", .args = {"-dc", "a.zip"},
         .err = "len 39, siz 51\n\nvrak: a.zip: invalid compressed data--length mismatch\n",
         .status = 1, .before = {file("a.zip", local_entry({.method = 0, .csize_override = 51}))}},
        {.name = "two entries to a file", .args = {"-d", "-S", ".zip", "a.zip"},
         .err = "vrak: a.zip has more than one entry -- unchanged\n", .status = 1,
         .before = {file("a.zip", deflated + deflated)},
         .after = {absent("a"), file("a.zip", deflated + deflated)}},
        {.name = "two entries with -c", .args = {"-dc", "a.zip"}, .out = text,
         .err = "vrak: a.zip has more than one entry--rest ignored\n", .status = 2,
         .before = {file("a.zip", deflated + deflated)}},
        {.name = "two entries with -c -q", .args = {"-dcq", "a.zip"}, .out = text, .err = "",
         .status = 2, .before = {file("a.zip", deflated + deflated)}},
        {.name = "archive refused, next operand still done", .args = {"-d", "-S", ".zip", "a.zip", "b.vk"},
         .err = "vrak: a already exists;\tnot overwritten\n", .status = 2,
         .before = {file("a.zip", deflated), file("a", "keep"), file("b.vk", member("B"))},
         .after = {file("a", "keep"), file("b", "B")}},
    };
    for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace e2e
