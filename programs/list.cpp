// Listing: the heading, one line per input (sizes, ratio, name; with -v also
// method, CRC and date) and the totals line. Owns the listing totals.
#include "list.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "util.h"
#include "command.h"

namespace vrak {

namespace {

constexpr const char* methods[MAX_METHODS] = {"store", "compr", "pack ", "lzh  ", "",
                                              "",      "",      "",      "defla"};

int64_t total_in = 0;   // -1 once some size was undetermined
int64_t total_out = 0;
bool first_time = true;

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void do_list(int fd, int meth) {
    if (first_time && meth >= 0) {
        first_time = false;
        if (verbose) printf("method  crc     date  time  ");
        if (!quiet) printf("compressed  uncompr. ratio uncompressed_name\n");
    } else if (meth < 0) {
        if (total_in <= 0 || total_out <= 0) return;
        if (verbose) {
            printf("                            %9llu %9llu ", static_cast<unsigned long long>(total_in),
                   static_cast<unsigned long long>(total_out));
        } else if (!quiet) {
            printf("%9lld %9lld ", static_cast<long long>(total_in), static_cast<long long>(total_out));
        }
        display_ratio(total_out - (total_in - header_bytes), total_out, stdout);
        printf(" (totals)\n");
        return;
    }

    uint32_t crc = 0xffffffffu;
    bytes_out = -1;
    bytes_in = ifile_size;

    if (meth == DEFLATED && !last_member) {
        off_t end = lseek(fd, -8, SEEK_END);
        if (end < 0) {
            bytes_in = -1;
        } else {
            bytes_in = static_cast<int64_t>(end) + 8;
            uint8_t buf[8];
            if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) read_error();
            crc = get_u32(buf);
            bytes_out = get_u32(buf + 4);
        }
    }

    if (verbose) {
        time_t t = static_cast<time_t>(time_stamp);
        const char* date = ctime(&t);
        char when[13] = "";
        if (date != nullptr) {
            memcpy(when, date + 4, 12);
            when[12] = '\0';
        }
        printf("%5s %08lx %11s ", methods[meth], static_cast<unsigned long>(crc), when);
    }
    printf("%9lld %9lld ", static_cast<long long>(bytes_in), static_cast<long long>(bytes_out));

    if (bytes_in == -1) {
        total_in = -1;
        bytes_in = bytes_out = header_bytes = 0;
    } else if (total_in >= 0) {
        total_in += bytes_in;
    }
    if (bytes_out == -1) {
        total_out = -1;
        bytes_in = bytes_out = header_bytes = 0;
    } else if (total_out >= 0) {
        total_out += bytes_out;
    }
    display_ratio(bytes_out - (bytes_in - header_bytes), bytes_out, stdout);
    printf(" %s\n", ofname);
}

}  // namespace vrak
