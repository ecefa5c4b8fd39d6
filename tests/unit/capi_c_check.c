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
