/*
 * Drives the option scanner through whole argument vectors and checks what it returns, prints and
 * leaves behind. Most of the cases are rows of one table: a single parameterized test builds an
 * argv from a row, scans until -1, folds the results into one string and compares that, the final
 * optind, the order of argv, stderr and optopt. Separate tests cover the initial globals, storing
 * through a flag pointer, calls after the end and an empty vector. The scanner keeps its state in
 * process-wide globals, so a test that scans first sets optind to 0.
 */
#include "getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace vrak {
namespace {

// One name is the beginning of others: after them (and after an ambiguity), or before them.
constexpr long_option_entry kShortLast[] = {
    {"color", no_argument, nullptr, 'C'},
    {"colour", no_argument, nullptr, 'U'},
    {"col", optional_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};
// Here the exact name stands before the longer one, so a scanner that lets a later partial match
// spoil an earlier exact one fails. "--colo" is longer than "col" and fits only "color", hence C.
constexpr long_option_entry kShortFirst[] = {
    {"col", no_argument, nullptr, 'c'},
    {"color", no_argument, nullptr, 'C'},
    {nullptr, 0, nullptr, 0},
};

// Rows are initialized by position, so one that needs a late field has to spell out the defaults
// before it. The last three fields are all bool: reordering them still compiles but silently
// changes what the rows mean.
struct ScanCase {
    const char* name;
    std::vector<std::string> args;        // the elements behind element 0
    std::string calls;                    // every result before -1, blank-separated: code[=optarg]
    // Index of the first element left as an operand, or argc if there is none.
    int optind;                           // after -1
    std::vector<std::string> after = {};  // the elements behind element 0 at the end; {}: as given
    std::string err = "";
    // Left at the value Whole stores before the scan unless a short option fails; long-option
    // errors do not change it. A later success keeps it too: plain getopt on "--a" rejects '-',
    // then accepts 'a', and '-' remains.
    int optopt = '?';
    const char* optstring = short_options;
    const long_option_entry* table = longopts;  // null: plain getopt
    bool posix = false;                         // POSIXLY_CORRECT defined (empty)
    bool long_only = false;
    // Suppresses the messages only; the '?' results and optopt are expected as usual.
    bool silent = false;  // opterr = 0
};

// In PermuteBlocksOfSeveralSizes the options -c, -S with its argument .x, and -d take four
// elements. They end up at indexes 1 to 4 with the operands a b x c behind them in their old
// order, so optind is 5.
const ScanCase kCases[] = {
    {"KeepAndItsAbbreviations", {"--k", "--kee", "-kc", "--keep"}, "k k k c k", 5},
    {"EndMarker", {"-c", "--", "-d"}, "c", 3},
    {"EndMarkerMovesBeforeOperands", {"-", "-c", "--", "-d"}, "c", 3, {"-c", "--", "-", "-d"}},
    {"Group", {"-cdf"}, "c d f", 2},
    {"AttachedArgument", {"-b16", "-cS.x"}, "b=16 c S=.x", 3},
    {"SeparateArgumentWhateverItIs", {"-b", "16", "-S", "-c"}, "b=16 S=-c", 5},
    {"MissingShortArgument", {"-S"}, "?", 2, {}, "./vk: option requires an argument -- S\n", 'S'},
    {"IllegalOptionGroupGoesOn", {"-xc"}, "? c", 2, {}, "./vk: illegal option -- x\n", 'x'},
    {"ColonIsNoOption", {"-:"}, "?", 2, {}, "./vk: illegal option -- :\n", ':'},
    {"Permute", {"a", "-c", "b"}, "c", 2, {"-c", "a", "b"}},
    {"PermuteBlocksOfSeveralSizes",
     {"a", "b", "-c", "x", "-S", ".x", "c", "-d"},
     "c S=.x d",
     5,
     {"-c", "-S", ".x", "-d", "a", "b", "x", "c"}},
    {"PosixlyCorrectStopsAtOperand",
     {"a", "-c", "b"},
     "",
     1,
     {},
     "",
     '?',
     short_options,
     longopts,
     true},
    {"LongAbbreviations", {"--verb", "--std", "--lis", "--fast", "--best"}, "v c l 1 9", 6},
    {"ThreadsAndItsNeighbours",
     {"--th=3", "-T", "0", "-T2", "--te", "--to", "--t"},
     "T=3 T=0 T=2 t c ?",
     8,
     {},
     "./vk: option `--t' is ambiguous\n"},
    {"LongAmbiguous",
     {"--ver", "--s", "--l", "--li"},
     "? ? ? ?",
     5,
     {},
     "./vk: option `--ver' is ambiguous\n./vk: option `--s' is ambiguous\n"
     "./vk: option `--l' is ambiguous\n./vk: option `--li' is ambiguous\n"},
    {"LongUnrecognized",
     {"--c", "--foo=bar"},
     "? ?",
     3,
     {},
     "./vk: unrecognized option `--c'\n./vk: unrecognized option `--foo=bar'\n"},
    {"LongArguments",
     {"--suffix=.x", "--suffix", ".x", "--suffix=", "--bits=16"},
     "S=.x S=.x S= b=16",
     6},
    {"LongSeparateArgumentWhateverItIs", {"--suffix", "--", "--bits", "-x"}, "S=-- b=-x", 5},
    {"LongMissingArgumentNamesTypedElement",
     {"--suf"},
     "?",
     2,
     {},
     "./vk: option `--suf' requires an argument\n"},
    {"LongNoArgumentAllowedNamesFullName",
     {"--he=1"},
     "?",
     2,
     {},
     "./vk: option `--help' doesn't allow an argument\n"},
    {"EmptyLongNameIsAmbiguous", {"--=x"}, "?", 2, {}, "./vk: option `--=x' is ambiguous\n"},
    {"ExactMatchWinsAfterAmbiguity",
     {"--col", "--co", "--colou"},
     "c ? U",
     4,
     {},
     "./vk: option `--co' is ambiguous\n",
     '?',
     short_options,
     kShortLast},
    {"ExactMatchWinsStandingFirst",
     {"--col", "--co", "--colo"},
     "c ? C",
     4,
     {},
     "./vk: option `--co' is ambiguous\n",
     '?',
     short_options,
     kShortFirst},
    {"LongOptionalArgument",
     {"--col=red", "--col", "red", "--col="},
     "c=red c c=",
     4,
     {"--col=red", "--col", "--col=", "red"},
     "",
     '?',
     short_options,
     kShortLast},
    {"ShortOptionalArgumentWithoutTable",
     {"-ofoo", "-o", "foo", "--a"},
     "o=foo o ? a",
     4,
     {"-ofoo", "-o", "--a", "foo"},
     "./vk: illegal option -- -\n",
     '-',
     "ao::",
     nullptr},
    {"ColonLeadLongMissingArgument",
     {"--bits"},
     ":",
     2,
     {},
     "./vk: option `--bits' requires an argument\n",
     '?',
     ":b:"},
    {"ColonLeadShortMissingArgument",
     {"-b"},
     ":",
     2,
     {},
     "./vk: option requires an argument -- b\n",
     'b',
     ":b:"},
    {"PlusLeadStopsAtOperand", {"-a", "x", "-b"}, "a", 2, {}, "", '?', "+ab:"},
    // The prefix is skipped on later calls too: the ':' behind it still counts.
    {"PlusColonLeadOnLaterCall",
     {"-a", "-b"},
     "a :",
     3,
     {},
     "./vk: option requires an argument -- b\n",
     'b',
     "+:ab:"},
    {"DashLeadReturnsOperandsInOrder",
     {"a", "-c", "b", "--", "-d"},
     "#1=a c #1=b",
     5,
     {},
     "",
     '?',
     "-ab:cdfhklLnqrS:tvVZ123456789"},
    {"OpterrZeroSilences",
     {"-x", "--foo", "--ver", "--he=1", "-S"},
     "? ? ? ? ?",
     6,
     {},
     "",
     'S',
     short_options,
     longopts,
     false,
     false,
     true},
    // In long-only mode the rest of a short-option group is tried as a long name first.
    {"LongOnly",
     {"-verb", "-c", "-b16", "-bits=3", "-cs", "--fast"},
     "v c b=16 b=3 c ? 1",
     7,
     {},
     "./vk: option `-cs' is ambiguous\n",
     '?',
     short_options,
     longopts,
     false,
     true},
    {"LongOnlyErrors",
     {"-help=1", "-xyz", "-:"},
     "? ? ?",
     4,
     {},
     "./vk: option `-help' doesn't allow an argument\n./vk: unrecognized option `-xyz'\n"
     "./vk: illegal option -- :\n",
     ':',
     short_options,
     longopts,
     false,
     true},
};

// Printable codes appear as the character, others as # and the number, so an operand returned as
// code 1 reads "#1=a". A null optarg adds nothing while an empty one adds a bare "=", which keeps
// "--col" (c) apart from "--col=" (c=). It reads the global optarg, so it has to run before the
// next scanner call.
std::string token(int code) {
    std::string t;
    if (code >= 32 && code < 127) {
        t.push_back(static_cast<char>(code));
    } else {
        t.append("#").append(std::to_string(code));
    }
    if (optarg != nullptr) t.append("=").append(optarg);
    return t;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase; without it a failure would dump the raw bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, Whole) {
    const ScanCase& c = GetParam();
    std::vector<std::string> storage = {"./vk"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    // The pointers are taken only once storage is complete, because growing it could move the
    // strings and leave them dangling.
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    // Both branches set the variable, so the environment the tests were started from cannot decide
    // whether operands are permuted.
    if (c.posix) {
        setenv("POSIXLY_CORRECT", "", 1);
    } else {
        unsetenv("POSIXLY_CORRECT");
    }
    // Zero makes the next call begin a new scan instead of continuing where the previous case
    // stopped.
    optind = 0;
    optopt = '?';
    opterr = c.silent ? 0 : 1;

    std::string calls;
    testing::internal::CaptureStderr();
    // The bound turns a scanner that never returns -1 into a failed comparison instead of a hang.
    for (int n = 0; n < 50; n++) {
        int code = c.table == nullptr ? getopt(argc, argv.data(), c.optstring)
                                      : _getopt_internal(argc, argv.data(), c.optstring, c.table,
                                                         nullptr, c.long_only ? 1 : 0);
        if (code == -1) break;
        if (!calls.empty()) calls += ' ';
        calls += token(code);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Undone here because later tests in the same process share the environment and opterr.
    unsetenv("POSIXLY_CORRECT");
    opterr = 1;

    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ(c.optind, optind);
    // Leaves out element 0 and the closing null pointer, from which no std::string may be built.
    std::vector<std::string> after(argv.begin() + 1, argv.end() - 1);
    EXPECT_EQ(c.after.empty() ? c.args : c.after, after);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.optopt, optopt);
}

INSTANTIATE_TEST_SUITE_P(Getopt, Scan, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ScanCase>& p) {
                             // Becomes part of the test name, as in Getopt/Scan.Whole/Group, so
                             // row names must be unique and made of letters, digits or
                             // underscores.
                             return std::string(p.param.name);
                         });

// Must run before any scan in the process (ctest runs each test on its own).
TEST(Getopt, InitialState) {
    // After Whole, optind holds the final index of its case, at least 1, which is why an earlier
    // scan would break this.
    EXPECT_EQ(0, optind);
    EXPECT_EQ(1, opterr);
    EXPECT_EQ('?', optopt);
    EXPECT_EQ(nullptr, optarg);
}

// An entry with a flag pointer makes the call return 0 and stores its value there: "--al"
// abbreviates alpha, so flag becomes 7. An entry without one returns its value directly.
TEST(Getopt, StoreToAndIndex) {
    int flag = 0;
    const long_option_entry table[] = {
        {"alpha", no_argument, &flag, 7},
        {"beta", required_argument, nullptr, 'b'},
        {nullptr, 0, nullptr, 0},
    };
    std::string a0 = "./vk", a1 = "--al", a2 = "--beta", a3 = "x", a4 = "--beta=";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    unsetenv("POSIXLY_CORRECT");
    optind = 0;
    int index = -1;
    EXPECT_EQ(0, getopt_long(5, argv, "", table, &index));
    EXPECT_EQ(7, flag);
    EXPECT_EQ(0, index);
    EXPECT_EQ('b', getopt_long(5, argv, "", table, &index));
    EXPECT_EQ(1, index);
    EXPECT_STREQ("x", optarg);
    // Reset so that the 1 expected below has to come from this call and not from the previous one.
    index = -1;
    EXPECT_EQ('b', getopt_long(5, argv, "", table, &index));
    EXPECT_EQ(1, index);
    // "--beta=" supplies an empty argument, which is not the same as a missing one.
    EXPECT_STREQ("", optarg);
    EXPECT_EQ(-1, getopt_long(5, argv, "", table, &index));
    // The call that ends the scan also clears the optarg left by the option before it.
    EXPECT_EQ(nullptr, optarg);
    EXPECT_EQ(5, optind);
}

// Calling again after the scan ended keeps answering -1 and leaves the permuted vector alone.
TEST(Getopt, CallsAfterEndStayAtEnd) {
    std::string a0 = "./vk", a1 = "a", a2 = "-c", a3 = "b";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    unsetenv("POSIXLY_CORRECT");
    optind = 0;
    EXPECT_EQ('c', getopt_long(4, argv, short_options, longopts, nullptr));
    // The first -1 finds "-c" already moved, or moves it, ahead of "a", giving optind 2. The
    // repeats would expose a scanner that exchanges the blocks again on each call.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(-1, getopt_long(4, argv, short_options, longopts, nullptr));
        EXPECT_EQ(2, optind);
        EXPECT_STREQ("-c", argv[1]);
        EXPECT_STREQ("a", argv[2]);
        EXPECT_STREQ("b", argv[3]);
    }
}

// With argc 0 there is not even an element 0 to skip, so optind stays 0 instead of advancing to 1.
TEST(Getopt, EmptyVector) {
    char* argv[] = {nullptr};
    optind = 0;
    EXPECT_EQ(-1, getopt(0, argv, short_options));
    EXPECT_EQ(0, optind);
}

}  // namespace
}  // namespace vrak
