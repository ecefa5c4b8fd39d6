// Member writer: one complete member from the whole input.
#pragma once

namespace vrak {

int zip(int in, int out);

}  // namespace vrak
