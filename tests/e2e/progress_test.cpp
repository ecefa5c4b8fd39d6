// The progress display of -v: standard error on a pseudo-terminal, and an
// input that arrives slowly (a pipe fed a little at a time) or an output that
// drains slowly (a slow reader), so that the file takes more than a second.
// The display must show up, go before the -v line or a fatal message, and
// leave the terminal showing what it shows without it; without a terminal,
// -v or with -q nothing of it may reach standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

enum class Input {
    text_stream,            // standard input: text, a little at a time
    member_stream,          // standard input: a member in stored blocks, a little at a time
    corrupt_stream,         // the same, with a wrong CRC at the end
    file_slow_reader,       // a 4 MiB member in big.vk; standard output drained slowly
    stdin_file_slow_reader  // the same file as standard input
};

bool from_file(Input input) {
    return input == Input::file_slow_reader || input == Input::stdin_file_slow_reader;
}

struct Row {
    const char* name;
    std::vector<std::string> args;
    Input input;
    bool terminal = true;          // standard error on the terminal (else a pipe)
    bool stdout_terminal = false;  // standard output on the terminal as well
    bool shown = true;             // the display must appear
    bool percent = false;          // with the share done and the time left
};

constexpr size_t chunk = 4096;
constexpr int64_t feed_ns = 40000000;         // one chunk every 40 ms
constexpr int64_t drain_ns = 100000000;       // 64 KiB read every 100 ms
constexpr int64_t quiet_run_ns = 1500000000;  // rows without a display run this long
constexpr int64_t give_up_ns = 20000000000;   // a display never came
constexpr size_t big_size = 4 << 20;

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string pseudo_text(size_t n, uint32_t seed) {
    static const char* const words[] = {"slowly ",  "the ",   "river ", "carries ",
                                        "pebbles ", "down\n", "and ",   "sand "};
    std::string s;
    while (s.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        s += words[seed >> 29];
    }
    s.resize(n);
    return s;
}

// A stored block (not the last) of data.
std::string stored_block(const std::string& data) {
    std::string b(1, '\0');
    size_t n = data.size();
    b.push_back(static_cast<char>(n & 0xff));
    b.push_back(static_cast<char>(n >> 8));
    b.push_back(static_cast<char>(~n & 0xff));
    b.push_back(static_cast<char>((~n >> 8) & 0xff));
    return b + data;
}

// The standard input of a row, produced a chunk at a time for as long as the
// run needs it, and its end.
class Feed {
  public:
    explicit Feed(Input input) : input_(input) {}
    std::string start() const {
        return input_ == Input::text_stream ? "" : hex("1f 8b 08 00 00 00 00 00 00 03");
    }
    std::string next() {
        std::string data = pseudo_text(chunk, static_cast<uint32_t>(plain_.size()));
        plain_ += data;
        return input_ == Input::text_stream ? data : stored_block(data);
    }
    std::string end() {
        if (input_ == Input::text_stream) return "";
        uint32_t crc = crc32(plain_);
        if (input_ == Input::corrupt_stream) crc ^= 1;
        return hex("01 00 00 ff ff") + le32(crc) + le32(static_cast<uint32_t>(plain_.size()));
    }

  private:
    Input input_;
    std::string plain_;
};

struct SlowResult {
    std::string err;  // what standard error (the terminal) received
    std::string out;
    std::string in;  // standard input as it was sent
    int status = -1;
};

bool display_seen(const std::string& err) { return err.find("/s") != std::string::npos; }

// Runs vrak with the row's arguments in dir, feeding or draining slowly until
// a display appears on the terminal (rows that expect one) or for 1.5 s.
SlowResult run_slowly(const Row& row, const std::string& dir) {
    SlowResult r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return r;
    }
    std::string slave_name = ptsname(master);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, with the terminal as its controlling terminal
        // and the program in its foreground.
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || chdir(dir.c_str()) != 0) _exit(127);
        termios t;
        tcgetattr(slave, &t);
        t.c_oflag &= ~OPOST;  // the bytes as written, no newline translation
        tcsetattr(slave, TCSANOW, &t);
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        ioctl(slave, TIOCSWINSZ, &ws);
        int devnull =
            open(row.input == Input::stdin_file_slow_reader ? "big.vk" : "/dev/null", O_RDONLY);
        dup2(from_file(row.input) ? devnull : in[0], 0);
        dup2(row.stdout_terminal ? slave : out[1], 1);
        dup2(row.terminal ? slave : err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], master, slave, devnull})
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        unsetenv("VRAK");
        unsetenv("POSIXLY_CORRECT");
        std::vector<char*> argv{const_cast<char*>("vrak")};
        for (const auto& a : row.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRAK_BINARY, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int fd_in = from_file(row.input) ? (close(in[1]), -1) : in[1];
    int fd_out = row.stdout_terminal ? (close(out[0]), -1) : out[0];
    // The terminal stays open until the end, even when unused: its last
    // close would hang up the child.
    int fd_err = row.terminal ? (close(err[0]), master) : err[0];
    if (fd_in >= 0) fcntl(fd_in, F_SETFL, O_NONBLOCK);

    Feed feed(row.input);
    std::string pending = fd_in >= 0 ? feed.start() : "";
    const int64_t start = now_ns();
    int64_t next_feed = start;
    int64_t next_drain = start;
    bool ending = false;  // the end of the input is queued
    char buf[65536];
    while (fd_err >= 0 || fd_out >= 0) {
        int64_t t = now_ns();
        bool slow =
            row.shown ? !display_seen(r.err) && t - start < give_up_ns : t - start < quiet_run_ns;
        if (fd_in >= 0 && !ending && pending.empty() && t >= next_feed) {
            if (slow) {
                pending = feed.next();
                next_feed = t + feed_ns;
            } else {
                pending = feed.end();
                ending = true;
            }
        }
        if (fd_in >= 0 && !pending.empty()) {
            ssize_t n = write(fd_in, pending.data(), pending.size());
            if (n > 0) {
                r.in += pending.substr(0, static_cast<size_t>(n));
                pending.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN) {
                pending.clear();
                ending = true;
            }
        }
        if (fd_in >= 0 && ending && pending.empty()) {
            close(fd_in);
            fd_in = -1;
        }

        pollfd p[3];
        int np = 0, ierr = -1, iout = -1, iin = -1;
        if (fd_err >= 0) {
            p[np] = {fd_err, POLLIN, 0};
            ierr = np++;
        }
        bool may_drain = fd_out >= 0 && (!slow || !from_file(row.input) || t >= next_drain);
        if (may_drain) {
            p[np] = {fd_out, POLLIN, 0};
            iout = np++;
        }
        if (fd_in >= 0 && !pending.empty()) {
            p[np] = {fd_in, POLLOUT, 0};
            iin = np++;
        }
        (void)iin;
        if (poll(p, static_cast<nfds_t>(np), 10) < 0 && errno != EINTR) break;
        if (ierr >= 0 && (p[ierr].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(fd_err, buf, sizeof buf);
            if (n <= 0) {
                if (fd_err != master) close(fd_err);
                fd_err = -1;
            } else {
                r.err.append(buf, static_cast<size_t>(n));
            }
        }
        if (iout >= 0 && (p[iout].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(fd_out, buf, sizeof buf);
            if (n <= 0) {
                close(fd_out);
                fd_out = -1;
            } else {
                r.out.append(buf, static_cast<size_t>(n));
                next_drain = now_ns() + drain_ns;
            }
        }
    }
    if (fd_in >= 0) close(fd_in);
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// What a terminal shows after bytes: carriage return to the first column,
// tab to the next multiple of 8 (over what is there), newline to a new line;
// trailing blanks do not count.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (char ch : bytes) {
        std::string& line = lines.back();
        if (ch == '\r') {
            col = 0;
        } else if (ch == '\n') {
            lines.emplace_back();
            col = 0;
        } else if (ch == '\t') {
            col = (col / 8 + 1) * 8;
        } else {
            if (line.size() <= col) line.resize(col + 1, ' ');
            line[col++] = ch;
        }
    }
    for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ProgressDisplay : public testing::TestWithParam<Row> {};

TEST_P(ProgressDisplay, Run) {
    const Row& row = GetParam();
    std::string dir = (fs::temp_directory_path() / "vrak-progress-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    std::string big =
        from_file(row.input) ? member(pseudo_text(big_size, 7), 0, "big") : std::string();
    if (!big.empty()) write_file(dir + "/big.vk", big);

    SlowResult r = run_slowly(row, dir);

    // The same run without a terminal and without waiting: today's bytes.
    Result ref = row.input == Input::file_slow_reader
                     ? run({.args = row.args, .before = {file("big.vk", big)}})
                     : pipe_through(row.args, from_file(row.input) ? big : r.in);
    fs::remove_all(dir);
    EXPECT_EQ(ref.status, r.status) << r.err;
    if (row.stdout_terminal) {
        EXPECT_TRUE(ref.out + ref.err == r.err) << "the terminal got something else";
        return;
    }
    // A member made from a pipe holds the pipe's modification time.
    if (row.input == Input::text_stream && ref.out.size() >= 8 && r.out.size() >= 8) {
        ref.out.replace(4, 4, 4, '\0');
        r.out.replace(4, 4, 4, '\0');
    }
    EXPECT_TRUE(ref.out == r.out) << "standard output differs";
    if (!row.shown) {
        EXPECT_EQ(ref.err, r.err);
        return;
    }

    // Standard error: what -v prints first, the display drawn and redrawn
    // (each draw "\r" and a line), blanked ("\r", blanks, "\r"), then exactly
    // what the run without a terminal prints.
    size_t first = r.err.find('\r');
    size_t last = r.err.rfind('\r');
    ASSERT_NE(std::string::npos, first) << "no display in " << testing::PrintToString(r.err);
    EXPECT_EQ(ref.err, r.err.substr(last + 1));
    EXPECT_EQ(0u, ref.err.find(r.err.substr(0, first)));
    std::string drawn = r.err.substr(first, last - first);  // "\rdraw\rdraw...\r   "
    EXPECT_EQ(std::string::npos, drawn.find('\n'));
    size_t blank_from = drawn.rfind('\r');
    std::string blanks = drawn.substr(blank_from + 1);
    EXPECT_EQ(std::string::npos, blanks.find_first_not_of(' ')) << "the last one blanks the line";
    const std::string name = row.input == Input::file_slow_reader ? "big.vk:" : "stdin:";
    bool some_time_left = false;
    size_t draws = 0;
    for (size_t at = 0; at < blank_from; draws++) {
        size_t end = drawn.find('\r', at + 1);
        std::string line = drawn.substr(at + 1, end - at - 1);
        at = end;
        SCOPED_TRACE(line);
        EXPECT_EQ(0u, line.find(name));
        EXPECT_NE(std::string::npos, line.find("B/s"));
        EXPECT_LE(line.find_last_not_of(' ') + 1, blanks.size());
        EXPECT_LT(line.size(), 80u) << "wider than the terminal";
        EXPECT_EQ(row.percent, line.find('%') != std::string::npos);
        if (line.find(" left") != std::string::npos) some_time_left = true;
    }
    EXPECT_GE(draws, 1u);
    EXPECT_EQ(row.percent, some_time_left);
    // What the terminal shows in the end.
    EXPECT_EQ(screen(ref.err), screen(r.err));
}

const Row rows[] = {
    {"CompressingASlowPipe", {"-v"}, Input::text_stream},
    {"DecompressingASlowPipe", {"-dv"}, Input::member_stream},
    {"FatalErrorWhileShown", {"-dv"}, Input::corrupt_stream},
    {"FileToASlowReader", {"-dcv", "big.vk"}, Input::file_slow_reader, true, false, true, true},
    {"RedirectedFileToASlowReader",
     {"-dv"},
     Input::stdin_file_slow_reader,
     true,
     false,
     true,
     true},
    {"FileToASlowReaderWithoutVerbose",
     {"-dc", "big.vk"},
     Input::file_slow_reader,
     true,
     false,
     false},
    {"WithoutVerbose", {}, Input::text_stream, true, false, false},
    {"QuietAfterVerbose", {"-vq"}, Input::text_stream, true, false, false},
    {"StandardErrorAPipe", {"-v"}, Input::text_stream, false, false, false},
    {"StandardErrorAPipeFatal", {"-dv"}, Input::corrupt_stream, false, false, false},
    {"DataToTheTerminal", {"-dcv"}, Input::member_stream, true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, ProgressDisplay, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace e2e
