// Printing of the library's reports for the current input (ifname, ofname).
#include "report.h"

#include <cerrno>
#include <cstdio>

#include "command.h"
#include "progress.h"

namespace vrak {

// Sends both kinds of library report to standard error and settles what each does to the run.
// Either way the progress line is taken off the terminal first, so that no message lands on top of
// it. An Error ends in abort_vrak(), which does not return; a Diagnostic lets the run go on.
void fatal(const Error& e) {
    file_progress.suspend();
    if ((e.code() == ErrorCode::read || e.code() == ErrorCode::write) && e.sys_errno() != 0) {
        fprintf(stderr, "\n%s: ", progname);
        // perror() words its message from errno, which the printing above may have changed, so the
        // exception's value goes in last.
        errno = e.sys_errno();
        perror(e.code() == ErrorCode::read ? ifname : ofname);
    } else {
        fprintf(stderr, "\n%s: %s: %s\n", progname, ifname, e.text().c_str());
    }
    abort_vrak();
}

void CommandReporter::report(const Diagnostic& d) {
    bool shown = d.show == Diagnostic::Show::always ||
                 (d.show == Diagnostic::Show::unless_quiet && !quiet) ||
                 (d.show == Diagnostic::Show::if_verbose && verbose);
    if (shown) {
        file_progress.suspend();
        const char* nl = d.newline_first ? "\n" : "";
        switch (d.form) {
            case Diagnostic::Form::named:
                fprintf(stderr, "%s%s: %s: %s\n", nl, progname, ifname, d.text.c_str());
                break;
            case Diagnostic::Form::named_spaced:
                fprintf(stderr, "%s%s: %s %s\n", nl, progname, ifname, d.text.c_str());
                break;
            case Diagnostic::Form::raw: fprintf(stderr, "%s%s", nl, d.text.c_str()); break;
        }
    }
    // The effect counts even when the message was held back: with quiet set, an error still leaves
    // 1 in exit_code.
    if (d.effect == Diagnostic::Effect::error) {
        exit_code = 1;
    } else if (d.effect == Diagnostic::Effect::warning) {
        set_warning();
    }
}

}  // namespace vrak
