// Decoder for the LZW data of the Unix compress program.
#pragma once

#include "legacy_stream.h"

namespace vrak {

constexpr int LZW_BITS = 16;             // widest code this decoder handles
constexpr unsigned LZW_BIT_MASK = 0x1f;  // flags byte: largest code width
constexpr unsigned LZW_RESERVED = 0x60;  // flags byte: reserved bits
constexpr unsigned LZW_BLOCK_MODE = 0x80;

// Decodes from just after the two magic bytes to the end of the input: 0, or
// 1 when the stream needs codes wider than LZW_BITS (refused, reported).
// Corrupt data and failed reads throw Error; what was decoded before a
// corrupt code is written first.
int decode_lzw(LegacyStream& s);

}  // namespace vrak
