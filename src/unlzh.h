// Decoder for LZH data.
#pragma once

namespace vrak {

int unlzh(int in, int out);

}  // namespace vrak
