// Decoder for the Huffman data of the Unix pack program.
#pragma once

#include "context.h"

namespace vrak {

// Decodes one pack stream from just after its two magic bytes, leaving the
// bytes that follow its end-of-block code unread in inbuf: 0. A bad header,
// a wrong length, cut data or a failed read throw Error.
int unpack(DecodeContext& c);

}  // namespace vrak
