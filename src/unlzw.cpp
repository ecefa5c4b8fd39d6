// Decoder for the LZW data of the Unix compress program. (not built yet)
#include "unlzw.h"

#include "util.h"

namespace vrak {

int unlzw(int, int) { error("not implemented"); }

}  // namespace vrak
