// Shared buffers and stream state, buffered input and output, the CRC-32 and
// the uniform reporters. Owns every buffer declared in util.h, the stream
// counters and the CRC register.
#include "util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "vrak.h"

namespace vrak {

alignas(4096) std::array<uint8_t, INBUFSIZ + INBUF_EXTRA> inbuf;
alignas(64) std::array<uint8_t, OUTBUFSIZ + OUTBUF_EXTRA> outbuf;
alignas(4096) std::array<uint8_t, 2 * WSIZE + WINDOW_SPARE> window;
alignas(64) std::array<uint16_t, DIST_BUFSIZE> d_buf;
alignas(64) std::array<uint16_t, 2 * WSIZE> prev;

unsigned insize;
unsigned inptr;
unsigned outcnt;
int64_t bytes_in;
int64_t bytes_out;
int64_t header_bytes;
int ifd;
int ofd;

namespace {

// Reflected CRC-32, polynomial 0xEDB88320. Table k maps a byte that stands k
// places before the end of an 8-byte group, for slicing by eight.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
        for (int k = 1; k < 8; k++) t[k][n] = t[0][t[k - 1][n] & 0xff] ^ (t[k - 1][n] >> 8);
    return t;
}

constexpr auto crc_tables = make_crc_tables();
static_assert(crc_tables[0][1] == 0x77073096u);
static_assert(crc_tables[0][255] == 0x2d02ef8du);

uint32_t crc_register = 0xffffffffu;

#if defined(__x86_64__) || defined(__i386__)
#define VRAK_CRC_CLMUL 1

// Folding constants for the carry-less multiplication path. The register's bit
// i stands for the coefficient of x^(31 - i); a 16-byte group loaded little-
// endian has bit i for x^(127 - i). Multiplying the low 64 bits of such a group
// (its high-degree half) by fold_constant(d + 64) and the high 64 bits by
// fold_constant(d) gives, in the same bit order, a 96-bit polynomial congruent
// to the group times x^d, ready to be XORed into the group d bits further on.
constexpr uint64_t x_power_mod(unsigned d) {  // x^d mod P, plain bit order
    uint64_t r = 1;
    while (d-- != 0) {
        r <<= 1;
        if (r & (uint64_t{1} << 32)) r ^= 0x104c11db7u;
    }
    return r;
}

constexpr uint64_t reflect32(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 32; i++)
        if (v & (uint64_t{1} << i)) r |= uint64_t{1} << (31 - i);
    return r;
}

// x^(d - 1) mod P reflected into bits 32..63: as the second factor of a 64 x 64
// product it stands for x times that remainder, which is congruent to x^d.
constexpr uint64_t fold_constant(unsigned d) { return reflect32(x_power_mod(d - 1)) << 32; }

constexpr uint64_t k_fold4_lo = fold_constant(512 + 64);  // four groups ahead
constexpr uint64_t k_fold4_hi = fold_constant(512);
constexpr uint64_t k_fold8_lo = fold_constant(1024 + 64);  // eight groups ahead
constexpr uint64_t k_fold8_hi = fold_constant(1024);
constexpr uint64_t k_fold1_lo = fold_constant(128 + 64);  // one group ahead
constexpr uint64_t k_fold1_hi = fold_constant(128);

#endif

}  // namespace

uint32_t crc32_slice8(uint32_t c, const uint8_t* s, size_t n) {
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, s + 4, 4);
        lo ^= c;
        c = crc_tables[7][lo & 0xff] ^ crc_tables[6][(lo >> 8) & 0xff] ^
            crc_tables[5][(lo >> 16) & 0xff] ^ crc_tables[4][lo >> 24] ^ crc_tables[3][hi & 0xff] ^
            crc_tables[2][(hi >> 8) & 0xff] ^ crc_tables[1][(hi >> 16) & 0xff] ^
            crc_tables[0][hi >> 24];
        s += 8;
        n -= 8;
    }
    while (n--) c = crc_tables[0][(c ^ *s++) & 0xff] ^ (c >> 8);
    return c;
}

#ifdef VRAK_CRC_CLMUL

// The processor's features are read once at start-up (by the compiler's
// run-time support), so these tests are two loads each.
bool crc32_clmul_usable() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

namespace {

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i a = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i b = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

// The register is XORed into the first four bytes, which turns the update into
// the remainder of the message alone. Four running 16-byte groups are folded
// 64 bytes ahead at a time, then into one; its 16 bytes and the tail go through
// the tables, starting from a zero register.
__attribute__((target("pclmul,sse2"))) uint32_t crc32_clmul(uint32_t c, const uint8_t* s,
                                                            size_t n) {
    if (n < 64) return crc32_slice8(c, s, n);

    __m128i x0 = _mm_xor_si128(load128(s), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load128(s + 16);
    __m128i x2 = load128(s + 32);
    __m128i x3 = load128(s + 48);
    s += 64;
    n -= 64;

    const __m128i k4 =
        _mm_set_epi64x(static_cast<long long>(k_fold4_hi), static_cast<long long>(k_fold4_lo));
    while (n >= 64) {
        x0 = fold(x0, k4, load128(s));
        x1 = fold(x1, k4, load128(s + 16));
        x2 = fold(x2, k4, load128(s + 32));
        x3 = fold(x3, k4, load128(s + 48));
        s += 64;
        n -= 64;
    }

    const __m128i k1 =
        _mm_set_epi64x(static_cast<long long>(k_fold1_hi), static_cast<long long>(k_fold1_lo));
    __m128i x = fold(x0, k1, x1);
    x = fold(x, k1, x2);
    x = fold(x, k1, x3);
    while (n >= 16) {
        x = fold(x, k1, load128(s));
        s += 16;
        n -= 16;
    }

    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc32_slice8(crc32_slice8(0, rest, 16), s, n);
}

bool crc32_vclmul_usable() {
    return crc32_clmul_usable() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
}

namespace {

#define VRAK_VCLMUL_TARGET __attribute__((target("vpclmulqdq,pclmul,avx2")))

VRAK_VCLMUL_TARGET inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
    __m256i a = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i b = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(a, b), next);
}

VRAK_VCLMUL_TARGET inline __m256i load256(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

// The same folding over 32-byte registers: eight running groups, 128 bytes
// ahead at a time, folded one by one into a single group at the end.
VRAK_VCLMUL_TARGET uint32_t crc32_vclmul(uint32_t c, const uint8_t* s, size_t n) {
    if (n < 256) return crc32_clmul(c, s, n);

    __m256i y0 = _mm256_xor_si256(load256(s),
                                  _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
    __m256i y1 = load256(s + 32);
    __m256i y2 = load256(s + 64);
    __m256i y3 = load256(s + 96);
    s += 128;
    n -= 128;

    const __m256i k8 =
        _mm256_set_epi64x(static_cast<long long>(k_fold8_hi), static_cast<long long>(k_fold8_lo),
                          static_cast<long long>(k_fold8_hi), static_cast<long long>(k_fold8_lo));
    while (n >= 128) {
        y0 = fold256(y0, k8, load256(s));
        y1 = fold256(y1, k8, load256(s + 32));
        y2 = fold256(y2, k8, load256(s + 64));
        y3 = fold256(y3, k8, load256(s + 96));
        s += 128;
        n -= 128;
    }

    const __m128i k1 =
        _mm_set_epi64x(static_cast<long long>(k_fold1_hi), static_cast<long long>(k_fold1_lo));
    __m128i x = _mm256_castsi256_si128(y0);
    x = fold(x, k1, _mm256_extracti128_si256(y0, 1));
    for (__m256i y : {y1, y2, y3}) {
        x = fold(x, k1, _mm256_castsi256_si128(y));
        x = fold(x, k1, _mm256_extracti128_si256(y, 1));
    }
    while (n >= 16) {
        x = fold(x, k1, load128(s));
        s += 16;
        n -= 16;
    }

    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc32_slice8(crc32_slice8(0, rest, 16), s, n);
}

#else

bool crc32_clmul_usable() { return false; }
bool crc32_vclmul_usable() { return false; }
uint32_t crc32_vclmul(uint32_t c, const uint8_t* s, size_t n) { return crc32_slice8(c, s, n); }
uint32_t crc32_clmul(uint32_t c, const uint8_t* s, size_t n) { return crc32_slice8(c, s, n); }

#endif

uint32_t updcrc(const uint8_t* s, unsigned n) {
    if (s == nullptr) {
        crc_register = 0xffffffffu;
        return 0;
    }
    if (crc32_vclmul_usable()) {
        crc_register = crc32_vclmul(crc_register, s, n);
    } else if (crc32_clmul_usable()) {
        crc_register = crc32_clmul(crc_register, s, n);
    } else {
        crc_register = crc32_slice8(crc_register, s, n);
    }
    return crc_register ^ 0xffffffffu;
}

void clear_bufs() {
    outcnt = 0;
    insize = inptr = 0;
    bytes_in = bytes_out = 0;
}

int fill_inbuf(int eof_ok) {
    insize = 0;
    errno = 0;
    do {
        ssize_t len = read(ifd, inbuf.data() + insize, INBUFSIZ - insize);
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

void flush_outbuf() {
    if (outcnt == 0) return;
    write_buf(ofd, outbuf.data(), outcnt);
    bytes_out += outcnt;
    outcnt = 0;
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
    fprintf(stderr, "\n%s: %s: %s\n", progname, ifname, m);
    abort_vrak();
}

void warn(const char* a, const char* b) {
    if (!quiet) fprintf(stderr, "%s: %s: warning: %s%s\n", progname, ifname, a, b);
    set_warning();
}

void read_error() {
    int e = errno;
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
