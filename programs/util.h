// Shared buffers, stream counters, buffered input and output, the CRC-32, the
// pass-through work routine, the ratio printer, the reporters and small string
// tools. Owns inbuf, outbuf, window, d_buf, prev and the stream state.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crc32.h"

namespace vrak {

constexpr unsigned INBUFSIZ = 0x8000;   // input buffer
constexpr unsigned INBUF_EXTRA = 64;    // margin for readers that look ahead
constexpr unsigned OUTBUFSIZ = 16384;   // output buffer
constexpr unsigned OUTBUF_EXTRA = 2048;
constexpr unsigned WSIZE = 0x8000;      // half of the compressor's window
constexpr unsigned WINDOW_SPARE = 320;  // compare margin past the 64 KiB window
constexpr unsigned DIST_BUFSIZE = 0x8000;
constexpr unsigned HASH_SIZE = 0x8000;

alignas(4096) extern std::array<uint8_t, INBUFSIZ + INBUF_EXTRA> inbuf;
alignas(64) extern std::array<uint8_t, OUTBUFSIZ + OUTBUF_EXTRA> outbuf;
alignas(4096) extern std::array<uint8_t, 2 * WSIZE + WINDOW_SPARE> window;
alignas(64) extern std::array<uint16_t, DIST_BUFSIZE> d_buf;
alignas(64) extern std::array<uint16_t, 2 * WSIZE> prev;  // upper half: head_table
inline uint16_t* const head_table = prev.data() + WSIZE;

extern unsigned insize;   // valid bytes in inbuf
extern unsigned inptr;    // next unread byte in inbuf
extern unsigned outcnt;   // pending bytes in outbuf (compressing) or window (decompressing)
extern int64_t bytes_in;  // input bytes of the current file
extern int64_t bytes_out; // output bytes of the current file (member)
extern int64_t header_bytes;
extern int ifd;
extern int ofd;

void clear_bufs();
int fill_inbuf(int eof_ok);

inline int fetch_byte() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(0); }
inline int fetch_byte_or_eof() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(1); }

void flush_outbuf();
void flush_window();
void write_buf(int fd, const void* buf, unsigned cnt);

// Feeds n bytes into the CRC register and returns the CRC so far; a null
// pointer resets the register (and returns 0).
uint32_t updcrc(const uint8_t* s, unsigned n);

int copy(int in, int out);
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
