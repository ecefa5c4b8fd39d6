// Parallel decoding of DEFLATE streams with the serial decoder's outcome.
//
// The calling thread reads the input ahead and cuts it into pieces of
// compressed data; workers find a block start in each piece by trial and
// decode from there without the 32 KiB of output that precede it, keeping
// stand-ins for the bytes they would copy from it (block_search.h). The
// calling thread runs the serial Inflater as the reference: wherever its
// input position reaches the start of a piece already decoded, exactly, at a
// block boundary, it takes the piece's output instead of decoding it (the
// stand-ins resolved from its window, the output written at the serial
// flush points, the CRC-32 joined from the workers' parts) and moves the
// Inflater and its context to where a serial run would stand at the piece's
// end; everywhere else, and for anything the workers do not vouch for or
// have not finished, it decodes serially. A file of many members is decoded
// by runs of whole members instead, each member from its header on by a
// worker's own Inflater, taken stream by stream in the same way. So the
// output, the flushes before an error, the error, the input position after
// each stream and the byte count are the serial decoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "context.h"
#include "inflate.h"
#include "io.h"
#include "read_ahead.h"

namespace vrak {

class ParallelInflate final : public StreamInflate {
  public:
    // Decodes for inflater, over c, with threads workers (at least 1),
    // reading src, the context's input, ahead in pieces of chunk bytes (0:
    // the default). c must read through source() from then on. The workers
    // start with the first stream long enough to use them, unless other
    // processes want every processor; always: even then, and more workers
    // than processors (the outcome is the same either way).
    ParallelInflate(DecodeContext& c, Inflater& inflater, Source& src, unsigned threads,
                    size_t chunk, bool always = false);
    ~ParallelInflate();
    ParallelInflate(const ParallelInflate&) = delete;
    ParallelInflate& operator=(const ParallelInflate&) = delete;

    // src as the context must see it: the bytes read ahead, then the rest.
    Source& source();

    // Inflater::inflate's contract, for the stream at the context's input
    // position.
    InflateResult inflate() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vrak
