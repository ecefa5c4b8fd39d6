// The command's stream counters and descriptors, descriptor output, the
// CRC-32, the ratio printer, the reporters and small string tools.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "crc32.h"

namespace vrak {

// Input and output bytes of the file being compressed (the member written).
extern int64_t bytes_in;
extern int64_t bytes_out;
extern int64_t header_bytes;
extern int ifd;
extern int ofd;

void clear_bufs();

void write_buf(int fd, const void* buf, unsigned cnt);

// Feeds n bytes into the CRC register and returns the CRC so far; a null
// pointer resets the register (and returns 0).
uint32_t updcrc(const uint8_t* s, unsigned n);

// The ratio num / den in tenths of a percent: a sign ('-' or a blank), then
// "%2d.%1d%%"; display_ratio prints it.
std::string ratio_text(int64_t num, int64_t den);
void display_ratio(int64_t num, int64_t den, FILE* file);
void* xmalloc(size_t size);

[[noreturn]] void error(const char* m);
void warn(const char* a, const char* b);
[[noreturn]] void read_error();
[[noreturn]] void write_error();

// Blocks the signals whose handler removes the output (the previous mask in
// old unless it is null), while remove_ofname and the output change together.
void block_exit_signals(sigset_t* old);

char* strlwr(char* s);
const char* basename(const char* fname);
char* basename(char* fname);
char* add_envopt(int* argcp, char*** argvp, const char* envname);

}  // namespace vrak
