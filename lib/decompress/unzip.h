// Member reader for DEFLATE members and single-entry PKZIP archives.
#pragma once

namespace vrak {

// Work routine: decodes one member (or the first PKZIP entry) whose header has
// been read, then checks the CRC and length that the input declares. 0 on
// success; 1 when a PKZIP archive with a second entry was written to a file
// (the caller discards the output). Corrupt data ends the program.
int unzip(int in, int out);

// Checks the PKZIP local file header at the start of inbuf and moves inptr to
// the entry data; sets method, pkzip and ext_header. 1 after a refusal.
int check_zipfile(int in);

}  // namespace vrak
