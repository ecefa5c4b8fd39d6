// The progress display of -v: while one input takes more than about a second,
// a line on standard error (a terminal) with the input's name, the share
// done when its size is known, the bytes read, the speed and the time left,
// redrawn a few times a second and taken off again before anything else is
// printed. What was on the line before it (the start of the -v line) is put
// back when it goes, so the terminal ends up showing exactly what it shows
// without the display.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "io.h"

namespace vrak {

class Progress {
  public:
    // Bytes and read calls between two looks at the clock.
    static constexpr int64_t check_bytes = 128 * 1024;
    static constexpr int check_reads = 4;

    // Begins the display of one input: its name, its size (-1 when unknown),
    // the bytes already read from it, and what the caller has printed on the
    // current line of standard error (put back whenever the display goes).
    // The bytes are counted in any case, but nothing is ever drawn unless
    // standard error is a terminal.
    void start(const char* name, int64_t total, int64_t done, const char* line_prefix);

    // Counts n bytes read from the input; now and then looks at the clock and
    // redraws. Cheap while nothing runs.
    void add(size_t n) {
        if (!running_) return;
        done_ += static_cast<int64_t>(n);
        pending_ += static_cast<int64_t>(n);
        if (++reads_ >= check_reads || pending_ >= check_bytes) check();
    }

    // Something else is about to be printed: the display goes (if it is on
    // the screen) and stays away until the next start().
    void suspend();

    // The input is done: the same as suspend().
    void stop() { suspend(); }

    // The input is read again from its start: the count and the speed start
    // over, the display stays as it is.
    void rewind();

    // The bytes of the input read so far (counted until the display stops).
    int64_t done() const { return done_; }

    // From a signal handler (async-signal-safe): blanks the display line.
    void erase_from_signal() const;

  private:
    void check();
    void count_from(int64_t done);  // the count, the clock and the speed start over
    void draw(const timespec& now);
    void erase();

    bool running_ = false;   // counting, between start() and stop()
    bool terminal_ = false;  // standard error is a terminal: may draw
    std::string name_;
    std::string prefix_;
    int prefix_cols_ = 0;
    int64_t total_ = -1;
    int64_t done_ = 0;
    int64_t pending_ = 0;  // bytes since the last look at the clock
    int reads_ = 0;        // reads since the last look at the clock
    timespec start_{};
    int64_t start_done_ = 0;  // the count at start_: the time left uses the mean since
    timespec last_draw_{};
    // Where the input stood at the start and at the last draws, oldest first
    // from history_next_ once the ring is full: the speed is the one of the
    // last few seconds.
    struct Sample {
        timespec when;
        int64_t done;
    };
    static constexpr int history_size = 8;
    Sample history_[history_size]{};
    int history_len_ = 0;
    int history_next_ = 0;
    // Columns the display may cover, 0 when it is not on the screen (read by
    // the signal handler).
    volatile sig_atomic_t shown_cols_ = 0;
};

// The display of the command's current input.
extern Progress file_progress;

// A source that counts what it reads into a Progress.
class ProgressSource final : public Source {
  public:
    constexpr ProgressSource(Source& inner, Progress& progress)
        : inner_(inner), progress_(progress) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        ptrdiff_t got = inner_.read(buf, n);
        if (got > 0) progress_.add(static_cast<size_t>(got));
        return got;
    }

  private:
    Source& inner_;
    Progress& progress_;
};

}  // namespace vrak
