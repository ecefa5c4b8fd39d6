// The compression work routine of the command, and the compression of one
// input that it shares with the scheduler of several files.
#pragma once

#include "encoder.h"
#include "io.h"

namespace vrak {

class ExtremeWorkers;
class ThreadBudget;

// The encoder of the run, created on first use, so that a run that only
// decompresses never allocates it; every file compressed after that reuses
// its memory.
Encoder& run_encoder();

// Writes one member of everything src delivers (read from descriptor in)
// into sink, with serial as the one-thread encoder. The number of threads
// comes from -T, else from the input: every processor for a regular file
// of 1 MiB or more, and for any other input (a pipe) once its first MiB has
// come; one thread otherwise. With a budget, the threads beyond the calling
// one are only those the budget can spare at the start. The member is the
// same in every case. With --extreme and shared workers, the input is
// encoded by them (the budget is not asked). Throws Error.
EncodeResult compress_input(int in, Source& src, Sink& sink, const EncodeOptions& options,
                            Encoder& serial, ThreadBudget* budget,
                            ExtremeWorkers* shared = nullptr);

// Writes one member of everything in in to out, with the command's level,
// name (the base name of ifname when save_orig_name is set) and time stamp;
// sets method, bytes_in, bytes_out and header_bytes and returns 0. Failures
// are thrown as Error (a bad level, a failed read or write).
int compress_member(int in, int out);

}  // namespace vrak
