// Member reader for DEFLATE members and single-entry PKZIP archives.
#pragma once

namespace vrak {

int unzip(int in, int out);

}  // namespace vrak

namespace vrak {

// Checks the PKZIP local file header at the start of inbuf and moves inptr to
// the entry data; sets method, pkzip and ext_header. 1 after a refusal.
int check_zipfile(int in);

}  // namespace vrak
