// Decoder for the Huffman data of the Unix pack program.
#pragma once

namespace vrak {

int unpack(int in, int out);

}  // namespace vrak
