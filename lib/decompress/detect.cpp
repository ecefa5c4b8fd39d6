// Format detection: reads the magic at the input position, chooses the work
// routine, and for the program's own members reads the whole header (stored
// time stamp, stored name, refusals). Tells a file that holds no compressed
// data from a valid file followed by garbage.
#include "detect.h"

#include <cstdio>
#include <cstring>

#include "unlzh.h"
#include "unlzw.h"
#include "unpack.h"
#include "unzip.h"
#include "util.h"
#include "command.h"

namespace vrak {

namespace {

unsigned fetch_u16() {
    unsigned lo = static_cast<unsigned>(fetch_byte());
    return lo | static_cast<unsigned>(fetch_byte()) << 8;
}

// Puts the two examined magic bytes back in front of the unread input, so
// that the pass-through writes them. The first may have come from an earlier
// load of the buffer and the second may be missing (end of input); the spare
// bytes after inbuf leave room to slide a full buffer by one.
void unread_magic(int first, int second, unsigned ptr_after_first) {
    if (first < 0) {
        inptr = insize = 0;
    } else if (second < 0) {
        inbuf[0] = static_cast<uint8_t>(first);
        insize = 1;
        inptr = 0;
    } else if (ptr_after_first + 1 == inptr) {
        inptr -= 2;
    } else {
        memmove(inbuf.data() + 1, inbuf.data(), insize);
        insize++;
        inbuf[0] = static_cast<uint8_t>(first);
        inptr = 0;
    }
}

// Reads the rest of a member header after its magic; the method, or -1.
int read_member_header() {
    method = fetch_byte();
    if (method != DEFLATED) {
        fprintf(stderr, "%s: %s: unknown method %d -- get newer version of vrak\n", progname,
                ifname, method);
        exit_code = 1;
        return -1;
    }
    work = unzip;
    unsigned flags = static_cast<unsigned>(fetch_byte());

    if (flags & ENCRYPTED) {
        fprintf(stderr, "%s: %s is encrypted -- get newer version of vrak\n", progname, ifname);
        exit_code = 1;
        return -1;
    }
    if (flags & CONTINUATION) {
        fprintf(stderr, "%s: %s is a a multi-part vrak file -- get newer version of vrak\n",
                progname, ifname);
        exit_code = 1;
        if (force <= 1) return -1;
    }
    if (flags & RESERVED) {
        fprintf(stderr, "%s: %s has flags 0x%x -- get newer version of vrak\n", progname, ifname,
                flags);
        exit_code = 1;
        if (force <= 1) return -1;
    }

    uint32_t stamp = static_cast<uint32_t>(fetch_byte());
    stamp |= static_cast<uint32_t>(fetch_byte()) << 8;
    stamp |= static_cast<uint32_t>(fetch_byte()) << 16;
    stamp |= static_cast<uint32_t>(fetch_byte()) << 24;
    time_stamp = stamp;  // unsigned: a stamp past 2^31 is after 2038

    fetch_byte();  // extra flags
    fetch_byte();  // operating system

    if (flags & CONTINUATION) {
        unsigned part = fetch_u16();
        if (verbose) fprintf(stderr, "%s: %s: part number %u\n", progname, ifname, part);
    }
    if (flags & EXTRA_FIELD) {
        unsigned len = fetch_u16();
        if (verbose)
            fprintf(stderr, "%s: %s: extra field of %u bytes ignored\n", progname, ifname, len);
        while (len--) fetch_byte();
    }
    if (flags & ORIG_NAME) {
        if (no_name || (to_stdout && !list) || part_nb > 1) {
            while (fetch_byte() != 0) {
            }
        } else {
            char* base = basename(ofname);
            char* p = base;
            for (;;) {
                *p = static_cast<char>(fetch_byte());
                if (*p == '\0') break;
                if (++p >= ofname + max_path_len) error("corrupted input -- file name too large");
            }
            // Only the last component of the stored name counts, so that the
            // output stays in the directory the input name gives.
            char* stored = basename(base);
            if (stored != base) memmove(base, stored, strlen(stored) + 1);
        }
    }
    if (flags & COMMENT) {
        while (fetch_byte() != 0) {
        }
    }
    return DEFLATED;
}

}  // namespace

int get_method(int in) {
    int magic0, magic1;
    unsigned ptr_after_first;
    if (force && to_stdout) {
        magic0 = fetch_byte_or_eof();
        ptr_after_first = inptr;
        magic1 = magic0 >= 0 ? fetch_byte_or_eof() : -1;
    } else {
        magic0 = fetch_byte();
        ptr_after_first = inptr;
        magic1 = fetch_byte();
    }
    unsigned header_start = inptr;

    time_stamp = istat.st_mtim.tv_sec;
    method = -1;
    header_bytes = 0;
    last_member = 0;
    pkzip = 0;
    ext_header = 0;
    part_nb++;

    if (magic0 == 0x1f && (magic1 == 0x8b || magic1 == 0x9e)) {
        // Counted from the header bytes in the buffer; a refill inside the
        // header restarts the count, so the total is taken from bytes_in.
        int64_t in_before = bytes_in - insize + header_start;
        if (read_member_header() < 0) return -1;
        if (part_nb == 1) header_bytes = (bytes_in - insize + inptr) - in_before + 2 + 8;
    } else if (magic0 == 0x50 && magic1 == 0x4b && inptr == 2 && insize >= 4 &&
               memcmp(inbuf.data(), PKZIP_MAGIC, 4) == 0) {
        inptr = 0;
        work = unzip;
        if (check_zipfile(in) != 0) return -1;
        last_member = 1;
    } else if (magic0 == 0x1f && magic1 == 0x1e) {
        work = [](int, int) { return unpack(legacy_ctx); };
        method = PACKED;
    } else if (magic0 == 0x1f && magic1 == 0x9d) {
        work = [](int, int) { return unlzw(legacy_ctx); };
        method = COMPRESSED;
        last_member = 1;
    } else if (magic0 == 0x1f && magic1 == 0xa0) {
        work = [](int, int) { return unlzh(legacy_ctx); };
        method = LZHED;
        last_member = 1;
    } else if (force && to_stdout) {
        method = STORED;
        work = copy;
        last_member = 1;
        unread_magic(magic0, magic1, ptr_after_first);
    }

    if (method >= 0) return method;

    if (part_nb == 1) {
        fprintf(stderr, "\n%s: %s: not in vrak format\n", progname, ifname);
        exit_code = 1;
        return -1;
    }
    if (!quiet)
        fprintf(stderr, "\n%s: %s: decompression OK, trailing garbage ignored\n", progname, ifname);
    set_warning();
    return -2;
}

}  // namespace vrak
