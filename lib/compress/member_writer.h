// Member writer: the parts of the Encoder that frame the DEFLATE stream into
// a member, for the encoder itself and its tests.
#pragma once

#include <cstdint>

#include "bits.h"
#include "block_coder.h"
#include "encoder.h"
#include "match_finder.h"

namespace vrak::enc {

// The member's header up to its time stamp: magic, method, flags (the name
// flag when options.name is set) and the time (0 when it does not fit 32
// unsigned bits).
void store_header_start(BitWriter& bits, const EncodeOptions& options);

// The rest of the header: the extra flags (the level hint), the operating
// system and the stored name with its terminating zero, if any.
void store_header_end(BitWriter& bits, uint16_t deflate_flags, const char* name);

// The member's trailer: the CRC-32 of the input and its length modulo 2^32.
void store_trailer(BitWriter& bits, uint32_t crc, int64_t length);

// One member of everything src delivers, into sink through bits and coder:
// the header, the stream that parse(finder, coder) sends once finder has
// started on src at options.level (parse ends with the last block), and the
// trailer. The level is checked by the caller.
template <class Parse>
EncodeResult write_member(BitWriter& bits, BlockCoder& coder, MatchFinder& finder, Source& src,
                          Sink& sink, const EncodeOptions& options, Parse&& parse) {
    uint16_t deflate_flags = 0;
    bits.start_output(sink);
    store_header_start(bits, options);
    coder.start_member(options.level);
    finder.start_input(options.level, src, &deflate_flags);
    store_header_end(bits, deflate_flags, options.name);
    EncodeResult result;
    result.header_bytes = bits.bytes_out + bits.out_count;

    parse(finder, coder);

    store_trailer(bits, finder.crc.value(), finder.bytes_in);
    result.header_bytes += 8;
    bits.flush_output();

    result.bytes_in = finder.bytes_in;
    result.bytes_out = bits.bytes_out;
    result.crc = finder.crc.value();
    return result;
}

}  // namespace vrak::enc
