// Stream counters and descriptors, descriptor output, the CRC-32 and the
// uniform reporters. Owns the counters and descriptors declared in util.h and
// the CRC register.
#include "util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "command.h"
#include "crc32.h"
#include "progress.h"

namespace vrak {

int64_t bytes_in;
int64_t bytes_out;

int64_t header_bytes;
int ifd;
int ofd;

namespace {

// Kept uninverted between calls; updcrc flips the bits only in the value it returns, so a stream
// can be fed in pieces. There is one register for the process, so two streams must not be
// interleaved.
uint32_t crc_register = 0xffffffffu;

}  // namespace

uint32_t updcrc(const uint8_t* s, unsigned n) {
    if (s == nullptr) {
        crc_register = 0xffffffffu;
        return 0;
    }
    crc_register = crc32_update(crc_register, s, n);
    return crc_register ^ 0xffffffffu;
}

// Leaves header_bytes as it was.
void clear_bufs() { bytes_in = bytes_out = 0; }

// Returns only once all cnt bytes are written: a short write advances p and goes round again, and
// a failure ends the run in write_error.
void write_buf(int fd, const void* buf, unsigned cnt) {
    auto p = static_cast<const uint8_t*>(buf);
    while (cnt != 0) {
        ssize_t n = write(fd, p, cnt);
        if (n == static_cast<ssize_t>(cnt)) return;
        if (n < 0) write_error();
        // A write that accepts nothing would loop for ever: report it the way
        // the system reports a full device.
        if (n == 0) {
            errno = ENOSPC;
            write_error();
        }
        p += n;
        cnt -= static_cast<unsigned>(n);
    }
}

std::string ratio_text(int64_t num, int64_t den) {
    int64_t ratio;
    if (den == 0) {
        ratio = 0;
    } else if (den < 2147483) {
        // The quotient is truncated toward zero: 1 of 3 gives 333, printed as " 33.3%".
        ratio = num * 1000 / den;
    } else {
        // Dividing den first avoids the product num * 1000, which could overflow for huge counts.
        // Here den / 1000 is at least 2147, so it cannot be zero.
        ratio = num / (den / 1000);
    }
    // The sign is split off because the whole part alone can lose it: a ratio of -5 has -5 / 10 ==
    // 0, yet must print as "- 0.5%".
    char sign = ' ';
    if (ratio < 0) {
        sign = '-';
        ratio = -ratio;
    }
    char text[32];
    snprintf(text, sizeof text, "%c%2lld.%1lld%%", sign, static_cast<long long>(ratio / 10),
             static_cast<long long>(ratio % 10));
    return text;
}

void display_ratio(int64_t num, int64_t den, FILE* file) { fputs(ratio_text(num, den).c_str(), file); }

void* xmalloc(size_t size) {
    void* p = malloc(size);
    if (p == nullptr) error("out of memory");
    return p;
}

void error(const char* m) {
    file_progress.suspend();
    fprintf(stderr, "\n%s: %s: %s\n", progname, ifname, m);
    abort_vrak();
}

// quiet silences only the text; set_warning is called either way.
void warn(const char* a, const char* b) {
    if (!quiet) fprintf(stderr, "%s: %s: warning: %s%s\n", progname, ifname, a, b);
    set_warning();
}

void read_error() {
    // Saved first, since the calls before perror may change errno. A zero here means the input
    // ended early, so callers must not arrive with a stale errno.
    int e = errno;
    file_progress.suspend();
    fprintf(stderr, "\n%s: ", progname);
    if (e != 0) {
        errno = e;
        perror(ifname);
    } else {
        fprintf(stderr, "%s: unexpected end of file\n", ifname);
    }
    abort_vrak();
}

// Always reports through perror, so errno must be set on entry, as write_buf does for a write of
// zero bytes.
void write_error() {
    int e = errno;
    file_progress.suspend();
    fprintf(stderr, "\n%s: ", progname);
    errno = e;
    perror(ofname);
    abort_vrak();
}

void block_exit_signals(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, old);
}

char* strlwr(char* s) {
    for (char* t = s; *t; t++)
        if (*t >= 'A' && *t <= 'Z') *t = static_cast<char>(*t - 'A' + 'a');
    return s;
}

const char* basename(const char* fname) {
    const char* p = std::strrchr(fname, '/');
    return p != nullptr ? p + 1 : fname;
}

char* basename(char* fname) {
    char* p = std::strrchr(fname, '/');
    return p != nullptr ? p + 1 : fname;
}

// With VRAK="-9 -k", {vrak, f} becomes {vrak, -9, -k, f}: command-line options come later and so
// override. The new vector points into the returned buffer, which must outlive it. A null return
// leaves argc and argv unchanged.
char* add_envopt(int* argcp, char*** argvp, const char* envname) {
    int oargc = *argcp;
    const char* value = getenv(envname);
    if (value == nullptr) return nullptr;

    char* env = static_cast<char*>(xmalloc(std::strlen(value) + 1));
    std::strcpy(env, value);

    int nargc = 0;
    // Counts the words and ends each with a NUL, which the second pass relies on to find them
    // again.
    for (char* p = env; *p;) {
        p += std::strspn(p, " \t");
        if (*p == '\0') break;
        p += std::strcspn(p, " \t");
        if (*p) *p++ = '\0';
        nargc++;
    }
    if (nargc == 0) {
        free(env);
        return nullptr;
    }
    *argcp += nargc;
    auto nargv = static_cast<char**>(calloc(static_cast<size_t>(*argcp) + 1, sizeof(char*)));
    if (nargv == nullptr) error("out of memory");
    if (oargc <= 0) error("argc<=0");

    char** oargv = *argvp;
    *argvp = nargv;
    *nargv++ = *oargv++;
    char* p = env;
    for (int i = 0; i < nargc; i++) {
        p += std::strspn(p, " \t");
        *nargv++ = p;
        // After the last word this may step one past the buffer, but the loop ends before p is
        // read.
        p += std::strlen(p) + 1;
    }
    while (--oargc > 0) *nargv++ = *oargv++;
    *nargv = nullptr;
    return env;
}

}  // namespace vrak
