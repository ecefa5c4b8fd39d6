// Failures around the program, end to end: outputs that cannot be written
// (a full device, a full file system, a file-size limit), inputs that cannot
// be read, refusals of the file system, and a failing file among several.
// Whatever fails, the input stays as it was and no partial output is left.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Bytes that do not compress.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

const std::string text = "some text that compresses, some text that compresses\n";

// A member holding many zeros in a few bytes, made by the program itself.
std::string zeros_member(size_t n) {
    Result r = pipe_through({"-c"}, std::string(n, '\0'));
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

void stdout_to(const char* path) {
    int fd = open(path, O_WRONLY);
    dup2(fd, 1);
    close(fd);
}

void stdin_from_directory() {
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    dup2(fd, 0);
    close(fd);
}

void limit(int resource, rlim_t value) {
    struct rlimit rl = {value, value};
    setrlimit(resource, &rl);
}

TEST(Faults, FullDevice) {
    const std::string nospc = "\nvrak: stdout: No space left on device\n";
    const std::string big = noise(100000, 1);
    const std::string m = zeros_member(200000);
    const std::string z = fixture("lzw/b16.txt.Z");
    auto full = [] { stdout_to("/dev/full"); };
    const Case cases[] = {
        {.name = "compress -c", .args = {"-c", "a"}, .err = nospc, .status = 1,
         .before = {file("a", big)}, .after = {file("a", big), absent("a.vk")},
         .child_setup = full},
        {.name = "compress a small file -c", .args = {"-c", "a"}, .err = nospc, .status = 1,
         .before = {file("a", text)}, .after = {file("a", text)}, .child_setup = full},
        {.name = "compress standard input", .input = big, .err = nospc, .status = 1,
         .child_setup = full},
        {.name = "decompress -c", .args = {"-dc", "a.vk"}, .err = nospc, .status = 1,
         .before = {file("a.vk", m)}, .after = {file("a.vk", m), absent("a")}, .child_setup = full},
        {.name = "decompress compress data -c", .args = {"-dc", "a.Z"}, .err = nospc, .status = 1,
         .before = {file("a.Z", z)}, .after = {file("a.Z", z), absent("a")}, .child_setup = full},
        {.name = "pass-through", .args = {"-dcf", "a"}, .err = nospc, .status = 1,
         .before = {file("a", text)}, .after = {file("a", text)}, .child_setup = full},
        // The listing is written through stdio: its loss is reported too.
        {.name = "-l", .args = {"-l", "a.vk"}, .err = nospc, .status = 1,
         .before = {file("a.vk", m)}, .after = {file("a.vk", m)}, .child_setup = full},
        {.name = "-l of standard input", .args = {"-l"}, .input = m, .err = nospc, .status = 1,
         .child_setup = full},
        // Testing writes nothing, so a full device does not matter.
        {.name = "-t", .args = {"-t", "a.vk"}, .err = "", .status = 0,
         .before = {file("a.vk", m)}, .child_setup = full},
    };
    for (const Case& c : cases) check(c);
}

TEST(Faults, FileSizeLimit) {
    const std::string big = noise(200000, 2);
    const std::string m = zeros_member(1000000);
    auto limited = [] {
        limit(RLIMIT_FSIZE, 65536);
        signal(SIGXFSZ, SIG_IGN);
    };
    const Case cases[] = {
        {.name = "compress", .args = {"a"}, .err = "\nvrak: a.vk: File too large\n", .status = 1,
         .before = {file("a", big)}, .after = {file("a", big), absent("a.vk")},
         .child_setup = limited},
        {.name = "decompress", .args = {"-d", "a.vk"}, .err = "\nvrak: a: File too large\n",
         .status = 1, .before = {file("a.vk", m)}, .after = {file("a.vk", m), absent("a")},
         .child_setup = limited},
    };
    for (const Case& c : cases) check(c);
}

// A file system of 1 MiB, mounted in a mount namespace of this test process
// alone, so that nothing is left mounted whatever happens. The harness makes
// its directories there through TMPDIR.
TEST(Faults, FullFileSystem) {
    if (unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "no private mount namespace here (" << strerror(errno)
                     << "): a small file system cannot be made; FileSizeLimit covers writes "
                        "that fail into a file";
    ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
    std::string dir = (fs::temp_directory_path() / "vrak-fullfs-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    if (mount("vrakfull", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        int e = errno;
        rmdir(dir.c_str());
        GTEST_SKIP() << "cannot mount a small tmpfs (" << strerror(e) << ")";
    }
    const char* old_tmpdir = getenv("TMPDIR");
    std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
    setenv("TMPDIR", dir.c_str(), 1);

    const std::string big = noise(600000, 3);
    const std::string m = zeros_member(4000000);
    const std::string nospc_a = "\nvrak: a.vk: No space left on device\n";
    const Case cases[] = {
        {.name = "compress", .args = {"a", "b"}, .err = nospc_a, .status = 1,
         .before = {file("a", big), file("b", text)},
         .after = {file("a", big), absent("a.vk"), file("b", text), absent("b.vk")}},
        {.name = "decompress", .args = {"-d", "a.vk"},
         .err = "\nvrak: a: No space left on device\n", .status = 1,
         .before = {file("a.vk", m)}, .after = {file("a.vk", m), absent("a")}},
    };
    for (const Case& c : cases) check(c);

    if (old_tmpdir != nullptr) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(0, umount(dir.c_str())) << strerror(errno);
    rmdir(dir.c_str());
}

TEST(Faults, ReadErrors) {
    // Reading /proc/self/mem at offset 0 fails (nothing is mapped there):
    // a regular file of the program's own on which every read fails.
    const std::string eio = "Input/output error";
    const Case cases[] = {
        {.name = "compress, output file removed", .args = {"-f", "m"},
         .err = "\nvrak: m: " + eio + "\n", .status = 1,
         .before = {symlink("m", "/proc/self/mem")}, .after = {present("m"), absent("m.vk")}},
        {.name = "compress -c", .args = {"-c", "/proc/self/mem"},
         .err = "\nvrak: /proc/self/mem: " + eio + "\n", .status = 1},
        {.name = "decompress -c", .args = {"-dc", "m"}, .err = "\nvrak: m: " + eio + "\n",
         .status = 1, .before = {symlink("m", "/proc/self/mem")}},
        {.name = "pass-through", .args = {"-dcf", "m"}, .err = "\nvrak: m: " + eio + "\n",
         .status = 1, .before = {symlink("m", "/proc/self/mem")}},
        {.name = "standard input is a directory", .args = {},
         .err = "\nvrak: stdin: Is a directory\n", .status = 1,
         .child_setup = stdin_from_directory},
        {.name = "standard input is a directory, decompressing", .args = {"-d"},
         .err = "\nvrak: stdin: Is a directory\n", .status = 1,
         .child_setup = stdin_from_directory},
    };
    for (const Case& c : cases) check(c);
}

TEST(Faults, FileSystemRefusals) {
    const Case cases[] = {
        {.name = "existing output cannot be removed", .args = {"-f", "a"},
         .err = "vrak: a.vk: Is a directory\n", .status = 1,
         .before = {file("a", text), dir("a.vk")}, .after = {file("a", text), present("a.vk")}},
        // A dangling symbolic link: nothing to stat, but the exclusive create
        // refuses it, and the link is not followed.
        {.name = "output cannot be created", .args = {"a", "b"}, .err = "a.vk: File exists\n",
         .status = 1, .before = {file("a", text), symlink("a.vk", "nowhere"), file("b", text)},
         .after = {file("a", text), present("a.vk"), absent("nowhere"), present("b.vk")}},
        // With four descriptors (and none inherited beyond the standard
        // three), the directory d takes the last one and its subdirectory
        // cannot be opened.
        {.name = "directory cannot be opened", .args = {"-r", "d"}, .err = "vrak: d/e unreadable\n",
         .status = 1, .before = {file("d/e/f", text)},
         .after = {file("d/e/f", text), absent("d/e/f.vk")},
         .child_setup =
             [] {
                 for (int fd = 3; fd < 1024; fd++) close(fd);
                 limit(RLIMIT_NOFILE, 4);
             }},
    };
    for (const Case& c : cases) check(c);

    // A file that even root may not read.
    const char* unreadable = "/proc/sys/vm/drop_caches";
    if (access(unreadable, F_OK) != 0) GTEST_SKIP() << unreadable << " is missing";
    check({.name = "input cannot be opened", .args = {"-c", unreadable, "b"},
           .err = "vrak: " + std::string(unreadable) + ": Permission denied\n", .status = 1,
           .before = {file("b", text)}, .after = {file("b", text)}});
}

TEST(Faults, OneFailingFileAmongSeveral) {
    const std::string ma = member("first\n"), mc = member("third\n");
    std::string bad_crc = member("second\n");
    bad_crc[bad_crc.size() - 8] ^= 1;
    std::string wide = fixture("lzw/b12.txt.Z");
    wide[2] = '\x91';
    // a.vk, then b, then c.vk; b fails (a missing b when bdata is nullopt).
    auto three = [&](std::string what, std::string bname, std::optional<std::string> bdata,
                     std::string err) {
        std::string bout = bname.substr(0, bname.rfind('.'));
        Case c{.name = std::move(what), .args = {"-d", "a.vk", bname, "c.vk"},
               .err = std::move(err), .status = 1, .before = {file("a.vk", ma), file("c.vk", mc)},
               .after = {file("a", "first\n"), absent("a.vk"), absent(bout), file("c", "third\n"),
                         absent("c.vk")}};
        if (bdata) {
            c.before.push_back(file(bname, *bdata));
            c.after.push_back(file(bname, *bdata));
        }
        return c;
    };
    const Case cases[] = {
        three("not compressed", "b.vk", "plain\n", "\nvrak: b.vk: not in vrak format\n"),
        three("second member refused", "b.vk", member("x") + hex("1f 8b 09 00"),
              "vrak: b.vk: unknown method 9 -- get newer version of vrak\n"),
        three("compress data of 17 bits", "b.Z", wide,
              "\nvrak: b.Z: compressed with 17 bits, can only handle 16 bits\n"),
        three("missing", "b.vk", std::nullopt, "b.vk: No such file or directory\n"),
        // Damaged data ends the run: what came before is kept, the damaged
        // file's output is removed, and what follows is left untouched.
        {.name = "crc error", .args = {"-d", "a.vk", "b.vk", "c.vk"},
         .err = "\nvrak: b.vk: invalid compressed data--crc error\n", .status = 1,
         .before = {file("a.vk", ma), file("b.vk", bad_crc), file("c.vk", mc)},
         .after = {file("a", "first\n"), file("b.vk", bad_crc), absent("b"), file("c.vk", mc),
                   absent("c")}},
        {.name = "compressing, one operand missing", .args = {"a", "nofile", "c"},
         .err = "nofile: No such file or directory\n", .status = 1,
         .before = {file("a", text), file("c", text)},
         .after = {absent("a"), present("a.vk"), absent("c"), present("c.vk")}},
    };
    for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace e2e
