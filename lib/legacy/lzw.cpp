// Decoder for the LZW data of the Unix compress program: a flags byte, then
// variable-width codes packed least significant bit first, in groups of eight
// codes of one width, up to the end of the input.
//
// Its tables are its own, for one call: the prefix code and the suffix byte
// of every entry, the stack on which a string is spelled backwards, and the
// staging buffer of the output. The shared input buffer is refilled here
// directly.
#include "lzw.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vrak {

namespace {

constexpr int INIT_BITS = 9;
constexpr int CLEAR = 256;  // clear code in block mode
constexpr int FIRST = 257;  // first free entry in block mode

constexpr unsigned TABLE_SIZE = 1u << LZW_BITS;
constexpr unsigned OUT_CHUNK = 16384;  // output written at a time
constexpr unsigned OUT_ROOM = OUT_CHUNK + 2048;

struct LzwTables {
    std::array<uint16_t, TABLE_SIZE> prefix;
    std::array<uint8_t, TABLE_SIZE> suffix;
    // More than the longest string a full table can define.
    std::array<uint8_t, TABLE_SIZE> stack;
    std::array<uint8_t, OUT_ROOM> out;
};

// The bit position at the end of the group of eight codes of n_bits bits
// that pos falls in (pos itself when it is at a group boundary), counted from
// the start of inbuf.
long end_of_group(long pos, int n_bits) {
    long group = static_cast<long>(n_bits) << 3;
    return (pos + group - 1) / group * group;
}

void write_staged(LegacyStream& s, const LzwTables& t, unsigned outpos) {
    s.write(t.out.data(), outpos);
}

// Writes the staged output before the fatal report, so that what could be
// decoded is not lost.
[[noreturn]] void corrupt_input(LegacyStream& s, const LzwTables& t, unsigned outpos) {
    if (outpos > 0) write_staged(s, t, outpos);
    throw Error(ErrorCode::corrupt, Fault::lzw_bad_code);
}

}  // namespace

int decode_lzw(LegacyStream& s) {
    InputBuffer& c = s.in;
    std::unique_ptr<LzwTables> tables(new LzwTables);  // no need to clear them
    LzwTables& t = *tables;
    uint16_t* const tab_prefix = t.prefix.data();
    uint8_t* const tab_suffix = t.suffix.data();
    uint8_t* const de_stack = t.stack.data() + t.stack.size();  // the stack grows down
    uint8_t* const inbuf = c.inbuf.data();
    uint8_t* const outbuf = t.out.data();

    const int flags = c.fetch_byte();
    const int maxbits = flags & static_cast<int>(LZW_BIT_MASK);
    const bool block_mode = (flags & static_cast<int>(LZW_BLOCK_MODE)) != 0;
    if ((flags & static_cast<int>(LZW_RESERVED)) != 0)
        s.reporter.report(Diagnostic{Event::lzw_unknown_flags, Severity::warning,
                                     ErrorCode::unsupported,
                                     flags & static_cast<int>(LZW_RESERVED)});
    if (maxbits > LZW_BITS) {
        s.reporter.report(Diagnostic{Event::lzw_too_wide, Severity::refusal, ErrorCode::unsupported,
                                     maxbits, LZW_BITS});
        return 1;
    }
    const long maxmaxcode = 1L << maxbits;  // table limit

    int n_bits = INIT_BITS;
    long maxcode = (1L << n_bits) - 1;
    unsigned bitmask = (1u << n_bits) - 1;
    long free_ent = block_mode ? FIRST : 256;
    long oldcode = -1;
    uint8_t finchar = 0;  // first byte of the last string
    unsigned outpos = 0;
    long posbits = static_cast<long>(c.inptr) << 3;
    long rsize = c.insize;

    for (int code = 0; code < 256; code++) tab_suffix[code] = static_cast<uint8_t>(code);

    for (;;) {
        // Keep the unread bytes at the start of inbuf and top it up. The bit
        // position is always at a byte boundary here.
        unsigned o = static_cast<unsigned>(posbits >> 3);
        unsigned e = o < c.insize ? c.insize - o : 0;
        if (e > 0) std::memmove(inbuf, inbuf + o, e);
        c.insize = e;
        posbits = 0;
        if (c.insize < INBUF_EXTRA) {
            // One read: a short count (a pipe) is no end, only 0 is.
            ptrdiff_t got = c.src->read(inbuf + c.insize, INBUFSIZ);
            if (got < 0) throw_read_error(errno);
            rsize = got;
            c.insize += static_cast<unsigned>(got);
            c.bytes_in += got;
        }
        // Take only whole groups of eight codes while more input may come;
        // at the end of the input, every code that lies wholly in the buffer.
        long inbits = rsize != 0 ? static_cast<long>(c.insize - c.insize % n_bits) << 3
                                 : (static_cast<long>(c.insize) << 3) - (n_bits - 1);

        bool reset = false;
        while (posbits < inbits) {
            if (free_ent > maxcode) {
                // The width grows at the end of the current group of codes.
                posbits = end_of_group(posbits, n_bits);
                ++n_bits;
                maxcode = n_bits == maxbits ? maxmaxcode : (1L << n_bits) - 1;
                bitmask = (1u << n_bits) - 1;
                reset = true;
                break;
            }

            const uint8_t* p = inbuf + (posbits >> 3);
            long code = static_cast<long>(
                ((p[0] | (unsigned{p[1]} << 8) | (unsigned{p[2]} << 16)) >> (posbits & 7)) &
                bitmask);
            posbits += n_bits;

            if (oldcode == -1) {
                if (code >= 256) corrupt_input(s, t, outpos);
                oldcode = code;
                finchar = static_cast<uint8_t>(code);
                outbuf[outpos++] = finchar;
                continue;
            }
            if (code == CLEAR && block_mode) {
                // Start a new table; decoding resumes at the next group
                // boundary of the width in force before the clear.
                free_ent = 256;
                posbits = end_of_group(posbits, n_bits);
                n_bits = INIT_BITS;
                maxcode = (1L << n_bits) - 1;
                bitmask = (1u << n_bits) - 1;
                reset = true;
                break;
            }

            long incode = code;
            uint8_t* stackp = de_stack;
            if (code > free_ent) corrupt_input(s, t, outpos);
            if (code == free_ent) {
                // The string being defined: the previous one plus its own
                // first byte. Impossible once the table is full.
                if (free_ent >= maxmaxcode) corrupt_input(s, t, outpos);
                *--stackp = finchar;
                code = oldcode;
            }
            while (code >= 256) {
                *--stackp = tab_suffix[code];
                code = tab_prefix[code];
            }
            finchar = tab_suffix[code];
            *--stackp = finchar;

            unsigned len = static_cast<unsigned>(de_stack - stackp);
            if (outpos + len < OUT_CHUNK) {
                std::memcpy(outbuf + outpos, stackp, len);
                outpos += len;
            } else {
                while (len > 0) {
                    unsigned n = len < OUT_CHUNK - outpos ? len : OUT_CHUNK - outpos;
                    std::memcpy(outbuf + outpos, stackp, n);
                    outpos += n;
                    stackp += n;
                    len -= n;
                    if (outpos >= OUT_CHUNK) {
                        write_staged(s, t, outpos);
                        outpos = 0;
                    }
                }
            }

            if (free_ent < maxmaxcode) {
                tab_prefix[free_ent] = static_cast<uint16_t>(oldcode);
                tab_suffix[free_ent] = finchar;
                ++free_ent;
            }
            oldcode = incode;
        }
        if (!reset && rsize == 0) break;
    }

    if (outpos > 0) write_staged(s, t, outpos);
    // The whole input has been consumed.
    c.inptr = c.insize;
    return 0;
}

}  // namespace vrak
