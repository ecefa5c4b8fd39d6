// A fixed set of worker threads for the library's parallel coders. The owner
// hands in jobs (one at a time or in batches), looks at or waits for each in
// the order it wants their results, and may withdraw a job no worker has
// taken yet. Workers start with every signal blocked and touch nothing but
// the jobs they run. A job that throws has its failure kept; the owner gets
// it back, rethrown, when it waits for that job, so failures arrive in the
// owner's order, and a std::bad_alloc arrives as the library's memory Error.
// A waiting owner runs queued jobs itself rather than sleep. The threads
// that fail to start are done without; an owner that needs them all checks
// size().
//
// State owned: the threads, the queue of jobs not yet taken (those queued
// ahead of the others counted at its front), and each job's
// state and failure (in the Job, which the owner keeps alive until the job is
// done or withdrawn, and at least until the pool is gone). An abandoned pool
// owns itself and what its owner left it, until its last thread leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <thread>
#include <vector>

namespace vrak {

enum class JobState : uint8_t {
    idle,       // never handed in, or done and looked at again
    queued,     // waiting for a worker
    running,    // a thread runs it
    done,       // finished (perhaps with a failure)
    withdrawn,  // taken back from the queue before it ran
};

class WorkerPool;

// One unit of work: a function and the argument it is called with (a plain
// pointer pair, so that the library carries no type information for each
// kind of job). The owner sets them before handing the job in and may reuse
// the Job once it is done or withdrawn.
class Job {
  public:
    using Function = void (*)(void*);
    // Also told which thread runs it: 0 to size() - 1 a worker, size() the
    // thread that waits (or calls run_one), so that a job can use what that
    // thread keeps for it (each index is only ever one thread at a time
    // while a single owner waits).
    using ThreadFunction = void (*)(void*, unsigned thread);
    Job() = default;
    Job(Function fn, void* arg) : fn_(fn), arg_(arg) {}
    Job(ThreadFunction fn, void* arg) : thread_fn_(fn), arg_(arg) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    void set(Function fn, void* arg) {
        fn_ = fn;
        thread_fn_ = nullptr;
        arg_ = arg;
    }
    void set(ThreadFunction fn, void* arg) {
        fn_ = nullptr;
        thread_fn_ = fn;
        arg_ = arg;
    }
    JobState state() const { return state_.load(std::memory_order_acquire); }
    bool done() const { return state() == JobState::done; }

  private:
    friend class WorkerPool;
    Function fn_ = nullptr;
    ThreadFunction thread_fn_ = nullptr;
    void* arg_ = nullptr;
    std::atomic<JobState> state_{JobState::idle};
    std::exception_ptr failure_;
};

class WorkerPool {
  public:
    // How the workers compete with the owner's thread for processors:
    // equally, or (background) only for what the rest of the machine leaves
    // idle, where the system lets a thread lower its own priority, so that
    // on a busy machine help that comes too late never slows the owner.
    enum class Priority : uint8_t { equal, background };

    // Starts up to workers threads; fewer when the system refuses more
    // (size() tells; with none, the owner runs every job itself as it waits).
    explicit WorkerPool(unsigned workers, Priority priority = Priority::equal);
    // Withdraws what is queued, lets running jobs end and joins every thread.
    ~WorkerPool();

    // Ends pool without waiting for its threads, for an owner whose workers
    // run at background priority and may be held off the processor for long
    // on a busy machine: what is queued is withdrawn, running jobs go on to
    // their end (the owner tells them to stop its own way), and the last
    // thread to leave deletes the pool and with it keep, which holds
    // whatever those jobs use.
    static void abandon(std::unique_ptr<WorkerPool> pool, std::shared_ptr<void> keep);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    void submit(Job& job);
    void submit(std::span<Job* const> jobs);  // one wake-up for the batch
    // Queues job before everything queued: work the owner will soon need.
    void submit_first(Job& job);
    // Queues jobs, in their order, behind those queued first or ahead and
    // before every other: work that frees what the rest waits for, taken in
    // the order it was handed in. One wake-up for the batch.
    void submit_ahead(std::span<Job* const> jobs);
    // For an owner that must never block on a worker (workers of lower
    // priority may be held off the processor while they hold the queue's
    // lock): false, and nothing queued or withdrawn, when the lock is taken.
    // Ahead: queued as submit_ahead does.
    bool try_submit(std::span<Job* const> jobs, bool ahead = false);
    bool try_withdraw(Job& job);

    // Takes job back if no thread has started it: true, and it is withdrawn.
    bool withdraw(Job& job);

    // Returns once job is done; rethrows the job's failure (std::bad_alloc
    // as Error(memory)). A withdrawn or idle job returns at once. With help,
    // this thread runs queued jobs meanwhile (a job still queued is run
    // here); without, it runs job itself if still queued and else sleeps
    // until the thread that runs it is done. Sleeping, it only waits,
    // whoever runs job: for owners that share the pool's workers, which
    // stand in for them (with no worker, it waits as without help).
    enum class Waiting : uint8_t { help, no_help, sleep };
    void wait(Job& job, Waiting how = Waiting::help);

    // Runs one queued job on this thread: false when none was queued.
    bool run_one();

  private:
    void work(unsigned thread);
    void run(Job& job, unsigned thread);
    // Under mutex_: a queued job out of the queue (withdrawn), the front job
    // out of it (running).
    void take_out(Job& job);
    Job* take_front();

    std::mutex mutex_;
    // Counts jobs queued (or more): a semaphore rather than a condition
    // variable, since signalling one can make the signaller wait for waiters
    // woken before, and workers of low priority may be held off for long.
    std::counting_semaphore<> work_ready_{0};
    std::condition_variable job_done_;
    std::deque<Job*> queue_;
    size_t ahead_ = 0;  // queue_'s first jobs that were queued first or ahead
    // Read by a woken thread before it takes the lock, so that threads
    // leaving do not queue for it behind one held off the processor.
    std::atomic<bool> stopping_{false};
    bool abandoned_ = false;       // set before stopping_
    std::atomic<size_t> live_{0};  // threads not yet gone, once abandoned
    std::shared_ptr<void> keep_;   // what running jobs use, once abandoned
    Priority priority_;
    std::vector<std::thread> threads_;
};

// Rethrows failure, a std::bad_alloc as the library's memory Error: the one
// place where a failed allocation in a worker becomes that Error.
[[noreturn]] void rethrow_job_failure(std::exception_ptr failure);

}  // namespace vrak
