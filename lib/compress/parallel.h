// Parallel compressor: ParallelEncoder writes exactly the member that Encoder
// writes, for every input, level and read size, with the match search spread
// over worker threads.
//
// The input is read in chunks, in order, by the calling thread. A worker
// parses each chunk from its own starting point (lazy levels: chains built
// from the 32 KiB before it; greedy levels: a parse started 384 KiB before it
// by default)
// and records its parser state at the positions where the parse of the chunk
// before can reach it. The calling thread joins the parses where the true
// parse and the worker's are in the same full state (position, held-back
// match, and at the greedy levels the same inserted positions over the reach
// of a match); from there on the two cannot differ. Where no join comes, it
// parses that chunk itself from the true state. It then counts the true
// symbols and ends the blocks by the serial rules (reproducing where the
// serial window would slide); workers code the blocks, and the calling thread
// appends their bits in order.
//
// State owned: a ParallelEncoder keeps only its settings. Each call owns its
// threads (a WorkerPool) and everything in flight: the chunks read, the
// parses and blocks, each thread's parser and block coder; all of it is let
// go, the threads joined, before the call returns or throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder.h"
#include "io.h"

namespace vrak {

class ParallelEncoder {
  public:
    // Chunk size chosen by the level.
    static constexpr size_t default_chunk_size = 0;
    // Larger chunk sizes are taken as this one.
    static constexpr size_t max_chunk_size = size_t{1} << 26;

    // At levels 1 to 3 a chunk's parse starts this far before the chunk.
    static constexpr size_t default_greedy_lead = size_t{384} << 10;

    // threads workers (0: one per processor the process may use); chunk_size
    // bytes of input per parse (0: by the level); greedy_lead bytes parsed
    // before each chunk at levels 1 to 3 (shorter: fewer chunk parses join the
    // true one). The member depends on neither.
    explicit ParallelEncoder(unsigned threads = 0, size_t chunk_size = default_chunk_size,
                             size_t greedy_lead = default_greedy_lead);

    // Same contract and same bytes as Encoder::compress. Threads are started
    // for the call and joined before it returns or throws; they run with every
    // signal blocked, so signals reach the calling thread.
    EncodeResult compress(Source& src, Sink& sink, const EncodeOptions& options);

    // Processors the process may run on (at least 1).
    static unsigned available_processors();

  private:
    unsigned threads_;
    size_t chunk_size_;
    size_t greedy_lead_;
};

}  // namespace vrak
