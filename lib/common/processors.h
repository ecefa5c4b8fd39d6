// The number of processors this process may run on.
#pragma once

namespace vrak {

// From the affinity mask where the system gives one, else the hardware's
// count; at least 1.
unsigned available_processors();

}  // namespace vrak
