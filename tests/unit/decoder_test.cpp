/*
 * Runs the decoder end to end on inputs built in memory and compares its results, output and
 * reports with expected values. The builders stack: symbols_for turns seeded text into DEFLATE
 * symbols, deflate_of packs those into blocks, member wraps the stream in header and trailer, and
 * concat joins members with one another or with garbage. run_decoder then calls detect before
 * decode_members and gathers the decoder's state in one decoded record, catching Error so that a
 * failed run still yields its output and reports. Several tests repeat one input under different
 * max_read values and expect the same results each time. The DecodeContext tests work one level
 * lower: they set src, call clear_bufs and then drive the input buffer by hand.
 */
#include "decoder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "block_writer.h"
#include "command.h"
#include "context.h"
#include "error.h"
#include "format.h"
#include "io.h"
#include "report.h"

namespace vrak {
namespace {

using namespace vrak::testkit;

// ------------------------------------------------------------ test input

// Symbols for data: greedy matches of 3 to 258 bytes found through the last
// position of each 3-byte string, literals elsewhere.
std::vector<sym> symbols_for(const std::string& data) {
    std::vector<sym> syms;
    // One slot per 16-bit hash value, holding the latest position seen with that hash; -1 means
    // none yet.
    std::vector<int> last(1 << 16, -1);
    // Different strings can share a slot, since the sum reaches 67575 before the mask, so a hit is
    // only a candidate until its bytes are compared. The lambda reads data[i + 2], which the
    // caller's bounds check must allow.
    auto hash = [&](size_t i) {
        return (static_cast<unsigned char>(data[i]) * 251u +
                static_cast<unsigned char>(data[i + 1]) * 13u +
                static_cast<unsigned char>(data[i + 2])) &
               0xffff;
    };
    size_t i = 0;
    while (i < data.size()) {
        int len = 0;
        int dist = 0;
        // Fewer than 3 bytes left can neither be hashed nor form a match, so the tail goes out as
        // literals.
        if (i + 3 <= data.size()) {
            // The old position has to be read before the slot is overwritten; the other way round,
            // i would match itself at distance 0.
            const int cand = last[hash(i)];
            last[hash(i)] = static_cast<int>(i);
            // 32768 is the farthest distance DEFLATE can express; an older candidate is dropped
            // and a literal written.
            if (cand >= 0 && i - static_cast<size_t>(cand) <= 32768) {
                // The candidate may run past i into the bytes being matched, which gives
                // overlapping copies. For "aaaa", position 0 is a literal, then at 1 the candidate
                // 0 agrees for 3 bytes: match(3, 1).
                while (len < 258 && i + static_cast<size_t>(len) < data.size() &&
                       data[static_cast<size_t>(cand + len)] == data[i + static_cast<size_t>(len)])
                    len++;
                dist = static_cast<int>(i) - cand;
            }
        }
        // A hash collision can leave len at 0, 1 or 2, below DEFLATE's shortest match, so such a
        // position becomes a literal as well.
        if (len >= 3) {
            syms.push_back(match(len, dist));
            // Positions inside the match are skipped without being entered in the table, so later
            // matches can't start from them.
            i += static_cast<size_t>(len);
        } else {
            syms.push_back(lit(static_cast<unsigned char>(data[i])));
            i++;
        }
    }
    return syms;
}

// A DEFLATE stream of data: fixed blocks of up to 20000 symbols, every third
// one stored instead when its data fits.
bytes deflate_of(const std::string& data) {
    const std::vector<sym> syms = symbols_for(data);
    bit_writer bw;
    size_t pos = 0;  // data position of syms[first]
    size_t first = 0;
    int n = 0;
    // The body runs at least once, so empty data still yields one empty block marked as last,
    // which a valid stream needs.
    do {
        const size_t end = std::min(syms.size(), first + 20000);
        const std::vector<sym> part(syms.begin() + static_cast<long>(first),
                                    syms.begin() + static_cast<long>(end));
        std::string chunk;
        size_t len = 0;
        // The symbols of this part are turned back into a byte count: 1 for a literal, its length
        // for a match. A stored block needs that count, and so does pos.
        for (const sym& s : part) len += s.lit >= 0 ? 1 : static_cast<size_t>(s.len);
        const bool last = end == syms.size();
        // 65535 is the most a stored block's 16-bit length can hold; a longer third block is
        // written as a fixed one. n advances on each pass whichever way the test goes, so the
        // rhythm of three is kept.
        if (n++ % 3 == 2 && len <= 65535)
            stored_block(bw, last,
                         bytes(data.begin() + static_cast<long>(pos),
                               data.begin() + static_cast<long>(pos + len)));
        else
            fixed_block(bw, last, part);
        // pos moves by bytes while first moves by symbols; both must advance together, or a stored
        // block would copy the wrong slice of data.
        pos += len;
        first = end;
    } while (first < syms.size());
    return bw.finish();
}

// A member of the command's format. part < 0: no continuation field.
struct member_fields {
    std::string data;
    // Extra flag bits, combined with those that the name, extra and part fields imply.
    unsigned flags = 0;
    uint32_t stamp = 0;
    std::string name;  // with ORIG_NAME
    bytes extra;       // with EXTRA_FIELD
    int part = -1;     // with CONTINUATION
    // Goes into the header byte alone; the body is a DEFLATE stream whatever the method says.
    unsigned method = DEFLATED;
    // Added to the right CRC in the trailer, so any value but 0 makes a member whose data decodes
    // but whose check fails.
    uint32_t crc_delta = 0;
};

// Writes 10 fixed header bytes, the optional fields, the stream and an 8-byte trailer of CRC and
// length. The optional fields must come in the order used here: part number, extra field, name,
// comment.
bytes member(const member_fields& m) {
    // Flag bits are derived from the fields, so a field and its bit can't disagree; an empty name
    // or extra field therefore counts as absent.
    unsigned flags = m.flags;
    if (!m.name.empty()) flags |= ORIG_NAME;
    if (!m.extra.empty()) flags |= EXTRA_FIELD;
    if (m.part >= 0) flags |= CONTINUATION;
    bytes b = {0x1f, 0x8b, static_cast<uint8_t>(m.method), static_cast<uint8_t>(flags)};
    put_le32(b, m.stamp);
    b.push_back(0);
    b.push_back(3);
    if (m.part >= 0) put_le16(b, static_cast<unsigned>(m.part));
    if (!m.extra.empty()) {
        put_le16(b, static_cast<unsigned>(m.extra.size()));
        append(b, m.extra);
    }
    if (!m.name.empty()) {
        append(b, to_bytes(m.name));
        b.push_back(0);
    }
    // The comment has a fixed text of 4 characters and a zero, and appears only when the caller
    // asks for the flag; the header test counts on these 5 bytes.
    if (flags & COMMENT) append(b, {'n', 'o', 't', 'e', 0});
    append(b, deflate_of(m.data));
    put_le32(b, crc32_of(m.data) + m.crc_delta);
    put_le32(b, static_cast<uint32_t>(m.data.size()));
    return b;
}

bytes member(const std::string& data) { return member(member_fields{.data = data}); }

bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) append(all, p);
    return all;
}

// Text-like data with repeats near and far.
std::string sample(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    // A linear congruential generator in wrapping 32-bit arithmetic: the same seed gives the same
    // text on each run. The comma expression stores the new state, then returns its upper 16 bits.
    auto next = [&] { return x = x * 1103515245u + 12345u, x >> 16; };
    while (s.size() < n) {
        if (s.size() > 100 && next() % 3 == 0) {
            // The subtracted amount is below both s.size() - 1 and 30000, so from stays at 1 or
            // above and the repeat lies at most 30000 bytes back, within DEFLATE's window.
            const size_t from = s.size() - 1 - next() % std::min<size_t>(s.size() - 1, 30000);
            const size_t len = 3 + next() % 60;
            // The string grows by one byte per step, so from + k stays inside it even when the
            // copy is longer than its distance; such a copy repeats its own start.
            for (size_t k = 0; k < len; k++) s.push_back(s[from + k]);
        } else {
            s.push_back(static_cast<char>("abcdefgh ijklmn\nopqrstuvwxyz.,"[next() % 30]));
        }
    }
    // The last repeat can overshoot n, so the text is cut to the exact size.
    s.resize(n);
    return s;
}

// PKZIP local header of an entry, with a name.
bytes local_header(unsigned flags, unsigned method, uint32_t crc, uint32_t csize, uint32_t usize) {
    // Signature and version come first, then flags, method, a zero time and date, CRC, compressed
    // and uncompressed size, and the two lengths of name and extra field. The 5 written below must
    // equal the length of "entry", or the stream would seem to start at the wrong byte.
    bytes h = {0x50, 0x4b, 3, 4, 20, 0};
    put_le16(h, flags);
    put_le16(h, method);
    put_le32(h, 0);
    put_le32(h, crc);
    put_le32(h, csize);
    put_le32(h, usize);
    put_le16(h, 5);
    put_le16(h, 0);
    append(h, to_bytes("entry"));
    return h;
}

// ------------------------------------------------------------ running

struct recording_reporter final : Reporter {
    // Keeps copies in the order they arrive, which the cases compare as a whole list.
    void report(const Diagnostic& d) override { reports.push_back(d); }
    std::vector<Diagnostic> reports;
};

const char* code_name(ErrorCode c) {
    switch (c) {
        case ErrorCode::ok: return "ok";
        case ErrorCode::crc: return "crc";
        case ErrorCode::length: return "length";
        case ErrorCode::corrupt: return "corrupt";
        case ErrorCode::truncated: return "truncated";
        case ErrorCode::not_compressed: return "not_compressed";
        case ErrorCode::unsupported: return "unsupported";
        case ErrorCode::memory: return "memory";
        case ErrorCode::read: return "read";
        // Codes without a case here all read as "other", so a new code that a test should tell
        // apart needs its own line.
        default: return "other";
    }
}

// A report in one line: its severity and code, then the message the command
// prints for input "in" ("nl " for a leading newline, the last newline left
// out).
std::string describe(const Diagnostic& d) {
    // Indexed by the severity's numeric value, so the order of the words has to follow that of the
    // enumeration.
    static const char* const severities[] = {"note", "warning", "refusal"};
    std::string m = event_message(d, "vrak", "in");
    if (!m.empty() && m.front() == '\n') m.replace(0, 1, "nl ");
    if (!m.empty() && m.back() == '\n') m.pop_back();
    return std::string(severities[static_cast<int>(d.severity)]) + " " + code_name(d.code) + ": " +
           m;
}

// Detection and member results in the cases' terms: the method of the member
// (of the last one for a clean run), -1 for a refusal or a failed member, -2
// for trailing garbage.
int detection_code(Detection found, const Decoder& d) {
    // The method is read inside this function, after the detect call in the argument has finished,
    // so it is the one that detection left behind.
    return found == Detection::member ? d.method() : found == Detection::refused ? -1 : -2;
}
int members_code(MembersResult result, const Decoder& d) {
    return result == MembersResult::complete ? d.method()
           : result == MembersResult::failed ? -1
                                             : -2;
}

// One run's outcome. The -9 defaults mean that a step was not reached or did not return, which
// keeps them apart from methods, -1 and -2.
struct decoded {
    int detected = -9;  // the first detection
    int result = -9;    // decode_members, when that detection found something
    std::optional<ErrorCode> error;
    std::string error_text;
    std::string out;
    std::vector<std::string> reports;
    int method = 0;
    bool last_member = false;
    int part_nb = 0;
    int64_t header_bytes = 0;  // after the first detection
    int64_t header_bytes_end = 0;
    int64_t time_stamp = 0;
    bool has_name = false;
    std::string name;
    int64_t bytes_in = 0;
    int64_t bytes_out = 0;

    // Compares all the fields, so the thread test also notices a difference in reports, names or
    // byte counts; a field added here joins that check by itself.
    bool operator==(const decoded&) const = default;
};

// Detects and decodes input from src the way the command does.
decoded run_decoder(Source& src, const DecodeOptions& opt) {
    recording_reporter reporter;
    // Declared outside the try block, so that bytes written before an error are still there to be
    // copied into the result.
    std::vector<uint8_t> out;
    VectorSink sink(out);
    decoded r;
    try {
        Decoder d(src, reporter, opt);
        r.detected = detection_code(d.detect(), d);
        // Has to be read before decode_members, since detecting a later member can clear it;
        // header_bytes_end takes the value afterwards.
        r.header_bytes = d.header_bytes();
        r.has_name = d.has_stored_name();
        r.name = d.stored_name();
        // A refusal or garbage leaves nothing to decode, so result stays -9. If decode_members
        // throws, the fields read below it keep their defaults.
        if (r.detected >= 0) r.result = members_code(d.decode_members(sink), d);
        r.method = d.method();
        r.last_member = d.last_member();
        r.part_nb = d.part_nb();
        r.header_bytes_end = d.header_bytes();
        r.time_stamp = d.time_stamp();
        r.bytes_in = d.bytes_in();
        r.bytes_out = d.bytes_out();
    } catch (const Error& e) {
        r.error = e.code();
        r.error_text = error_text(e);
    }
    r.out.assign(out.begin(), out.end());
    for (const Diagnostic& d : reporter.reports) r.reports.push_back(describe(d));
    return r;
}

// Wraps the bytes in a MemorySource that lives for the whole run; max_read is handed on to it, and
// SIZE_MAX is the default.
decoded run_decoder(const bytes& input, const DecodeOptions& opt = {}, size_t max_read = SIZE_MAX) {
    MemorySource src(input, max_read);
    return run_decoder(src, opt);
}

// Takes a plain function pointer, so a lambda passed here can't capture anything. It lets a case's
// options be built and kept const in one statement.
DecodeOptions with(void (*set)(DecodeOptions&)) {
    DecodeOptions o;
    set(o);
    return o;
}

// ------------------------------------------------------------ tests

// One case per header feature and format: what detection returns and
// reports, what the member loop then gives.
TEST(Decoder, DetectsFormatsAndHeaderFields) {
    const std::string text = sample(3000, 1);
    const DecodeOptions plain;
    // Level 2 gets past the reserved-flag and multi-part refusals, which are still reported, but
    // not past encryption.
    const DecodeOptions forced = with([](DecodeOptions& o) { o.force = 2; });
    const DecodeOptions no_name = with([](DecodeOptions& o) { o.keep_name = false; });
    const DecodeOptions pass = with([](DecodeOptions& o) {
        o.force = 1;
        o.pass_through = true;
        o.to_stdout = true;
    });
    const DecodeOptions stamp = with([](DecodeOptions& o) { o.default_time_stamp = 777; });
    const std::string newer = " -- get newer version of vrak";
    struct {
        const char* what;
        bytes input;
        DecodeOptions opt;
        int detected;
        // -9 stands for decode_members not returning a result: either detection refused the input,
        // or the call threw.
        int result;
        std::string out;
        std::vector<std::string> reports;
        // -1 leaves the value unchecked, here and in time_stamp. The usual 18 is 10 fixed header
        // bytes plus the 8 of the trailer. "dir/sub/orig.txt" adds 16 characters and a zero, so 18
        // + 17; a part number adds 2, so 20.
        int64_t header_bytes = -1;
        int64_t time_stamp = -1;
        const char* name = nullptr;  // the stored name kept, if any
    } cases[] = {
        {"plain member",
         member(member_fields{.data = text, .stamp = 1234567890}),
         stamp,
         DEFLATED,
         DEFLATED,
         text,
         {},
         18,
         1234567890},
        {"stored name, last component kept",
         member(member_fields{.data = text, .name = "dir/sub/orig.txt"}),
         plain,
         DEFLATED,
         DEFLATED,
         text,
         {},
         18 + 17,
         0,
         "orig.txt"},
        {"stored name skipped",
         member(member_fields{.data = text, .name = "orig.txt"}),
         no_name,
         DEFLATED,
         DEFLATED,
         text,
         {},
         18 + 9},
        {"extra field and comment",
         member(member_fields{.data = text, .flags = COMMENT, .extra = {1, 2, 3}}),
         plain,
         DEFLATED,
         DEFLATED,
         text,
         {"note ok: vrak: in: extra field of 3 bytes ignored"},
         18 + 2 + 3 + 5},
        {"unknown method",
         member(member_fields{.data = text, .method = 7}),
         plain,
         -1,
         -9,
         "",
         {"refusal unsupported: vrak: in: unknown method 7" + newer}},
        {"encrypted",
         member(member_fields{.data = text, .flags = ENCRYPTED}),
         forced,
         -1,
         -9,
         "",
         {"refusal unsupported: vrak: in is encrypted" + newer}},
        {"multi-part",
         member(member_fields{.data = text, .part = 3}),
         plain,
         -1,
         -9,
         "",
         {"refusal unsupported: vrak: in is a a multi-part vrak file" + newer}},
        {"multi-part, forced",
         member(member_fields{.data = text, .part = 3}),
         forced,
         DEFLATED,
         DEFLATED,
         text,
         {"refusal unsupported: vrak: in is a a multi-part vrak file" + newer,
          "note ok: vrak: in: part number 3"},
         20},
        {"reserved flags",
         member(member_fields{.data = text, .flags = 0x40}),
         plain,
         -1,
         -9,
         "",
         {"refusal unsupported: vrak: in has flags 0x40" + newer}},
        {"reserved flags, forced",
         member(member_fields{.data = text, .flags = 0xc0}),
         forced,
         DEFLATED,
         DEFLATED,
         text,
         {"refusal unsupported: vrak: in has flags 0xc0" + newer}},
        {"old magic",
         [&] {
             // Only the second magic byte differs from a current member, so the rest must decode
             // the same way.
             bytes m = member(text);
             m[1] = 0x9e;
             return m;
         }(),
         plain,
         DEFLATED,
         DEFLATED,
         text,
         {},
         18},
        {"not compressed",
         to_bytes("plain text\n"),
         stamp,
         -1,
         -9,
         "",
         {"refusal not_compressed: nl vrak: in: not in vrak format"},
         0,
         777},
        {"zip magic without a local header",
         to_bytes("PK\1\2xx"),
         plain,
         -1,
         -9,
         "",
         {"refusal not_compressed: nl vrak: in: not in vrak format"}},
        {"passed through", to_bytes("plain text\n"), pass, STORED, STORED, "plain text\n", {}, 0},
        {"one byte passed through", to_bytes("p"), pass, STORED, STORED, "p"},
        {"nothing passed through", {}, pass, STORED, STORED, ""},
        {"pack magic", to_bytes("\x1f\x1e"), plain, PACKED, -9, ""},
        {"compress magic", to_bytes("\x1f\x9d"), plain, COMPRESSED, -9, ""},
        {"LZH magic", to_bytes("\x1f\xa0"), plain, LZHED, -9, ""},
        {"member, then garbage",
         concat({member(text), to_bytes("garbage")}),
         plain,
         DEFLATED,
         -2,
         text,
         {"warning not_compressed: nl vrak: in: decompression OK, trailing garbage ignored"},
         18},
        {"member, then garbage passed through", concat({member(text), to_bytes("garbage")}), pass,
         DEFLATED, STORED, text + "garbage"},
        {"crc error", member(member_fields{.data = text, .crc_delta = 1}), plain, DEFLATED, -9,
         text},
    };
    for (auto& c : cases) {
        // The legacy formats are only detected here; their decoders have
        // tests of their own.
        const bool legacy = c.detected == PACKED || c.detected == COMPRESSED || c.detected == LZHED;
        // Each case runs under three read limits, because where a read ends must not change what
        // is detected or reported, not even between the two magic bytes.
        for (size_t max_read : {SIZE_MAX, size_t{1}, size_t{3}}) {
            SCOPED_TRACE(std::string(c.what) + ", max_read " + std::to_string(max_read));
            MemorySource src(c.input, max_read);
            recording_reporter reporter;
            Decoder d(src, reporter, c.opt);
            EXPECT_EQ(c.detected, detection_code(d.detect(), d));
            if (c.header_bytes >= 0) {
                EXPECT_EQ(c.header_bytes, d.header_bytes());
            }
            if (c.time_stamp >= 0) {
                EXPECT_EQ(c.time_stamp, d.time_stamp());
            }
            // Checked in every case, so a null name also asserts that no name was taken, as when
            // keep_name is off.
            EXPECT_EQ(c.name != nullptr, d.has_stored_name());
            if (c.name != nullptr) {
                EXPECT_EQ(c.name, d.stored_name());
            }
            if (legacy) {
                // Of the three legacy formats, pack is the one after which further members may
                // follow.
                EXPECT_EQ(c.detected != PACKED, d.last_member());
                continue;
            }
            std::vector<uint8_t> out;
            VectorSink sink(out);
            std::optional<ErrorCode> error;
            if (c.detected >= 0) {
                try {
                    EXPECT_EQ(c.result, members_code(d.decode_members(sink), d));
                } catch (const Error& e) {
                    error = e.code();
                }
            }
            // An exception is expected exactly when detection found a member but no result was
            // due. A refused input also has -9, yet is not decoded and so can't throw.
            EXPECT_EQ(c.result == -9 && c.detected >= 0, error.has_value());
            if (error) {
                EXPECT_EQ(ErrorCode::crc, *error);
            }
            // Holds for the CRC case too: the check comes after the data, so the whole text has
            // reached the sink by the time the error is thrown.
            EXPECT_EQ(c.out, std::string(out.begin(), out.end()));
            std::vector<std::string> got;
            for (const Diagnostic& r : reporter.reports) got.push_back(describe(r));
            EXPECT_EQ(c.reports, got);
        }
    }
}

// The stored name may take name_room bytes with its zero; one more is fatal.
TEST(Decoder, StoredNameRoom) {
    // 42 characters, 43 bytes with the zero: room 42 must fail, 43 just fits and 44 has one to
    // spare.
    const std::string name = "a/" + std::string(40, 'n');
    for (size_t room : {size_t{42}, size_t{43}, size_t{44}}) {
        SCOPED_TRACE(room);
        DecodeOptions opt;
        opt.name_room = room;
        decoded r = run_decoder(member(member_fields{.data = "x", .name = name}), opt);
        // The limit applies to the whole stored path, although the name kept is its last component
        // of 40 characters.
        if (room > name.size()) {
            EXPECT_EQ(DEFLATED, r.detected);
            EXPECT_EQ(std::string(40, 'n'), r.name);
        } else {
            ASSERT_TRUE(r.error.has_value());
            EXPECT_EQ(ErrorCode::corrupt, *r.error);
            EXPECT_EQ("corrupted input -- file name too large", r.error_text);
        }
    }
}

// Member after member: the output of all, bytes_out of the last one only,
// the header bytes of the first until a later detection clears them, the
// time of the last one; names of later members are never taken.
TEST(Decoder, MembersOneAfterAnother) {
    const std::string a = sample(70000, 2), b = sample(100, 3), c = sample(40000, 4);
    const bytes input = concat({member(member_fields{.data = a, .stamp = 10, .name = "first"}),
                                member(member_fields{.data = b, .stamp = 20, .name = "second"}),
                                member(member_fields{.data = c, .stamp = 30})});
    for (size_t max_read : {SIZE_MAX, size_t{1}, size_t{1000}}) {
        SCOPED_TRACE(max_read);
        decoded r = run_decoder(input, {}, max_read);
        EXPECT_EQ(DEFLATED, r.detected);
        EXPECT_EQ(DEFLATED, r.result);
        EXPECT_TRUE(a + b + c == r.out);
        EXPECT_EQ(3, r.part_nb);
        // 10 header and 8 trailer bytes, plus "first" and its zero.
        EXPECT_EQ(18 + 6, r.header_bytes);
        EXPECT_EQ(0, r.header_bytes_end);
        EXPECT_EQ(30, r.time_stamp);
        EXPECT_EQ("first", r.name);
        EXPECT_EQ(static_cast<int64_t>(c.size()), r.bytes_out);
        // Counts the input of all three members, unlike bytes_out, which starts again with each
        // one.
        EXPECT_EQ(static_cast<int64_t>(input.size()), r.bytes_in);
        EXPECT_TRUE(r.reports.empty());
    }
}

// A member that ends exactly where a 32 KiB load of the input ends: the
// refill that finds the next member gives its first byte back to detection.
// And garbage whose first byte is the last of a load, passed through: both
// magic bytes go out.
TEST(Decoder, MemberBoundaryAtALoadEnd) {
    // With 0 the next member's first byte opens a new load; with -1 it is the last byte of the old
    // one, and the second magic byte needs a refill.
    for (int after_load : {0, -1}) {
        SCOPED_TRACE(after_load);
        // A member of stored data whose size is chosen so that it ends
        // INBUFSIZ + after_load bytes into the input.
        std::string data;
        bytes first;
        // The data has to make up for the bytes around it: 10 of header, 5 of stored block framing
        // and 8 of trailer. So n = INBUFSIZ - 23 fits when after_load is 0, and INBUFSIZ - 24 when
        // it is -1.
        for (size_t n = INBUFSIZ - 40; n < INBUFSIZ; n++) {
            data = sample(n, 5);
            bit_writer bw;
            stored_block(bw, true, to_bytes(data));
            bytes m = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
            append(m, bw.finish());
            put_le32(m, crc32_of(data));
            put_le32(m, static_cast<uint32_t>(data.size()));
            if (static_cast<int64_t>(m.size()) == INBUFSIZ + after_load) {
                first = m;
                break;
            }
        }
        // Stops here if no size in the range hit the boundary, as the checks below would then test
        // nothing of interest.
        ASSERT_FALSE(first.empty());
        const std::string second = sample(5000, 6);
        decoded r = run_decoder(concat({first, member(second)}));
        EXPECT_EQ(DEFLATED, r.result);
        EXPECT_TRUE(data + second == r.out);
        EXPECT_TRUE(r.reports.empty());

        DecodeOptions pass;
        pass.force = 1;
        pass.pass_through = pass.to_stdout = true;
        // The tail starts with a true first magic byte and a wrong second one, so detection has
        // consumed both before it knows this is no member.
        r = run_decoder(concat({first, to_bytes("\x1f-not a member")}), pass);
        EXPECT_EQ(STORED, r.result);
        EXPECT_TRUE(data + "\x1f-not a member" == r.out);
        // The 14 bytes of the tail alone, counting the magic byte; the stored member's output is
        // not included.
        EXPECT_EQ(14, r.bytes_out);
    }
}

TEST(Decoder, ArchiveEntries) {
    const std::string text = sample(5000, 7);
    const bytes stream = deflate_of(text);
    bytes one = local_header(0, 8, crc32_of(text), static_cast<uint32_t>(stream.size()),
                             static_cast<uint32_t>(text.size()));
    append(one, stream);
    bytes two = one;
    // The second header carries a zero CRC and zero sizes. Its presence right after the first
    // entry is what matters, as neither case decodes it.
    append(two, local_header(0, 8, 0, 0, 0));
    append(two, stream);
    DecodeOptions to_stdout;
    to_stdout.to_stdout = true;
    struct {
        const char* what;
        // Refers to one or two above rather than copying them, so both must outlive the table.
        const bytes& input;
        DecodeOptions opt;
        int result;
        std::vector<std::string> reports;
    } cases[] = {
        {"one entry", one, {}, DEFLATED, {}},
        {"two entries to a file",
         two,
         {},
         -1,
         {"refusal unsupported: vrak: in has more than one entry -- unchanged"}},
        {"two entries to a stream",
         two,
         to_stdout,
         DEFLATED,
         {"warning unsupported: vrak: in has more than one entry--rest ignored"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        decoded r = run_decoder(c.input, c.opt);
        EXPECT_EQ(DEFLATED, r.detected);
        EXPECT_EQ(c.result, r.result);
        EXPECT_EQ(DEFLATED, r.method);
        EXPECT_TRUE(r.last_member);
        EXPECT_EQ(0, r.header_bytes);
        // Expected in the refused case as well: the first entry has been written in full before
        // the second is noticed.
        EXPECT_TRUE(text == r.out);
        EXPECT_EQ(c.reports, r.reports);
    }
}

// The end of the input, or a failing read, inside a member or a
// pass-through.
TEST(Decoder, CutAndFailingInput) {
    const bytes m = member(sample(20000, 8));
    // The cuts fall before the magic, inside it, inside the 10-byte header, just past it, in the
    // middle of the member and one byte before its end.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, size_t{12}, m.size() / 2, m.size() - 1}) {
        SCOPED_TRACE(cut);
        decoded r = run_decoder(bytes(m.begin(), m.begin() + static_cast<long>(cut)));
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(ErrorCode::truncated, *r.error);
        EXPECT_EQ("unexpected end of file", r.error_text);
    }

    // Fails with EIO once its data is out.
    struct failing_source final : Source {
        explicit failing_source(bytes d) : data(std::move(d)) {}
        ptrdiff_t read(uint8_t* buf, size_t n) override {
            // Returns -1 with errno set where an ordinary source would report the end with 0, so a
            // read error can be told from cut input.
            if (pos == data.size()) {
                errno = EIO;
                return -1;
            }
            size_t k = std::min(n, data.size() - pos);
            std::memcpy(buf, data.data() + pos, k);
            pos += k;
            return static_cast<ptrdiff_t>(k);
        }
        bytes data;
        size_t pos = 0;
    };
    DecodeOptions pass;
    pass.force = 1;
    pass.pass_through = pass.to_stdout = true;
    // Without the 4 length bytes the decoder must ask for more input inside the trailer, and that
    // read is the one that fails.
    const bytes cut_member(m.begin(), m.end() - 4);
    struct {
        const char* what;
        const bytes input;
        DecodeOptions opt;
    } cases[] = {
        {"member", cut_member, {}},
        {"member, pass-through allowed", cut_member, pass},
        {"passed through", to_bytes("some plain text"), pass},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        failing_source src(c.input);
        decoded r = run_decoder(src, c.opt);
        ASSERT_TRUE(r.error.has_value());
        // Must be read, not truncated, and a failing read must not pass for the end of the data
        // even where pass-through is allowed.
        EXPECT_EQ(ErrorCode::read, *r.error);
    }
}

// A load takes as many reads as it needs to fill the buffer, as from a pipe
// that hands out a few bytes at a time; the end of the input is -1 where
// allowed.
TEST(DecodeContext, GathersShortReadsFromPipe) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        char chunk[10];
        for (int i = 0; i < 5000; i++) {  // 50000 bytes, 10 per write
            memset(chunk, 'a' + i % 26, sizeof chunk);
            // A short or failed write ends the child at once, leaving the parent with less input
            // than it expects.
            if (write(p[1], chunk, sizeof chunk) != 10) _exit(1);
        }
        // _exit skips the exit handlers and stdio flushing inherited from the test process, which
        // would otherwise run twice.
        _exit(0);
    }
    // The parent must drop its own write end; while it stays open, the pipe would not report its
    // end and the last read would block.
    close(p[1]);
    FdSource src(p[0]);
    auto c = std::make_unique<DecodeContext>();
    c->src = &src;
    c->clear_bufs();
    // Returns the first byte of the load and counts it as consumed, which is why inptr is 1 below.
    EXPECT_EQ('a', c->fill_inbuf(false));
    EXPECT_EQ(INBUFSIZ, c->insize);
    EXPECT_EQ(1u, c->inptr);
    EXPECT_EQ(int64_t{INBUFSIZ}, c->bytes_in);
    // Marks the whole buffer as used, so that the next fill starts from an empty one.
    c->inptr = c->insize;
    c->fill_inbuf(false);
    // With a 32 KiB buffer, 50000 - 32768 leaves 17232 bytes for a second, partly filled load.
    EXPECT_EQ(50000u - INBUFSIZ, c->insize);
    c->inptr = c->insize;
    EXPECT_EQ(-1, c->fetch_byte_or_eof());
    close(p[0]);
    // Reaps the child, so it doesn't linger as a zombie for the rest of the test run.
    waitpid(pid, nullptr, 0);
}

// Without the end allowed, an empty input is the cut-input error, which
// the command prints after the input's name.
TEST(DecodeContext, EmptyInputWithoutEofAllowedThrows) {
    bytes none;
    MemorySource src(none);
    auto c = std::make_unique<DecodeContext>();
    c->src = &src;
    c->clear_bufs();
    try {
        c->fetch_byte();
        // Reached only if fetch_byte returns; without it, a missing exception would let the test
        // pass.
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(ErrorCode::truncated, e.code());
        // fatal builds its message from these globals, so they must be set before it is called.
        progname = "vrak";
        strcpy(ifname, "in");
        // fatal ends the process, so it runs in a child; the exit status and the text on stderr
        // are checked from here.
        EXPECT_EXIT(fatal(e), ::testing::ExitedWithCode(1),
                    "^\nvrak: in: unexpected end of file\n$");
    }
}

// Two decoders at once in two threads, each over its own input, give what
// each gives alone.
TEST(Decoder, IndependentDecodersInThreads) {
    // The inputs end differently on purpose: two members and garbage give -2 and one warning, a
    // single member ends complete. State shared between the decoders would show up as a mix of the
    // two.
    const bytes inputs[2] = {
        concat({member(sample(900000, 9)), member(sample(300000, 10)), to_bytes("tail")}),
        concat({member(member_fields{.data = sample(1200000, 11), .name = "n"})}),
    };
    decoded serial[2] = {run_decoder(inputs[0]), run_decoder(inputs[1])};
    ASSERT_EQ(-2, serial[0].result);
    ASSERT_EQ(DEFLATED, serial[1].result);
    ASSERT_EQ(1u, serial[0].reports.size());

    // Each thread writes to its own row and only reads inputs, so no lock is needed.
    decoded parallel[2][3];
    std::thread threads[2];
    for (int t = 0; t < 2; t++) {
        // t is captured by value because the loop goes on changing it while the threads run;
        // inputs and parallel are captured by reference and outlive the join.
        threads[t] = std::thread([&, t] {
            for (int round = 0; round < 3; round++)
                parallel[t][round] = run_decoder(inputs[t], {}, round == 1 ? 4000 : SIZE_MAX);
        });
    }
    // Both threads must have finished before their rows are compared, and a std::thread destroyed
    // while still joinable would terminate the program.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 2; t++)
        for (int round = 0; round < 3; round++)
            EXPECT_TRUE(serial[t] == parallel[t][round]) << "input " << t << " round " << round;
}

}  // namespace
}  // namespace vrak
