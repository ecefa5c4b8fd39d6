// Listing: the heading, one line per input (sizes, ratio, name; with -v also
// method, CRC and date) from what its decoder has detected, and the totals
// line. Owns the listing totals.
#include "list.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "command.h"
#include "decoder.h"
#include "util.h"

namespace vrak {

namespace {

// Indexed by the decoder's method number; numbers without a name have empty entries, which %5s
// pads to keep the columns aligned.
constexpr const char* methods[MAX_METHODS] = {"store", "compr", "pack ", "lzh  ", "",
                                              "",      "",      "",      "defla"};

int64_t total_in = 0;  // -1 once some size was undetermined
int64_t total_out = 0;
bool first_time = true;

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void do_list(int, int meth) {
    // A total of zero or -1 suppresses the whole line, so one input of undetermined size is enough
    // to drop the totals of the run.
    if (meth >= 0 || total_in <= 0 || total_out <= 0) return;
    if (verbose) {
        printf("                            %9llu %9llu ",
               static_cast<unsigned long long>(total_in),
               static_cast<unsigned long long>(total_out));
    } else if (!quiet) {
        printf("%9lld %9lld ", static_cast<long long>(total_in), static_cast<long long>(total_out));
    }
    display_ratio(total_out - (total_in - header_bytes), total_out, stdout);
    printf(" (totals)\n");
}

void do_list(int fd, const Decoder& d) {
    const int meth = d.method();
    if (first_time) {
        first_time = false;
        if (verbose) printf("method  crc     date  time  ");
        if (!quiet) printf("compressed  uncompr. ratio uncompressed_name\n");
    }

    uint32_t crc = 0xffffffffu;
    int64_t out_size = -1;
    int64_t in_size = ifile_size;
    int64_t head = d.header_bytes();

    if (meth == DEFLATED && !d.last_member()) {
        // The last eight bytes hold the CRC and then the uncompressed length, both little-endian.
        // An input that cannot seek, such as a pipe, keeps the all-ones CRC and has both sizes
        // shown as -1.
        off_t end = lseek(fd, -8, SEEK_END);
        if (end < 0) {
            in_size = -1;
        } else {
            // lseek returned the offset of the first of these eight bytes, so an offset of 992
            // means a file of 1000 bytes.
            in_size = static_cast<int64_t>(end) + 8;
            uint8_t buf[8];
            if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) read_error();
            crc = get_u32(buf);
            // The stored length has 32 bits, so 4 GiB plus 10 bytes is listed as 10.
            out_size = get_u32(buf + 4);
        }
    }

    if (verbose) {
        time_t t = static_cast<time_t>(d.time_stamp());
        const char* date = ctime(&t);
        char when[13] = "";
        if (date != nullptr) {
            // From text like "Wed Jun 30 21:49:08 1993", twelve characters at offset 4 give "Jun
            // 30 21:49".
            memcpy(when, date + 4, 12);
            when[12] = '\0';
        }
        printf("%5s %08lx %11s ", methods[meth], static_cast<unsigned long>(crc), when);
    }
    printf("%9lld %9lld ", static_cast<long long>(in_size), static_cast<long long>(out_size));

    // An undetermined size leaves this line's ratio, and the header bytes
    // that the totals line takes, at 0.
    if (in_size == -1) {
        total_in = -1;
        in_size = out_size = head = header_bytes = 0;
    } else if (total_in >= 0) {
        total_in += in_size;
    }
    if (out_size == -1) {
        total_out = -1;
        in_size = out_size = head = header_bytes = 0;
    } else if (total_out >= 0) {
        total_out += out_size;
    }
    // With 1000 bytes out, 400 in and a header of 20, the saving is 1000 - (400 - 20) = 620 out of
    // 1000.
    display_ratio(out_size - (in_size - head), out_size, stdout);
    printf(" %s\n", ofname);
}

}  // namespace vrak
