// --extreme through the command: members that decode to the input, marked
// as maximum compression, no larger than -9's, the same for every -T and
// whether the input is a file or a pipe; the option abbreviates and mixes
// with a level digit (the effort).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// Text, noise and a run: stored and dynamic blocks over several pieces.
std::string sample() {
    std::string s;
    uint32_t x = 22;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x >> 24;
    };
    const char* words[] = {"lantern ", "harbour ", "quiet ", "river ", "of ", "the ", "\n"};
    while (s.size() < 400000) s += words[next() % 7];
    for (int i = 0; i < 100000; i++) s.push_back(static_cast<char>(next()));
    s.append(70000, 'q');
    return s;
}

std::string without_time(std::string m) {
    if (m.size() >= 8) m.replace(4, 4, 4, '\0');
    return m;
}

TEST(Extreme, CommandRoundTripsAndThreadCounts) {
    const std::string data = sample();
    const Result best = pipe_through({"-nc", "-9"}, data);
    ASSERT_EQ(0, best.status) << best.err;
    const Result one = pipe_through({"-nc", "--extreme", "-T1"}, data);
    ASSERT_EQ(0, one.status) << one.err;
    ASSERT_GE(one.out.size(), 18u);
    EXPECT_EQ(2, one.out[8]);  // extra flags of maximum compression
    EXPECT_LT(one.out.size(), best.out.size());
    EXPECT_TRUE(pipe_through({"-dc"}, one.out).out == data) << "round trip";
    const std::vector<std::vector<std::string>> variants = {
        {"--extreme", "-T0"}, {"--extreme", "-T", "3"}, {"--ext", "-T2"}, {"-6", "--extreme"}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.front() + " " + v.back());
        std::vector<std::string> args = {"-nc"};
        args.insert(args.end(), v.begin(), v.end());
        const Result r = pipe_through(args, data);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(without_time(r.out) == without_time(one.out));
    }
    // Another effort gives another member, which decodes all the same.
    const Result low = pipe_through({"-nc", "--extreme", "-1"}, data);
    ASSERT_EQ(0, low.status) << low.err;
    EXPECT_TRUE(pipe_through({"-dc"}, low.out).out == data) << "round trip at effort 1";
}

TEST(Extreme, FileInPlace) {
    const std::string data = sample().substr(0, 5000);
    check({.name = "file",
           .args = {"--extreme", "notes.txt"},
           .out = "",
           .err = "",
           .before = {file("notes.txt", data)},
           .after = {absent("notes.txt"), present("notes.txt.vk")}});
    check({.name = "empty input",
           .args = {"--extreme", "-c"},
           .input = "",
           .out = std::nullopt,
           .err = ""});
}

}  // namespace
}  // namespace e2e
