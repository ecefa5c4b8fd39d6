// Turns the library's reports into the command's messages and exit status:
// an Error ends the program the way a fatal condition does (message, output
// removed, status 1); a Diagnostic is printed in its form for the file being
// processed, as the run flags allow, and raises exit_code.
#pragma once

#include "error.h"

namespace vrak {

[[noreturn]] void fatal(const Error& e);

class CommandReporter final : public Reporter {
  public:
    void report(const Diagnostic& d) override;
};

}  // namespace vrak
