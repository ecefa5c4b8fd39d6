// Per-file processing and output names, end to end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// Runs the command on small sets of files and checks which files are replaced, kept or skipped,
// under what names, and with what messages and exit status. Most tests describe the files before
// and after in a Case and leave the rest to check. Tests of modes and time stamps work by hand
// instead: run supplies a directory, the test fills it and sets the times, starts the binary
// through the shell, inspects the result with stat and removes the directory. The length of this
// string, 26 bytes, enters the percentages expected by VerboseLines.
const std::string text = "hello, hello, hello world\n";

// The same member is decoded under each name, so here the suffix decides only the output name, not
// how the data is read.
TEST(Files, SuffixRecognitionOnDecompression) {
    const std::string m = member(text);
    for (const char* name : {"foo.vk", "foo.VK", "foo-vk", "foo.z", "foo.Z", "foo-z", "foo_z"}) {
        check({.name = name, .args = {"-d", name}, .out = "", .err = "", .status = 0,
               .before = {file(name, m)}, .after = {file("foo", text), absent(name)}});
    }
    // The short archive suffixes are replaced by .tar instead of being dropped; the output gets
    // lower-case .tar even from TAZ.
    check({.name = "tvk", .args = {"-d", "foo.tvk"}, .out = "", .err = "",
           .before = {file("foo.tvk", m)}, .after = {file("foo.tar", text), absent("foo.tvk")}});
    check({.name = "TAZ", .args = {"-d", "foo.TAZ"}, .out = "", .err = "",
           .before = {file("foo.TAZ", m)}, .after = {file("foo.tar", text)}});
    // Only the outer suffix is handled in one run, so the inner .taz stays and does not become
    // .tar.
    check({.name = "taz.vk", .args = {"-d", "foo.taz.vk"}, .err = "",
           .before = {file("foo.taz.vk", m)}, .after = {file("foo.taz", text)}});
}

// A skipped file is a warning with status 2, and a real failure gives status 1, which wins when
// both occur in one run. Silence and status are separate: -q and -r hide both complaints about
// suffixes, yet the exit status becomes 0 only for an unknown suffix and remains 2 for a file that
// already has one. Adding -v to -r brings back the unknown suffix message and its status 2. The
// link messages count the other names, so a file with two links has 1 other link.
TEST(Files, SkippedNames) {
    const std::string m = member(text);
    const Case cases[] = {
        {.name = "unknown suffix", .args = {"-d", "foo.txt"},
         .err = "vrak: foo.txt: unknown suffix -- ignored\n", .status = 2,
         .before = {file("foo.txt", m)}, .after = {file("foo.txt", m)}},
        {.name = "unknown suffix -q", .args = {"-dq", "foo.txt"}, .err = "", .status = 0,
         .before = {file("foo.txt", m)}},
        {.name = "unknown suffix -r", .args = {"-dr", "foo.txt"}, .err = "", .status = 0,
         .before = {file("foo.txt", m)}},
        {.name = "unknown suffix -r -v", .args = {"-drv", "foo.txt"},
         .err = "vrak: foo.txt: unknown suffix -- ignored\n", .status = 2,
         .before = {file("foo.txt", m)}},
        {.name = "has suffix", .args = {"foo.vk"},
         .err = "vrak: foo.vk already has .vk suffix -- unchanged\n", .status = 2,
         .before = {file("foo.vk", text)}, .after = {file("foo.vk", text), absent("foo.vk.vk")}},
        {.name = "has suffix, letters as in the name", .args = {"foo.Z"},
         .err = "vrak: foo.Z already has .Z suffix -- unchanged\n", .status = 2,
         .before = {file("foo.Z", text)}},
        {.name = "has suffix -r", .args = {"-r", "foo.vk"}, .err = "", .status = 2,
         .before = {file("foo.vk", text)}},
        {.name = "has suffix -q", .args = {"-q", "foo.vk"}, .err = "", .status = 2,
         .before = {file("foo.vk", text)}},
        {.name = "suffix z never itself", .args = {"-d", "-S", "z", "fooz"},
         .err = "vrak: fooz: unknown suffix -- ignored\n", .status = 2,
         .before = {file("fooz", m)}},
        {.name = "upper-case suffix never itself", .args = {"-d", "-S", ".ZZ", "foo.ZZ"},
         .err = "vrak: foo.ZZ: unknown suffix -- ignored\n", .status = 2,
         .before = {file("foo.ZZ", m)}},
        {.name = "missing file", .args = {"nofile"}, .err = "nofile: No such file or directory\n",
         .status = 1},
        {.name = "missing, decompressing: names the suffixed file", .args = {"-d", "foo"},
         .err = "foo.vk: No such file or directory\n", .status = 1},
        // Each name tried is one component too long: the complaint gives
        // the reason the last lookup failed, not only a missing file.
        {.name = "missing, decompressing: the last lookup's reason",
         .args = {"-d", std::string(254, 'n')},
         .err = std::string(254, 'n') + ".vk: File name too long\n", .status = 1},
        {.name = "missing operand with suffix: no other name tried", .args = {"-d", "foo.vk"},
         .err = "foo.vk: No such file or directory\n", .status = 1, .before = {file("foo.vk.z", m)}},
        {.name = "directory without -r", .args = {"d"}, .err = "vrak: d is a directory -- ignored\n",
         .status = 2, .before = {dir("d")}},
        {.name = "fifo", .args = {"p"},
         .err = "vrak: p is not a directory or a regular file - ignored\n", .status = 2,
         .before = {fifo("p")}},
        {.name = "symlink", .args = {"l"},
         .err = "vrak: l is not a directory or a regular file - ignored\n", .status = 2,
         .before = {file("t", text), symlink("l", "t")}, .after = {file("t", text), absent("l.vk")}},
        {.name = "two links", .args = {"a"}, .err = "vrak: a has 1 other link  -- unchanged\n",
         .status = 2, .before = {file("a", text), hardlink("b", "a")}, .after = {absent("a.vk")}},
        {.name = "three links", .args = {"a"}, .err = "vrak: a has 2 other links -- unchanged\n",
         .status = 2, .before = {file("a", text), hardlink("b", "a"), hardlink("c", "a")}},
        {.name = "warning then error exits 1", .args = {"d", "nofile"}, .status = 1,
         .before = {dir("d")}},
    };
    for (const Case& c : cases) check(c);
}

// Checks the limit on a whole path name at three points: the operand itself, the output name built
// from it, and the name tried when looking for a suffixed file. In the second case b is still
// compressed, so a name that is too long fails only its own file.
TEST(Files, NamesTooLong) {
    std::string dots;
    // Each "./" lengthens the path by two characters but stays in the same directory, so the path
    // still leads to a, and no single component is long.
    for (int i = 0; i < 510; i++) dots += "./";
    // 510 * 2 + 1 = 1021 characters pass as an operand, but with the three of ".vk" the name
    // reaches 1024 and is refused.
    const std::string near_limit = dots + "a";  // 1021 characters: no room for ".vk"
    // 2 * 1020 + 1 = 2041 characters, too long even before a suffix is added.
    const std::string over = dots + dots + "a";
    const Case cases[] = {
        {.name = "operand", .args = {over}, .err = "vrak: " + over + ": file name too long\n",
         .status = 1, .before = {file("a", text)}, .after = {file("a", text), absent("a.vk")}},
        {.name = "output name", .args = {near_limit, "b"},
         .err = "vrak: " + near_limit + ": file name too long\n", .status = 1,
         .before = {file("a", text), file("b", text)},
         .after = {file("a", text), absent("a.vk"), present("b.vk")}},
        {.name = "suffix lookup", .args = {"-d", near_limit},
         .err = "vrak: " + near_limit + ": file name too long\n", .status = 1},
    };
    for (const Case& c : cases) check(c);
}

// When the operand does not exist, suffixes are added to it until a file is found, and the output
// takes the operand's name.
TEST(Files, DecompressFindsSuffixedFile) {
    check({.name = "foo -> foo.vk", .args = {"-d", "foo"}, .out = "", .err = "",
           .before = {file("foo.vk", member(text))}, .after = {file("foo", text), absent("foo.vk")}});
    // With no foo.vk present the search must go on to .z instead of stopping at the first miss.
    check({.name = "foo -> foo.z", .args = {"-d", "foo"}, .err = "",
           .before = {file("foo.z", member(text))}, .after = {file("foo", text), absent("foo.z")}});
}

TEST(Files, ExistingOutput) {
    const std::string m = member(text);
    // With no terminal to ask for permission, the existing file is kept and the run ends with a
    // warning.
    check({.name = "not a terminal: untouched", .args = {"-d", "foo.vk"},
           .err = "vrak: foo already exists;\tnot overwritten\n", .status = 2,
           .before = {file("foo.vk", m), file("foo", "keep")},
           .after = {file("foo", "keep"), file("foo.vk", m)}});
    check({.name = "-f overwrites", .args = {"-df", "foo.vk"}, .err = "",
           .before = {file("foo.vk", m), file("foo", "old")},
           .after = {file("foo", text), absent("foo.vk")}});
    // With an empty suffix the output name equals the input name, so writing it would destroy the
    // only copy of the data. The run must fail and leave the member intact.
    check({.name = "same file", .args = {"-d", "-S", "", "foo"},
           .status = 1, .before = {file("foo", m)}, .after = {file("foo", m)}});
}

TEST(Files, KeepAndTest) {
    const std::string m = member(text);
    check({.name = "-c keeps input", .args = {"-dc", "foo.vk"}, .out = text, .err = "",
           .before = {file("foo.vk", m)}, .after = {file("foo.vk", m), absent("foo")}});
    // The member is decoded in full for the check, but no output file is created and the input
    // remains.
    check({.name = "-t writes nothing", .args = {"-t", "foo.vk"}, .out = "", .err = "",
           .before = {file("foo.vk", m)}, .after = {file("foo.vk", m), absent("foo")}});
    check({.name = "-tv", .args = {"-tv", "foo.vk"}, .out = "", .err = "foo.vk:\t\t\t OK\n",
           .before = {file("foo.vk", m)}});
}

// The tabs after the name line up the figures. With stops every 8 columns, "a.vk:" takes 5 columns
// and needs three tabs to reach column 24, "abcdefghijk.vk:" takes 15 and needs two, and
// "abcdefghijkl.vk:" takes 16 and needs one. The percentage is the same throughout because the
// data is.
TEST(Files, VerboseLines) {
    // 26 bytes of data in a stored member of 10 + 5 + 26 + 8 = 49 bytes:
    // (26 - (49 - 18)) / 26 = -19.2%.
    check({.name = "short name", .args = {"-dv", "a.vk"},
           .err = "a.vk:\t\t\t-19.2% -- replaced with a\n",
           .before = {file("a.vk", member(text))}});
    check({.name = "7 to 14 characters", .args = {"-dv", "abcdefg.vk"},
           .err = "abcdefg.vk:\t\t-19.2% -- replaced with abcdefg\n",
           .before = {file("abcdefg.vk", member(text))}});
    check({.name = "14 characters", .args = {"-dv", "abcdefghijk.vk"},
           .err = "abcdefghijk.vk:\t\t-19.2% -- replaced with abcdefghijk\n",
           .before = {file("abcdefghijk.vk", member(text))}});
    check({.name = "15 or more", .args = {"-dv", "abcdefghijkl.vk"},
           .err = "abcdefghijkl.vk:\t-19.2% -- replaced with abcdefghijkl\n",
           .before = {file("abcdefghijkl.vk", member(text))}});
    // Nothing is replaced when writing to standard output, so the line ends after the percentage.
    check({.name = "-c", .args = {"-dcv", "a.vk"}, .out = text, .err = "a.vk:\t\t\t-19.2%\n",
           .before = {file("a.vk", member(text))}});
}

TEST(Files, AttributesCopiedAndInputRemoved) {
    // The set-user-ID and set-group-ID bits too: a change of owner after the
    // mode would clear them.
    for (mode_t mode : {mode_t{0640}, mode_t{04755}, mode_t{02750}}) {
        std::string d;
        // Printing the version touches no files; the run serves to obtain a directory, whose path
        // comes back in d.
        run({.name = "prepare", .args = {"-V"}}, &d);
        std::string in = d + "/foo.vk";
        write_file(in, member(text), mode);
        // The first entry is the access time and the second the modification time. They differ so
        // that exchanging them would be noticed.
        struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, in.c_str(), times, 0));
        std::string exe = VRAK_BINARY;
        // The shell changes directory first, so the path of the binary must still be valid from
        // there.
        std::string cmd = "cd '" + d + "' && '" + exe + "' -d foo.vk";
        ASSERT_EQ(0, system(cmd.c_str()));
        struct stat st;
        ASSERT_EQ(0, stat((d + "/foo").c_str(), &st));
        // The mask drops the file type and keeps the permissions together with the set-user-ID,
        // set-group-ID and sticky bits.
        EXPECT_EQ(mode, st.st_mode & 07777);
        // The value set before the run is expected, although reading the input may have moved the
        // input's own access time.
        EXPECT_EQ(1000000000, st.st_atim.tv_sec);
        EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
        // A failing access shows that the input was removed after its attributes were copied.
        EXPECT_NE(0, access(in.c_str(), F_OK));
        std::filesystem::remove_all(d);
    }
}

// A time stored in the member takes precedence over the modification time of the compressed file,
// which here is simply when the test wrote it.
TEST(Files, StoredTimeStampRestored) {
    std::string d;
    run({.name = "prepare", .args = {"-V"}}, &d);
    write_file(d + "/foo.vk", member(text, 1500000000));
    std::string cmd = "cd '" + d + "' && '" + std::string(VRAK_BINARY) + "' -dv foo.vk 2>err";
    ASSERT_EQ(0, system(cmd.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat((d + "/foo").c_str(), &st));
    EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
    // Searched for rather than compared whole, because -v also prints the line with the
    // percentage.
    EXPECT_NE(std::string::npos, read_file(d + "/err").find("foo: time stamp restored\n"));
    std::filesystem::remove_all(d);
}

// Links are refused by default because replacing one would affect or separate other names. With -f
// only the named link goes and the data stays under the other name; with -c nothing is removed, so
// no force is needed.
TEST(Files, LinksWithForceOrStdout) {
    const Case cases[] = {
        {.name = "symlink -f: target's data under the link's name, link removed", .args = {"-f", "l"},
         .err = "", .before = {file("t", text), symlink("l", "t")},
         .after = {file("t", text), absent("l"), present("l.vk")}},
        {.name = "symlink -c", .args = {"-c", "l"}, .err = "", .before = {file("t", text), symlink("l", "t")},
         .after = {file("t", text), present("l"), absent("l.vk")}},
        {.name = "hard link -f", .args = {"-f", "a"}, .err = "",
         .before = {file("a", text), hardlink("b", "a")},
         .after = {absent("a"), file("b", text), present("a.vk")}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Files, DirectoryTimesRestoredAfterRecursion) {
    std::string d;
    run({.name = "prepare", .args = {"-V"}}, &d);
    write_file(d + "/dir/a", text);
    write_file(d + "/dir/sub/b", text);
    // Set only after the files are written, since creating an entry changes its directory's
    // modification time. Compressing does the same by adding a.vk and removing a, so the times
    // survive only if they are put back afterwards.
    struct timespec times[2] = {{1100000000, 0}, {1300000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (d + "/dir/sub").c_str(), times, 0));
    ASSERT_EQ(0, utimensat(AT_FDCWD, (d + "/dir").c_str(), times, 0));
    std::string cmd = "cd '" + d + "' && '" + std::string(VRAK_BINARY) + "' -r dir";
    ASSERT_EQ(0, system(cmd.c_str()));
    for (const char* sub : {"/dir", "/dir/sub"}) {
        struct stat st;
        ASSERT_EQ(0, stat((d + sub).c_str(), &st));
        EXPECT_EQ(1300000000, st.st_mtim.tv_sec) << sub;
        EXPECT_EQ(1100000000, st.st_atim.tv_sec) << sub;
    }
    // Proves that the recursion reached the subdirectory; otherwise directories left untouched
    // would pass the time checks too.
    EXPECT_EQ(0, access((d + "/dir/sub/b.vk").c_str(), F_OK));
    std::filesystem::remove_all(d);
}

// Files with a known suffix are decompressed at both depths, while c.txt is passed over without a
// message, as -r hides the unknown suffix warning.
TEST(Files, Recursion) {
    const std::string m = member(text);
    check({.name = "-dr", .args = {"-dr", "d"}, .err = "",
           .before = {file("d/a.vk", m), file("d/e/b.vk", m), file("d/c.txt", "x")},
           .after = {file("d/a", text), file("d/e/b", text), absent("d/a.vk"), file("d/c.txt", "x")}});
}

// Without operands the data comes from standard input, and the -tv line has no name before OK. A
// lone "-" does not mean standard input: it is looked up like other names, which is why the
// complaint names "-.vk".
TEST(Files, StandardInput) {
    const std::string m = member(text);
    check({.name = "stdin decompress", .args = {"-d"}, .input = m, .out = text, .err = "", .status = 0});
    check({.name = "stdin -t -v", .args = {"-tv"}, .input = m, .out = "", .err = " OK\n"});
    check({.name = "lone - is a file name", .args = {"-d", "-"}, .err = "-.vk: No such file or directory\n",
           .status = 1});
}

}  // namespace
}  // namespace e2e
