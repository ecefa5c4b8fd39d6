// Format detection and member header reading.
#pragma once

namespace vrak {

// The method code of the data at the input position (and work set to its
// decoder); -1 after a refusal, -2 for trailing data after a decoded member.
int get_method(int in);

}  // namespace vrak
