// Decoder for the LZW data of the Unix compress program.
#pragma once

namespace vrak {

int unlzw(int in, int out);

}  // namespace vrak
