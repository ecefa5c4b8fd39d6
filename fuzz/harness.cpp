// Fuzzing harness: stands in for the driver (src/vrak.cpp, not linked here).
// Owns the run flags declared in vrak.h and the exit paths, which jump back
// to the run that is in progress. Standard input is a memory-backed file
// opened read-only, standard output a memory-backed file of fixed size, so
// that a decompression bomb ends in a write error instead of filling memory.
//
// A run that the program would have ended may leave blocks allocated (the
// inflater's tables, when the input ends inside a block); an exiting process
// gives them back, so the harness frees what the run allocated and did not
// free. It learns about allocations from the sanitizer allocator's hooks,
// which exist only in sanitized builds. A run that returns normally and
// leaves a block behind is a leak and fails.
#include "harness.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "files.h"
#include "report.h"
#include "unzip.h"
#include "util.h"
#include "command.h"
#include "compress.h"

namespace vrak {

int ascii = 0;
int to_stdout = 0;
int decompress = 0;
int force = 0;
int keep_input = 0;
int no_name = 0;
int recursive = 0;
int list = 0;
int verbose = 0;
int quiet = 0;
int test = 0;
int maxbits = 16;
int level = 6;
char z_suffix[max_suffix_len + 1] = ".vk";
int z_len = 3;
int foreground = 0;
const char* progname = "vrak";
work_routine work = zip;
int exit_code = 0;

}  // namespace vrak

// Sanitizer allocator hooks; null where the runtime is absent.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace vrak::fuzz {

namespace {

constexpr off_t sink_capacity = off_t{64} << 20;

std::jmp_buf exit_jump;
bool in_run = false;
int exit_status = 0;

int src_fd = -1;                          // holds the input of a run; fd 0 reads it
std::array<int, 2> sink_fd{-1, -1};       // fixed-size outputs
std::array<uint64_t, 2> sink_used{0, 0};  // bytes the last run wrote to each
int current_sink = 0;
size_t current_input_size = 0;

// Blocks allocated by the thread of the run while it is in progress.
constexpr size_t max_tracked = 4096;
const volatile void* tracked[max_tracked];
size_t n_tracked = 0;
bool tracked_overflow = false;
thread_local bool tracking = false;

void on_malloc(const volatile void* p, size_t) {
    if (!tracking || p == nullptr) return;
    if (n_tracked == max_tracked) {
        tracked_overflow = true;
        return;
    }
    tracked[n_tracked++] = p;
}

void on_free(const volatile void* p) {
    if (!tracking || p == nullptr) return;
    for (size_t i = n_tracked; i-- > 0;) {
        if (tracked[i] == p) {
            tracked[i] = tracked[--n_tracked];
            return;
        }
    }
}

void sys_fail(const char* what) {
    perror(what);
    abort();
}

int make_memfd(const char* name, unsigned flags) {
    int fd = memfd_create(name, flags);
    if (fd < 0) sys_fail("memfd_create");
    return fd;
}

// A second descriptor of the same memory file, with its own offset and mode.
int reopen(int fd, int mode) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int r = open(path, mode);
    if (r < 0) sys_fail(path);
    return r;
}

void place(int fd, int target) {
    if (dup2(fd, target) < 0) sys_fail("dup2");
    close(fd);
}

void init_once() {
    if (src_fd >= 0) return;
    src_fd = make_memfd("vrak-fuzz-in", 0);
    for (int& fd : sink_fd) {
        fd = make_memfd("vrak-fuzz-out", MFD_ALLOW_SEALING);
        if (ftruncate(fd, sink_capacity) != 0) sys_fail("ftruncate");
        if (fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) != 0) sys_fail("F_ADD_SEALS");
    }
    if (__sanitizer_install_malloc_and_free_hooks != nullptr)
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    run_encoder();  // lives for the process, as in the program: not a block of a run
}

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n != 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) sys_fail("write");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void load_input(const uint8_t* data, size_t size) {
    if (ftruncate(src_fd, 0) != 0 || lseek(src_fd, 0, SEEK_SET) != 0) sys_fail("reset input");
    write_all(src_fd, data, size);
}

// Moves the sink's first n bytes into the input file.
void load_input_from_sink(int sink, uint64_t n) {
    if (ftruncate(src_fd, 0) != 0 || lseek(src_fd, 0, SEEK_SET) != 0) sys_fail("reset input");
    static uint8_t chunk[1 << 16];
    for (off_t off = 0; static_cast<uint64_t>(off) < n;) {
        size_t want = std::min<uint64_t>(sizeof chunk, n - static_cast<uint64_t>(off));
        ssize_t got = pread(sink, chunk, want, off);
        if (got <= 0) sys_fail("pread");
        write_all(src_fd, chunk, static_cast<size_t>(got));
        off += got;
    }
}

// What the driver and per-file processing would hold before the first operand.
void reset_state(const run_options& opt) {
    ascii = 0;
    decompress = opt.decompress;
    test = opt.test;
    to_stdout = 1;
    force = opt.force;
    no_name = 0;
    recursive = 0;
    list = 0;
    verbose = opt.verbose;
    quiet = opt.quiet;
    maxbits = 16;
    level = opt.level;
    std::strcpy(z_suffix, ".vk");
    z_len = 3;
    foreground = 0;
    progname = "vrak";
    work = zip;
    exit_code = 0;

    std::memset(ifname, 0, sizeof ifname);
    std::memset(ofname, 0, sizeof ofname);
    istat = file_status{};
    ifile_size = 0;
    time_stamp = 0;
    method = DEFLATED;
    save_orig_name = opt.save_orig_name;
    remove_ofname = 0;

    clear_bufs();
    header_bytes = 0;
    ifd = 0;
    ofd = 0;
}

void free_leftovers() {
    tracking = false;
    const volatile void* left[max_tracked];
    size_t n = n_tracked;
    std::memcpy(left, tracked, n * sizeof left[0]);
    n_tracked = 0;
    for (size_t i = 0; i < n; i++) free(const_cast<void*>(left[i]));
}

// The error that ended the last run, kept for fatal() past the jump out of
// the run; its copy is no allocation of the run, which it outlives.
std::optional<Error> run_error;

// treat_stdin as the driver runs it: a fatal library error ends the run
// through fatal(), called once the exception is gone.
void treat_stdin_as_driver() {
    bool failed = false;
    try {
        treat_stdin();
    } catch (const Error& e) {
        tracking = false;
        run_error = e;
        tracking = true;
        failed = true;
    }
    if (failed) fatal(*run_error);
}

run_result run_treat_stdin(const run_options& opt, int sink) {
    // Standard input reads the input file from its start; standard output
    // writes the sink from its start.
    place(reopen(src_fd, O_RDONLY), 0);
    place(reopen(sink_fd[sink], O_WRONLY), 1);
    current_sink = sink;

    reset_state(opt);
    n_tracked = 0;
    tracked_overflow = false;
    run_result r{};
    in_run = true;
    tracking = true;
    if (setjmp(exit_jump) == 0) {
        treat_stdin_as_driver();
        tracking = false;
        r.exited = false;
        r.status = exit_code;
        if (n_tracked != 0 && !tracked_overflow) fail("memory allocated by the run is not freed");
    } else {
        r.exited = true;
        r.status = exit_status;
        free_leftovers();
    }
    tracking = false;
    in_run = false;

    off_t end = lseek(1, 0, SEEK_CUR);
    if (end < 0) sys_fail("lseek");
    r.out_size = static_cast<uint64_t>(end);
    sink_used[sink] = r.out_size;
    if (opt.test && r.out_size != 0) fail("testing wrote to standard output");
    return r;
}

// Gives back the memory of a sink after a large output.
void release_sink(int sink) {
    if (sink_used[sink] > (1u << 20))
        fallocate(sink_fd[sink], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(sink_used[sink]));
    sink_used[sink] = 0;
}

}  // namespace

run_result run_stdin(const uint8_t* data, size_t size, const run_options& opt) {
    init_once();
    release_sink(0);
    current_input_size = size;
    load_input(data, size);
    return run_treat_stdin(opt, 0);
}

run_result run_stdin_from_output(const run_options& opt) {
    load_input_from_sink(sink_fd[current_sink], sink_used[current_sink]);
    release_sink(1);
    return run_treat_stdin(opt, 1);
}

bool output_equals(const uint8_t* data, size_t size) {
    if (sink_used[current_sink] != size) return false;
    static uint8_t chunk[1 << 16];
    for (size_t off = 0; off < size;) {
        size_t want = std::min(sizeof chunk, size - off);
        ssize_t got = pread(sink_fd[current_sink], chunk, want, static_cast<off_t>(off));
        if (got <= 0) sys_fail("pread");
        if (std::memcmp(chunk, data + off, static_cast<size_t>(got)) != 0) return false;
        off += static_cast<size_t>(got);
    }
    return true;
}

void fail(const char* what) {
    fprintf(stderr, "vrak fuzz harness: %s (input of %zu bytes)\n", what, current_input_size);
    abort();
}

}  // namespace vrak::fuzz

namespace vrak {

void do_exit(int status) {
    if (!fuzz::in_run) {
        fprintf(stderr, "vrak fuzz harness: exit outside a run\n");
        abort();
    }
    fuzz::exit_status = status;
    std::longjmp(fuzz::exit_jump, 1);
}

void abort_vrak() {
    // Every run writes to standard output, so there is never an output file
    // for the program to remove.
    if (remove_ofname) fuzz::fail("an output file to remove while writing to standard output");
    do_exit(1);
}

}  // namespace vrak
