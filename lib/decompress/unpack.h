// Decoder for the Huffman data of the Unix pack program.
#pragma once

namespace vrak {

// Work routine: decodes one pack stream from just after its two magic bytes,
// leaving the bytes that follow its end-of-block code unread in inbuf.
int unpack(int in, int out);

}  // namespace vrak
