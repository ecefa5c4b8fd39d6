// The C interface against the command: vrak_compress writes the member that
// `vrak -c -N` writes for the same data (time stamp 0 in place of the
// input's time), a context with the file's name and time writes the
// command's member byte for byte, and vrak_decompress (and a buffer stream
// with every format and trailing data ignored) gives what `vrak -d -c`
// gives: the same bytes, success where the command succeeds (with or
// without a warning), a refusal where it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "vrak.h"

namespace e2e {
namespace {

// The bound on the output size is taken from the library, so an input that grows when compressed
// must still fit. The checks here do not stop the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value; a failure is recorded and the caller compares whatever
// was written.
std::string api_compress(const std::string& data, int level) {
    std::string out(vrak_compress_bound(data.size()), '\0');
    size_t written = 0;
    int rc = vrak_compress(data.data(), data.size(), out.data(), out.size(), &written, level);
    EXPECT_EQ(rc, VRAK_OK) << vrak_error_text(rc);
    out.resize(written);
    return out;
}

// Both the order and the contents matter: another test picks the periodic input by its index 4, so
// new entries belong after it. The fixed seed gives the same random bytes on each run.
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

// Only the four time stamp bytes at offset 4 may differ, so they are checked to be zero in the
// library's member and then overwritten in the command's.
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
            // A plain truth check keeps a failure from printing both members in full; the sizes
            // were compared before for a readable message.
            ASSERT_TRUE(api == command);
            ASSERT_LE(api.size(), vrak_compress_bound(data.size()));
        }
    }
}

// Here no bytes are masked: the context is given the same name, time, level and thread count as
// the command, so the header has to match too.
TEST(CApi, ContextWritesTheCommandsNamedMember) {
    const std::string data = sample_inputs()[4].second;
    for (const char* level : {"-1", "-6", "-9"}) {
        for (const char* threads : {"-T1", "-T3"}) {
            SCOPED_TRACE(testing::Message() << level << " " << threads);
            std::string dir;
            Result r = run(
                {.args = {"-c", level, threads, "notes.txt"}, .before = {file("notes.txt", data)}},
                &dir);
            // The time must be read before the directory is removed, since it goes into the
            // library's header below.
            struct stat st;
            ASSERT_EQ(stat((dir + "/notes.txt").c_str(), &st), 0);
            std::filesystem::remove_all(dir);
            ASSERT_EQ(r.status, 0) << r.err;

            vrak_cctx* c = vrak_cctx_create();
            ASSERT_NE(c, nullptr);
            // The digits come from the flag text: "-6" gives 6 at index 1, and "-T3" gives 3 at
            // index 2.
            EXPECT_EQ(vrak_cctx_set_parameter(c, VRAK_C_LEVEL, level[1] - '0'), VRAK_OK);
            EXPECT_EQ(vrak_cctx_set_parameter(c, VRAK_C_THREADS, threads[2] - '0'), VRAK_OK);
            EXPECT_EQ(vrak_cctx_set_parameter(c, VRAK_C_MTIME, st.st_mtime), VRAK_OK);
            EXPECT_EQ(vrak_cctx_set_name(c, "notes.txt"), VRAK_OK);
            // The bound knows only the data size, so the stored name needs room of its own: 9
            // characters of "notes.txt" and a terminating zero make 10.
            std::string out(vrak_compress_bound(data.size()) + 10, '\0');
            size_t written = 0;
            EXPECT_EQ(
                vrak_compress_cctx(c, out.data(), out.size(), &written, data.data(), data.size()),
                VRAK_OK);
            vrak_cctx_free(c);
            out.resize(written);
            EXPECT_TRUE(out == r.out)
                << "library " << out.size() << " bytes, command " << r.out.size();
        }
    }
}

// The input through a buffer stream in pieces of 3 bytes and rooms of 7.
std::pair<int, std::string> push_decompress(const std::string& input) {
    vrak_dctx* d = vrak_dctx_create();
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(vrak_dctx_set_parameter(d, VRAK_D_FORMATS, VRAK_FORMAT_ALL), VRAK_OK);
    EXPECT_EQ(vrak_dctx_set_parameter(d, VRAK_D_TRAILING, 1), VRAK_OK);
    std::string out;
    char room[7];
    // A positive result means the stream wants another call; zero or a negative value ends both
    // loops. Starting at 1 lets even an empty input make one call, with a piece of 0 bytes and the
    // end flag set.
    int rc = 1;
    for (size_t fed = 0; rc > 0;) {
        const size_t piece = std::min<size_t>(3, input.size() - fed);
        vrak_in_buffer in{input.data() + fed, piece, 0};
        // Set with the last piece: 7 bytes of input go in as 3, 3 and 1, and only the third piece
        // carries it.
        const int end = fed + piece == input.size();
        do {
            vrak_out_buffer o{room, sizeof room, 0};
            rc = vrak_decompress_push(d, &o, &in, end);
            // Before the last piece, the loop runs until the piece is consumed. At the end it also
            // goes on with no input left, because output may still be waiting for room.
            out.append(room, o.pos);
        } while (rc > 0 && (in.pos < in.size || end));
        // The whole piece can be skipped, as the inner loop leaves with a positive result only
        // when the piece has been used up.
        fed += piece;
    }
    vrak_dctx_free(d);
    return {rc, out};
}

// Decompresses through the library and through `vrak -d -c`, and compares.
void expect_same_decompression(const std::string& what, const std::string& input) {
    SCOPED_TRACE(what);
    Result r = pipe_through({"-d", "-c"}, input);
    // The spare 100000 bytes let a library that produces too much show up as a difference in the
    // output, not as a lack of room.
    std::string out(r.out.size() + 100000, '\0');
    size_t written = 0;
    int rc = vrak_decompress(input.data(), input.size(), out.data(), out.size(), &written);
    out.resize(written);
    // Status 1 is a failure; 2 is a warning with the data decoded, so it counts as success along
    // with 0.
    if (r.status == 1) {
        EXPECT_LT(rc, 0) << "the command failed with " << r.err;
    } else {
        EXPECT_EQ(rc, VRAK_OK) << vrak_error_text(rc) << "; the command said " << r.err;
    }
    // Compared after a refusal as well: the bytes decoded before the fault must agree, not just
    // the verdict.
    EXPECT_TRUE(out == r.out) << "library " << out.size() << " bytes, command " << r.out.size();
    const auto [push_rc, pushed] = push_decompress(input);
    EXPECT_EQ(push_rc, rc) << "pushed";
    EXPECT_TRUE(pushed == out) << "pushed " << pushed.size() << " bytes";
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
    // The cuts fall inside the 10-byte header, right after it, one byte into the compressed data,
    // halfway, just before the 8-byte trailer and inside the trailer.
    for (size_t cut :
         {size_t{3}, size_t{10}, size_t{11}, m6.size() / 2, m6.size() - 8, m6.size() - 1})
        inputs.emplace_back("cut at " + std::to_string(cut), m6.substr(0, cut));
    std::mt19937 rng(11);
    for (int i = 0; i < 40; i++) {
        std::string bad = m6;
        // Offsets start at 10, so the header stays intact and the damage lands in the compressed
        // data or the trailer. No outcome is laid down for a flip; the command, the single call
        // and the pushed stream only have to agree.
        size_t at = 10 + rng() % (bad.size() - 10);
        bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
        inputs.emplace_back("bit flipped at " + std::to_string(at), bad);
    }
    for (const auto& [what, input] : inputs) expect_same_decompression(what, input);
}

}  // namespace
}  // namespace e2e
