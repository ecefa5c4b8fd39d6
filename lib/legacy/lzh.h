// Decoder for LZH data.
#pragma once

#include "legacy_stream.h"

namespace vrak {

// Decodes an LZH stream from just after its two magic bytes to its end: 0.
// Bad tables, a stream cut short inside its blocks and failed reads throw
// Error.
int decode_lzh(LegacyStream& s);

}  // namespace vrak
