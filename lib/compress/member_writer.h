// Member writer: the parts of the Encoder that frame the DEFLATE stream into
// a member, for the encoder itself and its tests.
#pragma once

#include <cstdint>

#include "bits.h"
#include "encoder.h"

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

}  // namespace vrak::enc
