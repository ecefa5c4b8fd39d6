// Member writer: the parts of the Encoder that frame the DEFLATE stream into
// a member, for the encoder itself and its tests.
#pragma once

#include <cstdint>

#include "bits.h"

namespace vrak::enc {

// The member's trailer: the CRC-32 of the input and its length modulo 2^32.
void store_trailer(BitWriter& bits, uint32_t crc, int64_t length);

}  // namespace vrak::enc
