// Per-file processing: operands, standard input, directories, output files
// and their attributes, the member loop. Owns the file state of vrak.h.
#pragma once

#include <string>

#include "command.h"
#include "decoder.h"

namespace vrak {

void treat_file(char* iname);
void treat_stdin();

// The work on the file in ifname, checked, with its output name in ofname
// (from opening the input on).
void treat_checked_file();

// Shared with the scheduler of several files.
// What the decoder of an input with status st and output name oname may do,
// from the run flags; the stored name may fill oname from its last
// component on.
DecodeOptions decode_options(const file_status& st, const char* oname, int threads);
// The start of the -v line for input iname, and its end (ratio, new name).
std::string verbose_head(const char* iname);
std::string verbose_tail(int64_t in_bytes, int64_t out_bytes, int64_t header_bytes,
                         const char* oname);
// Gives the open output fd (named oname) the input's times (the
// modification time stamp when decompressing a member that recorded one),
// mode and owner, through the descriptor, so that nothing swapped in under
// the name receives them. Messages are appended to messages, the status
// raised in status.
void give_attributes(int fd, const char* oname, const file_status& ist, int64_t stamp,
                     std::string& messages, int& status);
// Puts back a directory's (or file's) times; a failure is a warning but for
// a directory.
void reset_times(const char* name, const file_status* st);
// "prog: " and the system's message for name, unless -q; a warning.
void sys_warning(const char* name);

}  // namespace vrak
