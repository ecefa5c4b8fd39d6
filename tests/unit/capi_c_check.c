/* Compiled as C: the public header works from C, and a C caller can make a
 * round trip through it. */
#include <string.h>

#include "vrak.h"

int capi_c_round_trip(const char* text) {
    unsigned char packed[512], unpacked[256];
    size_t n = strlen(text), packed_size = 0, unpacked_size = 0;
    if (n > sizeof unpacked || vrak_compress_bound(n) > sizeof packed) return -100;
    int rc = vrak_compress(text, n, packed, sizeof packed, &packed_size, 9);
    if (rc != VRAK_OK) return rc;
    rc = vrak_decompress(packed, packed_size, unpacked, sizeof unpacked, &unpacked_size);
    if (rc != VRAK_OK) return rc;
    return unpacked_size == n && memcmp(unpacked, text, n) == 0 ? VRAK_OK : -101;
}

/* The bound macro is an integer constant expression in C too: it sizes a
 * file-scope array. 0 when it agrees with vrak_compress_bound. */
static unsigned char bounded_room[VRAK_COMPRESS_BOUND(300)];

int capi_c_bound_check(void) {
    const size_t sizes[] = {0, 1, 300, 4096, 1000000, (size_t)-1};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++)
        if (VRAK_COMPRESS_BOUND(sizes[i]) != vrak_compress_bound(sizes[i])) return 1;
    return sizeof bounded_room == vrak_compress_bound(300) ? 0 : 2;
}

/* A round trip through buffer streams, three bytes of input and five of
 * room at a time. */
int capi_c_push_round_trip(const char* text) {
    unsigned char packed[512], unpacked[256], room[5];
    size_t n = strlen(text), packed_size = 0, unpacked_size = 0;
    vrak_cctx* c = vrak_cctx_create();
    vrak_dctx* d = vrak_dctx_create();
    int rc = c != NULL && d != NULL ? 1 : VRAK_E_MEMORY;
    for (size_t fed = 0; rc > 0;) {
        size_t piece = n - fed < 3 ? n - fed : 3;
        vrak_in_buffer in = {text + fed, piece, 0};
        int end = fed + piece == n;
        do {
            vrak_out_buffer out = {room, sizeof room, 0};
            rc = vrak_compress_push(c, &out, &in, end);
            if (packed_size + out.pos > sizeof packed) rc = -100;
            memcpy(packed + packed_size, room, out.pos);
            packed_size += out.pos;
        } while (rc > 0 && (in.pos < in.size || end));
        fed += piece;
    }
    for (size_t fed = 0; rc == VRAK_OK;) {
        size_t piece = packed_size - fed < 3 ? packed_size - fed : 3;
        vrak_in_buffer in = {packed + fed, piece, 0};
        int end = fed + piece == packed_size;
        do {
            vrak_out_buffer out = {room, sizeof room, 0};
            rc = vrak_decompress_push(d, &out, &in, end);
            if (unpacked_size + out.pos > sizeof unpacked) rc = -100;
            memcpy(unpacked + unpacked_size, room, out.pos);
            unpacked_size += out.pos;
        } while (rc > 0 && (in.pos < in.size || end));
        fed += piece;
        if (rc > 0)
            rc = VRAK_OK; /* more input follows */
        else if (rc == VRAK_OK)
            break;
    }
    vrak_cctx_free(c);
    vrak_dctx_free(d);
    if (rc != VRAK_OK) return rc;
    return unpacked_size == n && memcmp(unpacked, text, n) == 0 ? VRAK_OK : -101;
}
