// Listing: one line per input, the heading and the totals line.
#pragma once

namespace vrak {

// With a method of 0 or more, the line for the input; with -1, the totals.
void do_list(int ifd, int method);

}  // namespace vrak
