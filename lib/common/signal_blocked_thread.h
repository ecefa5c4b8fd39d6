// Starting the library's own threads with every signal blocked, so that
// signals reach only the caller's threads and a handler never runs on one of
// ours. The mask is set on the starting thread for the moment of the start
// (a new thread inherits it) and put back at once, also when the start fails.
//
// State owned: none past the call.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace vrak {

// Blocks every signal of the calling thread while it lives; the mask it
// found is put back when it ends.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked();
    ~AllSignalsBlocked();
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t old_;
};

// std::thread(f, args...) started with every signal blocked; throws what
// that constructor throws.
template <class F, class... Args>
std::thread start_signal_blocked_thread(F&& f, Args&&... args) {
    const AllSignalsBlocked blocked;
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace vrak
