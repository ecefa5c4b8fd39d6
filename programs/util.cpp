// Shared buffers and stream state, buffered input and output, the CRC-32 and
// the uniform reporters. Owns every buffer declared in util.h, the stream
// counters and the CRC register.
#include "util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "command.h"
#include "crc32.h"
#include "progress.h"
#include "report.h"

namespace vrak {

DecodeContext legacy_ctx;

int64_t header_bytes;
int ifd;
int ofd;

namespace {

uint32_t crc_register = 0xffffffffu;

// The input and output of the shared context: the current descriptors, and
// no writing while testing. What is read counts toward the progress display.
class TransitionSource final : public Source {
public:
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        ptrdiff_t got = ::read(ifd, buf, n);
        if (got > 0) file_progress.add(static_cast<size_t>(got));
        return got;
    }
};

class TransitionSink final : public Sink {
public:
    void write(const uint8_t* buf, size_t n) override {
        if (!test) write_buf(ofd, buf, static_cast<unsigned>(n));
    }
};

// Never destroyed: nothing is left to run after exit (the sanitizers' checks
// of a destructor call can fail when the program ran out of descriptors).
TransitionSource& transition_source = *new TransitionSource;
TransitionSink& transition_sink = *new TransitionSink;
CommandReporter& command_reporter = *new CommandReporter;

}  // namespace

uint32_t updcrc(const uint8_t* s, unsigned n) {
    if (s == nullptr) {
        crc_register = 0xffffffffu;
        return 0;
    }
    crc_register = crc32_update(crc_register, s, n);
    return crc_register ^ 0xffffffffu;
}

void clear_bufs() {
    legacy_ctx.src = &transition_source;
    legacy_ctx.sink = &transition_sink;
    legacy_ctx.reporter = &command_reporter;
    outcnt = 0;
    insize = inptr = 0;
    bytes_in = bytes_out = 0;
}

int fill_inbuf(int eof_ok) {
    insize = 0;
    errno = 0;
    do {
        ptrdiff_t len = transition_source.read(inbuf.data() + insize, INBUFSIZ - insize);
        if (len <= 0) break;
        insize += static_cast<unsigned>(len);
    } while (insize < INBUFSIZ);

    if (insize == 0) {
        inptr = 0;
        if (eof_ok) return -1;
        read_error();
    }
    bytes_in += insize;
    inptr = 1;
    return inbuf[0];
}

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

void flush_window() {
    if (outcnt == 0) return;
    updcrc(window.data(), outcnt);
    if (!test) write_buf(ofd, window.data(), outcnt);
    bytes_out += outcnt;
    outcnt = 0;
}

int copy(int in, int out) {
    errno = 0;
    unsigned n = insize - inptr;
    if (!test && n != 0) write_buf(out, inbuf.data() + inptr, n);
    bytes_out += n;
    ssize_t got;
    while ((got = read(in, inbuf.data(), INBUFSIZ)) > 0) {
        if (!test) write_buf(out, inbuf.data(), static_cast<unsigned>(got));
        bytes_out += got;
    }
    if (got < 0 && errno != 0) read_error();
    bytes_in = bytes_out;
    insize = inptr = 0;
    return 0;
}

void display_ratio(int64_t num, int64_t den, FILE* file) {
    int64_t ratio;
    if (den == 0) {
        ratio = 0;
    } else if (den < 2147483) {
        ratio = num * 1000 / den;
    } else {
        ratio = num / (den / 1000);
    }
    if (ratio < 0) {
        putc('-', file);
        ratio = -ratio;
    } else {
        putc(' ', file);
    }
    fprintf(file, "%2lld.%1lld%%", static_cast<long long>(ratio / 10),
            static_cast<long long>(ratio % 10));
}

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

void warn(const char* a, const char* b) {
    if (!quiet) fprintf(stderr, "%s: %s: warning: %s%s\n", progname, ifname, a, b);
    set_warning();
}

void read_error() {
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

char* add_envopt(int* argcp, char*** argvp, const char* envname) {
    int oargc = *argcp;
    const char* value = getenv(envname);
    if (value == nullptr) return nullptr;

    char* env = static_cast<char*>(xmalloc(std::strlen(value) + 1));
    std::strcpy(env, value);

    int nargc = 0;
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
        p += std::strlen(p) + 1;
    }
    while (--oargc > 0) *nargv++ = *oargv++;
    *nargv = nullptr;
    return env;
}

}  // namespace vrak
