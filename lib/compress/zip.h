// Member writer: the compression work routine, which writes one complete
// member (header, DEFLATE stream, trailer) from the whole input, and the input
// function of the match finder.
#pragma once

#include <cstdint>

namespace vrak {

// Writes one member from all of in to out; returns 0. Fatal conditions (bad
// level, read or write failure) do not return.
int zip(int in, int out);

// Reads up to size bytes from ifd into buf, folding them into the member's
// CRC and bytes_in; returns the count, 0 at end of input.
int file_read(uint8_t* buf, unsigned size);

}  // namespace vrak
