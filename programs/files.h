// Per-file processing: operands, standard input, directories, output files
// and their attributes, the member loop. Owns the file state of vrak.h.
#pragma once

#include "command.h"

namespace vrak {

void treat_file(char* iname);
void treat_stdin();

}  // namespace vrak
