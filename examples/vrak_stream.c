/* Example use of the vrak library's buffer streams from C: compresses
 * standard input to standard output (or, with -d, decompresses it), handing
 * the library 4 KiB of input and 4 KiB of room at a time, as a program with
 * its own event loop would.
 *
 *   usage: vrak_stream [-d] [LEVEL] <input >output
 *
 * Build against an installed library with pkg-config:
 *   cc vrak_stream.c $(pkg-config --cflags --libs vrak) -o vrak_stream
 * or with CMake (see CMakeLists.txt beside this file). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vrak.h>

enum { PIECE = 4096 };

/* One push: compress or decompress, the same shape for both. */
typedef struct {
    vrak_cctx* cctx;
    vrak_dctx* dctx;
} codec;

static int push(codec* c, vrak_out_buffer* out, vrak_in_buffer* in, int end) {
    return c->cctx != NULL ? vrak_compress_push(c->cctx, out, in, end)
                           : vrak_decompress_push(c->dctx, out, in, end);
}

static int fail(const char* what, int code) {
    fprintf(stderr, "vrak_stream: %s: %s\n", what, vrak_error_text(code));
    return 1;
}

int main(int argc, char** argv) {
    int decompressing = argc > 1 && strcmp(argv[1], "-d") == 0;
    int level = argc > 1 + decompressing ? atoi(argv[1 + decompressing]) : 6;
    if (VRAK_VERSION_NUMBER / 10000 != vrak_version_number() / 10000) {
        fprintf(stderr, "vrak_stream: built for vrak %s, running with %s\n", VRAK_VERSION_STRING,
                vrak_version());
        return 1;
    }

    codec c = {NULL, NULL};
    int rc;
    if (decompressing) {
        c.dctx = vrak_dctx_create();
        if (c.dctx == NULL) return fail("context", VRAK_E_MEMORY);
        /* Every format the command reads. */
        rc = vrak_dctx_set_parameter(c.dctx, VRAK_D_FORMATS, VRAK_FORMAT_ALL);
    } else {
        c.cctx = vrak_cctx_create();
        if (c.cctx == NULL) return fail("context", VRAK_E_MEMORY);
        rc = vrak_cctx_set_parameter(c.cctx, VRAK_C_LEVEL, level);
    }
    if (rc != VRAK_OK) return fail("parameter", rc);

    static unsigned char input[PIECE], room[PIECE];
    int end = 0;
    rc = 1;
    while (rc > 0) {
        /* A piece of input, then pushes until it is used up (or, at the
         * end, until everything is written). */
        vrak_in_buffer in = {input, fread(input, 1, sizeof input, stdin), 0};
        if (ferror(stdin)) return fail("standard input", VRAK_E_READ);
        end = in.size < sizeof input && feof(stdin);
        do {
            vrak_out_buffer out = {room, sizeof room, 0};
            rc = push(&c, &out, &in, end);
            if (out.pos > 0 && fwrite(room, 1, out.pos, stdout) != out.pos)
                return fail("standard output", VRAK_E_WRITE);
        } while (rc > 0 && (in.pos < in.size || end));
    }
    if (rc < 0) return fail(decompressing ? "decompress" : "compress", rc);
    if (fflush(stdout) != 0) return fail("standard output", VRAK_E_WRITE);
    vrak_cctx_free(c.cctx);
    vrak_dctx_free(c.dctx);
    return 0;
}
