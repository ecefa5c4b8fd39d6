// The compression work routine: one encoder for the whole run, over the
// command's descriptors and file state.
#include "compress.h"

#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "io.h"
#include "optimal.h"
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

// Regular files smaller than this are compressed on one thread when -T is
// not given: below it the workers gain little for the memory they take.
constexpr off_t parallel_file_size = off_t{1} << 20;

// The number of workers for input descriptor in, 1 for the serial encoder;
// the member is the same either way. -T N gives N (0: every processor).
// Without -T every processor compresses a regular file (standard input
// too, when it is one) from parallel_file_size on; anything else, a pipe
// above all, is compressed by one thread: its length is unknown, and a
// stream keeps to the serial encoder's few MiB however long it runs.
unsigned workers_for(int in) {
    if (compress_threads >= 0)
        return compress_threads == 0 ? ParallelEncoder::available_processors()
                                     : static_cast<unsigned>(compress_threads);
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < parallel_file_size) return 1;
    return ParallelEncoder::available_processors();
}

// Passes everything on and counts it.
struct CountingSink final : Sink {
    explicit CountingSink(Sink& inner) : inner_(inner) {}
    void write(const uint8_t* buf, size_t n) override {
        inner_.write(buf, n);
        written += n;
    }
    uint64_t written = 0;

  private:
    Sink& inner_;
};

}  // namespace

int compress_member(int in, int out) {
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

    const unsigned workers = workers_for(in);
    EncodeResult result;
    if (extreme) {
        // The member does not depend on the number of workers.
        result = ExtremeEncoder(workers).compress(src, sink, options);
    } else if (workers <= 1) {
        result = run_encoder().compress(src, sink, options);
    } else if (compress_threads >= 0) {
        result = ParallelEncoder(workers).compress(src, sink, options);
    } else {
        // Chosen for speed alone: when the workers cannot have their threads
        // or memory before any output is written (a tight memory limit), the
        // file is compressed from its start by one thread, which needs a few
        // MiB, rather than refused. The member is the same.
        CountingSink counted(sink);
        try {
            result = ParallelEncoder(workers).compress(src, counted, options);
        } catch (const Error& e) {
            if (e.code() != ErrorCode::memory || counted.written != 0 ||
                lseek(in, 0, SEEK_SET) != 0)
                throw;
            file_progress.rewind();
            result = run_encoder().compress(src, sink, options);
        }
    }
    bytes_in = result.bytes_in;
    bytes_out = result.bytes_out;
    header_bytes = result.header_bytes;
    return 0;
}

}  // namespace vrak
