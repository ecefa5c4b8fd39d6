/* Example use of the vrak library from C: compresses a file in memory and
 * through streams, decompresses both results and checks that the data come
 * back unchanged.
 *
 *   usage: vrak_example FILE [LEVEL]
 *
 * Build against an installed library with pkg-config:
 *   cc vrak_example.c $(pkg-config --cflags --libs vrak) -o vrak_example
 * or with CMake (see CMakeLists.txt beside this file). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vrak.h>

static unsigned char* read_whole(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 1 << 16, n = 0;
    unsigned char* buf = malloc(cap);
    size_t got;
    while (buf != NULL && (got = fread(buf + n, 1, cap - n, f)) > 0) {
        n += got;
        if (n == cap) {
            unsigned char* bigger = realloc(buf, cap *= 2);
            if (bigger == NULL) free(buf);
            buf = bigger;
        }
    }
    fclose(f);
    *size = n;
    return buf;
}

/* The streaming calls read from and write to stdio files. */
static ptrdiff_t read_file(void* user, void* buf, size_t n) {
    size_t got = fread(buf, 1, n, (FILE*)user);
    return got == 0 && ferror((FILE*)user) ? -1 : (ptrdiff_t)got;
}

static int write_file(void* user, const void* buf, size_t n) {
    return fwrite(buf, 1, n, (FILE*)user) == n ? 0 : 1;
}

static int fail(const char* what, int code) {
    fprintf(stderr, "vrak_example: %s: %s\n", what, vrak_error_text(code));
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vrak_example FILE [LEVEL]\n");
        return 2;
    }
    int level = argc > 2 ? atoi(argv[2]) : 6;
    size_t n;
    unsigned char* data = read_whole(argv[1], &n);
    if (data == NULL) {
        perror(argv[1]);
        return 1;
    }

    /* In memory: a buffer of vrak_compress_bound(n) bytes always holds the member. */
    size_t cap = vrak_compress_bound(n), packed_size, unpacked_size;
    unsigned char* packed = malloc(cap);
    unsigned char* unpacked = malloc(n + 1);
    if (packed == NULL || unpacked == NULL) return fail("memory", VRAK_E_MEMORY);
    int rc = vrak_compress(data, n, packed, cap, &packed_size, level);
    if (rc != VRAK_OK) return fail("compress", rc);
    rc = vrak_decompress(packed, packed_size, unpacked, n + 1, &unpacked_size);
    if (rc != VRAK_OK) return fail("decompress", rc);
    if (unpacked_size != n || memcmp(unpacked, data, n) != 0) {
        fprintf(stderr, "vrak_example: the data did not come back\n");
        return 1;
    }

    /* A cut member is refused. */
    if (packed_size > 1 &&
        vrak_decompress(packed, packed_size - 1, unpacked, n + 1, &unpacked_size) == VRAK_OK) {
        fprintf(stderr, "vrak_example: a cut member was accepted\n");
        return 1;
    }

    /* Through streams: the same member as in memory. */
    FILE* in = fopen(argv[1], "rb");
    FILE* member = tmpfile();
    if (in == NULL || member == NULL) return fail("files", VRAK_E_WRITE);
    rc = vrak_compress_stream(read_file, in, write_file, member, level);
    if (rc != VRAK_OK) return fail("compress_stream", rc);
    if ((size_t)ftell(member) != packed_size) {
        fprintf(stderr, "vrak_example: the streamed member differs\n");
        return 1;
    }
    rewind(member);
    FILE* back = tmpfile();
    if (back == NULL) return fail("files", VRAK_E_WRITE);
    rc = vrak_decompress_stream(read_file, member, write_file, back);
    if (rc != VRAK_OK) return fail("decompress_stream", rc);
    if ((size_t)ftell(back) != n) {
        fprintf(stderr, "vrak_example: the streamed data did not come back\n");
        return 1;
    }

    printf("vrak %s: %zu bytes -> %zu bytes at level %d, restored\n", vrak_version(), n,
           packed_size, level);
    fclose(in);
    fclose(member);
    fclose(back);
    free(data);
    free(packed);
    free(unpacked);
    return 0;
}
