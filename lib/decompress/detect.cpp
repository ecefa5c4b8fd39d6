// Format detection: reads the magic at the input position, chooses the
// decoder, and for the program's own members reads the whole header (stored
// time stamp, stored name, refusals). Tells an input that holds no
// compressed data from a valid one followed by garbage.
#include "detect.h"

#include <cstring>

#include "format.h"

namespace vrak {

namespace {

unsigned fetch_u16(DecodeContext& c) {
    unsigned lo = static_cast<unsigned>(c.fetch_byte());
    return lo | static_cast<unsigned>(c.fetch_byte()) << 8;
}

// A refusal of a header feature this decoder does not know.
void refuse_feature(DecodeContext& c, Event event, int64_t value = 0) {
    c.report(event, Severity::refusal, ErrorCode::unsupported, value);
}

// Reads the rest of a member header after its magic; the method, or -1.
int read_member_header(DecodeContext& c, const DecodeOptions& opt, detection& d) {
    d.method = c.fetch_byte();
    if (d.method != DEFLATED) {
        refuse_feature(c, Event::unknown_method, d.method);
        return -1;
    }
    d.work = work_kind::member;
    unsigned flags = static_cast<unsigned>(c.fetch_byte());

    if (flags & ENCRYPTED) {
        refuse_feature(c, Event::encrypted);
        return -1;
    }
    if (flags & CONTINUATION) {
        refuse_feature(c, Event::multi_part);
        if (opt.force <= 1) return -1;
    }
    if (flags & RESERVED) {
        refuse_feature(c, Event::reserved_flags, flags);
        if (opt.force <= 1) return -1;
    }

    uint32_t stamp = static_cast<uint32_t>(c.fetch_byte());
    stamp |= static_cast<uint32_t>(c.fetch_byte()) << 8;
    stamp |= static_cast<uint32_t>(c.fetch_byte()) << 16;
    stamp |= static_cast<uint32_t>(c.fetch_byte()) << 24;
    d.time_stamp = stamp;  // unsigned: a stamp past 2^31 is after 2038

    c.fetch_byte();  // extra flags
    c.fetch_byte();  // operating system

    if (flags & CONTINUATION) {
        unsigned part = fetch_u16(c);
        c.report(Event::part_number, Severity::note, ErrorCode::ok, part);
    }
    if (flags & EXTRA_FIELD) {
        unsigned len = fetch_u16(c);
        c.report(Event::extra_field_ignored, Severity::note, ErrorCode::ok, len);
        while (len--) c.fetch_byte();
    }
    if (flags & ORIG_NAME) {
        if (!opt.keep_name || d.part_nb > 1) {
            while (c.fetch_byte() != 0) {
            }
        } else {
            std::string name;
            for (int ch; (ch = c.fetch_byte()) != 0;) {
                name.push_back(static_cast<char>(ch));
                if (name.size() >= opt.name_room)
                    throw Error(ErrorCode::corrupt, Fault::name_too_long);
            }
            // Only the last component of the stored name counts, so that the
            // output stays in the directory the input name gives.
            size_t slash = name.rfind('/');
            d.name = slash == std::string::npos ? name : name.substr(slash + 1);
            d.has_name = true;
        }
    }
    if (flags & COMMENT) {
        while (c.fetch_byte() != 0) {
        }
    }
    return DEFLATED;
}

}  // namespace

size_t member_header_size(std::span<const uint8_t> p) {
    constexpr size_t FIXED = 10;  // magic, method, flags, time stamp, extra flags, system
    if (p.size() < FIXED || p[0] != MEMBER_MAGIC[0] ||
        (p[1] != MEMBER_MAGIC[1] && p[1] != OLD_MEMBER_MAGIC[1]) || p[2] != DEFLATED)
        return 0;
    const unsigned flags = p[3];
    if (flags & (ENCRYPTED | CONTINUATION | RESERVED)) return 0;
    size_t at = FIXED;
    if (flags & EXTRA_FIELD) {
        if (p.size() < at + 2) return 0;
        at += 2 + (p[at] | static_cast<size_t>(p[at + 1]) << 8);
    }
    // The stored name, then the comment, each up to its zero.
    for (unsigned field : {ORIG_NAME, COMMENT}) {
        if (!(flags & field)) continue;
        while (at < p.size() && p[at] != 0) at++;
        if (at >= p.size()) return 0;
        at++;
    }
    return at <= p.size() ? at : 0;
}

void unread_magic(DecodeContext& c, int first, int second, unsigned ptr_after_first) {
    // The first may have come from an earlier load of the buffer and the
    // second may be missing (end of input); the spare bytes after inbuf
    // leave room to slide a full buffer by one.
    if (first < 0) {
        c.inptr = c.insize = 0;
    } else if (second < 0) {
        c.inbuf[0] = static_cast<uint8_t>(first);
        c.insize = 1;
        c.inptr = 0;
    } else if (ptr_after_first + 1 == c.inptr) {
        c.inptr -= 2;
    } else {
        memmove(c.inbuf.data() + 1, c.inbuf.data(), c.insize);
        c.insize++;
        c.inbuf[0] = static_cast<uint8_t>(first);
        c.inptr = 0;
    }
}

Detection detect(DecodeContext& c, const DecodeOptions& opt, detection& d) {
    int magic0, magic1;
    unsigned ptr_after_first;
    if (opt.pass_through) {
        magic0 = c.fetch_byte_or_eof();
        ptr_after_first = c.inptr;
        magic1 = magic0 >= 0 ? c.fetch_byte_or_eof() : -1;
    } else {
        magic0 = c.fetch_byte();
        ptr_after_first = c.inptr;
        magic1 = c.fetch_byte();
    }
    unsigned header_start = c.inptr;

    d.time_stamp = opt.default_time_stamp;
    d.found = Detection::refused;
    d.method = STORED;
    d.work = work_kind::none;
    d.header_bytes = 0;
    d.last_member = false;
    d.pkzip = false;
    d.zip = zip_entry{};
    d.part_nb++;

    const unsigned formats = opt.formats;
    if (magic0 == 0x1f && (magic1 == 0x8b || magic1 == 0x9e) && (formats & FORMAT_MEMBER)) {
        // Counted from the header bytes in the buffer; a refill inside the
        // header restarts the count, so the total is taken from bytes_in.
        int64_t in_before = c.bytes_in - c.insize + header_start;
        if (read_member_header(c, opt, d) < 0) return d.found;
        if (d.part_nb == 1) d.header_bytes = (c.bytes_in - c.insize + c.inptr) - in_before + 2 + 8;
    } else if (magic0 == 0x50 && magic1 == 0x4b && c.inptr == 2 && c.insize >= 4 &&
               memcmp(c.inbuf.data(), PKZIP_MAGIC, 4) == 0 && (formats & FORMAT_PKZIP)) {
        c.inptr = 0;
        d.work = work_kind::member;
        if (check_zip_header(c, d.zip) != 0) return d.found;
        d.method = d.zip.method;
        d.pkzip = true;
        d.last_member = true;
    } else if (magic0 == 0x1f && magic1 == 0x1e && (formats & FORMAT_PACK)) {
        d.work = work_kind::pack;
        d.method = PACKED;
    } else if (magic0 == 0x1f && magic1 == 0x9d && (formats & FORMAT_LZW)) {
        d.work = work_kind::lzw;
        d.method = COMPRESSED;
        d.last_member = true;
    } else if (magic0 == 0x1f && magic1 == 0xa0 && (formats & FORMAT_LZH)) {
        d.work = work_kind::lzh;
        d.method = LZHED;
        d.last_member = true;
    } else if (opt.pass_through) {
        d.method = STORED;
        d.work = work_kind::copy;
        d.last_member = true;
        unread_magic(c, magic0, magic1, ptr_after_first);
    }

    if (d.work != work_kind::none) {
        d.found = Detection::member;
        return d.found;
    }

    if (d.part_nb == 1) {
        c.report(Event::not_compressed, Severity::refusal, ErrorCode::not_compressed);
        return d.found;
    }
    c.report(Event::trailing_garbage, Severity::warning, ErrorCode::not_compressed);
    d.found = Detection::trailing_garbage;
    return d.found;
}

}  // namespace vrak
