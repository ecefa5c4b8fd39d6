// The C interface against the command: vrak_compress writes the member that
// `vrak -c -N` writes for the same data (time stamp 0 in place of the
// input's time), and vrak_decompress gives what `vrak -d -c` gives: the same
// bytes, success where the command succeeds (with or without a warning),
// a refusal where it fails.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "vrak.h"

namespace e2e {
namespace {

std::string api_compress(const std::string& data, int level) {
    std::string out(vrak_compress_bound(data.size()), '\0');
    size_t written = 0;
    int rc = vrak_compress(data.data(), data.size(), out.data(), out.size(), &written, level);
    EXPECT_EQ(rc, VRAK_OK) << vrak_error_text(rc);
    out.resize(written);
    return out;
}

std::vector<std::pair<std::string, std::string>> sample_inputs() {
    std::mt19937 rng(7);
    std::string random(100000, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    std::string periodic;
    while (periodic.size() < 200000) periodic += "period of some length, ";
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"empty", ""},      {"one byte", "x"},      {"run", std::string(300000, 'a')},
        {"random", random}, {"periodic", periodic},
    };
    for (const char* name : {"alice29.txt", "kppkn.gtb", "fireworks.jpeg"}) {
        inputs.emplace_back(name, corpus(name));
    }
    return inputs;
}

TEST(CApi, CompressWritesTheCommandsMember) {
    for (const auto& [name, data] : sample_inputs()) {
        for (int level = 1; level <= 9; level++) {
            SCOPED_TRACE(testing::Message() << name << " at level " << level);
            const char flag[] = {'-', static_cast<char>('0' + level), '\0'};
            Result r = pipe_through({"-c", flag}, data);
            ASSERT_EQ(r.status, 0) << r.err;
            std::string api = api_compress(data, level);
            ASSERT_EQ(api.size(), r.out.size());
            ASSERT_EQ(api.substr(4, 4), std::string(4, '\0'));
            std::string command = r.out;
            command.replace(4, 4, std::string(4, '\0'));
            ASSERT_TRUE(api == command);
            ASSERT_LE(api.size(), vrak_compress_bound(data.size()));
        }
    }
}

// Decompresses through the library and through `vrak -d -c`, and compares.
void expect_same_decompression(const std::string& what, const std::string& input) {
    SCOPED_TRACE(what);
    Result r = pipe_through({"-d", "-c"}, input);
    std::string out(r.out.size() + 100000, '\0');
    size_t written = 0;
    int rc = vrak_decompress(input.data(), input.size(), out.data(), out.size(), &written);
    out.resize(written);
    if (r.status == 1) {
        EXPECT_LT(rc, 0) << "the command failed with " << r.err;
    } else {
        EXPECT_EQ(rc, VRAK_OK) << vrak_error_text(rc) << "; the command said " << r.err;
    }
    EXPECT_TRUE(out == r.out) << "library " << out.size() << " bytes, command " << r.out.size();
}

TEST(CApi, DecompressGivesWhatTheCommandGives) {
    const std::string text = corpus("alice29.txt");
    const std::string m6 = api_compress(text, 6);
    const std::string m1 = api_compress("second member\n", 1);
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"member", m6},
        {"two members", m6 + m1},
        {"trailing garbage", m6 + "garbage"},
        {"trailing zeros", m6 + std::string(10, '\0')},
        {"stored-block member", member("stored data\n", 0, "name")},
        {"not compressed", "plain text\n"},
        {"empty", ""},
        {"magic only", m6.substr(0, 2)},
        {"lzw", fixture("lzw/b12.txt.Z")},
        {"lzw then more", fixture("lzw/b9.txt.Z") + m1},
    };
    for (size_t cut :
         {size_t{3}, size_t{10}, size_t{11}, m6.size() / 2, m6.size() - 8, m6.size() - 1})
        inputs.emplace_back("cut at " + std::to_string(cut), m6.substr(0, cut));
    std::mt19937 rng(11);
    for (int i = 0; i < 40; i++) {
        std::string bad = m6;
        size_t at = 10 + rng() % (bad.size() - 10);
        bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
        inputs.emplace_back("bit flipped at " + std::to_string(at), bad);
    }
    for (const auto& [what, input] : inputs) expect_same_decompression(what, input);
}

}  // namespace
}  // namespace e2e
