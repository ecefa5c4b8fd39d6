// Fuzzing harness: runs one input through the program's own per-file code
// for standard input (treat_stdin: detection, work routine, member loop) and
// comes back, also when the program would have ended.
//
// The harness replaces the driver (src/vrak.cpp): it defines the run flags
// and the exit paths, and do_exit/abort_vrak jump back into the harness
// instead of ending the process. Standard input and output are memory-backed
// files, so a run touches no file system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrak::fuzz {

// The options of one run, as the command line would set them.
struct run_options {
    int decompress = 1;
    int test = 0;
    int force = 0;
    int verbose = 0;
    int quiet = 0;
    int level = 6;
    int save_orig_name = 0;
};

// How one run ended.
struct run_result {
    bool exited;        // through do_exit or abort_vrak, as the program would have
    int status;         // the exit status, or exit_code when the run returned
    uint64_t out_size;  // bytes written to standard output
};

// Runs treat_stdin over the given bytes, the output going to the sink.
// The per-run state of the driver and the file state are reset first.
run_result run_stdin(const uint8_t* data, size_t size, const run_options& opt);

// Runs treat_stdin with the sink of the previous run as standard input and
// a second sink as output: the decompression half of a round trip.
run_result run_stdin_from_output(const run_options& opt);

// Compares the sink of the last run with the given bytes.
bool output_equals(const uint8_t* data, size_t size);

// Reports a broken expectation with the input that caused it and aborts,
// which the fuzzer records as a crash.
[[noreturn]] void fail(const char* what);

}  // namespace vrak::fuzz
