// Compression followed by decompression gives the input back, at every level,
// on the corpus and on synthetic inputs.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

const char* const corpus_files[] = {"alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt",
                                    "html",        "html_x_4",     "urls.10K",   "geo.protodata",
                                    "kppkn.gtb",   "paper-100k.pdf", "fireworks.jpeg"};

// An ASSERT failure returns from this function alone, so the caller's loops go on with the next
// level or input. The trace names the input and level that failed.
void round_trip(const std::string& data, int level, const std::string& what) {
    SCOPED_TRACE(what + " at level " + std::to_string(level));
    std::string level_flag = "-";
    level_flag += std::to_string(level);
    Result c = pipe_through({"-c", level_flag}, data);
    ASSERT_EQ(0, c.status) << c.err;
    ASSERT_EQ("", c.err);
    Result d = pipe_through({"-dc"}, c.out);
    ASSERT_EQ(0, d.status) << d.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which can be
    // megabytes long.
    EXPECT_TRUE(d.out == data) << "decompressed data differs";
}

// The same n and seed give the same bytes on every run, so a failure can be repeated.
std::string pseudo_random(size_t n, uint32_t seed) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a generator modulo 2^32 repeat quickly;
        // with this odd multiplier and odd increment, bit 0 merely alternates.
        s.push_back(static_cast<char>(seed >> 24));
    }
    return s;
}

TEST(RoundTrip, Corpus) {
    std::string all;
    for (const char* f : corpus_files) {
        std::string data = corpus(f);
        all += data;
        for (int level = 1; level <= 9; level++) round_trip(data, level, f);
    }
    for (int level : {1, 6, 9}) round_trip(all, level, "whole corpus");
}

TEST(RoundTrip, Synthetic) {
    std::string text_like;
    // The numbers run 0, 7, 14 and so on, and repeat after 1000 lines because 7 and 1000 share no
    // factor. The total is 337800 bytes, enough for the 65537-byte prefix below.
    for (int i = 0; i < 20000; i++) text_like += "line " + std::to_string(i * 7 % 1000) + " of text\n";
    // The sizes around 65536 straddle the 65535 bytes that one stored block can hold at most.
    const std::pair<std::string, std::string> inputs[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"two bytes", "xy"},
        {"run", std::string(300000, 'a')},
        {"random", pseudo_random(200000, 1)},
        {"65535", pseudo_random(65535, 2)},
        {"65536", text_like.substr(0, 65536)},
        {"65537", text_like.substr(0, 65537)},
        {"several MiB", text_like + pseudo_random(1 << 20, 3) + text_like + std::string(1 << 20, '\0')},
    };
    for (const auto& [name, data] : inputs)
        for (int level = 1; level <= 9; level++) round_trip(data, level, name);
}

TEST(RoundTrip, FilesAndVerboseRatio) {
    // Twelve copies of a 10-byte pattern compress to a 10-byte header, 14
    // bytes of data and the trailer: (120 - (32 - 18)) / 120.
    const std::string data = "0123456789";
    std::string twelve;
    for (int i = 0; i < 12; i++) twelve += data;
    Result c = pipe_through({"-c"}, twelve);
    ASSERT_EQ(0, c.status);
    // 18 is the 10-byte header without a name plus the 8-byte trailer.
    const int64_t packed = static_cast<int64_t>(c.out.size()) - 18;
    // Tenths of a percent, rounded down: with 14 packed bytes, 106 * 1000 / 120 is 883, printed as
    // 88.3%.
    const int64_t r = (120 - packed) * 1000 / 120;
    char ratio[32];
    snprintf(ratio, sizeof ratio, " %2lld.%1lld%%", static_cast<long long>(r / 10),
             static_cast<long long>(r % 10));
    check({.name = "verbose compression", .args = {"-v", "a.txt"},
           .err = "a.txt:\t\t\t" + std::string(ratio) + " -- replaced with a.txt.vk\n",
           .before = {file("a.txt", twelve)}, .after = {absent("a.txt"), present("a.txt.vk")}});
    // The member of a file under -n differs from that of standard input only
    // in the time stamp (bytes 4 to 7).
    Result unnamed = run({.args = {"-n", "-c", "a.txt"}, .before = {file("a.txt", twelve)}});
    // Equal sizes show that -n stored no name, since standard input has none to store.
    ASSERT_EQ(c.out.size(), unnamed.out.size());
    EXPECT_EQ(c.out.substr(0, 4), unnamed.out.substr(0, 4));
    EXPECT_EQ(c.out.substr(8), unnamed.out.substr(8));
    Result named = run({.args = {"-c", "a.txt"}, .before = {file("a.txt", twelve)}});
    // Guards the reads below: substr throws when its start lies past the end.
    ASSERT_GT(named.out.size(), 10u);
    // Flag 0x08 says that a NUL-terminated name follows the 10-byte header, here 5 characters and
    // the NUL.
    EXPECT_EQ(0x08, named.out[3]);
    EXPECT_EQ(std::string("a.txt") + '\0', named.out.substr(10, 6));
}

}  // namespace
}  // namespace e2e
