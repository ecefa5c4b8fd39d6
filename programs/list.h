// Listing: one line per input, the heading and the totals line.
#pragma once

namespace vrak {

class Decoder;

// The heading before the first line, then the line for the input on ifd,
// from what d has detected at its start.
void do_list(int ifd, const Decoder& d);

// With a method of -1, the totals line (after the last input); other
// methods print nothing.
void do_list(int ifd, int method);

}  // namespace vrak
