// -k (--keep): the output file is made as usual, with the input's times and
// mode, and the input stays; everything else is as without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "harness.h"

namespace e2e {
namespace {

// Runs tables of compression and decompression cases with -k and checks what they print, the files
// they leave and, for chosen outputs, times and mode. The expected compressed bytes and ratio
// lines are not spelled out: reference() first takes them from the program's own -c runs, and the
// rows are built from them. aged() sets the time and mode constants in the child and check_row()
// compares against the same constants, so a row that names outputs to compare must also age its
// input.
const std::string text = "keep me, keep me, keep me as I am\n";
// The two times differ, so an output with them swapped fails. The fixed modification time also
// gives the compressed member the same time stamp in separate runs; without it foo.vk could not be
// compared byte for byte.
constexpr timespec input_times[2] = {{1000000000, 0}, {1200000000, 0}};  // access, modification
// Not the 0644 that file() gives by default, so a match shows that the mode was really carried
// over.
constexpr mode_t input_mode = 0640;

// Run in the child before the program: gives the inputs known times and mode.
std::function<void()> aged(std::vector<std::string> names) {
    // The names are captured by value because the function runs later, in the child, when the
    // parameter of aged() is gone. They are relative and resolve against the test directory, which
    // is the child's current one by then.
    return [names] {
        for (const auto& n : names) {
            chmod(n.c_str(), input_mode);
            utimensat(AT_FDCWD, n.c_str(), input_times, 0);
        }
    };
}

// A row that leaves out the second member has an empty list, and check_row() then stops after the
// ordinary check.
struct Row {
    Case c;
    std::vector<std::string> like_input;  // outputs that must carry the input's times and mode
};

// Rows that name outputs are run twice: check() does not hand out its directory, so run() repeats
// the case with a pointer, which leaves the directory in place for the stat calls.
void check_row(const Row& row) {
    check(row.c);
    if (row.like_input.empty()) return;
    SCOPED_TRACE(row.c.name);
    std::string dir;
    run(row.c, &dir);
    for (const auto& name : row.like_input) {
        struct stat st;
        ASSERT_EQ(0, stat((dir + "/" + name).c_str(), &st)) << name;
        // st_mode also holds the file type; the mask leaves the permission bits and the set-id and
        // sticky bits.
        EXPECT_EQ(input_mode, st.st_mode & 07777) << name;
        EXPECT_EQ(input_times[0].tv_sec, st.st_atim.tv_sec) << name;
        EXPECT_EQ(input_times[1].tv_sec, st.st_mtim.tv_sec) << name;
    }
    // Having asked for the directory, the caller has to remove it.
    std::filesystem::remove_all(dir);
}

// What a run prints on standard output, and on standard error without the
// final newline.
Result reference(const Case& c) {
    // Uses run() and not check(), since the output is what the caller wants to learn; only the
    // exit status is tested.
    Result r = run(c);
    EXPECT_EQ(0, r.status) << r.err;
    // The newline goes so that a row can append to the line, as in ratio_line + " -- created
    // foo.vk\n". The test for empty comes first because back() needs at least one character.
    if (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
    return r;
}

TEST(Keep, Compress) {
    // The member that -c writes for the aged input: -k must write the same.
    const Case plain{
        .args = {"-c", "foo"}, .before = {file("foo", text)}, .child_setup = aged({"foo"})};
    const std::string vk = reference(plain).out;
    // Stops the test here, as an empty reference would make the rows below expect an empty foo.vk.
    ASSERT_FALSE(vk.empty());
    Case verbose = plain;
    verbose.args = {"-cv", "foo"};
    // With -c no file is made, so the line ends after the ratio; the -v row below adds the part
    // about the created file.
    const std::string ratio_line = reference(verbose).err;  // "foo:\t\t\t 12.3%"

    // Builds a row for a silent success: foo stays, foo.vk holds the reference bytes and carries
    // the times and mode of foo. Only the spelling of the option differs between its callers, on
    // the command line or in the environment.
    auto keeps = [&](std::string name, std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
        return Row{{.name = std::move(name),
                    .args = std::move(args),
                    .out = "",
                    .err = "",
                    .before = {file("foo", text)},
                    .after = {file("foo", text), file("foo.vk", vk)},
                    .env = std::move(env),
                    .child_setup = aged({"foo"})},
                   {"foo.vk"}};
    };
    // Refusals and skipped links expect status 2 and unchanged files; for the symbolic link
    // neither l.vk nor t.vk may appear. The -r row only asks that its outputs exist: its inputs
    // are not aged, so the time stamp in the members is not known beforehand.
    const Row rows[] = {
        keeps("-k", {"-k", "foo"}),
        keeps("--keep", {"--keep", "foo"}),
        keeps("--k abbreviates --keep", {"--k", "foo"}),
        keeps("--ke", {"foo", "--ke"}),
        keeps("VRAK=-k", {"foo"}, {{"VRAK", "-k"}}),
        keeps("VRAK with -k among others", {"foo"}, {{"VRAK", "-k -6"}}),
        {{.name = "-v: created, not replaced",
          .args = {"-kv", "foo"},
          .out = "",
          .err = ratio_line + " -- created foo.vk\n",
          .before = {file("foo", text)},
          .after = {file("foo", text), file("foo.vk", vk)},
          .child_setup = aged({"foo"})},
         {"foo.vk"}},
        {{.name = "-c: standard output, no file",
          .args = {"-kc", "foo"},
          .out = vk,
          .err = "",
          .before = {file("foo", text)},
          .after = {file("foo", text), absent("foo.vk")},
          .child_setup = aged({"foo"})}},
        {{.name = "existing output refused",
          .args = {"-k", "foo"},
          .out = "",
          .err = "vrak: foo.vk already exists;\tnot overwritten\n",
          .status = 2,
          .before = {file("foo", text), file("foo.vk", "old")},
          .after = {file("foo", text), file("foo.vk", "old")}}},
        {{.name = "existing output with -f",
          .args = {"-kf", "foo"},
          .out = "",
          .err = "",
          .before = {file("foo", text), file("foo.vk", "old")},
          .after = {file("foo", text), file("foo.vk", vk)},
          .child_setup = aged({"foo"})},
         {"foo.vk"}},
        {{.name = "-r",
          .args = {"-kr", "d"},
          .err = "",
          .before = {file("d/a", text), file("d/e/b", text)},
          .after = {file("d/a", text), present("d/a.vk"), file("d/e/b", text),
                    present("d/e/b.vk")}}},
        {{.name = "symbolic link still skipped",
          .args = {"-k", "l"},
          .err = "vrak: l is not a directory or a regular file - ignored\n",
          .status = 2,
          .before = {file("t", text), symlink("l", "t")},
          .after = {file("t", text), absent("l.vk"), absent("t.vk")}}},
        {{.name = "hard link still skipped",
          .args = {"-k", "a"},
          .err = "vrak: a has 1 other link  -- unchanged\n",
          .status = 2,
          .before = {file("a", text), hardlink("b", "a")},
          .after = {file("a", text), file("b", text), absent("a.vk")}}},
    };
    for (const Row& row : rows) check_row(row);
}

TEST(Keep, Decompress) {
    // Built with time stamp 0 and no stored name, so the name foo has to come from the operand,
    // and the times expected below from the file foo.vk and not from its header.
    const std::string m = member(text);
    std::string bad = m;
    // The last 8 bytes are the CRC and the length, 4 bytes each, so this flips one bit in the
    // first CRC byte. Data and length stay right, and the error can only show once the data has
    // been decoded.
    bad[bad.size() - 8] ^= 1;  // the CRC
    const std::string ratio_line =
        reference({.args = {"-dcv", "foo.vk"}, .before = {file("foo.vk", m)}}).err;

    // Mirrors the table for compression, with foo.vk as the input that stays. An existing foo is
    // refused with status 2 and keeps its old content, while the CRC error gives status 1 and
    // leaves no foo behind.
    const Row rows[] = {
        {{.name = "-dk",
          .args = {"-dk", "foo.vk"},
          .out = "",
          .err = "",
          .before = {file("foo.vk", m)},
          .after = {file("foo", text), file("foo.vk", m)},
          .child_setup = aged({"foo.vk"})},
         {"foo"}},
        {{.name = "unvrak --keep",
          .args = {"--keep", "foo.vk"},
          .program = "unvrak",
          .out = "",
          .err = "",
          .before = {file("foo.vk", m)},
          .after = {file("foo", text), file("foo.vk", m)},
          .child_setup = aged({"foo.vk"})},
         {"foo"}},
        {{.name = "VRAK=-k, operand without suffix",
          .args = {"-d", "foo"},
          .out = "",
          .err = "",
          .before = {file("foo.vk", m)},
          .after = {file("foo", text), file("foo.vk", m)},
          .env = {{"VRAK", "-k"}},
          .child_setup = aged({"foo.vk"})},
         {"foo"}},
        {{.name = "-v: created, not replaced",
          .args = {"-dkv", "foo.vk"},
          .out = "",
          .err = ratio_line + " -- created foo\n",
          .before = {file("foo.vk", m)},
          .after = {file("foo", text), file("foo.vk", m)}}},
        {{.name = "-c",
          .args = {"-dkc", "foo.vk"},
          .out = text,
          .err = "",
          .before = {file("foo.vk", m)},
          .after = {file("foo.vk", m), absent("foo")}}},
        {{.name = "-t",
          .args = {"-tk", "foo.vk"},
          .out = "",
          .err = "",
          .before = {file("foo.vk", m)},
          .after = {file("foo.vk", m), absent("foo")}}},
        {{.name = "existing output refused",
          .args = {"-dk", "foo.vk"},
          .out = "",
          .err = "vrak: foo already exists;\tnot overwritten\n",
          .status = 2,
          .before = {file("foo.vk", m), file("foo", "old")},
          .after = {file("foo.vk", m), file("foo", "old")}}},
        {{.name = "failed output removed, input kept",
          .args = {"-dk", "foo.vk"},
          .out = "",
          .err = "\nvrak: foo.vk: invalid compressed data--crc error\n",
          .status = 1,
          .before = {file("foo.vk", bad)},
          .after = {file("foo.vk", bad), absent("foo")}}},
    };
    for (const Row& row : rows) check_row(row);
}

// The new long option takes only the abbreviations that nothing else had:
// those of the others mean what they meant.
TEST(Keep, AbbreviationsOfOtherOptionsUnchanged) {
    const std::string m = member(text);
    // The --q row still ends with status 2 and makes no foo.vk.vk, but prints nothing. The --de
    // row shows that without -k the input goes away.
    const Case cases[] = {
        {.name = "--q is --quiet",
         .args = {"--q", "foo.vk"},
         .err = "",
         .status = 2,
         .before = {file("foo.vk", m)},
         .after = {file("foo.vk", m), absent("foo.vk.vk")}},
        {.name = "--de is --decompress",
         .args = {"--de", "foo.vk"},
         .err = "",
         .before = {file("foo.vk", m)},
         .after = {file("foo", text), absent("foo.vk")}},
        {.name = "--li is ambiguous, --lis is --list",
         .args = {"--lis", "foo.vk"},
         .out = std::nullopt,
         .err = "",
         .before = {file("foo.vk", m)},
         .after = {file("foo.vk", m), absent("foo")}},
    };
    for (const Case& c : cases) check(c);
    for (const char* opt : {"--f", "--l", "--li", "--t", "--s", "--v"}) {
        Result r = run({.args = {opt}});
        // Position 0 means that the message must come first; whatever follows it is not compared.
        // For "--f" the start is "vrak: option `--f' is ambiguous".
        EXPECT_EQ(0u, r.err.find(std::string("vrak: option `") + opt + "' is ambiguous\n"))
            << r.err;
    }
}

}  // namespace
}  // namespace e2e
