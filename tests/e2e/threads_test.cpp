// -T N and --threads=N: the member does not depend on the number of threads,
// whether the input comes from a file or a pipe, given on the command line or
// in VRAK; counts the command cannot use are refused before anything is read;
// decompressing and testing with threads gives the serial results.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// A few MiB that spread over several parallel chunks: text, noise, a run and
// a period, so that chunk parses both join and fail to join.
std::string several_chunks() {
    std::string s;
    uint32_t x = 2024;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x >> 24;
    };
    const char* words[] = {"lantern ", "harbour ", "quiet ", "river ", "of ", "the ", "\n"};
    while (s.size() < (1u << 20)) s += words[next() % 7];
    for (int i = 0; i < (1 << 20); i++) s.push_back(static_cast<char>(next()));
    s.append(600000, 'q');
    std::string unit;
    for (int i = 0; i < 777; i++) unit.push_back(static_cast<char>(next()));
    while (s.size() < (3u << 20) + 12345) s += unit;
    return s;
}

// The member with its time stamp (the input's, or the current time for a
// pipe) cleared: runs a second apart must still compare equal.
std::string without_time(std::string m) {
    if (m.size() >= 8) m.replace(4, 4, 4, '\0');
    return m;
}

TEST(Threads, MemberDoesNotDependOnTheThreadCount) {
    const std::string data = several_chunks();
    for (const char* level : {"-1", "-6", "-9"}) {
        SCOPED_TRACE(level);
        Result one = pipe_through({"-nc", level}, data);
        ASSERT_EQ(0, one.status) << one.err;
        Result back = pipe_through({"-dc"}, one.out);
        ASSERT_TRUE(back.out == data) << "round trip";
        const std::string want = without_time(one.out);
        const std::vector<std::vector<std::string>> thread_args = {
            {"-T0"}, {"-T1"}, {"-T", "3"}, {"--threads=2"}, {"--th=4"}};
        for (const auto& t : thread_args) {
            SCOPED_TRACE(t.back());
            std::vector<std::string> args = {"-nc", level};
            args.insert(args.end(), t.begin(), t.end());
            Result piped = pipe_through(args, data);
            EXPECT_EQ(0, piped.status);
            EXPECT_EQ("", piped.err);
            EXPECT_TRUE(without_time(piped.out) == want) << "from a pipe";
            args.push_back("in");
            Result from_file =
                run({.name = "from a file", .args = args, .before = {file("in", data)}});
            EXPECT_EQ(0, from_file.status);
            EXPECT_EQ("", from_file.err);
            EXPECT_TRUE(without_time(from_file.out) == want) << "from a file";
        }
        // Without -T a file of this size takes every processor.
        Result file_default = run(
            {.name = "file, no -T", .args = {"-nc", level, "in"}, .before = {file("in", data)}});
        EXPECT_EQ(0, file_default.status);
        EXPECT_EQ("", file_default.err);
        EXPECT_TRUE(without_time(file_default.out) == want) << "from a file without -T";
        Result from_env = run({.name = "VRAK",
                               .args = {"-nc", level, "in"},
                               .before = {file("in", data)},
                               .env = {{"VRAK", "-T2"}}});
        EXPECT_EQ(0, from_env.status);
        EXPECT_EQ("", from_env.err);
        EXPECT_TRUE(without_time(from_env.out) == want) << "-T2 in VRAK";
    }
}

// What a run leaves: its streams, its status and the files it names.
struct Left {
    Result r;
    std::vector<std::optional<std::string>> files;
};

Left run_and_look(const Case& c, const std::vector<std::string>& names) {
    std::string where;
    Left left{run(c, &where), {}};
    for (const std::string& n : names) {
        const std::string path = where + "/" + n;
        left.files.push_back(std::filesystem::exists(path) ? std::optional(read_file(path))
                                                           : std::nullopt);
    }
    std::filesystem::remove_all(where);
    return left;
}

TEST(Threads, DecompressionGivesTheSerialResults) {
    const std::string data = several_chunks();
    const Result packed = pipe_through({"-nc", "-6"}, data);
    ASSERT_EQ(0, packed.status) << packed.err;
    std::string damaged = packed.out;
    damaged[damaged.size() / 2] ^= 0x10;
    const struct {
        const char* name;
        std::string member;
    } inputs[] = {{"whole", packed.out},
                  {"damaged", damaged},
                  {"cut", packed.out.substr(0, packed.out.size() * 2 / 3)},
                  {"twice, then garbage", packed.out + packed.out + "not a member"}};
    // The parallel run's arguments; the serial run is the same without the
    // thread count.
    const struct {
        std::vector<std::string> args;
        bool from_pipe;
    } rows[] = {{{"-d", "-T4", "in.vk"}, false},
                {{"-t", "-T4", "in.vk"}, false},
                {{"-dc", "-T0"}, true},
                {{"-dcf", "--threads=3", "in.vk"}, false},
                {{"-d", "-T2", "in.vk"}, false},  // the caller and a single worker
                {{"-t", "-T2"}, true}};
    for (const auto& input : inputs) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(input.name) + ": " + row.args[0] + " " + row.args[1]);
            std::vector<std::string> serial_args = row.args;
            serial_args.erase(serial_args.begin() + 1);
            Case c{.name = input.name};
            if (row.from_pipe) {
                c.input = input.member;
            } else {
                c.before = {file("in.vk", input.member)};
            }
            c.args = serial_args;
            const Left want = run_and_look(c, {"in", "in.vk"});
            c.args = row.args;
            const Left got = run_and_look(c, {"in", "in.vk"});
            EXPECT_EQ(want.r.status, got.r.status);
            EXPECT_EQ(want.r.err, got.r.err);
            EXPECT_TRUE(want.r.out == got.r.out) << "output";
            EXPECT_TRUE(want.files == got.files) << "files left";
            if (input.member == packed.out && row.args[0] != "-t") {
                EXPECT_EQ(0, got.r.status);
                EXPECT_TRUE(got.r.out == data || got.files[0] == data) << "the data back";
            }
        }
    }
}

TEST(Threads, BadCountsAreRefused) {
    const std::string usage = "usage: vrak [-cdfhlLnrtvV19] [-S suffix] [file ...]\n";
    struct Row {
        std::vector<std::string> args;
        std::string value;
    } rows[] = {
        {{"-T", "x"}, "x"}, {{"-T", "-1"}, "-1"}, {{"-T", "99999"}, "99999"},
        {{"-T2x"}, "2x"},   {{"--threads="}, ""}, {{"--threads=x"}, "x"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        args.push_back("in");
        check({.name = row.args.back(),
               .args = args,
               .out = "",
               .err = "vrak: invalid thread count '" + row.value + "'\n" + usage,
               .status = 1,
               .before = {file("in", "some text\n")},
               .after = {file("in", "some text\n"), absent("in.vk")}});
    }
    check({.name = "in VRAK",
           .args = {"in"},
           .out = "",
           .err = "vrak: invalid thread count 'lots'\n" + usage,
           .status = 1,
           .before = {file("in", "some text\n")},
           .after = {file("in", "some text\n"), absent("in.vk")},
           .env = {{"VRAK", "--threads=lots"}}});
}

// Without -T the workers are taken for speed alone: under a memory limit that
// leaves no room for them (their threads' stacks alone), the file is still
// compressed, by one thread, into the same member.
TEST(Threads, DefaultFallsBackToOneThreadUnderAMemoryLimit) {
    std::string dir = (std::filesystem::temp_directory_path() / "vrak-limit-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    const std::string data = several_chunks();
    write_file(dir + "/in", data);
    auto sh = [&](const std::string& limit, const std::string& args) {
        std::string cmd = "cd '" + dir + "' && (ulimit -v " + limit +
                          " && exec '" VRAK_BINARY "' " + args + ") 2>err";
        return system(cmd.c_str());
    };
    // A build whose own start needs more (the sanitizers reserve much address
    // space) cannot show anything here.
    if (sh("100000", "-T1 -c in >one.vk") != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "this build does not run under the limit";
    }
    EXPECT_EQ(0, sh("100000", "-k in"));
    EXPECT_EQ("", read_file(dir + "/err"));
    EXPECT_TRUE(read_file(dir + "/one.vk") == read_file(dir + "/in.vk"));
    EXPECT_TRUE(data == read_file(dir + "/in"));
    std::filesystem::remove_all(dir);
}

// Many threads asked for under a memory limit: the table of files in flight
// (16 MiB for 4,096 workers) cannot be had, so the files go one at a time
// instead of the run ending in an uncaught exception.
TEST(Threads, NoRoomForTheFilesInFlightMeansOneAtATime) {
    std::string dir = (std::filesystem::temp_directory_path() / "vrak-window-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    write_file(dir + "/a", "first file\n");
    write_file(dir + "/b", "second file\n");
    auto sh = [&](const std::string& args) {
        std::string cmd = "cd '" + dir + "' && (ulimit -v 12000 && exec '" VRAK_BINARY "' " +
                          args + ") 2>err";
        return system(cmd.c_str());
    };
    if (sh("-T1 -c a b >one.vk") != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "this build does not run under the limit";
    }
    EXPECT_EQ(0, sh("-T4096 -c a b >many.vk"));
    EXPECT_EQ("", read_file(dir + "/err"));
    EXPECT_TRUE(read_file(dir + "/one.vk") == read_file(dir + "/many.vk"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace e2e
