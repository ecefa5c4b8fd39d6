// The compression work routine: one encoder for the whole run, over the
// command's descriptors and file state, and the choice between the serial and
// the parallel encoder for one input.
#include "compress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "command.h"
#include "io.h"
#include "optimal.h"
#include "parallel.h"
#include "progress.h"
#include "schedule.h"
#include "util.h"

namespace vrak {

Encoder& run_encoder() {
    static Encoder encoder;
    return encoder;
}

int compress_threads = -1;

namespace {

// Inputs smaller than this are compressed on one thread when -T is not
// given: below it the workers gain little for the memory they take. A pipe
// is read this far before the choice is made.
constexpr size_t parallel_input_size = size_t{1} << 20;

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

// The bytes already read from a stream, then the rest of it.
class ChainSource final : public Source {
  public:
    ChainSource(std::span<const uint8_t> head, Source& rest) : head_(head), rest_(rest) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        if (pos_ < head_.size()) {
            size_t k = std::min(n, head_.size() - pos_);
            memcpy(buf, head_.data() + pos_, k);
            pos_ += k;
            return static_cast<ptrdiff_t>(k);
        }
        ptrdiff_t got = rest_.read(buf, n);
        if (got != 0) rest_touched = true;
        return got;
    }
    bool rest_touched = false;  // the stream itself has been read from

  private:
    std::span<const uint8_t> head_;
    Source& rest_;
    size_t pos_ = 0;
};

// Reads up to n bytes of src into out (fewer only at the end of the input).
size_t read_head(Source& src, std::vector<uint8_t>& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ptrdiff_t k = src.read(out.data() + got, n - got);
        if (k < 0) throw_read_error(errno);
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    out.resize(got);
    return got;
}

// Runs run(n) with n the threads the budget spares of the extra asked for
// (all of them without a budget), and gives them back after.
template <typename Run>
EncodeResult with_threads(unsigned extra, ThreadBudget* budget, Run&& run) {
    unsigned taken = budget ? budget->try_take(extra) : extra;
    struct Giver {
        ThreadBudget* b;
        unsigned n;
        ~Giver() {
            if (b) b->give(n);
        }
    } giver{budget, taken};
    return run(taken);
}

// The parallel encoder with up to extra worker threads beside the calling
// one, as many as the budget spares (all of them without a budget); the
// serial encoder when none can be had.
EncodeResult compress_with(unsigned extra, Source& src, Sink& sink, const EncodeOptions& options,
                           Encoder& serial, ThreadBudget* budget) {
    return with_threads(extra, budget, [&](unsigned taken) {
        if (taken == 0) return serial.compress(src, sink, options);
        return ParallelEncoder(taken).compress(src, sink, options);
    });
}

}  // namespace

EncodeResult compress_input(int in, Source& src, Sink& sink, const EncodeOptions& options,
                            Encoder& serial, ThreadBudget* budget, ExtremeWorkers* shared) {
    if (extreme) {
        // The member does not depend on the number of threads.
        if (shared) return ExtremeEncoder(*shared).compress(src, sink, options);
        unsigned n = compress_threads > 0 ? static_cast<unsigned>(compress_threads)
                                          : ParallelEncoder::available_processors();
        return with_threads(n, budget, [&](unsigned taken) {
            return ExtremeEncoder(std::max(taken, 1u)).compress(src, sink, options);
        });
    }
    if (compress_threads >= 0) {
        unsigned n = compress_threads == 0 ? ParallelEncoder::available_processors()
                                           : static_cast<unsigned>(compress_threads);
        if (n <= 1) return serial.compress(src, sink, options);
        return compress_with(n, src, sink, options, serial, budget);
    }
    const unsigned all = ParallelEncoder::available_processors();
    struct stat st;
    bool regular = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size < static_cast<off_t>(parallel_input_size)) {
        return serial.compress(src, sink, options);
    }
    // Chosen for speed alone: when the workers cannot have their threads or
    // memory before any output is written (a tight memory limit), the input
    // is compressed from its start by one thread, which needs a few MiB,
    // rather than refused. The member is the same.
    if (regular) {
        CountingSink counted(sink);
        try {
            return compress_with(all, src, counted, options, serial, budget);
        } catch (const Error& e) {
            if (e.code() != ErrorCode::memory || counted.written != 0 ||
                lseek(in, 0, SEEK_SET) != 0)
                throw;
            file_progress.rewind();
            return serial.compress(src, sink, options);
        }
    }
    // A stream: its first MiB decides. The parallel encoder takes what was
    // read and then the rest of the stream.
    std::vector<uint8_t> head;
    if (read_head(src, head, parallel_input_size) < parallel_input_size || all <= 1) {
        ChainSource whole(head, src);
        if (head.size() < parallel_input_size) {
            MemorySource mem(head);
            return serial.compress(mem, sink, options);
        }
        return serial.compress(whole, sink, options);
    }
    CountingSink counted(sink);
    ChainSource whole(head, src);
    try {
        return compress_with(all, whole, counted, options, serial, budget);
    } catch (const Error& e) {
        if (e.code() != ErrorCode::memory || counted.written != 0 || whole.rest_touched) throw;
        ChainSource again(head, src);
        return serial.compress(again, sink, options);
    }
}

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

    EncodeResult result = compress_input(in, src, sink, options, run_encoder(), nullptr);
    bytes_in = result.bytes_in;
    bytes_out = result.bytes_out;
    header_bytes = result.header_bytes;
    return 0;
}

}  // namespace vrak
