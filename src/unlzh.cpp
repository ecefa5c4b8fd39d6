// Decoder for LZH data. (not built yet)
#include "unlzh.h"

#include "util.h"

namespace vrak {

int unlzh(int, int) { error("not implemented"); }

}  // namespace vrak
