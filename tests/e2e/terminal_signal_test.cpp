// Terminals in the way of standard input or output, and signals during a
// long run: these need a pseudo-terminal or a live process, so they are not
// table rows.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs vrak with args, the slave side of a new pseudo-terminal as standard
// input (tty_in) or standard output, and standard error captured.
Result run_on_terminal(const std::vector<std::string>& args, bool tty_in) {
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
        int slave = open(slave_name.c_str(), O_RDWR);
        int devnull = open("/dev/null", O_RDWR);
        dup2(tty_in ? slave : devnull, 0);
        dup2(tty_in ? devnull : slave, 1);
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        std::vector<char*> argv{const_cast<char*>("vrak")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRAK_BINARY, argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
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
    EXPECT_EQ("vrak: compressed data not written to a terminal. Use -f to force compression.\n"
              "For help, type: vrak -h\n",
              r.err);
}

TEST(Terminal, RefusesToReadCompressedDataFromATerminal) {
    Result r = run_on_terminal({"-d"}, true);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("vrak: compressed data not read from a terminal. Use -f to force decompression.\n"
              "For help, type: vrak -h\n",
              r.err);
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

void interrupt_run(const std::vector<std::string>& args, const std::string& output, int sig) {
    std::string dir = (fs::temp_directory_path() / "vrak-sig-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    std::string data = make_big_input(dir);
    std::string input = dir + "/big";
    if (args[0] == "-d") {
        // Compress it first so that there is a member to decompress.
        std::string cmd = "'" + std::string(VRAK_BINARY) + "' -1 '" + input + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        input += ".vk";
    }
    std::string before = read_file(input);

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        std::vector<char*> argv{const_cast<char*>("vrak")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        signal(SIGINT, SIG_DFL);
        execv(VRAK_BINARY, argv.data());
        _exit(127);
    }
    // Wait until the output exists, so that the signal lands mid-run.
    std::string out = dir + "/" + output;
    for (int i = 0; i < 2000 && access(out.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, sig);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st)) << "killed by the signal instead of the handler";
    if (WIFEXITED(st)) {
        EXPECT_EQ(1, WEXITSTATUS(st));
    }
    EXPECT_NE(0, access(out.c_str(), F_OK)) << output << " left behind";
    EXPECT_TRUE(before == read_file(input)) << "input changed";
    fs::remove_all(dir);
}

TEST(Signals, InterruptDuringCompressionLeavesInputAndNoOutput) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        interrupt_run({"-9", "big"}, "big.vk", sig);
    }
}

TEST(Signals, InterruptDuringDecompressionLeavesInputAndNoOutput) {
    interrupt_run({"-d", "big.vk"}, "big", SIGINT);
}

}  // namespace
}  // namespace e2e
