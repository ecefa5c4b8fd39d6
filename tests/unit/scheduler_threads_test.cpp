// The scheduler of several files, in process: many files compressed and
// decompressed at once by workers over one thread budget, with large files
// that take more threads; every output must be the one-thread output and
// every input come back. Run under ThreadSanitizer by the tsan preset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "files.h"
#include "schedule.h"

namespace vrak {
namespace {

// A stem and a number, built step by step (GCC 12 warns falsely about a
// short literal joined to a temporary string).
template <typename N>
std::string numbered(const char* stem, N n) {
    std::string s = stem;
    s += std::to_string(n);
    return s;
}

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string data(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1664525u + 1013904223u;
        s += (x >> 28) < 12 ? "spindle and " : std::string(1, static_cast<char>(x >> 24));
    }
    s.resize(n);
    return s;
}

// One time for every file: the members record it.
void same_times(const fs::path& root) {
    for (auto& e : fs::recursive_directory_iterator(root)) {
        timespec t[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        utimensat(AT_FDCWD, e.path().c_str(), t, 0);
    }
}

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> t;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) t[fs::relative(e.path(), root).string()] = read(e.path());
    return t;
}

// Runs the operand through the per-file processing with a scheduler of n
// workers (none for n = 1), as the driver does.
void treat_all(const std::string& operand, unsigned n) {
    std::string op = operand;
    if (n > 1) {
        Scheduler s(n);
        treat_file(op.data());
    } else {
        treat_file(op.data());
    }
}

TEST(SchedulerThreads, ManyFilesGiveTheSerialOutputs) {
    fs::path root = fs::temp_directory_path() / numbered("vrak-sched-", getpid());
    fs::remove_all(root);
    std::map<std::string, std::string> originals;
    for (int i = 0; i < 120; i++) {
        fs::path dir = root / numbered("d", i % 5);
        fs::create_directories(dir);
        size_t size = i % 40 == 7 ? (size_t{3} << 19) : static_cast<size_t>(i) * 211;
        std::string name = numbered("f", i);
        write(dir / name, data(size, static_cast<uint32_t>(i)));
    }
    originals = tree(root);

    strcpy(z_suffix, ".vk");  // as the driver sets it
    z_len = 3;
    quiet = 1;
    recursive = 1;
    compress_threads = -1;
    // The members of the one-thread run, for comparison.
    fs::path serial = root.string() + "-serial";
    fs::remove_all(serial);
    fs::copy(root, serial, fs::copy_options::recursive);
    same_times(root);
    same_times(serial);
    decompress = 0;
    treat_all(serial.string(), 1);
    const std::map<std::string, std::string> members = tree(serial);
    fs::remove_all(serial);

    for (unsigned n : {2u, 5u}) {
        SCOPED_TRACE(n);
        decompress = 0;
        treat_all(root.string(), n);
        EXPECT_EQ(members, tree(root));
        decompress = 1;
        treat_all(root.string(), n);
        EXPECT_EQ(originals, tree(root));
    }
    EXPECT_EQ(0, exit_code);
    decompress = 0;
    recursive = 0;
    quiet = 0;
    fs::remove_all(root);
}

// Threads taking and giving back never get more than the budget holds, and
// a waiter gets one as soon as it is given back.
TEST(SchedulerThreads, BudgetNeverLendsMoreThanItHolds) {
    ThreadBudget budget(3);
    std::atomic<int> out{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                budget.take();
                unsigned extra = budget.try_take(2);
                int now = out.fetch_add(static_cast<int>(1 + extra)) + static_cast<int>(1 + extra);
                int m = most.load();
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                out.fetch_sub(static_cast<int>(1 + extra));
                budget.give(1 + extra);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(3u, budget.try_take(5));
}

// Creates under way while the table is emptied: every file that was made is
// removed, and none is made afterwards.
TEST(SchedulerThreads, OutputTableRemovesEveryOutputInFlight) {
    fs::path root = fs::temp_directory_path() / numbered("vrak-table-", getpid());
    fs::remove_all(root);
    fs::create_directories(root);
    OutputTable table(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t slot = 0; slot < 8; slot++) {
        threads.emplace_back([&, slot] {
            while (!go.load()) {
            }
            for (int i = 0;; i++) {
                std::string name = (root / (numbered("o", slot) + numbered("-", i))).string();
                if (!table.begin_create(slot, name.c_str())) return;
                int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                table.created(slot, fd >= 0);
                if (fd >= 0) close(fd);
                // Some slots keep their last output standing until the end.
                if (slot % 2 == 0 && i == 50 * static_cast<int>(slot)) return;
                unlink(name.c_str());
                table.release(slot);
            }
        });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    table.remove_all();
    for (auto& t : threads) t.join();
    // The outputs left standing are gone, the others were removed by their
    // owners.
    size_t left = 0;
    for (auto& e : fs::directory_iterator(root)) {
        (void)e;
        left++;
    }
    EXPECT_EQ(0u, left);
    fs::remove_all(root);
}

}  // namespace
}  // namespace vrak
