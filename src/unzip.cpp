// Member reader for DEFLATE members and single-entry PKZIP archives. (not built yet)
#include "unzip.h"

#include "util.h"

namespace vrak {

int unzip(int, int) { error("not implemented"); }

}  // namespace vrak

namespace vrak {

int pkzip;
int ext_header;

int check_zipfile(int) { error("not implemented"); }

}  // namespace vrak
