// The lock-step driver of buffer streams: the thread, its turns with the
// caller, and the Source and Sink over the caller's buffers.
#include "lockstep.h"

#include <algorithm>
#include <cstring>

#include "signal_blocked_thread.h"

namespace vrak {

// Full reads from the caller's input, parking for more, until the end.
class Lockstep::PushSource final : public Source {
  public:
    explicit PushSource(Lockstep& l) : l_(l) {}
    // A result below n is given only at the end of the input. With n = 10 and pushes of 4, 4 and 4
    // bytes, the third push supplies the last 2 and its other 2 stay for the next read.
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        // Between pushes in_ and out_ are null, so a call made after stop has set quit_ must throw
        // before they are used.
        if (l_.quit_) throw Abandoned{};
        if (l_.eof_handed_) return 0;
        l_.read_buf_ = buf;
        l_.read_want_ = n;
        l_.read_got_ = 0;
        l_.parked_ = Parked::reading;
        for (;;) {
            l_.fill_read();
            const size_t got = l_.read_got_;
            if (got == n || l_.end_) {
                l_.parked_ = Parked::none;
                if (got == 0) l_.eof_handed_ = true;
                return static_cast<ptrdiff_t>(got);
            }
            l_.park();
        }
    }

  private:
    Lockstep& l_;
};

// Fills the caller's room, parking for more.
class Lockstep::PushSink final : public Sink {
  public:
    explicit PushSink(Lockstep& l) : l_(l) {}
    void write(const uint8_t* buf, size_t n) override {
        if (l_.quit_) throw Abandoned{};
        l_.write_buf_ = buf;
        l_.write_left_ = n;
        l_.parked_ = Parked::writing;
        for (;;) {
            // This order keeps the output in sequence. With nothing staged, 10 bytes of room and a
            // write of 30, 10 go straight out, 20 are staged and the write returns without
            // parking.
            l_.drain_stage();
            l_.drain_write();
            l_.stage_write();
            if (l_.write_left_ == 0) break;
            l_.park();
        }
        l_.parked_ = Parked::none;
    }

  private:
    Lockstep& l_;
};

void Lockstep::fill_read() {
    vrak_in_buffer& in = *in_;
    const size_t take = std::min(read_want_ - read_got_, in.size - in.pos);
    // An empty buffer may come with a null src, which memcpy must not be given even for a length
    // of 0.
    if (take == 0) return;
    std::memcpy(read_buf_ + read_got_, static_cast<const uint8_t*>(in.src) + in.pos, take);
    in.pos += take;
    read_got_ += take;
}

void Lockstep::drain_stage() {
    vrak_out_buffer& out = *out_;
    const size_t take = std::min(stage_end_ - stage_begin_, out.size - out.pos);
    if (take == 0) return;
    std::memcpy(static_cast<uint8_t*>(out.dst) + out.pos, stage_.get() + stage_begin_, take);
    out.pos += take;
    stage_begin_ += take;
    // Going back to the front once empty gives the next stage_write the whole buffer with nothing
    // to move.
    if (stage_begin_ == stage_end_) stage_begin_ = stage_end_ = 0;
}

void Lockstep::stage_write() {
    if (write_left_ == 0) return;
    if (!stage_) stage_ = std::make_unique<uint8_t[]>(stage_size);  // bad_alloc: the job's
    // Closes the gap left by drained bytes, so that all free space lies behind the rest: offsets
    // 100 and 260 become 0 and 160. The ranges may overlap, hence memmove.
    if (stage_begin_ != 0) {
        std::memmove(stage_.get(), stage_.get() + stage_begin_, stage_end_ - stage_begin_);
        stage_end_ -= stage_begin_;
        stage_begin_ = 0;
    }
    const size_t take = std::min(write_left_, stage_size - stage_end_);
    std::memcpy(stage_.get() + stage_end_, write_buf_, take);
    stage_end_ += take;
    write_buf_ += take;
    write_left_ -= take;
}

void Lockstep::drain_write() {
    if (stage_begin_ != stage_end_) return;  // after the staged bytes
    vrak_out_buffer& out = *out_;
    const size_t take = std::min(write_left_, out.size - out.pos);
    if (take == 0) return;
    std::memcpy(static_cast<uint8_t*>(out.dst) + out.pos, write_buf_, take);
    out.pos += take;
    write_buf_ += take;
    write_left_ -= take;
}

// Wakes nobody: a thread left from an earlier job goes on waiting in run until push hands it the
// turn.
void Lockstep::start(std::unique_ptr<Job> job) {
    job_ = std::move(job);
    active_ = true;
    end_ = false;
    eof_handed_ = false;
    parked_ = Parked::none;
}

int Lockstep::push(vrak_out_buffer& out, vrak_in_buffer& in, bool end) {
    if (!thread_.joinable()) {
        // Signals go to the caller's threads only.
        try {
            thread_ = start_signal_blocked_thread(&Lockstep::run, this);
        } catch (...) {  // no thread (system_error) or no memory for it
        }
        if (!thread_.joinable()) {
            active_ = false;
            job_ = nullptr;
            return VRAK_E_MEMORY;
        }
    }
    // The job is parked (or not started): its state is the caller's until
    // the turn is handed over.
    in_ = &in;
    out_ = &out;
    // Once set, the end holds for the whole job, even if a later push passes false.
    end_ = end_ || end;
    drain_stage();
    bool wake = true;
    if (ended_) {
        wake = false;  // its output still leaving
    } else if (parked_ == Parked::reading) {
        fill_read();
        wake = read_got_ == read_want_ || end_;
    } else if (parked_ == Parked::writing) {
        drain_write();
        // An empty stage is enough, even if the write has bytes left: the woken job stages those
        // and parks again only if they do not fit.
        wake = stage_begin_ == stage_end_;
    }
    if (!wake) {
        in_ = nullptr;
        out_ = nullptr;
        return finish();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    turn_ = Turn::codec;
    turn_changed_.notify_all();
    // The mutex is released only inside this wait, so the thread cannot hand the turn back before
    // the caller is listening. The predicate covers spurious wakeups.
    turn_changed_.wait(lock, [this] { return turn_ == Turn::caller; });
    lock.unlock();
    drain_stage();
    in_ = nullptr;
    out_ = nullptr;
    return finish();
}

int Lockstep::finish() {
    // While staged bytes remain, active_ stays true, so further pushes drain them instead of
    // starting another job.
    if (!ended_ || stage_begin_ != stage_end_) return 1;
    ended_ = false;
    active_ = false;
    job_ = nullptr;
    return result_;
}

void Lockstep::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            // The waits test turn_ alone, so quit_ without the turn would wake nobody and join
            // would hang.
            turn_ = Turn::codec;
        }
        turn_changed_.notify_all();
        thread_.join();
    }
    // Only after the join may the shared state be reset without the lock. The object is then as
    // new, and the next push starts another thread.
    quit_ = false;
    turn_ = Turn::caller;
    active_ = ended_ = false;
    end_ = eof_handed_ = false;
    parked_ = Parked::none;
    stage_begin_ = stage_end_ = 0;
    job_ = nullptr;
}

// When this returns, in_ and out_ belong to a newer push, so callers must go back to the members
// and keep no copy of the old pointers.
void Lockstep::park() {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_ = Turn::caller;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [this] { return turn_ == Turn::codec; });
    if (quit_) throw Abandoned{};
}

void Lockstep::run() {
    PushSource src(*this);
    PushSink sink(*this);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        turn_changed_.wait(lock, [this] { return turn_ == Turn::codec; });
        if (quit_) return;
        // The job must run unlocked, since park takes the same mutex from inside it.
        lock.unlock();
        int result;
        try {
            result = job_->run(src, sink);
        } catch (const Abandoned&) {
            result = VRAK_OK;  // not handed on: stop is waiting for the thread to end
        } catch (...) {
            result = VRAK_E_MEMORY;  // the resources of the codec's own workers
        }
        lock.lock();
        if (quit_) return;
        result_ = result;
        ended_ = true;
        turn_ = Turn::caller;
        turn_changed_.notify_all();
    }
}

}  // namespace vrak
