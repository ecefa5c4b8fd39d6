// How the library reports: Error, the exception that ends the work on one
// input (corrupt or cut data, a failed read or write, exhausted memory), and
// Diagnostic, an event that the work goes on after (a warning, a refusal, a
// note), handed to the caller's Reporter. Both are a code and its data; the
// library never words or prints them: the caller does (the command in its
// report module, the C interface by the code alone).
#pragma once

#include <cstdint>
#include <exception>
#include <new>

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

// What exactly failed, where the code alone does not tell.
enum class Fault : uint8_t {
    none,
    invalid_method,        // a detected method has no decoder (an internal fault)
    name_too_long,         // a stored name longer than DecodeOptions::name_room
    stored_size_mismatch,  // a stored PKZIP entry whose two sizes differ
    lzw_bad_code,          // an LZW code that is not in the table
    lzh_bad_table,         // an LZH code table that is no prefix code
    pack_code_too_long,    // a pack header with codes longer than 32 bits
    pack_too_many_leaves,  // a pack code with more leaves than it has room for
    pack_incomplete_code,  // a pack code that leaves code values unused
};

class Error : public std::exception {
  public:
    explicit Error(ErrorCode code, int sys_errno = 0, Fault fault = Fault::none)
        : code_(code), fault_(fault), sys_errno_(sys_errno) {}
    Error(ErrorCode code, Fault fault) : code_(code), fault_(fault), sys_errno_(0) {}

    ErrorCode code() const { return code_; }
    Fault fault() const { return fault_; }
    int sys_errno() const { return sys_errno_; }
    const char* what() const noexcept override { return error_code_text(code_); }

  private:
    ErrorCode code_;
    Fault fault_;
    int sys_errno_;
};

// Throws the error of a failed read: errno's (a read error) or, when errno
// is 0, the end of the input (ErrorCode::truncated).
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

// The events of a decode that the work goes on after. Data in
// Diagnostic::value (and value2), where the comment names them.
enum class Event : uint8_t {
    not_compressed,            // the input starts in no known format
    trailing_garbage,          // data in no known format after a decoded member
    unknown_method,            // a member's method byte (value) is no known method
    encrypted,                 // a member header flags encryption
    multi_part,                // a member header flags a continuation
    reserved_flags,            // a member header's flags byte (value) has reserved bits set
    part_number,               // the part number (value) of a continuation
    extra_field_ignored,       // an extra field of value bytes was skipped
    zip_invalid,               // no valid PKZIP local header
    zip_method,                // the first entry is neither stored nor deflated
    zip_encrypted,             // the first entry is encrypted
    zip_entries_ignored,       // more than one entry, output to a stream: the rest is ignored
    zip_entries_refused,       // more than one entry, output to a file: refused
    stored_sizes,              // a stored entry's length (value) and size (value2) differ
    incomplete_literal_code,   // a dynamic block's literal/length code is incomplete
    incomplete_distance_code,  // a dynamic block's distance code is incomplete
    lzw_unknown_flags,         // an LZW flags byte has reserved bits (value) set
    lzw_too_wide,              // LZW codes of value bits, more than value2
};

// What an event means for the input: a note; a warning (the output is
// good); a refusal (the input, or a part of it, is not decoded, or decoded
// only because the options force it).
enum class Severity : uint8_t { note, warning, refusal };

struct Diagnostic {
    Event event;
    Severity severity;
    ErrorCode code;  // for refusals, what the C interface returns
    int64_t value = 0;
    int64_t value2 = 0;
};

class Reporter {
  public:
    virtual ~Reporter() = default;
    virtual void report(const Diagnostic& d) = 0;
};

// Drops every diagnostic.
class NullReporter final : public Reporter {
  public:
    void report(const Diagnostic&) override {}
};

}  // namespace vrak
