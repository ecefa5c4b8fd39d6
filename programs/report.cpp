// Wording and printing of the library's reports for an input: every
// message the command prints about a decode or an encode that the library
// reports is worded here; and the message stream of the checks made before
// the work on a file.
#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "progress.h"

namespace vrak {

namespace {

// When an event shows.
enum class Show : uint8_t { always, unless_quiet, if_verbose };
// How it is printed: "prog: input: text\n", "prog: input text\n", or the
// text alone.
enum class Form : uint8_t { named, named_spaced, raw };

// One row of the event table. The format points at a string literal, so a row can be returned by
// value with nothing to free.
struct Wording {
    Show show;
    Form form;
    bool newline_first;  // a blank line first: a verbose line may be open
    const char* format;  // printf format of the text, over value and value2
};

// Maps an event to its row. The switch has no default, so a compiler's switch warning can name an
// event that lacks a case; a value outside the cases falls through to the last return.
Wording wording(Event e) {
    switch (e) {
        case Event::not_compressed: return {Show::always, Form::named, true, "not in vrak format"};
        case Event::trailing_garbage:
            return {Show::unless_quiet, Form::named, true,
                    "decompression OK, trailing garbage ignored"};
        case Event::unknown_method:
            return {Show::always, Form::named, false,
                    "unknown method %d -- get newer version of vrak"};
        case Event::encrypted:
            return {Show::always, Form::named_spaced, false,
                    "is encrypted -- get newer version of vrak"};
        case Event::multi_part:
            return {Show::always, Form::named_spaced, false,
                    "is a a multi-part vrak file -- get newer version of vrak"};
        case Event::reserved_flags:
            return {Show::always, Form::named_spaced, false,
                    "has flags 0x%x -- get newer version of vrak"};
        case Event::part_number: return {Show::if_verbose, Form::named, false, "part number %u"};
        case Event::extra_field_ignored:
            return {Show::if_verbose, Form::named, false, "extra field of %u bytes ignored"};
        case Event::zip_invalid: return {Show::always, Form::named, true, "not a valid zip file"};
        case Event::zip_method:
            return {Show::always, Form::named, true,
                    "first entry not deflated or stored -- use unzip"};
        case Event::zip_encrypted:
            return {Show::always, Form::named, true, "encrypted file -- use unzip"};
        case Event::zip_entries_ignored:
            return {Show::unless_quiet, Form::named_spaced, false,
                    "has more than one entry--rest ignored"};
        case Event::zip_entries_refused:
            return {Show::always, Form::named_spaced, false,
                    "has more than one entry -- unchanged"};
        // A raw text gets no prefix and no newline from event_message(), so the format brings its
        // own. Its %ld pair is matched there by casts to long.
        case Event::stored_sizes: return {Show::always, Form::raw, false, "len %ld, siz %ld\n"};
        case Event::incomplete_literal_code:
            return {Show::always, Form::raw, false, " incomplete literal tree\n"};
        case Event::incomplete_distance_code:
            return {Show::always, Form::raw, false, " incomplete distance tree\n"};
        case Event::lzw_unknown_flags:
            return {Show::unless_quiet, Form::named, true, "warning, unknown flags 0x%x"};
        case Event::lzw_too_wide:
            return {Show::always, Form::named, true,
                    "compressed with %d bits, can only handle %d bits"};
    }
    return {Show::always, Form::named, false, "unknown event"};
}

bool shown(Show show) {
    // The two flags are tested independently: if_verbose ignores quiet, so with both flags set a
    // verbose message still shows while an unless_quiet one does not.
    return show == Show::always || (show == Show::unless_quiet && !quiet) ||
           (show == Show::if_verbose && verbose);
}

}  // namespace

// The fault is looked at first because it is the narrower reason: an error with
// stored_size_mismatch gives "length mismatch" whatever its code. Only Fault::none, or a value
// without a case, goes on to the code.
std::string error_text(const Error& e) {
    switch (e.fault()) {
        case Fault::none: break;
        case Fault::invalid_method: return "internal error, invalid method";
        case Fault::name_too_long: return "corrupted input -- file name too large";
        case Fault::stored_size_mismatch: return "invalid compressed data--length mismatch";
        case Fault::lzw_bad_code: return "corrupt input. Use vcat to recover some data.";
        case Fault::lzh_bad_table: return "Bad table\n";
        case Fault::pack_code_too_long: return "invalid compressed data -- Huffman code > 32 bits";
        case Fault::pack_too_many_leaves: return "too many leaves in Huffman tree";
        case Fault::pack_incomplete_code:
            return "invalid compressed data -- incomplete Huffman tree";
    }
    switch (e.code()) {
        case ErrorCode::ok: return "success";
        case ErrorCode::bad_level: return "bad pack level";
        case ErrorCode::output_full: return "output buffer too small";
        case ErrorCode::crc: return "invalid compressed data--crc error";
        case ErrorCode::length: return "invalid compressed data--length error";
        case ErrorCode::corrupt: return "invalid compressed data--format violated";
        case ErrorCode::truncated: return "unexpected end of file";
        case ErrorCode::not_compressed: return "not in vrak format";
        case ErrorCode::unsupported: return "internal error, invalid method";
        case ErrorCode::memory: return "out of memory";
        case ErrorCode::read: return "read error";
        case ErrorCode::write: return "write error";
        case ErrorCode::invalid_argument: return "invalid argument";
    }
    return "unknown error";
}

// Works from its arguments and the event table alone and leaves the run flags to
// diagnostic_text(), so a worker can word an event under its own job's names.
std::string event_message(const Diagnostic& d, const char* prog, const char* name) {
    const Wording w = wording(d.event);
    // Holds only the formatted wording; prog and name are joined as strings below, so a long path
    // is never cut to this size.
    char text[128];
    // The formats take at most two values, of the types they name.
    switch (d.event) {
        // Variadic arguments are not converted to what the format expects, so each group of cases
        // casts to the exact type its formats name. A new event with %ld, %u or %x needs a place
        // in the matching group.
        case Event::stored_sizes:
            snprintf(text, sizeof text, w.format, static_cast<long>(d.value),
                     static_cast<long>(d.value2));
            break;
        case Event::part_number:
        case Event::extra_field_ignored:
        case Event::reserved_flags:
        case Event::lzw_unknown_flags:
            snprintf(text, sizeof text, w.format, static_cast<unsigned>(d.value));
            break;
        // Both values are passed even where the format uses one or none; printf functions ignore
        // surplus arguments. For unknown_method with value 9, only the 9 appears.
        default:
            snprintf(text, sizeof text, w.format, static_cast<int>(d.value),
                     static_cast<int>(d.value2));
            break;
    }
    std::string m = w.newline_first ? "\n" : "";
    switch (w.form) {
        // For input "a", named gives "prog: a: unknown method 9 ..." and named_spaced gives "prog:
        // a is encrypted ...".
        case Form::named: m = m + prog + ": " + name + ": " + text + "\n"; break;
        case Form::named_spaced: m = m + prog + ": " + name + " " + text + "\n"; break;
        case Form::raw: m += text; break;
    }
    return m;
}

// Not owned. The scheduler points it at the messages of its pending record and must move it
// whenever that record is handed on, or later checks would write into another file's text.
std::string* msg_buffer = nullptr;

std::string fatal_text(const Error& e, const char* iname, const char* oname) {
    std::string text = "\n";
    text += progname;
    text += ": ";
    // The system's text is used only when there is an error number to explain; a read failure then
    // blames the input and a write failure the output. With number 0 the else branch words it as
    // "read error" or "write error" under the input's name.
    if ((e.code() == ErrorCode::read || e.code() == ErrorCode::write) && e.sys_errno() != 0) {
        text += sys_text(e.code() == ErrorCode::read ? iname : oname, e.sys_errno());
    } else {
        text += iname;
        text += ": ";
        text += error_text(e);
        text += "\n";
    }
    return text;
}

// Takes the names from the globals ifname and ofname, so they must still be those of the failing
// file when this is called.
void fatal(const Error& e) {
    file_progress.suspend();
    fputs(fatal_text(e, ifname, ofname).c_str(), stderr);
    abort_vrak();
}

// An empty result means only that nothing is printed; callers apply the effect on the status
// separately.
std::string diagnostic_text(const Diagnostic& d, const char* iname) {
    if (!shown(wording(d.event).show)) return {};
    return event_message(d, progname, iname);
}

// An error outranks a warning in either order: warning then refusal goes 0, 2, 1, while refusal
// then warning stays at 1. Other severities leave the status alone.
void apply_effect(const Diagnostic& d, int& status) {
    if (d.severity == Severity::refusal) {
        raise_status(status, 1);
    } else if (d.severity == Severity::warning) {
        raise_status(status, 2);
    }
}

void CommandReporter::report(const Diagnostic& d) {
    std::string text = diagnostic_text(d, ifname);
    // The display is suspended only when there is text, since it would stay away until the next
    // start().
    if (!text.empty()) {
        file_progress.suspend();
        fputs(text.c_str(), stderr);
    }
    // Outside the test above, so a warning hidden by quiet still raises the exit code.
    apply_effect(d, exit_code);
}

void msg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (msg_buffer == nullptr) {
        vfprintf(stderr, format, ap);
    } else {
        // The first vsnprintf only measures, and it uses up the argument list it is given; the
        // copy keeps ap fresh for the second, which writes.
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(nullptr, 0, format, again);
        va_end(again);
        // A negative n is a formatting error and 0 an empty text; both leave the buffer as it was.
        if (n > 0) {
            size_t at = msg_buffer->size();
            // The extra byte is for the terminator vsnprintf writes, and the last resize drops it:
            // with 10 bytes held and n = 5, the buffer grows to 16 and ends at 15.
            msg_buffer->resize(at + static_cast<size_t>(n) + 1);
            vsnprintf(msg_buffer->data() + at, static_cast<size_t>(n) + 1, format, ap);
            msg_buffer->resize(at + static_cast<size_t>(n));
        }
    }
    va_end(ap);
}

// Builds the same line perror prints, newline included, but from a number passed in, so it does
// not depend on errno at the time of the call.
std::string sys_text(const char* name, int e) {
    std::string text = name;
    text += ": ";
    text += strerror(e);
    text += "\n";
    return text;
}

void msg_sys(const char* name) {
    // Read before anything else, so that no later call can change the number being reported.
    int e = errno;
    if (msg_buffer == nullptr) {
        errno = e;
        perror(name);
    } else {
        *msg_buffer += sys_text(name, e);
    }
}

}  // namespace vrak
