// Program names, the VRAK variable, options and texts, end to end.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// Runs the vrak command with chosen arguments, program names, environment variables and standard
// input, and compares its output, exit status and remaining files with what each case states. Most
// tests are tables of Case values handed one by one to check. Where only a part of the output
// matters, run returns a Result for the test to examine itself. The expected texts are joined from
// the strings defined here, so a reworded usage line is changed in one place.
const std::string identity = "vrak 1.0 (2026-12-22)\n";
// Also stands alone after the refusal of -Z and --lzw, while the other rejected options are
// answered with the full help.
const std::string usage = "usage: vrak [-cdfhlLnrtvV19] [-S suffix] [file ...]\n";
const std::string help_body =
    " -c --stdout      write on standard output, keep original files unchanged\n"
    " -d --decompress  decompress\n"
    " -f --force       force overwrite of output file and compress links\n"
    " -h --help        give this help\n"
    " -k --keep        keep (don't delete) input files\n"
    " -l --list        list .vk file contents\n"
    " -L --license     display software license\n"
    " -n --no-name     do not save or restore the original name\n"
    " -q --quiet       suppress all warnings\n"
    " -r --recurse     recurse through directories\n"
    " -S .suf  --suffix .suf     use suffix .suf instead of .vk\n"
    " -t --test        test compressed file integrity\n"
    " -T N  --threads=N  use N threads (0, the default: all processors)\n"
    " -v --verbose     verbose mode\n"
    " -V --version     display version number\n"
    " -1 --fast        compress faster\n"
    " -9 --best        compress better\n"
    " --extreme        compress to the smallest members, slowly (-1 to -9: effort)\n"
    " file...          files to (de)compress. If none given, use standard input.\n";
// Strings at namespace scope are initialized in the order they are defined in a file, so the three
// parts must stay above this line.
const std::string help = identity + usage + help_body;
const std::string text = "some text some text some text\n";

// Covers the informational options and each kind of rejected option. An abbreviated long option is
// reported under its full name, so --he=1 complains about --help, while --ver fits both --verbose
// and --version and is ambiguous. In the case with -h before -Z, the help ends the run before -Z
// can be refused.
TEST(Driver, Texts) {
    const Case cases[] = {
        {.name = "-V", .args = {"-V"}, .out = "",
         .err = identity + "Compilation options:\nDIRENT UTIME STDC_HEADERS HAVE_UNISTD_H ASMV \n"},
        {.name = "-h", .args = {"-h"}, .out = "", .err = help},
        {.name = "--help", .args = {"--help"}, .out = "", .err = help},
        {.name = "unknown option", .args = {"-x"}, .out = "", .err = "vrak: illegal option -- x\n" + help,
         .status = 1},
        {.name = "unknown long option", .args = {"--foo=bar"}, .out = "",
         .err = "vrak: unrecognized option `--foo=bar'\n" + help,
         .status = 1},
        {.name = "ambiguous", .args = {"--ver"}, .err = "vrak: option `--ver' is ambiguous\n" + help,
         .status = 1},
        {.name = "argument not allowed", .args = {"--he=1"},
         .err = "vrak: option `--help' doesn't allow an argument\n" + help,
         .status = 1},
        {.name = "missing short argument", .args = {"-S"},
         .err = "vrak: option requires an argument -- S\n" + help,
         .status = 1},
        {.name = "missing long argument", .args = {"--suffix"},
         .err = "vrak: option `--suffix' requires an argument\n" + help,
         .status = 1},
        {.name = "-Z", .args = {"-Z"}, .err = "vrak: -Z not supported in this version\n" + usage,
         .status = 1},
        {.name = "--lzw", .args = {"--lzw"}, .err = "vrak: -Z not supported in this version\n" + usage,
         .status = 1},
        {.name = "-L", .args = {"-L"}, .status = 0},
        {.name = "help wins in order", .args = {"-h", "-Z"}, .err = help},
        {.name = ".exe stripped", .args = {"-V"}, .program = "some/where/vrak.exe",
         .err = identity + "Compilation options:\nDIRENT UTIME STDC_HEADERS HAVE_UNISTD_H ASMV \n"},
        {.name = "no arguments at all: compresses standard input", .program = "",
         .input = text, .err = "", .status = 0},
    };
    for (const Case& c : cases) check(c);
    // The -L row in the table states no text, so the notice is checked here by its shape: the
    // identity line must come first, at offset 0, and the number of lines must match.
    Result r = run({.args = {"-L"}});
    EXPECT_EQ(0, r.err.find(identity));
    int lines = 0;
    // Each comparison adds 0 or 1, so a last line without its newline would not be counted.
    for (char ch : r.err) lines += ch == '\n';
    EXPECT_EQ(15, lines);  // the identity line and 14 notice lines
}

// The longest suffix accepted is 30 characters; 31 are refused and the suffix is quoted in the
// message. An empty suffix is refused when compressing, where the output would get the input's own
// name, but accepted when decompressing.
TEST(Driver, Suffix) {
    const Case cases[] = {
        {.name = "empty when compressing", .args = {"-S", "", "a"},
         .err = "vrak: incorrect suffix ''\n", .status = 1, .before = {file("a", text)},
         .after = {file("a", text)}},
        {.name = "31 characters", .args = {"-S", std::string(31, 'x'), "a"},
         .err = "vrak: incorrect suffix '" + std::string(31, 'x') + "'\n", .status = 1,
         .before = {file("a", text)}},
        {.name = "30 characters", .args = {"-S", std::string(30, 'x'), "a"}, .err = "",
         .before = {file("a", text)}, .after = {present("a" + std::string(30, 'x')), absent("a")}},
        {.name = "empty when decompressing", .args = {"-d", "-S", "", "-c", "a.vk"}, .out = text,
         .err = "", .before = {file("a.vk", member(text))}},
        {.name = "--suffix=.x", .args = {"--suffix=.x", "a"}, .err = "",
         .before = {file("a", text)}, .after = {present("a.x")}},
        {.name = "--suf .x", .args = {"--suf", ".x", "a"}, .err = "",
         .before = {file("a", text)}, .after = {present("a.x")}},
    };
    for (const Case& c : cases) check(c);
}

// The last part of the program's path selects the mode. In these cases "un" at the start or after
// one letter decompresses, and vkcat or xcat decompresses to standard output. The xxcat case
// proves compression by its status 0: its input is plain text, which decompression would reject as
// not in vrak format.
TEST(Driver, ProgramNames) {
    const std::string m = member(text);
    const Case cases[] = {
        {.name = "unvrak", .args = {"a.vk"}, .program = "bin/unvrak", .err = "",
         .before = {file("a.vk", m)}, .after = {file("a", text), absent("a.vk")}},
        {.name = "vunzip-like", .args = {"a.vk"}, .program = "vunx", .err = "",
         .before = {file("a.vk", m)}, .after = {file("a", text)}},
        {.name = "vkcat", .args = {"a.vk"}, .program = "bin/vkcat", .out = text, .err = "",
         .before = {file("a.vk", m)}, .after = {file("a.vk", m), absent("a")}},
        {.name = "four letters ending in cat", .args = {"a.vk"}, .program = "xcat", .out = text,
         .before = {file("a.vk", m)}},
        {.name = "five letters ending in cat: compresses", .args = {"-c", "a"}, .program = "xxcat",
         .err = "", .status = 0, .before = {file("a", text)}, .after = {file("a", text)}},
        {.name = "case-sensitive", .args = {"a"}, .program = "UNvrak", .err = "",
         .before = {file("a", text)}, .after = {present("a.vk")}},
    };
    for (const Case& c : cases) check(c);
}

// Words from VRAK are placed before the command line's, and of -q and -v the later one wins, so
// the command line can override the variable. POSIXLY_CORRECT counts even when its value is empty:
// -dc then becomes a file name, b.vk draws a warning, and the missing file raises the exit status
// to 1.
TEST(Driver, EnvironmentAndOrder) {
    const std::string m = member(text);
    const Case cases[] = {
        {.name = "VRAK words are operands before the command line's",
         .args = {"-dc", "b.vk"}, .out = "B" + text, .err = "",
         .before = {file("a.vk", member("B")), file("b.vk", m)}, .env = {{"VRAK", "a.vk"}}},
        {.name = "blanks and tabs only", .args = {"-dc", "b.vk"}, .out = text, .err = "",
         .before = {file("b.vk", m)}, .env = {{"VRAK", " \t  "}}},
        {.name = "command line -q overrides VRAK -v", .args = {"-q", "-t", "b.vk"}, .err = "",
         .before = {file("b.vk", m)}, .env = {{"VRAK", "-v"}}},
        {.name = "-q then -v is verbose", .args = {"-q", "-v", "-t", "b.vk"},
         .err = "b.vk:\t\t\t OK\n", .before = {file("b.vk", m)}},
        {.name = "-v then -q is quiet", .args = {"-v", "-q", "-t", "b.vk"}, .err = "",
         .before = {file("b.vk", m)}},
        {.name = "-- ends options", .args = {"-dc", "--", "-v.vk"}, .out = text, .err = "",
         .before = {file("-v.vk", m)}},
        {.name = "permutation", .args = {"b.vk", "-dc"}, .out = text, .err = "",
         .before = {file("b.vk", m)}},
        {.name = "POSIXLY_CORRECT stops at the first operand", .args = {"b.vk", "-dc"},
         .err = "vrak: b.vk already has .vk suffix -- unchanged\n-dc: No such file or directory\n",
         .status = 1, .before = {file("b.vk", m)}, .env = {{"POSIXLY_CORRECT", ""}}},
        {.name = "abbreviation", .args = {"--std", "--dec", "b.vk"}, .out = text,
         .before = {file("b.vk", m)}},
        // A rejected option is a failure wherever it stands, and the operands
        // stay untouched.
        {.name = "rejected option in VRAK", .args = {"a"},
         .err = "vrak: unrecognized option `--frobnicate'\n" + help, .status = 1,
         .before = {file("a", text)}, .after = {file("a", text), absent("a.vk")},
         .env = {{"VRAK", "--frobnicate"}}},
        {.name = "-T without its number", .args = {"a", "-T"},
         .err = "vrak: option requires an argument -- T\n" + help, .status = 1,
         .before = {file("a", text)}, .after = {file("a", text), absent("a.vk")}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Driver, Levels) {
    // The extra-flags byte of the member records levels 1 and 9.
    auto xfl = [](const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        Case c{.args = args, .input = "abcabcabc", .env = env};
        // Added after the caller's options, so the order of the level digits under test is
        // unchanged.
        c.args.push_back("-c");
        Result r = run(c);
        // Offset 8 follows the two magic bytes, method, flags and four time bytes. Output too
        // short to hold it gives -1, which equals none of the expected values, and the cast
        // through unsigned char keeps a byte of 255 from looking like that -1.
        return r.out.size() > 8 ? static_cast<int>(static_cast<unsigned char>(r.out[8])) : -1;
    };
    // Without a level the byte is 0, as it is for -3 below; 4 marks the fastest level and 2 the
    // best.
    EXPECT_EQ(0, xfl({}));
    EXPECT_EQ(4, xfl({"--fast"}));
    EXPECT_EQ(2, xfl({"--best"}));
    EXPECT_EQ(0, xfl({"-3"}));
    // The last digit wins: -9 alone would give 2.
    EXPECT_EQ(4, xfl({"-9", "-1"}));
    // VRAK is split at the blank into two options, and the -1 that follows from the command line
    // replaces its -9.
    EXPECT_EQ(4, xfl({"-1"}, {{"VRAK", "-9 -v"}}));
    EXPECT_EQ(2, xfl({}, {{"VRAK", "-9"}}));
}

}  // namespace
}  // namespace e2e
