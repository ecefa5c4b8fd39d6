// Shared buffers, stream counters, buffered input and output, the CRC-32, the
// pass-through work routine, the ratio printer, the reporters and small string
// tools. Owns inbuf, outbuf, window, d_buf, prev and the stream state.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "context.h"
#include "crc32.h"

namespace vrak {

// While the codecs move into objects, the process-wide names below are
// those of one shared context.
extern DecodeContext legacy_ctx;
inline auto& inbuf = legacy_ctx.inbuf;
inline auto& outbuf = legacy_ctx.outbuf;
inline auto& window = legacy_ctx.window;
inline auto& d_buf = legacy_ctx.d_buf;
inline auto& prev = legacy_ctx.prev;
inline unsigned& insize = legacy_ctx.insize;
inline unsigned& inptr = legacy_ctx.inptr;
inline unsigned& outcnt = legacy_ctx.outcnt;
inline int64_t& bytes_in = legacy_ctx.bytes_in;
inline int64_t& bytes_out = legacy_ctx.bytes_out;
extern int64_t header_bytes;
extern int ifd;
extern int ofd;

void clear_bufs();
int fill_inbuf(int eof_ok);

inline int fetch_byte() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(0); }
inline int fetch_byte_or_eof() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(1); }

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
