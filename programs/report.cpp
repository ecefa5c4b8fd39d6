// Wording and printing of the library's reports for an input, and the
// message stream of the checks made before the work on a file.
#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "progress.h"

namespace vrak {

std::string* msg_buffer = nullptr;

std::string fatal_text(const Error& e, const char* iname, const char* oname) {
    std::string text = "\n";
    text += progname;
    text += ": ";
    if ((e.code() == ErrorCode::read || e.code() == ErrorCode::write) && e.sys_errno() != 0) {
        text += sys_text(e.code() == ErrorCode::read ? iname : oname, e.sys_errno());
    } else {
        text += iname;
        text += ": ";
        text += e.text();
        text += "\n";
    }
    return text;
}

void fatal(const Error& e) {
    file_progress.suspend();
    fputs(fatal_text(e, ifname, ofname).c_str(), stderr);
    abort_vrak();
}

std::string diagnostic_text(const Diagnostic& d, const char* iname) {
    bool shown = d.show == Diagnostic::Show::always ||
                 (d.show == Diagnostic::Show::unless_quiet && !quiet) ||
                 (d.show == Diagnostic::Show::if_verbose && verbose);
    if (!shown) return {};
    std::string text = d.newline_first ? "\n" : "";
    switch (d.form) {
        case Diagnostic::Form::named:
            text = text + progname + ": " + iname + ": " + d.text + "\n";
            break;
        case Diagnostic::Form::named_spaced:
            text = text + progname + ": " + iname + " " + d.text + "\n";
            break;
        case Diagnostic::Form::raw: text += d.text; break;
    }
    return text;
}

void apply_effect(const Diagnostic& d, int& status) {
    if (d.effect == Diagnostic::Effect::error) {
        raise_status(status, 1);
    } else if (d.effect == Diagnostic::Effect::warning) {
        raise_status(status, 2);
    }
}

void CommandReporter::report(const Diagnostic& d) {
    std::string text = diagnostic_text(d, ifname);
    if (!text.empty()) {
        file_progress.suspend();
        fputs(text.c_str(), stderr);
    }
    apply_effect(d, exit_code);
}

void msg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (msg_buffer == nullptr) {
        vfprintf(stderr, format, ap);
    } else {
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (n > 0) {
            size_t at = msg_buffer->size();
            msg_buffer->resize(at + static_cast<size_t>(n) + 1);
            vsnprintf(msg_buffer->data() + at, static_cast<size_t>(n) + 1, format, ap);
            msg_buffer->resize(at + static_cast<size_t>(n));
        }
    }
    va_end(ap);
}

std::string sys_text(const char* name, int e) {
    std::string text = name;
    text += ": ";
    text += strerror(e);
    text += "\n";
    return text;
}

void msg_sys(const char* name) {
    int e = errno;
    if (msg_buffer == nullptr) {
        errno = e;
        perror(name);
    } else {
        *msg_buffer += sys_text(name, e);
    }
}

}  // namespace vrak
