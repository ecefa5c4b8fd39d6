/* vrak: compression library of the vrak file compressor.
 *
 * Writes and reads the vrak member format (a short header, a DEFLATE stream,
 * the CRC-32 and the length of the data) byte for byte as the vrak command
 * does; decompression also reads what the command reads: several members one
 * after another, the first entry of a PKZIP archive, and the data of the
 * Unix compress and pack programs and LZH data.
 *
 * Two tiers: simple calls that work on their own state, and contexts
 * (vrak_cctx, vrak_dctx) that keep parameters and working memory for any
 * number of members and drive buffer streams. Calls on different contexts,
 * and simple calls, may run at the same time in different threads; one
 * context is used by one thread at a time. Nothing is printed; the library
 * neither exits nor touches signals or files.
 *
 * Results: VRAK_OK (0) or one of the negative VRAK_E_ codes below;
 * vrak_error_text gives a text for each.
 */
#ifndef VRAK_H
#define VRAK_H

#include <stddef.h>

#include "vrak_version.h"

#if defined(__GNUC__)
#define VRAK_API __attribute__((visibility("default")))
#else
#define VRAK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* vrak_version.h defines VRAK_VERSION_MAJOR, _MINOR, _PATCH, VRAK_VERSION_STRING
 * ("1.0") and VRAK_VERSION_NUMBER (major * 10000 + minor * 100 + patch), the
 * version of this header; vrak_version and vrak_version_number give the
 * library's. */

enum vrak_result {
    VRAK_OK = 0,
    VRAK_E_LEVEL = -1,          /* compression level outside 1 to 9 */
    VRAK_E_OUTPUT_FULL = -2,    /* the output does not fit the buffer given */
    VRAK_E_CRC = -3,            /* the data's CRC-32 differs from the recorded one */
    VRAK_E_LENGTH = -4,         /* the data's length differs from the recorded one */
    VRAK_E_CORRUPT = -5,        /* compressed data that violate their format */
    VRAK_E_TRUNCATED = -6,      /* the input ends inside compressed data (or is empty) */
    VRAK_E_NOT_COMPRESSED = -7, /* the input is in none of the formats read */
    VRAK_E_UNSUPPORTED = -8,    /* a variant not decoded: unknown method, encryption,
                                   multi-part member, codes wider than 16 bits... */
    VRAK_E_MEMORY = -9,         /* memory exhausted */
    VRAK_E_READ = -10,          /* a stream's read function failed */
    VRAK_E_WRITE = -11,         /* a stream's write function failed */
    VRAK_E_ARGUMENT = -12,      /* a null pointer where data is needed */
    VRAK_E_PARAMETER = -13,     /* a parameter unknown or its value out of range */
    VRAK_E_TRAILING = -14       /* data that is no member after the last member */
};

/* The library's version, "1.0". */
VRAK_API const char* vrak_version(void);

/* The library's VRAK_VERSION_NUMBER, to compare with the header's. */
VRAK_API unsigned vrak_version_number(void);

/* A short English text for a result code; never null (unknown codes get
 * "unknown error"). */
VRAK_API const char* vrak_error_text(int code);

/* An upper bound of the size of the member vrak_compress writes for n input
 * bytes, at every level. */
VRAK_API size_t vrak_compress_bound(size_t n);

/* The same bound as a constant expression, for buffers sized at compile
 * time: VRAK_COMPRESS_BOUND(n) == vrak_compress_bound(n) for every n (n is
 * evaluated more than once). Inputs past 2^60 bytes have no bound
 * (SIZE_MAX). */
#define VRAK_COMPRESS_BOUND_BITS_(n) (18ULL + (9ULL * (n) + 10ULL * ((n) / 4096 + 1) + 39ULL) / 8)
#define VRAK_COMPRESS_BOUND(n)                                               \
    ((unsigned long long)(n) > (1ULL << 60) ||                               \
             VRAK_COMPRESS_BOUND_BITS_((unsigned long long)(n)) > (size_t)-1 \
         ? (size_t)-1                                                        \
         : (size_t)VRAK_COMPRESS_BOUND_BITS_((unsigned long long)(n)))

/* Compresses the n bytes at src into one member at dst, at level 1 (fastest)
 * to 9 (best); 6 is the command's default. The member has no name and time
 * stamp 0 and is otherwise byte for byte what the command writes for the
 * same data and level. Never writes more than cap bytes: a cap of
 * vrak_compress_bound(n) always suffices. *written (when written is not
 * null) receives the member's size, or after a failure the bytes stored.
 * Errors: VRAK_E_LEVEL (nothing written), VRAK_E_OUTPUT_FULL, VRAK_E_MEMORY,
 * VRAK_E_ARGUMENT (src null with n > 0, dst null with cap > 0). */
VRAK_API int vrak_compress(const void* src, size_t n, void* dst, size_t cap, size_t* written,
                           int level);

/* Decompresses the n bytes at src into dst: exactly what `vrak -d -c` writes
 * for that input (every member; every format the command reads; data after
 * the last member that is not a member is ignored, as the command ignores it
 * with a warning). Refuses what the command refuses: VRAK_E_CRC,
 * VRAK_E_LENGTH, VRAK_E_CORRUPT, VRAK_E_TRUNCATED (cut or empty input),
 * VRAK_E_NOT_COMPRESSED, VRAK_E_UNSUPPORTED, VRAK_E_MEMORY. Never writes more
 * than cap bytes; output that does not fit is VRAK_E_OUTPUT_FULL. *written
 * (when not null) receives the bytes written, also after a failure (the
 * command writes the same bytes before it stops). */
VRAK_API int vrak_decompress(const void* src, size_t n, void* dst, size_t cap, size_t* written);

/* Streams, for data that does not fit in memory. The library pulls its input
 * through read and pushes its output through write, in pieces of its own
 * choosing; user is handed back to both unchanged.
 *
 * read: store up to n bytes (n > 0) at buf and return their count; 0 at the
 * end of the input; -1 on failure (the call then ends with VRAK_E_READ, or,
 * where the command would take a failed read as the end of the data, as it
 * does). Returning fewer bytes than asked for is fine.
 * write: take all n bytes at buf; return 0, or non-zero to stop the call
 * with VRAK_E_WRITE. */
typedef ptrdiff_t (*vrak_read_function)(void* user, void* buf, size_t n);
typedef int (*vrak_write_function)(void* user, const void* buf, size_t n);

/* One member of everything read delivers, as vrak_compress writes it. */
VRAK_API int vrak_compress_stream(vrak_read_function read, void* read_user,
                                  vrak_write_function write, void* write_user, int level);

/* What vrak_decompress writes for everything read delivers, with the same
 * results. */
VRAK_API int vrak_decompress_stream(vrak_read_function read, void* read_user,
                                    vrak_write_function write, void* write_user);

/* ---------------------------------------------------------------- contexts
 *
 * A compression context keeps the parameters of the members it writes and
 * the encoder's working memory; a decompression context keeps the
 * parameters of what it reads. Both can be used for any number of members
 * or inputs, one after another. create gives null when memory is short;
 * free takes null and also ends a buffer stream in progress. */
typedef struct vrak_cctx vrak_cctx;
typedef struct vrak_dctx vrak_dctx;

VRAK_API vrak_cctx* vrak_cctx_create(void);
VRAK_API void vrak_cctx_free(vrak_cctx* cctx);
VRAK_API vrak_dctx* vrak_dctx_create(void);
VRAK_API void vrak_dctx_free(vrak_dctx* dctx);

/* Ends the buffer stream in progress, if any (what it has not written is
 * lost) and clears a stream's error; the parameters stay as they were set.
 * VRAK_OK, or VRAK_E_ARGUMENT for null. */
VRAK_API int vrak_cctx_reset(vrak_cctx* cctx);
VRAK_API int vrak_dctx_reset(vrak_dctx* dctx);

/* Parameters. A value out of range, or a parameter unknown to the context,
 * is VRAK_E_PARAMETER and changes nothing. A parameter set while a buffer
 * stream is in progress applies from the next member (compression) or the
 * next input (decompression) on. */
enum vrak_cparameter {
    VRAK_C_LEVEL = 1,   /* 1 (fastest) to 9 (best); default 6 */
    VRAK_C_THREADS = 2, /* 1 to 4096 threads, 0 for one per processor; default 1.
                           The member is the same for every count. */
    VRAK_C_MTIME = 3    /* the time stamp stored, in seconds since 1970, 0 to
                           4294967295; 0 (the default) stores none */
};
VRAK_API int vrak_cctx_set_parameter(vrak_cctx* cctx, int param, long long value);

/* The original name stored in the member (copied; null for none, the
 * default). The command stores the base name of the file it compresses:
 * with that name, the file's modification time, the same level and data a
 * context writes exactly the command's member. */
VRAK_API int vrak_cctx_set_name(vrak_cctx* cctx, const char* name);

/* Formats a decompression context reads (VRAK_D_FORMATS). */
#define VRAK_FORMAT_MEMBER 0x01 /* vrak members */
#define VRAK_FORMAT_PKZIP 0x02  /* the first entry of a PKZIP archive */
#define VRAK_FORMAT_LZW 0x04    /* data of the Unix compress program */
#define VRAK_FORMAT_PACK 0x08   /* data of the Unix pack program */
#define VRAK_FORMAT_LZH 0x10    /* LZH data */
#define VRAK_FORMAT_ALL 0x1f    /* everything the command reads */

enum vrak_dparameter {
    VRAK_D_THREADS = 101, /* as VRAK_C_THREADS: large members are decoded in
                             parallel, with the same output and result */
    VRAK_D_FORMATS = 102, /* a non-zero mask of VRAK_FORMAT_ bits; default
                             VRAK_FORMAT_MEMBER. Data in another format is
                             VRAK_E_NOT_COMPRESSED at the start of the input, and
                             trailing data after a member. */
    VRAK_D_TRAILING = 103 /* 0 (the default): data after the last member that is
                             no member is VRAK_E_TRAILING, returned after all the
                             members' data is written; 1: it is ignored, as the
                             command ignores it. A single byte after the last
                             member is VRAK_E_TRUNCATED either way. */
};
VRAK_API int vrak_dctx_set_parameter(vrak_dctx* dctx, int param, long long value);

/* One-shot calls with a context's parameters: vrak_compress_cctx is
 * vrak_compress with the context's level, name, time and threads (the
 * member needs at most vrak_compress_bound(n) bytes, plus the name's length
 * and 1 when a name is set); vrak_decompress_dctx is vrak_decompress with
 * the context's formats, trailing-data rule and threads. Both end a buffer
 * stream in progress first, as reset does. */
VRAK_API int vrak_compress_cctx(vrak_cctx* cctx, void* dst, size_t cap, size_t* written,
                                const void* src, size_t n);
VRAK_API int vrak_decompress_dctx(vrak_dctx* dctx, void* dst, size_t cap, size_t* written,
                                  const void* src, size_t n);

/* ---------------------------------------------------------- buffer streams
 *
 * The caller hands in input and room and calls again when one is used up.
 * A push consumes input from in->src + in->pos up to in->size and writes
 * output to out->dst + out->pos up to out->size, advancing both pos. Any
 * split of the input and of the room into pieces (one byte and up) gives
 * the bytes and the result of the one-shot calls. An error is returned
 * again by every later push until the context is reset.
 *
 * The encoder and decoders take their input in loads of their own size (up
 * to 64 KiB) and hold output back until their window or output buffer is
 * full, as the one-shot calls do, so output follows input in large steps;
 * each stream runs on a thread of its own context, in turns with the caller
 * (see the library documentation). */
typedef struct {
    const void* src;
    size_t size;
    size_t pos;
} vrak_in_buffer;

typedef struct {
    void* dst;
    size_t size;
    size_t pos;
} vrak_out_buffer;

/* Compresses the input into one member. With end non-zero the input given
 * now is the last of the member, which is finished. Returns a negative
 * error; 0 when, with end, the member is complete and all of it written
 * (the next push begins a new member); 1 otherwise: the call stopped
 * because the input was used up (without end) or the room was full (call
 * again with room, and the same end). */
VRAK_API int vrak_compress_push(vrak_cctx* cctx, vrak_out_buffer* out, vrak_in_buffer* in, int end);

/* Decompresses as vrak_decompress_dctx. end non-zero says that no input
 * follows what in holds. Returns a negative error (after all the output
 * that comes before it has been written); 0 when the input ended and
 * everything is written (the next push begins a new input); 1 when it needs
 * more input or more room. */
VRAK_API int vrak_decompress_push(vrak_dctx* dctx, vrak_out_buffer* out, vrak_in_buffer* in,
                                  int end);

/* ---------------------------------------------------------- member headers */
typedef struct {
    char* name;                /* set by the caller: room for the name, or null */
    size_t name_capacity;      /* set by the caller: bytes at name, or 0 */
    size_t name_length;        /* the stored name's whole length, 0 when none */
    unsigned long long mtime;  /* the stored time stamp, 0 when none */
    unsigned char extra_flags; /* 2 after level 9, 4 after level 1, else 0 */
    unsigned char os;          /* the operating-system byte */
    size_t header_length;      /* bytes before the compressed data */
} vrak_header;

/* Reads the header of the member at src. The name is the stored name's last
 * path component, as the command restores it; with a non-zero capacity it
 * is copied, cut to fit and zero-terminated. VRAK_E_TRUNCATED when n ends
 * inside the header, VRAK_E_NOT_COMPRESSED when src holds no member,
 * VRAK_E_UNSUPPORTED for a header the decoder refuses (unknown method,
 * encryption, a multi-part member, reserved flags), VRAK_E_ARGUMENT for a
 * null h, src (with n > 0) or name (with a capacity). */
VRAK_API int vrak_read_header(const void* src, size_t n, vrak_header* h);

#ifdef __cplusplus
}
#endif

#endif /* VRAK_H */
