// Texts of the error codes (the C interface's), and the read and memory
// error helpers.
#include "error.h"

namespace vrak {

// Each text is a string literal, valid for the whole run, so Error::what() can return it without
// allocating. With no default case, compilers can warn about an enumerator left out; values
// outside the enumeration reach the final return.
const char* error_code_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::ok: return "success";
        case ErrorCode::bad_level: return "compression level out of range (1 to 9)";
        case ErrorCode::output_full: return "output buffer too small";
        case ErrorCode::crc: return "invalid compressed data--crc error";
        case ErrorCode::length: return "invalid compressed data--length error";
        case ErrorCode::corrupt: return "invalid compressed data--format violated";
        case ErrorCode::truncated: return "unexpected end of file";
        case ErrorCode::not_compressed: return "not in vrak format";
        case ErrorCode::unsupported: return "unsupported format variant";
        case ErrorCode::memory: return "out of memory";
        case ErrorCode::read: return "read error";
        case ErrorCode::write: return "write error";
        case ErrorCode::invalid_argument: return "invalid argument";
    }
    return "unknown error";
}

// Zero is taken as the end of the input, so the caller must clear errno before reading, as
// InputBuffer::fill_inbuf does, and pass it on before another call changes it.
void throw_read_error(int sys_errno) {
    if (sys_errno != 0) throw Error(ErrorCode::read, sys_errno);
    throw Error(ErrorCode::truncated);
}

void throw_memory_error() { throw Error(ErrorCode::memory); }

}  // namespace vrak
