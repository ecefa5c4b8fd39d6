// Output names and suffixes: suffix recognition, output-name derivation and
// the shortening of names that a file system cannot hold.
#pragma once

#include "command.h"

namespace vrak {

char* get_suffix(char* name);
int make_ofname();
int name_too_long(const char* name, const file_status* st);
void shorten_name(char* name);

}  // namespace vrak
