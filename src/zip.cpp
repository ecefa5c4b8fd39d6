// Member writer: one complete member from the whole input. (not built yet)
#include "zip.h"

#include "util.h"

namespace vrak {

int zip(int, int) { error("not implemented"); }

}  // namespace vrak
