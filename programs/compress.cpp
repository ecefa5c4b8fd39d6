// The compression work routine: one encoder for the whole run, over the
// command's descriptors and file state.
#include "compress.h"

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

// -T N with N other than 1 takes the parallel encoder; the member is the
// same.
bool use_parallel() {
    if (compress_threads == -1 || compress_threads == 1) return false;
    return compress_threads != 0 || ParallelEncoder::available_processors() > 1;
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
        use_parallel()
            ? ParallelEncoder(static_cast<unsigned>(compress_threads < 0 ? 0 : compress_threads))
                  .compress(src, sink, options)
            : run_encoder().compress(src, sink, options);
    bytes_in = result.bytes_in;
    bytes_out = result.bytes_out;
    header_bytes = result.header_bytes;
    return 0;
}

}  // namespace vrak
