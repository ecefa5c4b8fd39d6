// Member reader: decodes a member's DEFLATE stream, or the first entry of a
// PKZIP archive (deflated or stored), and compares the CRC-32 and length of
// the output with the trailer, the local header or the data descriptor. Also
// checks the PKZIP local header for format detection. Owns pkzip and
// ext_header.
#include "unzip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "inflate.h"
#include "util.h"
#include "command.h"

namespace vrak {

int pkzip;       // the input being decoded is a PKZIP archive
int ext_header;  // its entry has a data descriptor after the data

namespace {

inline unsigned sh(const uint8_t* p) { return p[0] | (static_cast<unsigned>(p[1]) << 8); }
inline uint32_t lg(const uint8_t* p) { return sh(p) | (static_cast<uint32_t>(sh(p + 2)) << 16); }

uint32_t fetch_u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(fetch_byte()) << (8 * i);
    return v;
}

// Copies n bytes of a stored entry from the input into the window.
void copy_stored(uint32_t n) {
    uint8_t* const slide = window.data();
    while (n != 0) {
        if (inptr >= insize) {
            slide[outcnt++] = static_cast<uint8_t>(fetch_byte());
            n--;
        } else {
            unsigned chunk = std::min({n, insize - inptr, WSIZE - outcnt});
            std::memcpy(slide + outcnt, inbuf.data() + inptr, chunk);
            inptr += chunk;
            outcnt += chunk;
            n -= chunk;
        }
        if (outcnt == WSIZE) flush_window();
    }
    flush_window();
}

}  // namespace

int unzip(int in, int out) {
    ifd = in;
    ofd = out;

    updcrc(nullptr, 0);
    uint32_t orig_crc = 0;
    uint32_t orig_len = 0;
    if (pkzip && !ext_header) {
        orig_crc = lg(inbuf.data() + LOCCRC);
        orig_len = lg(inbuf.data() + LOCLEN);
    }

    if (method == DEFLATED) {
        int res = inflate();
        if (res == 3) error("out of memory");
        if (res != 0) error("invalid compressed data--format violated");
    } else if (pkzip && method == STORED) {
        uint32_t n = lg(inbuf.data() + LOCLEN);
        uint32_t siz = lg(inbuf.data() + LOCSIZ);
        if (n != siz) {
            fprintf(stderr, "len %ld, siz %ld\n", static_cast<long>(n), static_cast<long>(siz));
            error("invalid compressed data--length mismatch");
        }
        copy_stored(n);
    } else {
        error("internal error, invalid method");
    }

    if (!pkzip) {
        orig_crc = fetch_u32();
        orig_len = fetch_u32();
    } else if (ext_header) {
        fetch_u32();  // signature
        orig_crc = fetch_u32();
        fetch_u32();  // compressed size
        orig_len = fetch_u32();
    }

    if (orig_crc != updcrc(window.data(), 0)) error("invalid compressed data--crc error");
    if (orig_len != static_cast<uint32_t>(bytes_out))
        error("invalid compressed data--length error");

    if (pkzip && insize - inptr > 4 && lg(inbuf.data() + inptr) == lg(PKZIP_MAGIC)) {
        if (to_stdout) {
            if (!quiet)
                fprintf(stderr, "%s: %s has more than one entry--rest ignored\n", progname, ifname);
            set_warning();
        } else {
            fprintf(stderr, "%s: %s has more than one entry -- unchanged\n", progname, ifname);
            exit_code = 1;
            pkzip = ext_header = 0;
            return 1;
        }
    }
    pkzip = ext_header = 0;
    return 0;
}

int check_zipfile(int in) {
    const uint8_t* h = inbuf.data();
    ifd = in;

    // The whole local header, name and extra field included, must be in the
    // buffer; the entry data follows it.
    bool valid = insize >= LOCHDR && lg(h) == lg(PKZIP_MAGIC);
    if (valid) {
        inptr = LOCHDR + sh(h + LOCFIL) + sh(h + LOCEXT);
        valid = inptr <= insize;
    }
    if (!valid) {
        fprintf(stderr, "\n%s: %s: not a valid zip file\n", progname, ifname);
        exit_code = 1;
        return 1;
    }

    method = h[LOCHOW];
    if (method != STORED && method != DEFLATED) {
        fprintf(stderr, "\n%s: %s: first entry not deflated or stored -- use unzip\n", progname,
                ifname);
        exit_code = 1;
        return 1;
    }
    if (h[LOCFLG] & 1) {
        fprintf(stderr, "\n%s: %s: encrypted file -- use unzip\n", progname, ifname);
        exit_code = 1;
        return 1;
    }
    ext_header = (h[LOCFLG] & 8) != 0;
    pkzip = 1;
    return 0;
}

}  // namespace vrak
