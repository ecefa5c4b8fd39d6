// Buffer streams over the pull-based codecs: Lockstep runs one job (an
// encoder or a decoder reading a Source and writing a Sink) on a thread of
// its own, in turns with the caller's push calls. A push hands the caller's
// input and room to the job and waits; the job's Source takes its bytes from
// that input and its Sink fills that room, and when the input is used up
// (before the end) or the room is full the job parks and the push returns.
// Exactly one of the two runs at any time, and the Source hands out full
// reads until the end of the input, so the job sees the bytes in the loads
// of a one-shot call whatever the pieces: its output and result are those
// of the one-shot call. While the job is parked inside a read or a write,
// a push moves the bytes itself (into the read's buffer, out of the
// write's) and wakes the job only when that read or write is complete, so
// small pieces cost a copy rather than a switch of threads. Output that
// finds the room full is held in a staging buffer of a fixed size, so that
// the job parks once per staging buffer rather than once per write; a
// job's result is returned once all its output has left.
//
// Owns the thread (started at the first push, signals blocked, joined by
// stop and the destructor), the job in progress and the pointers to the
// caller's buffers while a push runs. A job abandoned while parked is
// unwound by an exception that only this module throws and catches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "io.h"
#include "vrak.h"

namespace vrak {

class Lockstep {
  public:
    // Runs the codec over the source and sink; gives VRAK_OK or an error
    // code, and may throw nothing but what the source and sink throw.
    class Job {
      public:
        virtual ~Job() = default;
        virtual int run(Source& src, Sink& sink) = 0;
    };

    Lockstep() = default;
    ~Lockstep() { stop(); }
    Lockstep(const Lockstep&) = delete;
    Lockstep& operator=(const Lockstep&) = delete;

    // No job in progress: the next push needs start first.
    bool idle() const { return !active_; }
    void start(std::unique_ptr<Job> job);

    // Lets the job run on the buffers until it parks or ends. end: no input
    // follows in (kept until the job ends). The job's result once it has
    // ended and all its output has left (idle again), else 1; VRAK_E_MEMORY
    // when the thread cannot be had (idle again).
    int push(vrak_out_buffer& out, vrak_in_buffer& in, bool end);

    // Abandons the job in progress, if any, and joins the thread.
    void stop();

  private:
    class PushSource;
    class PushSink;
    struct Abandoned {};

    int finish();  // after a turn: the job's result once its output has left, else 1
    void run();    // the thread
    void park();   // in the thread: hands the turn back and waits for it
    // Move bytes between the caller's buffers, the staging buffer and the
    // parked read or write. Output goes out in order: staged bytes first.
    void fill_read();
    void drain_stage();
    void drain_write();
    void stage_write();

    enum class Turn : uint8_t { caller, codec };

    std::mutex mutex_;
    std::condition_variable turn_changed_;
    Turn turn_ = Turn::caller;
    bool quit_ = false;    // stop: unwind the job and end the thread
    bool active_ = false;  // a job has started and not ended
    bool ended_ = false;   // it ended in this turn, with result_
    int result_ = VRAK_OK;
    std::unique_ptr<Job> job_;
    std::thread thread_;

    // Input state of the job in progress, and the buffers of the current
    // push (valid while the job has the turn).
    bool end_ = false;         // no input follows what in_ holds
    bool eof_handed_ = false;  // a read has given the end: later ones give 0
    vrak_in_buffer* in_ = nullptr;
    vrak_out_buffer* out_ = nullptr;

    // Where the job is parked, and what that read or write still wants.
    enum class Parked : uint8_t { none, reading, writing };
    Parked parked_ = Parked::none;
    uint8_t* read_buf_ = nullptr;
    size_t read_want_ = 0;
    size_t read_got_ = 0;
    const uint8_t* write_buf_ = nullptr;
    size_t write_left_ = 0;

    // Output waiting for room: stage_[stage_begin_, stage_end_).
    static constexpr size_t stage_size = size_t{256} << 10;
    std::unique_ptr<uint8_t[]> stage_;
    size_t stage_begin_ = 0;
    size_t stage_end_ = 0;
};

}  // namespace vrak
