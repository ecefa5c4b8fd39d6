// Listing (not built yet).
#include "list.h"

namespace vrak {

void do_list(int, int) {}

}  // namespace vrak
