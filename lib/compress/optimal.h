// The encoder of the smallest members: ExtremeEncoder searches for the
// cheapest encoding rather than following a fixed algorithm. Binary-tree
// match finding over the whole window, a shortest-path parse over the code
// lengths repeated with the statistics of the pass before, block boundaries
// chosen by cost and each block in the cheapest of the stored, fixed and
// dynamic forms. The members are ordinary ones, with the extra flags of
// maximum compression.
//
// The input is cut into pieces of piece_size bytes, each parsed with the
// 32 KiB before it as its window, so the member depends on neither the
// number of threads nor the read sizes. Workers encode pieces; the calling
// thread reads, encodes pieces itself while it would otherwise wait, and
// writes them in order. An input of a single piece is also encoded at level
// 9, and the smaller of the two members is written (the extreme one on a
// tie): such a member is never larger than level 9's. The object holds only
// its settings and the counts of the last call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "encoder.h"
#include "io.h"

namespace vrak {

namespace enc::optimal_detail {
struct Crew;
}

// Threads that the extreme encoders of several inputs share, each encoder
// called on a thread of its own at the same time: each call encodes its
// first piece on its own thread and the workers take the rest of every
// call's work as it comes, so threads freed by one input go to the others.
// The threads at work, the workers and the calling threads together, are
// never more than the workers and one. Holds the workers and each worker's
// working memory, kept from one input to the next; the workers run with
// every signal blocked and are joined when it goes.
class ExtremeWorkers {
  public:
    // Starts up to workers threads (fewer when the system refuses more;
    // with none, each call encodes on its own thread).
    explicit ExtremeWorkers(unsigned workers);
    ~ExtremeWorkers();
    ExtremeWorkers(const ExtremeWorkers&) = delete;
    ExtremeWorkers& operator=(const ExtremeWorkers&) = delete;

  private:
    friend class ExtremeEncoder;
    std::unique_ptr<enc::optimal_detail::Crew> crew_;
};

// How the blocks of the last member were sent.
struct ExtremeStats {
    uint64_t stored = 0;
    uint64_t fixed = 0;
    uint64_t dynamic = 0;
    bool level_nine = false;  // the member is level 9's, which was smaller (a single piece)
};

class ExtremeEncoder {
  public:
    static constexpr size_t default_piece_size = size_t{256} << 10;

    // threads: processors that encode (0: every one the process may use);
    // piece_size: input bytes per piece (at least 4096; the member depends
    // on it, so the command keeps the default).
    explicit ExtremeEncoder(unsigned threads = 1, size_t piece_size = default_piece_size);
    // With the workers of shared, which must outlive it; the members are
    // the same.
    explicit ExtremeEncoder(ExtremeWorkers& shared, size_t piece_size = default_piece_size);

    // Same contract as Encoder::compress; options.level (1 to 9) is the
    // effort: the search depth of the match finder and the number of parse
    // passes. Threads are started for the call and joined before it returns
    // or throws; they run with every signal blocked.
    EncodeResult compress(Source& src, Sink& sink, const EncodeOptions& options);

    const ExtremeStats& stats() const { return stats_; }

  private:
    unsigned threads_;
    size_t piece_size_;
    ExtremeWorkers* shared_ = nullptr;
    ExtremeStats stats_;
};

}  // namespace vrak
