// The lock-step driver of buffer streams: the thread, its turns with the
// caller, and the Source and Sink over the caller's buffers.
#include "lockstep.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vrak {

// Full reads from the caller's input, parking for more, until the end.
class Lockstep::PushSource final : public Source {
  public:
    explicit PushSource(Lockstep& l) : l_(l) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        size_t got = 0;
        for (;;) {
            if (l_.quit_) throw Abandoned{};
            if (l_.eof_handed_) return 0;
            vrak_in_buffer& in = *l_.in_;
            const size_t take = std::min(n - got, in.size - in.pos);
            if (take != 0) {
                std::memcpy(buf + got, static_cast<const uint8_t*>(in.src) + in.pos, take);
                in.pos += take;
                got += take;
            }
            if (got == n) return static_cast<ptrdiff_t>(n);
            if (l_.end_) {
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
        while (n != 0) {
            if (l_.quit_) throw Abandoned{};
            vrak_out_buffer& out = *l_.out_;
            const size_t take = std::min(n, out.size - out.pos);
            if (take == 0) {
                l_.park();
                continue;
            }
            std::memcpy(static_cast<uint8_t*>(out.dst) + out.pos, buf, take);
            out.pos += take;
            buf += take;
            n -= take;
        }
    }

  private:
    Lockstep& l_;
};

void Lockstep::start(Job job) {
    job_ = std::move(job);
    active_ = true;
    end_ = false;
    eof_handed_ = false;
}

int Lockstep::push(vrak_out_buffer& out, vrak_in_buffer& in, bool end) {
    if (!thread_.joinable()) {
        // The thread inherits the blocked mask: signals go to the caller's
        // threads only.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            thread_ = std::thread(&Lockstep::run, this);
        } catch (const std::system_error&) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!thread_.joinable()) {
            active_ = false;
            job_ = nullptr;
            return VRAK_E_MEMORY;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    in_ = &in;
    out_ = &out;
    end_ = end_ || end;
    turn_ = Turn::codec;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [this] { return turn_ == Turn::caller; });
    in_ = nullptr;
    out_ = nullptr;
    if (!ended_) return 1;
    ended_ = false;
    active_ = false;
    lock.unlock();
    job_ = nullptr;
    return result_;
}

void Lockstep::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            turn_ = Turn::codec;
        }
        turn_changed_.notify_all();
        thread_.join();
    }
    quit_ = false;
    turn_ = Turn::caller;
    active_ = ended_ = false;
    end_ = eof_handed_ = false;
    job_ = nullptr;
}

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
        lock.unlock();
        int result;
        try {
            result = job_(src, sink);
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
