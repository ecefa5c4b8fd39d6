// The signal mask of a thread about to start one of the library's threads.
#include "signal_blocked_thread.h"

#include <pthread.h>

namespace vrak {

AllSignalsBlocked::AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
}

AllSignalsBlocked::~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace vrak
