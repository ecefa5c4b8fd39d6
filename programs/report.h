// Turns the library's reports into the command's messages and exit status:
// an Error ends the program the way a fatal condition does (message, output
// removed, status 1); a Diagnostic is worded for the file being processed,
// and printed as the run flags allow, and raises exit_code. The wording is
// kept apart from the printing so that a file worked on by another thread
// gets the same text, collected until its turn comes.
//
// Also the message stream of the checks made before a file is worked on
// (msg, msg_sys): standard error, or the buffer of the file whose turn has
// not come yet.
#pragma once

#include <string>

#include "error.h"

namespace vrak {

// The text printed after "prog: input: " for an error that carries no
// system error number.
std::string error_text(const Error& e);

// The message of an event as printed (the newlines it takes included), for
// program prog and input name; whether it shows depends on the run flags.
std::string event_message(const Diagnostic& d, const char* prog, const char* name);

[[noreturn]] void fatal(const Error& e);

// The text fatal() prints for e, with the names of the input and output.
std::string fatal_text(const Error& e, const char* iname, const char* oname);

// The text d prints for input iname under the run flags, "" when it is not
// shown; and what it does to a status (0, 1 error, 2 warning; never lowered).
std::string diagnostic_text(const Diagnostic& d, const char* iname);
void apply_effect(const Diagnostic& d, int& status);

// Raises status as exit_code is raised: an error always, a warning only
// while it is 0.
inline void raise_status(int& status, int to) {
    if (to == 1 || (to == 2 && status == 0)) status = to;
}

class CommandReporter final : public Reporter {
  public:
    void report(const Diagnostic& d) override;
};

// The messages of the checks before the work: printf-like, and perror-like
// (the name, ": ", the system's text for errno). Where they go: standard
// error while msg_buffer is null, else appended to it.
extern std::string* msg_buffer;
[[gnu::format(printf, 1, 2)]] void msg(const char* format, ...);
void msg_sys(const char* name);

// The perror text for name and error number e.
std::string sys_text(const char* name, int e);

}  // namespace vrak
