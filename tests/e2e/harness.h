// End-to-end harness: runs the built vrak in a fresh temporary directory and
// compares standard output, standard error, exit status and the files left.
// A case is one row of a table; see the tests in this folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

enum class Kind { regular, directory, fifo, symlink, hardlink };

// A file to create before the run, or a check after it. For links, content is
// the target.
struct File {
    std::string name;
    std::optional<std::string> content;  // after the run: nullopt = must not exist
    mode_t mode = 0644;
    bool any_content = false;            // after the run: must exist, content not compared
    Kind kind = Kind::regular;
};

inline File file(std::string name, std::string content, mode_t mode = 0644) {
    return {std::move(name), std::move(content), mode, false};
}
inline File dir(std::string name) { return {std::move(name), "", 0755, false, Kind::directory}; }
inline File fifo(std::string name) { return {std::move(name), "", 0644, false, Kind::fifo}; }
inline File symlink(std::string name, std::string target) {
    return {std::move(name), std::move(target), 0, false, Kind::symlink};
}
inline File hardlink(std::string name, std::string target) {
    return {std::move(name), std::move(target), 0, false, Kind::hardlink};
}
inline File absent(std::string name) { return {std::move(name), std::nullopt, 0, false}; }
inline File present(std::string name) { return {std::move(name), std::string(), 0, true}; }

struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program name
    // The name invoked under. With a "/" in it, a symbolic link of that
    // path to the binary is made in the directory and executed.
    std::string program = "vrak";
    std::string input;              // standard input
    std::optional<std::string> out; // expected standard output; nullopt = not compared
    std::optional<std::string> err; // expected standard error; nullopt = not compared
    int status = 0;
    std::vector<File> before;       // files made in the directory first
    std::vector<File> after;        // files checked afterwards
    std::vector<std::pair<std::string, std::string>> env;  // VRAK and POSIXLY_CORRECT are cleared first
    bool stdin_null = false;        // standard input from /dev/null instead of a pipe
    // Run in the child, in the directory, just before the program is started:
    // resource limits, or standard streams taken from somewhere else.
    std::function<void()> child_setup;
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// Runs a case in a new temporary directory (removed afterwards) and returns
// what it printed. dir, when given, receives the directory before it is removed
// (the caller is then in charge of removing it).
Result run(const Case& c, std::string* dir = nullptr);

// Runs a case and checks every expectation with GoogleTest assertions.
void check(const Case& c);

// Helpers for building inputs.
std::string hex(const std::string& digits);  // "1f 8b 08" -> bytes; blanks ignored
std::string fixture(const std::string& name); // contents of tests/fixtures/<name>
// Contents of tests/corpus/<name>; a missing file fails the test.
std::string corpus(const std::string& name);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644);

// A member of the program's own format holding data in stored blocks, built
// without the compressor: flags, time stamp and name as given.
std::string member(const std::string& data, uint32_t mtime = 0, const std::string& name = "",
                   uint8_t extra_flags = 0);
// Little-endian 32-bit field, and the CRC-32 of data.
std::string le32(uint32_t v);
uint32_t crc32(const std::string& data);

// Runs the binary once on bytes through pipes: args, stdin -> Result.
Result pipe_through(const std::vector<std::string>& args, const std::string& input);

}  // namespace e2e
