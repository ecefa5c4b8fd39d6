// Decoder for the Huffman data of the Unix pack program.
#pragma once

#include "legacy_stream.h"

namespace vrak {

// Decodes one pack stream from just after its two magic bytes, leaving the
// bytes that follow its end-of-block code unread in the input buffer: 0. A bad header,
// a wrong length, cut data or a failed read throw Error.
int decode_pack(LegacyStream& s);

}  // namespace vrak
