// Member writer: Encoder, which owns a bit writer, a block coder and a match
// finder, and frames the DEFLATE stream that they produce with the member's
// header and trailer.
#include "member_writer.h"

#include "block_coder.h"
#include "encoder.h"
#include "format.h"
#include "match_finder.h"

namespace vrak {

namespace enc {

void store_header_start(BitWriter& bits, const EncodeOptions& options) {
    bits.store_byte(MEMBER_MAGIC[0]);
    bits.store_byte(MEMBER_MAGIC[1]);
    bits.store_byte(DEFLATED);
    bits.store_byte(options.name != nullptr ? ORIG_NAME : 0);
    // The field holds unsigned 32-bit seconds; a time it cannot hold is stored
    // as "no time" rather than truncated.
    const int64_t stamp = options.time_stamp;
    bits.store_u32(stamp >= 0 && stamp <= 0xffffffffLL ? static_cast<uint32_t>(stamp) : 0u);
}

void store_header_end(BitWriter& bits, uint16_t deflate_flags, const char* name) {
    bits.store_byte(deflate_flags & 0xff);
    bits.store_byte(OS_CODE);
    if (name != nullptr) {
        do bits.store_byte(static_cast<uint8_t>(*name));
        while (*name++ != '\0');
    }
}

void store_trailer(BitWriter& bits, uint32_t crc, int64_t length) {
    bits.store_u32(crc);
    bits.store_u32(static_cast<uint32_t>(length));  // length modulo 2^32
}

}  // namespace enc

// The working memory of one encoder, allocated with it and reused for every
// member it writes.
struct Encoder::State {
    enc::BitWriter bits;
    enc::BlockCoder coder{bits};
    enc::MatchFinder finder;
};

Encoder::Encoder() {
    state_.reset(
        memory_guarded([] { return new State; }));  // not value-initialised: see the buffers
}

Encoder::~Encoder() = default;

EncodeResult Encoder::compress(Source& src, Sink& sink, const EncodeOptions& options) {
    if (options.level < 1 || options.level > 9) {
        throw Error(ErrorCode::bad_level);
    }
    return enc::write_member(state_->bits, state_->coder, state_->finder, src, sink, options,
                             [](enc::MatchFinder& f, enc::BlockCoder& c) { f.deflate(c); });
}

// Every block but the last ends at a multiple of 4096 symbols or at 32767,
// so covers at least 4096 input bytes: n bytes make at most n / 4096 + 1
// blocks. A block of len bytes costs, with its 3 header bits:
// - stored: at most 7 alignment bits, LEN and NLEN, and the bytes: 8 len + 42;
// - coded while it could have been stored: fewer whole bytes than stored plus
//   4, so at most 8 (len + 3) bits;
// - coded when it cannot be stored (its start has left the window, or it
//   spans more than 65535 bytes): no more than with the fixed codes, where a
//   literal costs at most 9 bits, a match of 3 bytes at most 7 + 5 + 13 and a
//   longer one at most 8 + 5 + 5 + 13, and the end of the block 7: 9 len + 10.
// The last of these is the largest from 32 bytes on; below, only the last
// block can fall, and it takes at most 32 bits more. The final byte holds the
// alignment bits. Data that does not compress mostly goes stored, about 5
// bytes a block over its size; the 9 bits a byte cover the blocks that
// cannot be, which can be all of them.
uint64_t Encoder::bound(uint64_t n) {
    constexpr uint64_t framing = 10 + 8;  // header without name, trailer
    if (n > (uint64_t{1} << 60)) return UINT64_MAX;
    const uint64_t blocks = n / 4096 + 1;
    const uint64_t bits = 9 * n + 10 * blocks + 32;
    return framing + (bits + 7) / 8;
}

}  // namespace vrak
