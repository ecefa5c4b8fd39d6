/* vrak: compression library of the vrak file compressor.
 *
 * Writes and reads the vrak member format (a short header, a DEFLATE stream,
 * the CRC-32 and the length of the data) byte for byte as the vrak command
 * does; decompression also reads what the command reads: several members one
 * after another, the first entry of a PKZIP archive, and the data of the
 * Unix compress and pack programs and LZH data.
 *
 * Every call works on its own state: any number of calls may run at the
 * same time in different threads. Nothing is printed; the library neither
 * exits nor touches signals or files.
 *
 * Results: VRAK_OK (0) or one of the negative VRAK_E_ codes below;
 * vrak_error_text gives a text for each.
 */
#ifndef VRAK_H
#define VRAK_H

#include <stddef.h>

#if defined(__GNUC__)
#define VRAK_API __attribute__((visibility("default")))
#else
#define VRAK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VRAK_VERSION_MAJOR 1
#define VRAK_VERSION_MINOR 0
#define VRAK_VERSION_STRING "1.0"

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
    VRAK_E_ARGUMENT = -12       /* a null pointer where data is needed */
};

/* The library's version, "1.0". */
VRAK_API const char* vrak_version(void);

/* A short English text for a result code; never null (unknown codes get
 * "unknown error"). */
VRAK_API const char* vrak_error_text(int code);

/* An upper bound of the size of the member vrak_compress writes for n input
 * bytes, at every level. */
VRAK_API size_t vrak_compress_bound(size_t n);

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

#ifdef __cplusplus
}
#endif

#endif /* VRAK_H */
