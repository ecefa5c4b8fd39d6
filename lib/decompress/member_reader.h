// Member reader for DEFLATE members and single-entry PKZIP archives.
#pragma once

#include "context.h"
#include "inflate.h"

namespace vrak {

// What the local header of a PKZIP archive says about its first entry.
struct zip_entry {
    int method = -1;          // STORED or DEFLATED
    bool ext_header = false;  // a data descriptor follows the data
};

// Checks the PKZIP local file header at the start of c.inbuf and moves
// c.inptr to the entry data. 1 after a refusal (reported).
int check_zip_header(DecodeContext& c, zip_entry& entry);

// Decodes one member whose header has been read (zip null), or the first
// entry of the archive whose local header check_zip_header has accepted, then
// checks the CRC and length that the input declares. 0 on success; 1 when
// an archive with a second entry was written to a file (refused, reported:
// the caller discards the output). to_stdout: the output is a stream, and
// a second entry is only a warning. Corrupt data throws Error.
int read_member(DecodeContext& c, StreamInflate& inflater, int method, const zip_entry* zip,
                bool to_stdout);

}  // namespace vrak
