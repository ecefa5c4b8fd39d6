// Decoder for the Huffman data of the Unix pack program. (not built yet)
#include "unpack.h"

#include "util.h"

namespace vrak {

int unpack(int, int) { error("not implemented"); }

}  // namespace vrak
