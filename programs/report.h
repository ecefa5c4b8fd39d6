// Turns the library's reports into the command's messages and exit status:
// an Error ends the program the way a fatal condition does (message, output
// removed, status 1); a Diagnostic is worded and printed for the file being
// processed, as the run flags allow, and raises exit_code.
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

class CommandReporter final : public Reporter {
  public:
    void report(const Diagnostic& d) override;
};

}  // namespace vrak
