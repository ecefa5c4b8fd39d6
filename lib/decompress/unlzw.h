// Decoder for the LZW data of the Unix compress program.
#pragma once

namespace vrak {

constexpr int LZW_BITS = 16;             // widest code this decoder handles
constexpr unsigned LZW_BIT_MASK = 0x1f;  // flags byte: largest code width
constexpr unsigned LZW_RESERVED = 0x60;  // flags byte: reserved bits
constexpr unsigned LZW_BLOCK_MODE = 0x80;

// Block mode of the stream being decoded (0x80 or 0), from its flags byte.
extern int block_mode;

// Work routine: decodes from just after the two magic bytes to the end of the
// input. 1 when the stream needs codes wider than LZW_BITS.
int unlzw(int in, int out);

}  // namespace vrak
