// Decoder for LZH data.
#pragma once

namespace vrak {

// Work routine: decodes an LZH stream from just after its two magic bytes.
// A stream cut short inside its blocks ends the program through read_error.
int unlzh(int in, int out);

}  // namespace vrak
