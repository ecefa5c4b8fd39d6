// Long-option parser (not built yet).
#include "getopt.h"

namespace vrak {

char* optarg;
int optind;
int opterr = 1;
int optopt = '?';

int getopt(int, char**, const char*) { return -1; }
int getopt_long(int, char**, const char*, const long_option_entry*, int*) { return -1; }

}  // namespace vrak
