/*
 * Runs a program as a child process for each test case and compares what it printed, how it ended
 * and which files it left. The path is check, then run, which builds a temporary directory and
 * fills it through make, then spawn, which forks and executes, then pump, which moves bytes over
 * the pipes into a Result. Expectations are tested only after the child has been reaped, while its
 * directory still exists. The remaining functions build input bytes by hand, so that tests need
 * not rely on the program under test to produce them.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace e2e {

// A path that cannot be opened gives an empty string, the same as an empty file; a caller that
// must tell them apart checks first, as corpus does.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data, mode_t mode) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The stream is a temporary, so the data is flushed and the file closed before chmod runs. The
    // explicit chmod makes the mode exact, where creation alone would be subject to the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

// Pairs up hex digits and skips every other character: in "1f", 1 is held in nibble, then f gives
// 1 * 16 + 15 = 31. An unpaired last digit is dropped.
std::string hex(const std::string& digits) {
    std::string out;
    int nibble = -1;
    for (char ch : digits) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

std::string fixture(const std::string& name) { return read_file(std::string(VRAK_FIXTURES) + "/" + name); }

std::string corpus(const std::string& name) {
    std::string p = std::string(VRAK_CORPUS) + "/" + name;
    if (!fs::exists(p)) ADD_FAILURE() << "corpus file missing: " << p;
    return read_file(p);
}

namespace {

std::string make_tempdir() {
    std::string tmpl = (fs::temp_directory_path() / "vrak-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so tmpl holds the real path
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return tmpl;
}

// Feeds input to fd_in while draining fd_out and fd_err, until all close.
void pump(int fd_in, const std::string& input, int fd_out, int fd_err, Result& r) {
    size_t sent = 0;
    // A blocking write could fill the pipe while the child waits for us to
    // read its output.
    if (fd_in >= 0) fcntl(fd_in, F_SETFL, fcntl(fd_in, F_GETFL) | O_NONBLOCK);
    // With nothing to send, closing at once gives the child its end of file.
    if (fd_in >= 0 && input.empty()) {
        close(fd_in);
        fd_in = -1;
    }
    char buf[65536];
    // Only the output pipes keep the loop going, so a child that exits without reading all its
    // input does not hold it up.
    while (fd_out >= 0 || fd_err >= 0) {
        pollfd p[3];
        int n = 0;
        int iout = -1, ierr = -1, iin = -1;
        // Closed descriptors are left out, so slots shift: once fd_out is closed, fd_err takes
        // slot 0 and fd_in slot 1. An index of -1 means not polled in this round.
        if (fd_out >= 0) { p[n] = {fd_out, POLLIN, 0}; iout = n++; }
        if (fd_err >= 0) { p[n] = {fd_err, POLLIN, 0}; ierr = n++; }
        if (fd_in >= 0) { p[n] = {fd_in, POLLOUT, 0}; iin = n++; }
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int& fd, std::string& into) {
            // A hangup may come without POLLIN; the read must still happen, since its result of 0
            // is what closes the descriptor and lets the loop end.
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) {
                close(fd);
                fd = -1;
            } else {
                into.append(buf, static_cast<size_t>(got));
            }
        };
        drain(iout, fd_out, r.out);
        drain(ierr, fd_err, r.err);
        if (iin >= 0 && (p[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(fd_in, input.data() + sent, std::min<size_t>(input.size() - sent, 65536));
            if (w < 0 && errno == EAGAIN) continue;
            if (w <= 0) {
                close(fd_in);
                fd_in = -1;
            } else {
                sent += static_cast<size_t>(w);
                if (sent == input.size()) {
                    close(fd_in);
                    fd_in = -1;
                }
            }
        }
    }
    if (fd_in >= 0) close(fd_in);
}

Result spawn(const std::string& dir, const std::string& exe, const std::string& argv0,
             const std::vector<std::string>& args, const std::string& input, bool stdin_null,
             const std::vector<std::pair<std::string, std::string>>& env,
             const std::function<void()>& child_setup = {}) {
    Result r;
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        // The status is still -1 here, a value that no finished child yields.
        return r;
    }
    // Writing to a child that has already exited must fail with an error that pump handles, not
    // kill the test process.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
        if (stdin_null) {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
        } else {
            dup2(pin[0], 0);
        }
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // If the child kept pin[1], its own standard input would never reach end of file.
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
        // Ignored signals stay ignored across execv, so the parent's setting has to be undone
        // here.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        unsetenv("VRAK");
        unsetenv("POSIXLY_CORRECT");
        setenv("TZ", "UTC", 1);
        // Applied after the clearing above, so a case can still set those variables itself.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        // An empty program name stands for a start without any argument.
        if (!argv0.empty()) argv.push_back(const_cast<char*>(argv0.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (child_setup) child_setup();
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or pump would never see end of file on
    // the outputs.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    if (stdin_null) {
        close(pin[1]);
        pump(-1, input, pout[0], perr[0], r);
    } else {
        pump(pin[1], input, pout[0], perr[0], r);
    }
    int st = 0;
    // Reaped only after the pipes are drained; waiting first could deadlock with a child blocked
    // on a full pipe.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Entries are made in the order given, so a hard link's target must come before it. That target is
// taken relative to dir, while a symbolic link's is stored as written.
void make(const std::string& dir, const File& f) {
    std::string p = dir + "/" + f.name;
    fs::path parent = fs::path(p).parent_path();
    fs::create_directories(parent);
    switch (f.kind) {
    case Kind::regular: write_file(p, f.content.value_or(""), f.mode); break;
    case Kind::directory: fs::create_directories(p); break;
    case Kind::fifo: mkfifo(p.c_str(), f.mode); break;
    case Kind::symlink: fs::create_symlink(*f.content, p); break;
    case Kind::hardlink: fs::create_hard_link(dir + "/" + *f.content, p); break;
    }
}

}  // namespace

// Bitwise CRC-32, low bit first, without a table. Empty data gives 0, as the initial and final
// inversions cancel.
uint32_t crc32(const std::string& data) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    }
    return c ^ 0xffffffffu;
}

// For example, 0x12345678 becomes the bytes 78 56 34 12.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

std::string member(const std::string& data, uint32_t mtime, const std::string& name,
                   uint8_t extra_flags) {
    std::string m = hex("1f 8b 08");
    m.push_back(static_cast<char>(name.empty() ? 0 : 0x08));
    m += le32(mtime);
    m.push_back(static_cast<char>(extra_flags));
    m.push_back(3);
    if (!name.empty()) m += name + std::string(1, '\0');
    size_t pos = 0;
    // A stored block's length has 16 bits, so data is cut at 65535 bytes: 70000 bytes give a block
    // of 65535 marked 0 and one of 4465 marked 1. The length is followed by its complement, 71 11
    // then 8e ee for 4465. Testing at the end gives empty data its one final block.
    do {
        size_t n = std::min<size_t>(data.size() - pos, 65535);
        bool last = pos + n == data.size();
        m.push_back(last ? 1 : 0);
        m.push_back(static_cast<char>(n & 0xff));
        m.push_back(static_cast<char>(n >> 8));
        m.push_back(static_cast<char>(~n & 0xff));
        m.push_back(static_cast<char>((~n >> 8) & 0xff));
        m += data.substr(pos, n);
        pos += n;
    } while (pos < data.size());
    m += le32(crc32(data));
    m += le32(static_cast<uint32_t>(data.size()));
    return m;
}

Result run(const Case& c, std::string* dirp) {
    std::string dir = make_tempdir();
    for (const File& f : c.before) make(dir, f);
    std::string exe = VRAK_BINARY;
    std::string argv0 = c.program;
    // exe becomes an absolute path to the link, while argv0 keeps the name as the case wrote it.
    if (c.program.find('/') != std::string::npos) {
        fs::path link = fs::path(dir) / c.program;
        fs::create_directories(link.parent_path());
        fs::create_symlink(VRAK_BINARY, link);
        exe = link.string();
    }
    Result r = spawn(dir, exe, argv0, c.args, c.input, c.stdin_null, c.env, c.child_setup);
    if (dirp != nullptr) {
        *dirp = dir;
    } else {
        std::error_code ec;
        // A case may have taken away the owner's rights to the directory, which would block its
        // removal.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    return r;
}

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::string dir;
    Result r = run(c, &dir);
    if (c.out) {
        EXPECT_EQ(*c.out, r.out) << "standard output";
    }
    if (c.err) {
        EXPECT_EQ(*c.err, r.err) << "standard error";
    }
    EXPECT_EQ(c.status, r.status) << "exit status; stderr was: " << r.err;
    for (const File& f : c.after) {
        std::string p = dir + "/" + f.name;
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link counts as existing.
        bool exists = lstat(p.c_str(), &st) == 0;
        if (!f.content && !f.any_content) {
            EXPECT_FALSE(exists) << f.name << " should not exist";
        } else {
            EXPECT_TRUE(exists) << f.name << " should exist";
            if (exists && !f.any_content) {
                EXPECT_EQ(*f.content, read_file(p)) << "contents of " << f.name;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The empty dir skips the chdir, so the child runs in the caller's current directory and no
// temporary one is made.
Result pipe_through(const std::vector<std::string>& args, const std::string& input) {
    return spawn("", VRAK_BINARY, "vrak", args, input, false, {});
}

}  // namespace e2e
