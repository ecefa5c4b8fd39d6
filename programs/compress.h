// The compression work routine of the command.
#pragma once

#include "encoder.h"

namespace vrak {

// The encoder of the run, created on first use, so that a run that only
// decompresses never allocates it; every file compressed after that reuses
// its memory.
Encoder& run_encoder();

// Writes one member of everything in in to out, with the command's level,
// name (the base name of ifname when save_orig_name is set) and time stamp;
// sets method, bytes_in, bytes_out and header_bytes and returns 0. Failures
// are thrown as Error (a bad level, a failed read or write).
int compress_member(int in, int out);

}  // namespace vrak
