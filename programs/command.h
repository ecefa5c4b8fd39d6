// Process-wide state shared by every module: the run flags set by the driver
// before the first operand, the state of the file being processed, the method
// codes and magics of the formats, and the work-routine type.
//
// Owners: the run flags are defined in vrak.cpp (the driver), the file state
// in files.cpp (per-file processing). The buffers and stream counters are in
// util.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "format.h"

namespace vrak {

// A work routine turns the input descriptor into the output descriptor;
// 0 on success, non-zero when it has reported a failure of this file.
using work_routine = int (*)(int in, int out);

using file_status = struct ::stat;

constexpr int max_path_len = 1024;  // ifname and ofname, terminating zero included
constexpr int max_suffix_len = 30;

// Run flags (vrak.cpp).
extern int ascii;
extern int to_stdout;
extern int decompress;
extern int force;
extern int keep_input;  // -k: the input stays once its output is complete
extern int no_name;
extern int recursive;
extern int list;
extern int verbose;
extern int quiet;
extern int test;
extern int level;
extern int extreme;           // --extreme: the smallest members, the level as effort
extern int compress_threads;  // -T: 0 all processors, -1 (default) by input size
extern char z_suffix[max_suffix_len + 1];
extern int z_len;
extern int foreground;
extern const char* progname;
extern work_routine work;
extern int exit_code;  // 0 success, 1 error, 2 warning; never lowered

// Raise exit_code to 2 unless it is already non-zero.
inline void set_warning() {
    if (exit_code == 0) exit_code = 2;
}

// File state (files.cpp).
extern char ifname[max_path_len];
extern char ofname[max_path_len];
extern file_status istat;
extern int64_t ifile_size;  // -1 for standard input
extern int64_t time_stamp;  // seconds; 0 means no time
extern int method;          // of the file being processed
extern int save_orig_name;
extern volatile int remove_ofname;  // read by the signal handler

}  // namespace vrak

namespace vrak {

// Exit paths (vrak.cpp). do_exit frees the merged argument vector and ends the
// process; abort_vrak removes an unfinished output first and exits with 1.
[[noreturn]] void do_exit(int status);
[[noreturn]] void abort_vrak();

// The whole program: options, operands, exit.
[[noreturn]] void main(int argc, char** argv);

}  // namespace vrak
