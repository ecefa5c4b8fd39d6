// The compression work routine: one encoder for the whole run, over the
// command's descriptors and file state.
#include "compress.h"

#include <sys/stat.h>

#include "command.h"
#include "io.h"
#include "parallel.h"
#include "progress.h"
#include "util.h"

namespace vrak {

Encoder& run_encoder() {
    static Encoder encoder;
    return encoder;
}

int compress_threads = -1;

namespace {

// Inputs below this are compressed by one thread unless -T says otherwise:
// they make too few chunks to gain.
constexpr off_t parallel_threshold = 4 * static_cast<off_t>(ParallelEncoder::default_chunk_size);

// -T1 and small regular files take the serial encoder; the member is the same.
// Without -T, standard input stays serial too: its memory is then bounded by
// the serial encoder's, whatever the length of the stream.
bool use_parallel(int in) {
    if (compress_threads == 1) return false;
    if (compress_threads == -1) {
        // The greedy levels do not gain yet: their blocks are coded by one thread.
        if (level <= 3 || ParallelEncoder::available_processors() == 1) return false;
        struct stat st;
        if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < parallel_threshold)
            return false;
    }
    return true;
}

}  // namespace

int zip(int in, int out) {
    ifd = in;
    ofd = out;
    method = DEFLATED;

    FdSource fd_src(in);
    ProgressSource src(fd_src, file_progress);
    FdSink sink(out);
    EncodeOptions options;
    options.level = level;
    options.name = save_orig_name ? basename(static_cast<const char*>(ifname)) : nullptr;
    options.time_stamp = time_stamp;

    EncodeResult result =
        use_parallel(in)
            ? ParallelEncoder(static_cast<unsigned>(compress_threads < 0 ? 0 : compress_threads))
                  .compress(src, sink, options)
            : run_encoder().compress(src, sink, options);
    bytes_in = result.bytes_in;
    bytes_out = result.bytes_out;
    header_bytes = result.header_bytes;
    return 0;
}

}  // namespace vrak
