// How the library reports: Error, the exception that ends the work on one
// input (corrupt or cut data, a failed read or write, exhausted memory), and
// Diagnostic, a message that the work goes on after (a warning, a refusal, a
// note), handed to the caller's Reporter. The library never prints: each
// report carries the text and the form in which the command prints it.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>

namespace vrak {

// Codes of the outcomes; the C interface returns the same values.
enum class ErrorCode : int {
    ok = 0,
    bad_level = -1,         // compression level outside 1 to 9
    output_full = -2,       // the output does not fit the room given
    crc = -3,               // the data's CRC-32 differs from the recorded one
    length = -4,            // the data's length differs from the recorded one
    corrupt = -5,           // the compressed data violate their format
    truncated = -6,         // the input ends inside compressed data
    not_compressed = -7,    // the input is in no format the library reads
    unsupported = -8,       // a format variant the library does not decode
    memory = -9,            // memory exhausted
    read = -10,             // reading the input failed (sys_errno says why)
    write = -11,            // writing the output failed (sys_errno says why)
    invalid_argument = -12  // a caller's argument is unusable (a null pointer...)
};

// Text of a code, as vrak_error_text gives it.
const char* error_code_text(ErrorCode code);

class Error : public std::exception {
  public:
    // text is the message the command prints after the input's name; for
    // read and write failures with a non-zero sys_errno it prints the
    // system's text instead.
    Error(ErrorCode code, std::string text, int sys_errno = 0)
        : code_(code), text_(std::move(text)), sys_errno_(sys_errno) {}

    ErrorCode code() const { return code_; }
    const std::string& text() const { return text_; }
    int sys_errno() const { return sys_errno_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    ErrorCode code_;
    std::string text_;
    int sys_errno_;
};

// Throws the error of a failed read: errno's (a read error) or, when errno
// is 0, the end of the input ("unexpected end of file").
[[noreturn]] void throw_read_error(int sys_errno);

// Throws the error of exhausted memory. Every part of the library reports a
// failed allocation through this, or through memory_guarded.
[[noreturn]] void throw_memory_error();

// Returns what make() returns; a failed allocation in it (std::bad_alloc)
// leaves as the memory error.
template <typename Make>
decltype(auto) memory_guarded(Make&& make) {
    try {
        return make();
    } catch (const std::bad_alloc&) {
        throw_memory_error();
    }
}

struct Diagnostic {
    // When the command shows it.
    enum class Show : uint8_t { always, unless_quiet, if_verbose };
    // What it does to the exit status, shown or not: none, a warning (2
    // unless already set) or an error (1).
    enum class Effect : uint8_t { none, warning, error };
    // How it is printed: "prog: input: text", "prog: input text", or the
    // text alone. The first two end with a newline the text does not hold.
    enum class Form : uint8_t { named, named_spaced, raw };

    Show show = Show::always;
    Effect effect = Effect::none;
    Form form = Form::named;
    bool newline_first = false;      // a blank line first: a verbose line may be open
    ErrorCode code = ErrorCode::ok;  // for refusals, what the C interface returns
    std::string text;
};

class Reporter {
  public:
    virtual ~Reporter() = default;
    virtual void report(const Diagnostic& d) = 0;
};

// Drops every diagnostic; remembers the code of the first error and whether
// a warning came.
class CollectingReporter final : public Reporter {
  public:
    void report(const Diagnostic& d) override;
    ErrorCode first_error = ErrorCode::ok;
    bool warned = false;
};

}  // namespace vrak
