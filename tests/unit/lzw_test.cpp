#include "lzw.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bit_writer.h"
#include "legacy_harness.h"

namespace vrak {
namespace {

using legacy_test::fixture;
using legacy_test::run;
using legacy_test::threw;

const std::string corrupt_msg = "corrupt input. Use vcat to recover some data.";

// Writes LZW codes the way the decoder reads them: least significant bit
// first, the width growing (and a clear code ending the group of eight codes)
// at group boundaries, with the width following the table that the decoder
// builds. Codes are given one by one, so streams can be made that no encoder
// would write.
class CodeWriter {
  public:
    CodeWriter(int bits, bool block) : maxbits_(bits), block_(block) {
        free_ = block ? 257 : 256;
        limit_ = 1L << bits;
    }

    void code(unsigned c) {
        if (free_ > maxcode_) {
            align();
            ++n_bits_;
            maxcode_ = n_bits_ == maxbits_ ? limit_ : (1L << n_bits_) - 1;
        }
        if (c >= 1u << n_bits_) std::abort();  // would not fit the width
        bits_.put(c, n_bits_);
        if (first_) {
            first_ = false;
            return;
        }
        if (block_ && c == 256) {
            clear_widths_.push_back(n_bits_);
            align();
            n_bits_ = 9;
            maxcode_ = 511;
            free_ = 256;
            return;
        }
        if (free_ < limit_) free_++;
    }

    int width() const { return n_bits_; }
    long next_free() const { return free_; }
    const std::vector<int>& clear_widths() const { return clear_widths_; }

    std::string stream(int flags = -1) const {
        if (flags < 0) flags = maxbits_ | (block_ ? 0x80 : 0);
        std::string s = "\x1f\x9d";
        s.push_back(static_cast<char>(flags));
        return s + bits_.str();
    }

  private:
    // To the end of the group of eight codes that began at the last change.
    void align() {
        size_t group = static_cast<size_t>(n_bits_) * 8;
        size_t bitpos = bits_.bit_count();
        base_ = base_ + (bitpos - base_ + group - 1) / group * group;
        bits_.pad_to(base_);
    }

    int maxbits_;
    bool block_;
    int n_bits_ = 9;
    long maxcode_ = 511;
    long free_;
    long limit_;
    bool first_ = true;
    test_support::LsbBitWriter bits_;
    std::vector<int> clear_widths_;
    size_t base_ = 0;
};

// The classic LZW encoder over CodeWriter. With clear_after set (block mode
// only), clear codes are written after that many codes in turn, the list
// being repeated.
CodeWriter lzw_codes(const std::string& data, int bits, bool block,
                     const std::vector<size_t>& clear_after = {}) {
    CodeWriter w(bits, block);
    std::map<std::pair<unsigned, unsigned>, unsigned> dict;
    const unsigned first = block ? 257 : 256;
    unsigned next = first;
    if (data.empty()) return w;
    unsigned ent = static_cast<uint8_t>(data[0]);
    size_t codes = 0, turn = 0;
    for (size_t i = 1; i < data.size(); i++) {
        unsigned c = static_cast<uint8_t>(data[i]);
        auto it = dict.find({ent, c});
        if (it != dict.end()) {
            ent = it->second;
            continue;
        }
        w.code(ent);
        if (next < (1u << bits)) dict[{ent, c}] = next++;
        if (!clear_after.empty() && ++codes == clear_after[turn % clear_after.size()]) {
            codes = 0;
            turn++;
            w.code(256);
            dict.clear();
            next = first;
        }
        ent = c;
    }
    w.code(ent);
    return w;
}

std::string lzw_encode(const std::string& data, int bits, bool block,
                       const std::vector<size_t>& clear_after = {}) {
    return lzw_codes(data, bits, block, clear_after).stream();
}

std::string codes_stream(int flags, const std::vector<unsigned>& codes) {
    CodeWriter w(flags & 0x1f, (flags & 0x80) != 0);
    for (unsigned c : codes) w.code(c);
    return w.stream(flags);
}

TEST(Unlzw, DecodesFilesOfNcompress) {
    // b12: the table fills and a clear code follows; b16: widths 9 to 16.
    for (const char* name : {"b12", "b16", "default", "b9"}) {
        SCOPED_TRACE(name);
        std::string stream = fixture(std::string("lzw/") + name + ".txt.Z");
        std::string text = fixture(std::string("lzw/") + name + ".txt");
        ASSERT_FALSE(stream.empty());
        auto r = run(decode_lzw, stream);
        EXPECT_EQ(0, r.rc);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.out == text) << r.out.size() << " bytes instead of " << text.size();
        EXPECT_EQ(static_cast<int64_t>(text.size()), r.bytes_out);
        EXPECT_EQ(static_cast<int64_t>(stream.size()), r.bytes_in);
        EXPECT_TRUE(r.reports.empty());
        EXPECT_EQ("", r.unread);
    }
}

TEST(Unlzw, ShortReads) {
    // Reads that return less than asked for, as from a pipe: fixed sizes
    // that fall across code groups and the 64-byte refill margin, and sizes
    // that vary from read to read.
    for (const char* name : {"b12", "b16"}) {
        std::string stream = fixture(std::string("lzw/") + name + ".txt.Z");
        std::string text = fixture(std::string("lzw/") + name + ".txt");
        for (size_t max_read : {1, 2, 7, 63, 64, 65, 1000}) {
            SCOPED_TRACE(std::string(name) + ", reads of " + std::to_string(max_read));
            auto r = run(decode_lzw, stream, max_read);
            EXPECT_EQ(0, r.rc);
            EXPECT_FALSE(r.error);
            EXPECT_TRUE(r.out == text);
            EXPECT_EQ(static_cast<int64_t>(stream.size()), r.bytes_in);
        }
        SCOPED_TRACE(std::string(name) + ", irregular reads");
        legacy_test::ScriptedSource src(stream, legacy_test::irregular_pieces());
        auto r = run(decode_lzw, src);
        EXPECT_EQ(0, r.rc);
        EXPECT_TRUE(r.out == text);
    }
}

TEST(Unlzw, WidthsTableLimitsAndClearCodes) {
    std::string text = legacy_test::sample_text(60000, 1);
    std::string noise = legacy_test::random_bytes(90000, 2);
    const std::vector<size_t> at_each_width = {100, 400, 1000, 2000, 5000, 9000, 17000, 33000};
    struct Case {
        const char* name;
        const std::string& data;
        int bits;
        bool block;
        std::vector<size_t> clear_after;
        bool fills;                  // the table is full at the end
        std::set<int> clear_widths;  // widths at which clear codes come
    } cases[] = {
        // Once the table is full, codes keep the width reached.
        {"16 bits", noise, 16, true, {}, true, {}},
        {"16 bits, no block mode", noise, 16, false, {}, true, {}},
        // Decoding resumes at the group boundary of the width in force
        // before the clear.
        {"clear codes at every width",
         noise,
         16,
         true,
         at_each_width,
         false,
         {9, 10, 11, 12, 13, 14, 15, 16}},
        {"clear codes close together", text, 12, true, {5, 1, 1, 700}, false, {9, 10}},
        {"12 bits", text, 12, true, {}, true, {}},
        // The largest width 9 still grows to 10 bits at code 512.
        {"9 bits", text, 9, true, {}, true, {}},
        {"9 bits, no block mode", text, 9, false, {}, true, {}},
        {"10 bits", text, 10, true, {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodeWriter w = lzw_codes(c.data, c.bits, c.block, c.clear_after);
        EXPECT_EQ(c.fills, w.next_free() == 1L << c.bits);
        EXPECT_EQ(c.clear_widths, std::set<int>(w.clear_widths().begin(), w.clear_widths().end()));
        auto r = run(decode_lzw, w.stream());
        EXPECT_EQ(0, r.rc);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.out == c.data) << r.out.size() << " bytes instead of " << c.data.size();
    }
}

TEST(Unlzw, WidthNineGrowsToTenBits) {
    // Block mode: the first code makes no entry and the next 255 make 257 to
    // 511, so the 257th code is the first one 10 bits wide.
    CodeWriter w(9, true);
    std::string expect;
    for (int i = 0; i < 256; i++) {
        w.code('a' + i % 3);
        expect.push_back(static_cast<char>('a' + i % 3));
    }
    ASSERT_EQ(10, (w.code('x'), w.width()));
    w.code(511);  // "ca", the last entry made
    w.code('y');
    auto r = run(decode_lzw, w.stream());
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(expect + "xcay", r.out);
}

TEST(Unlzw, HandMadeStreams) {
    struct Case {
        const char* name;
        int flags;
        std::vector<unsigned> codes;
        std::string out;
    } cases[] = {
        {"magic and flags only", 0x90, {}, ""},
        {"one code", 0x90, {'z'}, "z"},
        // A code equal to the next free code: the previous string plus its
        // own first byte.
        {"KwKwK", 0x90, {'a', 257, 258}, "aaaaaa"},
        {"KwKwK after a longer string", 0x90, {'a', 'b', 257, 259}, "abababa"},
        // Without block mode 256 is the first entry.
        {"no block mode", 0x10, {'a', 'b', 256, 257}, "ababba"},
        // The entry made after a clear code, 256, is never read; the first
        // usable one is 257 again.
        {"clear code", 0x90, {'a', 'b', 256, 'c', 'd', 257}, "abcdcd"},
        {"two clear codes", 0x90, {'a', 256, 256, 'b', 257}, "abbb"},
        // Reserved flag bits: decoded with a warning (checked below).
        {"flags 0xB0", 0xB0, {'o', 'k'}, "ok"},
        // A width below 9: no entries, codes stay 9 bits wide.
        {"width 8", 0x88, {'a', 'b', 256, 'c'}, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(decode_lzw, codes_stream(c.flags, c.codes));
        EXPECT_EQ(0, r.rc);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(static_cast<int64_t>(c.out.size()), r.bytes_out);
        ASSERT_EQ((c.flags & 0x60) ? 1u : 0u, r.reports.size());
        if (!r.reports.empty()) {
            EXPECT_EQ(Severity::warning, r.reports[0].severity);
        }
    }
}

TEST(Unlzw, ReservedFlagsWarnAndDecode) {
    struct Case {
        int flags;
        std::string printed;
    } cases[] = {
        {0xB0, "\nvrak: in: warning, unknown flags 0x20\n"},
        {0xF0, "\nvrak: in: warning, unknown flags 0x60\n"},
        {0x50, "\nvrak: in: warning, unknown flags 0x40\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        auto r = run(decode_lzw, codes_stream(c.flags, {'h', 'i'}));
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("hi", r.out);
        ASSERT_EQ(1u, r.reports.size());
        const Diagnostic& d = r.reports[0];
        EXPECT_EQ(Event::lzw_unknown_flags, d.event);
        EXPECT_EQ(Severity::warning, d.severity);

        // Printed unless quiet, with a warning status either way; an earlier
        // error is not lowered to a warning.
        auto shown = legacy_test::as_printed(d);
        EXPECT_EQ(c.printed, shown.err);
        EXPECT_EQ(2, shown.exit_code);
        auto quiet_run = legacy_test::as_printed(d, true);
        EXPECT_EQ("", quiet_run.err);
        EXPECT_EQ(2, quiet_run.exit_code);
        EXPECT_EQ(1, legacy_test::as_printed(d, false, 1).exit_code);
    }
}

TEST(Unlzw, WidthAboveSixteenIsRefused) {
    for (int flags : {0x91, 0x9f, 0x11}) {
        SCOPED_TRACE(flags);
        std::string stream = "\x1f\x9d";
        stream.push_back(static_cast<char>(flags));
        auto r = run(decode_lzw, stream + "\x61\x00\x00");
        EXPECT_EQ(1, r.rc);
        EXPECT_FALSE(r.error);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0, r.bytes_out);
        ASSERT_EQ(1u, r.reports.size());
        const Diagnostic& d = r.reports[0];
        EXPECT_EQ(Severity::refusal, d.severity);
        EXPECT_EQ(ErrorCode::unsupported, d.code);
        // Printed even when quiet, with the error status.
        std::string printed = "\nvrak: in: compressed with " + std::to_string(flags & 0x1f) +
                              " bits, can only handle 16 bits\n";
        for (bool quiet_run : {false, true}) {
            auto shown = legacy_test::as_printed(d, quiet_run);
            EXPECT_EQ(printed, shown.err);
            EXPECT_EQ(1, shown.exit_code);
        }
    }
    // Reserved bits as well: the warning comes first.
    auto r = run(decode_lzw, std::string("\x1f\x9d\xf1") + "\x61\x00\x00");
    EXPECT_EQ(1, r.rc);
    ASSERT_EQ(2u, r.reports.size());
    EXPECT_EQ(Severity::warning, r.reports[0].severity);
    EXPECT_EQ(Severity::refusal, r.reports[1].severity);
}

TEST(Unlzw, MissingFlagsByteIsEndOfFile) {
    auto r = run(decode_lzw, "\x1f\x9d");
    EXPECT_TRUE(threw(r, ErrorCode::truncated, "unexpected end of file"));
    EXPECT_EQ("", r.out);
}

TEST(Unlzw, FailedReadIsReported) {
    std::string stream = fixture("lzw/b16.txt.Z");
    std::string text = fixture("lzw/b16.txt");
    // The flags byte, the first load of codes and a later one.
    for (size_t keep : {size_t{2}, size_t{3}, stream.size() / 2, stream.size()}) {
        SCOPED_TRACE(keep);
        legacy_test::ScriptedSource src(stream.substr(0, keep), {4096}, EIO);
        auto r = run(decode_lzw, src);
        EXPECT_TRUE(threw(r, ErrorCode::read, "read error", EIO));
        EXPECT_TRUE(r.out == text.substr(0, r.out.size()));
        EXPECT_EQ(static_cast<int64_t>(r.out.size()), r.bytes_out);
    }
}

TEST(Unlzw, CodesNamingNoEntryAreCorrupt) {
    struct Case {
        const char* name;
        int flags;
        std::vector<unsigned> codes;
        std::string written;  // the output decoded before the fault
    } cases[] = {
        {"code above the next free code", 0x90, {'a', 'b', 259}, "ab"},
        {"first code is the clear code", 0x90, {256}, ""},
        {"first code above 255", 0x90, {300, 'a'}, ""},
        {"first code above 255, no block mode", 0x10, {256}, ""},
        {"after a clear code", 0x90, {'a', 'b', 'c', 256, 'd', 258}, "abcd"},
        // No entry can be made: the next free code is not a usable code.
        {"width 8, code 257", 0x88, {'a', 257}, "a"},
        {"width 8, no block mode, code 256", 0x08, {'a', 256}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(decode_lzw, codes_stream(c.flags, c.codes));
        EXPECT_TRUE(threw(r, ErrorCode::corrupt, corrupt_msg));
        EXPECT_EQ(c.written, r.out);
        EXPECT_EQ(static_cast<int64_t>(c.written.size()), r.bytes_out);
    }
}

TEST(Unlzw, FullTableRefusesTheNextFreeCode) {
    // 9 bits: the table is full at 512, so code 512 names nothing.
    CodeWriter w(9, true);
    std::string expect;
    for (int i = 0; i < 257; i++) {
        w.code('a');
        expect.push_back('a');
    }
    w.code(512);
    auto r = run(decode_lzw, w.stream());
    EXPECT_TRUE(threw(r, ErrorCode::corrupt, corrupt_msg));
    EXPECT_EQ(expect, r.out);
}

TEST(Unlzw, CorruptLongStreamKeepsFlushedAndStagedOutput) {
    // More than one 16384-byte block of output precedes the fault.
    std::string text = legacy_test::sample_text(40000, 3);
    CodeWriter w = lzw_codes(text, 16, true);
    w.code(static_cast<unsigned>(w.next_free() + 1));
    auto r = run(decode_lzw, w.stream());
    EXPECT_TRUE(threw(r, ErrorCode::corrupt, corrupt_msg));
    EXPECT_TRUE(r.out == text);
    EXPECT_EQ(static_cast<int64_t>(text.size()), r.bytes_out);
}

TEST(Unlzw, CountsWhatTheSinkIsGiven) {
    // When testing, the command's sink discards the output; bytes_out counts
    // what was handed over all the same, up to a fault too.
    auto c = std::make_unique<InputBuffer>();
    for (const auto& [stream, size, corrupt] :
         {std::tuple{fixture("lzw/b12.txt.Z"), fixture("lzw/b12.txt").size(), false},
          std::tuple{codes_stream(0x90, {'a', 'b', 300}), size_t{2}, true}}) {
        NullSink sink;
        MemorySource src(legacy_test::bytes(stream));
        auto r = legacy_test::run_on(*c, decode_lzw, src, &sink);
        EXPECT_EQ(corrupt, r.error.has_value());
        EXPECT_EQ(corrupt ? -1 : 0, r.rc);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(size, sink.count());
        EXPECT_EQ(static_cast<int64_t>(size), r.bytes_out);
    }
}

TEST(Unlzw, TwoDecodesAtOnceGiveTheSerialResults) {
    const std::vector<std::string> streams = {
        fixture("lzw/b16.txt.Z"),
        lzw_encode(legacy_test::random_bytes(150000, 8), 13, true, {3000, 20000})};
    std::vector<legacy_test::Run> serial;
    for (const auto& s : streams) serial.push_back(run(decode_lzw, s, 1000));
    for (int round = 0; round < 4; round++) {
        auto runs = legacy_test::run_at_once(decode_lzw, streams, 1000);
        for (size_t i = 0; i < streams.size(); i++) {
            SCOPED_TRACE("round " + std::to_string(round) + ", stream " + std::to_string(i));
            EXPECT_TRUE(legacy_test::same_run(serial[i], runs[i]));
        }
    }
    EXPECT_TRUE(serial[0].out == fixture("lzw/b16.txt"));
}

TEST(Unlzw, SurvivesArbitraryInput) {
    legacy_test::Lcg rng(7);
    std::string base = lzw_encode(legacy_test::sample_text(3000, 5), 16, true, {700});
    for (int i = 0; i < 300; i++) {
        std::string s;
        if (i % 3 == 0) {
            s = "\x1f\x9d" +
                legacy_test::random_bytes(1 + rng.next(3000), static_cast<uint32_t>(i));
            s[2] = static_cast<char>(rng.next(2) ? 0x90 : rng.next(256));
        } else {
            s = base;
            for (unsigned k = 1 + rng.next(6); k > 0; k--)
                s[3 + rng.next(static_cast<uint32_t>(s.size() - 3))] ^=
                    static_cast<char>(1 + rng.next(255));
            if (i % 3 == 2) s.resize(3 + rng.next(static_cast<uint32_t>(s.size() - 3)));
        }
        EXPECT_TRUE(legacy_test::ended_cleanly(run(decode_lzw, s, i % 2 ? SIZE_MAX : 1 + i % 97),
                                               {corrupt_msg, "unexpected end of file"}))
            << "case " << i;
    }
}

}  // namespace
}  // namespace vrak
