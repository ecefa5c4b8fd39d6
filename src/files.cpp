// Per-file processing (not built yet).
#include "files.h"

#include "util.h"

namespace vrak {

char ifname[max_path_len];
char ofname[max_path_len];
file_status istat;
int64_t ifile_size;
int64_t time_stamp;
int method = DEFLATED;
int part_nb;
int last_member;
int save_orig_name;
volatile int remove_ofname;

void treat_file(char*) {}
void treat_stdin() {}

}  // namespace vrak
