// Member reader: decodes a member's DEFLATE stream, or the first entry of a
// PKZIP archive (deflated or stored), and compares the CRC-32 and length of
// the output with the trailer, the local header or the data descriptor. Also
// checks the PKZIP local header for format detection.
#include "member_reader.h"

#include <algorithm>
#include <cstring>

#include "format.h"

namespace vrak {

namespace {

inline unsigned sh(const uint8_t* p) { return p[0] | (static_cast<unsigned>(p[1]) << 8); }
inline uint32_t lg(const uint8_t* p) { return sh(p) | (static_cast<uint32_t>(sh(p + 2)) << 16); }

uint32_t fetch_u32(DecodeContext& c) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(c.fetch_byte()) << (8 * i);
    return v;
}

// Copies n bytes of a stored entry from the input into the window.
void copy_stored(DecodeContext& c, uint32_t n) {
    uint8_t* const slide = c.window.data();
    while (n != 0) {
        if (c.inptr >= c.insize) {
            slide[c.outcnt++] = static_cast<uint8_t>(c.fetch_byte());
            n--;
        } else {
            unsigned chunk = std::min({n, c.insize - c.inptr, WSIZE - c.outcnt});
            std::memcpy(slide + c.outcnt, c.inbuf.data() + c.inptr, chunk);
            c.inptr += chunk;
            c.outcnt += chunk;
            n -= chunk;
        }
        if (c.outcnt == WSIZE) c.flush_window();
    }
    c.flush_window();
}

void refuse(DecodeContext& c, Event event, ErrorCode code) {
    c.report(event, Severity::refusal, code);
}

}  // namespace

int read_member(DecodeContext& c, StreamInflate& inflater, int method, const zip_entry* zip,
                bool to_stdout) {
    const bool pkzip = zip != nullptr;
    const bool ext_header = pkzip && zip->ext_header;
    c.crc.reset();
    uint32_t orig_crc = 0;
    uint32_t orig_len = 0;
    if (pkzip && !ext_header) {
        orig_crc = lg(c.inbuf.data() + LOCCRC);
        orig_len = lg(c.inbuf.data() + LOCLEN);
    }

    if (method == DEFLATED) {
        InflateResult res = inflater.inflate();
        if (res == InflateResult::no_memory) throw_memory_error();
        if (res != InflateResult::ok) throw Error(ErrorCode::corrupt);
    } else if (pkzip && method == STORED) {
        uint32_t n = lg(c.inbuf.data() + LOCLEN);
        uint32_t siz = lg(c.inbuf.data() + LOCSIZ);
        if (n != siz) {
            c.report(Event::stored_sizes, Severity::note, ErrorCode::length, n, siz);
            throw Error(ErrorCode::length, Fault::stored_size_mismatch);
        }
        copy_stored(c, n);
    } else {
        throw Error(ErrorCode::unsupported, Fault::invalid_method);
    }

    if (!pkzip) {
        orig_crc = fetch_u32(c);
        orig_len = fetch_u32(c);
    } else if (ext_header) {
        fetch_u32(c);  // signature
        orig_crc = fetch_u32(c);
        fetch_u32(c);  // compressed size
        orig_len = fetch_u32(c);
    }

    if (orig_crc != c.crc.value()) throw Error(ErrorCode::crc);
    if (orig_len != static_cast<uint32_t>(c.bytes_out)) throw Error(ErrorCode::length);

    if (pkzip && c.insize - c.inptr > 4 && lg(c.inbuf.data() + c.inptr) == lg(PKZIP_MAGIC)) {
        if (to_stdout) {
            c.report(Event::zip_entries_ignored, Severity::warning, ErrorCode::unsupported);
        } else {
            c.report(Event::zip_entries_refused, Severity::refusal, ErrorCode::unsupported);
            return 1;
        }
    }
    return 0;
}

int check_zip_header(DecodeContext& c, zip_entry& entry) {
    const uint8_t* h = c.inbuf.data();

    // The whole local header, name and extra field included, must be in the
    // buffer; the entry data follows it.
    bool valid = c.insize >= LOCHDR && lg(h) == lg(PKZIP_MAGIC);
    if (valid) {
        c.inptr = LOCHDR + sh(h + LOCFIL) + sh(h + LOCEXT);
        valid = c.inptr <= c.insize;
    }
    if (!valid) {
        refuse(c, Event::zip_invalid, ErrorCode::not_compressed);
        return 1;
    }

    entry.method = h[LOCHOW];
    if (entry.method != STORED && entry.method != DEFLATED) {
        refuse(c, Event::zip_method, ErrorCode::unsupported);
        return 1;
    }
    if (h[LOCFLG] & 1) {
        refuse(c, Event::zip_encrypted, ErrorCode::unsupported);
        return 1;
    }
    entry.ext_header = (h[LOCFLG] & 8) != 0;
    return 0;
}

}  // namespace vrak
