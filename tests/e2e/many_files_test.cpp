// Several files at once: on trees that hold every per-file case, a run with
// N threads leaves exactly what the one-thread run leaves (names, contents,
// modes, owners and times of every file and directory), prints the same
// bytes on both streams and exits with the same status; also when a file in
// the middle ends the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string text(size_t n, uint32_t seed) {
    const char* words[] = {"ember ", "tide ", "of ", "the ", "slate ", "wick ", "\n", "glass "};
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1664525u + 1013904223u;
        s += words[x >> 29];
    }
    s.resize(n);
    return s;
}

// A time given before the run, or "during the run" (a directory whose walk
// a fatal error cut short changes at a time of its own in every run).
std::string modified(const struct stat& st) {
    if (st.st_mtim.tv_sec > 1'700'000'000) return "during the run";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Every file, directory, link and special file, with what a run can change.
std::string snapshot(const std::string& dir) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string line = path.substr(dir.size()) + " mode " + std::to_string(st.st_mode) +
                           " owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                           " links " + std::to_string(st.st_nlink) + " mtime " + modified(st);
        if (S_ISREG(st.st_mode)) {
            line += " crc " + std::to_string(crc32(read_file(path))) + " size " +
                    std::to_string(st.st_size);
        } else if (S_ISLNK(st.st_mode)) {
            line += " -> " + fs::read_symlink(path).string();
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// Gives everything in the run's directory a time of its own, the same in
// every run (the outputs take their inputs' times, directories get theirs
// back).
void fixed_times() {
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator("."); it != fs::recursive_directory_iterator();
         ++it)
        paths.push_back(it->path().string());
    std::sort(paths.begin(), paths.end());
    paths.push_back(".");
    int64_t t = 1'000'000'000;
    for (const std::string& p : paths) {
        timespec times[2] = {{t + 7, 0}, {t, 500}};
        utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
        t += 3600;
    }
}

// Runs c at -T1 and at several N and compares everything.
void same_at_every_thread_count(Case c) {
    c.child_setup = [own = c.child_setup] {
        fixed_times();
        if (own) own();
    };
    // A run that a fatal error ends leaves the directories being walked
    // open, as the process ends: not a leak to report between the runs.
    c.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    const std::vector<std::string> args = c.args;
    std::string serial_dir;
    c.args = args;
    c.args.insert(c.args.begin(), "-T1");
    Result serial = run(c, &serial_dir);
    const std::string serial_files = snapshot(serial_dir);
    fs::remove_all(serial_dir);
    for (const char* n : {"-T2", "-T3", "-T8", "-T0"}) {
        SCOPED_TRACE(n);
        c.args = args;
        c.args.insert(c.args.begin(), n);
        std::string dir;
        Result r = run(c, &dir);
        const std::string files = snapshot(dir);
        fs::remove_all(dir);
        EXPECT_EQ(serial.status, r.status);
        EXPECT_EQ(serial.err, r.err);
        EXPECT_TRUE(serial.out == r.out) << "standard output differs (" << serial.out.size()
                                         << " and " << r.out.size() << " bytes)";
        EXPECT_EQ(serial_files, files) << serial.err;
    }
}

// Files to compress: every refusal, an existing output, links, special
// files, empty and large files, names that meet one another.
std::vector<File> plain_tree() {
    std::vector<File> t;
    for (int i = 0; i < 40; i++)
        t.push_back(file(
            std::string("tree/d") + std::to_string(i % 4) + std::string("/f") + std::to_string(i),
            text(static_cast<size_t>(i) * 997, static_cast<uint32_t>(i)),
            i % 5 == 0 ? 0600 : 0644));
    t.push_back(file("tree/big", text((3u << 20) + 5, 77)));  // shared out over threads
    t.push_back(file("tree/empty", ""));
    t.push_back(file("tree/d0/e1", ""));
    t.push_back(file("tree/old", "old text"));
    t.push_back(file("tree/old.vk", "not overwritten unless forced"));
    t.push_back(file("tree/done.vk", member("already")));
    t.push_back(file("tree/CAPS.Z", "a suffix in capitals"));
    t.push_back(symlink("tree/link", "d1/f1"));
    t.push_back(symlink("tree/dangling", "nowhere"));
    t.push_back(hardlink("tree/d2/twin", "tree/d2/f2"));
    t.push_back(fifo("tree/pipe"));
    t.push_back(dir("tree/void"));
    t.push_back(file("top", text(5000, 9)));
    t.push_back(file("top.vk.vk", "x"));
    return t;
}

TEST(ManyFiles, CompressingAsOneThreadDoes) {
    const std::vector<std::vector<std::string>> runs = {
        {"-r", "tree", "top"},
        {"-rv", "tree", "missing", "top", "tree/d1"},
        {"-rf", "tree", "top"},
        {"-rk", "-3", "tree", "top", "top"},
        {"-rq", "-n", "tree"},
        {"-rc", "tree", "top"},
        {"-r", "-S", ".sq", "tree", "./tree/d0", "top"},
        {"top", "top", "top.vk.vk", "tree"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(testing::PrintToString(args));
        same_at_every_thread_count({.name = "compress", .args = args, .before = plain_tree()});
    }
}

// Files to decompress and test: good members, several members in one file,
// stored names (one naming another output), trailing data, a corrupt member
// in the middle, unknown suffixes, two inputs for one output.
std::vector<File> packed_tree() {
    std::vector<File> t;
    for (int i = 0; i < 30; i++) {
        std::string name = std::string("f") + std::to_string(i);
        t.push_back(file(std::string("tree/d") + std::to_string(i % 3) + "/" + name + ".vk",
                         member(text(static_cast<size_t>(i) * 1500, static_cast<uint32_t>(i)),
                                static_cast<uint32_t>(i % 2 ? 0 : 1'500'000'000 + i), name)));
    }
    t.push_back(file("tree/big.vk", member(text((2u << 20) + 3, 5), 0, "big")));
    t.push_back(file("tree/two.vk", member("first ") + member("second")));
    t.push_back(file("tree/renamed.vk", member("stored under another name", 0, "other")));
    t.push_back(file("tree/other", "in the way of renamed.vk"));
    t.push_back(file("tree/tail.vk", member("trailing data follows") + "garbage"));
    std::string bad = member(text(3000, 3));
    bad[bad.size() - 6] ^= 0x55;  // the CRC
    t.push_back(file("tree/d1/bad.vk", bad));
    t.push_back(file("tree/plain.txt", "no suffix"));
    t.push_back(file("tree/empty.vk", ""));
    t.push_back(file("tree/same.vk", member("one")));
    t.push_back(file("tree/same.z", member("two")));
    t.push_back(file("tree/d2/f2", "an existing output"));
    t.push_back(symlink("tree/link.vk", "d0/f0.vk"));
    t.push_back(fifo("tree/pipe.vk"));
    return t;
}

TEST(ManyFiles, DecompressingAndTestingAsOneThreadDoes) {
    const std::vector<std::vector<std::string>> runs = {
        {"-dr", "tree"},
        {"-drv", "tree"},
        {"-drf", "tree"},
        {"-drk", "-n", "tree"},
        {"-tr", "tree"},
        {"-trv", "tree"},
        {"-drc", "tree"},
        {"-drcf", "tree"},
        {"-dv", "tree/d0/f0", "tree/d0/f0.vk", "tree/two", "tree/d1/bad.vk", "tree/d1/f1"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(testing::PrintToString(args));
        same_at_every_thread_count({.name = "decompress", .args = args, .before = packed_tree()});
    }
}

// A stored name too long for the output's name (or, with -t, a member cut
// short) ends the run: the files after it keep their inputs and lose any
// output already made; the -c output stops at the same byte.
TEST(ManyFiles, AFatalErrorStopsWhereTheSerialRunStops) {
    std::vector<File> t;
    for (int i = 0; i < 24; i++)
        t.push_back(file(std::string("f") + std::to_string(100 + i) + ".vk",
                         member(text(static_cast<size_t>(i) * 3000, static_cast<uint32_t>(i)))));
    t.push_back(file("f107.vk", member("long name", 0, std::string(1100, 'n'))));
    t.push_back(file("f115.vk", member(text(4000, 4)).substr(0, 100)));  // cut short
    std::vector<std::string> names;
    for (int i = 0; i < 24; i++)
        names.push_back(std::string("f") + std::to_string(100 + i) + ".vk");
    for (const char* mode : {"-d", "-dv", "-dc", "-t"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {mode};
        args.insert(args.end(), names.begin(), names.end());
        same_at_every_thread_count({.name = "fatal", .args = args, .before = t});
    }
    // Cut short and stored under another name: the calling thread decodes it
    // in its turn, and the run ends there too, also when it is the last file
    // committed; the output it began goes, the names in the message are its.
    t.push_back(file("cut.vk", member(text(4000, 5), 0, "other").substr(0, 100)));
    t.push_back(file("plain", "no suffix"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "f100.vk", "cut.vk", "f101.vk", "f102.vk"},
          std::vector<std::string>{"-dv", "f100.vk", "f101.vk", "cut.vk", "plain"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        same_at_every_thread_count({.name = "fatal, renamed", .args = args, .before = t});
    }
}

// Standard output whose reader has gone, met by the workers writing the -c
// output of files too large to be held for their turn: the run ends as the
// one-thread run ends, by the signal, or, when it is ignored, by the message.
TEST(ManyFiles, AReaderThatHasGoneEndsTheRunAsForOneThread) {
    const std::vector<File> t = {file("a.vk", member(text(1u << 20, 1))),
                                 file("b.vk", member(text(1u << 20, 2)))};
    for (auto disposition : {SIG_DFL, SIG_IGN}) {
        same_at_every_thread_count({.name = "reader gone",
                                    .args = {"-dc", "a.vk", "b.vk"},
                                    .before = t,
                                    .child_setup = [disposition] {
                                        int p[2];
                                        if (pipe(p) != 0) _exit(127);
                                        close(p[0]);
                                        dup2(p[1], 1);
                                        close(p[1]);
                                        signal(SIGPIPE, disposition);
                                    }});
    }
}

// A signal while several outputs are being written removes all of them and
// loses no input: each file is either untouched with no output, or (done
// before the signal) replaced by a whole output.
TEST(ManyFiles, ASignalRemovesEveryOutputInFlight) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::string dir = (fs::temp_directory_path() / "vrak-many-sig-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(dir.data()));
        const int files = 16;
        std::vector<std::string> data;
        for (int i = 0; i < files; i++) {
            data.push_back(text((1u << 20) + static_cast<size_t>(i), static_cast<uint32_t>(i)));
            write_file(dir + std::string("/f") + std::to_string(i), data.back());
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            std::vector<std::string> args = {"vrak", "-T4", "-9"};
            for (int i = 0; i < files; i++) args.push_back(std::string("f") + std::to_string(i));
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            signal(SIGINT, SIG_DFL);
            execv(VRAK_BINARY, argv.data());
            _exit(127);
        }
        // Once two outputs exist, several are in flight.
        auto outputs = [&] {
            int n = 0;
            for (int i = 0; i < files; i++)
                n += access((dir + std::string("/f") + std::to_string(i) + ".vk").c_str(), F_OK) ==
                     0;
            return n;
        };
        for (int i = 0; i < 30000 && outputs() < 2; i++) usleep(1000);
        kill(pid, SIGSTOP);
        kill(pid, sig);
        kill(pid, SIGCONT);
        int st;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << "killed by the signal instead of the handler";
        EXPECT_EQ(1, WEXITSTATUS(st));
        for (int i = 0; i < files; i++) {
            std::string in = dir + std::string("/f") + std::to_string(i);
            bool has_in = access(in.c_str(), F_OK) == 0;
            bool has_out = access((in + ".vk").c_str(), F_OK) == 0;
            if (has_in) {
                EXPECT_TRUE(read_file(in) == data[static_cast<size_t>(i)]) << in;
            }
            if (has_out) {
                Result back = pipe_through({"-dc"}, read_file(in + ".vk"));
                EXPECT_TRUE(back.status == 0 && back.out == data[static_cast<size_t>(i)])
                    << in << ".vk left unfinished";
            }
            EXPECT_TRUE(has_in || has_out) << in << " lost";
        }
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace e2e
