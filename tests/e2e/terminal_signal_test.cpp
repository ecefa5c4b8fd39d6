// Terminals in the way of standard input or output, and signals during a
// long run: these need a pseudo-terminal or a live process, so they are not
// table rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs vrak with args in dir (the current directory when empty), the slave
// side of a new pseudo-terminal as standard input (tty_in) or standard output,
// and standard error captured. Once the overwrite question has appeared on
// standard error, answer is typed on the terminal, or sig sent when not 0.
Result run_on_terminal(const std::vector<std::string>& args, bool tty_in,
                       const std::string& dir = "", const std::string& answer = "", int sig = 0) {
    Result r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return r;
    }
    std::string slave_name = ptsname(master);
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
        int slave = open(slave_name.c_str(), O_RDWR);
        int devnull = open("/dev/null", O_RDWR);
        dup2(tty_in ? slave : devnull, 0);
        dup2(tty_in ? devnull : slave, 1);
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(master);
        signal(SIGINT, SIG_DFL);
        std::vector<char*> argv{const_cast<char*>("vrak")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRAK_BINARY, argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    bool asked = answer.empty() && sig == 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) {
        r.err.append(buf, static_cast<size_t>(n));
        if (!asked && r.err.find("(y or n)? ") != std::string::npos) {
            asked = true;
            if (sig != 0) {
                kill(pid, sig);
            } else if (write(master, answer.data(), answer.size()) !=
                       static_cast<ssize_t>(answer.size())) {
                ADD_FAILURE() << "cannot type the answer";
            }
        }
    }
    close(err_pipe[0]);
    int st;
    waitpid(pid, &st, 0);
    close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TEST(Terminal, RefusesToWriteCompressedDataToATerminal) {
    Result r = run_on_terminal({}, false);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "vrak: compressed data not written to a terminal. Use -f to force compression.\n"
        "For help, type: vrak -h\n",
        r.err);
}

TEST(Terminal, RefusesToReadCompressedDataFromATerminal) {
    Result r = run_on_terminal({"-d"}, true);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "vrak: compressed data not read from a terminal. Use -f to force decompression.\n"
        "For help, type: vrak -h\n",
        r.err);
}

// The overwrite question on a terminal: only an answer beginning with y
// replaces the existing file; anything else, and an interrupt while the
// question waits, leaves it exactly as it was.
TEST(Terminal, OverwriteQuestion) {
    const std::string text = "decompressed text\n";
    const std::string m = member(text);
    const std::string question = "vrak: foo already exists; do you wish to overwrite (y or n)? ";
    struct Row {
        const char* name;
        std::string answer;
        int sig;
        int status;
        std::string err;
        bool replaced;
    } rows[] = {
        {"n", "n\n", 0, 2, question + "\tnot overwritten\n", false},
        {"no", "no\n", 0, 2, question + "\tnot overwritten\n", false},
        {"empty line", "\n", 0, 2, question + "\tnot overwritten\n", false},
        {"end of input", "\x04", 0, 2, question + "\tnot overwritten\n", false},
        {"y", "y\n", 0, 0, question, true},
        {"Yes", "Yes\n", 0, 0, question, true},
        {"SIGINT", "", SIGINT, 1, question, false},
        {"SIGTERM", "", SIGTERM, 1, question, false},
        {"SIGHUP", "", SIGHUP, 1, question, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = (fs::temp_directory_path() / "vrak-ask-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(dir.data()));
        write_file(dir + "/foo.vk", m);
        write_file(dir + "/foo", "keep this", 0640);
        Result r = run_on_terminal({"-d", "foo.vk"}, true, dir, row.answer, row.sig);
        EXPECT_EQ(row.status, r.status);
        EXPECT_EQ(row.err, r.err);
        if (row.replaced) {
            EXPECT_EQ(text, read_file(dir + "/foo"));
            EXPECT_FALSE(fs::exists(dir + "/foo.vk"));
        } else {
            EXPECT_EQ("keep this", read_file(dir + "/foo"));
            EXPECT_EQ(0640u, static_cast<unsigned>(fs::status(dir + "/foo").permissions()));
            EXPECT_EQ(m, read_file(dir + "/foo.vk"));
        }
        fs::remove_all(dir);
    }
    // Compressing: the existing member is kept as well.
    std::string dir = (fs::temp_directory_path() / "vrak-ask-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    write_file(dir + "/a", text);
    write_file(dir + "/a.vk", m);
    Result r = run_on_terminal({"a"}, true, dir, "n\n");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("vrak: a.vk already exists; do you wish to overwrite (y or n)? \tnot overwritten\n",
              r.err);
    EXPECT_EQ(m, read_file(dir + "/a.vk"));
    EXPECT_EQ(text, read_file(dir + "/a"));
    fs::remove_all(dir);
}

// A large input whose compression takes long enough to be interrupted.
std::string make_big_input(const std::string& dir) {
    std::string path = dir + "/big";
    std::string chunk;
    uint32_t x = 12345;
    for (int i = 0; i < (1 << 20); i++) {
        x = x * 1103515245u + 12345u;
        chunk.push_back(static_cast<char>('a' + ((x >> 16) % 20)));
    }
    std::string data;
    for (int i = 0; i < 48; i++) data += chunk;
    write_file(path, data);
    return data;
}

// A path in single quotes for the shell.
std::string shell_quoted(const std::string& path) {
    std::string q(1, '\'');
    q += path;
    q += '\'';
    return q;
}

// Whether out holds all of data: as it is after a decompression, or as a
// member that decompresses to it.
bool output_is_whole(const std::string& out, const std::string& data, bool decompressed) {
    if (decompressed) return data == read_file(out);
    std::string check = out + ".check";
    std::string cmd = shell_quoted(VRAK_BINARY) + " -dc " + shell_quoted(out) + " >" +
                      shell_quoted(check) + " 2>/dev/null";
    bool whole = system(cmd.c_str()) == 0 && data == read_file(check);
    fs::remove(check);
    return whole;
}

// Starts vrak on a large input, sends sig once the output exists, and checks
// that the run ended through the handler and left the input and no output.
// With ignored set, the interrupt is ignored from the start: the run must
// then finish as if nothing happened.
void interrupt_run(const std::vector<std::string>& args, const std::string& output, int sig,
                   bool ignored = false) {
    std::string dir = (fs::temp_directory_path() / "vrak-sig-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    std::string data = make_big_input(dir);
    std::string input = dir + "/big";
    if (args[0] == "-d") {
        // Compress it first so that there is a member to decompress.
        ASSERT_EQ(0, system((shell_quoted(VRAK_BINARY) + " -1 " + shell_quoted(input)).c_str()));
        input += ".vk";
    }
    std::string before = read_file(input);

    // A run that finished before the signal could land (possible on a loaded
    // machine, decoding is fast) proves nothing: put the input back and retry.
    for (int attempt = 0;; attempt++) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            std::vector<char*> argv{const_cast<char*>("vrak")};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            signal(SIGINT, ignored ? SIG_IGN : SIG_DFL);
            execv(VRAK_BINARY, argv.data());
            _exit(127);
        }
        // Wait until the output exists, so that the signal lands mid-run and not
        // before the handler is installed (a loaded machine or a sanitized build
        // can take long to get there).
        std::string out = dir + "/" + output;
        for (int i = 0; i < 30000 && access(out.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Stopping it first keeps a fast run from finishing before the signal
        // lands; the signal is taken as soon as it continues.
        kill(pid, SIGSTOP);
        kill(pid, sig);
        kill(pid, SIGCONT);
        int st;
        waitpid(pid, &st, 0);
        // The signal can also land after the output was finished and released
        // but before the input was removed: both files are then whole, which is
        // right, but again proves nothing.
        bool finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        bool late = WIFEXITED(st) && WEXITSTATUS(st) == 1 && access(out.c_str(), F_OK) == 0 &&
                    before == read_file(input) && output_is_whole(out, data, args[0] == "-d");
        if (!ignored && attempt < 8 && (finished || late)) {
            fs::remove(out);
            write_file(input, before);
            continue;
        }
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
            EXPECT_NE(0, access(input.c_str(), F_OK)) << "input not replaced";
            std::string cmd = shell_quoted(VRAK_BINARY) + " -dc " + shell_quoted(out) + " >" +
                              shell_quoted(dir + "/check");
            EXPECT_EQ(0, system(cmd.c_str()));
            EXPECT_TRUE(data == read_file(dir + "/check")) << "output incomplete";
            fs::remove_all(dir);
            return;
        }
        EXPECT_TRUE(WIFEXITED(st)) << "killed by the signal instead of the handler";
        if (WIFEXITED(st)) {
            EXPECT_EQ(1, WEXITSTATUS(st));
        }
        EXPECT_NE(0, access(out.c_str(), F_OK)) << output << " left behind";
        EXPECT_TRUE(before == read_file(input)) << "input changed";
        fs::remove_all(dir);
        return;
    }
}

TEST(Signals, InterruptDuringCompressionLeavesInputAndNoOutput) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        interrupt_run({"-9", "big"}, "big.vk", sig);
    }
}

// Worker threads run with every signal blocked: the handler still runs on the
// calling thread, which removes the output before any worker is joined.
TEST(Signals, InterruptDuringParallelCompressionLeavesInputAndNoOutput) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        interrupt_run({"-T4", "-9", "big"}, "big.vk", sig);
    }
}

TEST(Signals, InterruptDuringDecompressionLeavesInputAndNoOutput) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        interrupt_run({"-d", "big.vk"}, "big", sig);
    }
}

// A run started with the interrupt ignored (in the background) keeps
// ignoring it.
TEST(Signals, IgnoredInterruptIsNotHandled) {
    interrupt_run({"-1", "big"}, "big.vk", SIGINT, true);
}

}  // namespace
}  // namespace e2e
