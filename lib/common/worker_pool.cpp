// The library's worker threads: a queue of jobs under one mutex, each job's
// state in the job, failures kept per job for the owner to take back.
#include "worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "error.h"
#include "signal_blocked_thread.h"

namespace vrak {

void rethrow_job_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw_memory_error();
    }
}

namespace {

// Ten steps down: such a thread gets about a tenth of the share of one of
// normal priority on a busy processor, little enough not to hold the owner
// back and enough to end its job soon once told to (the pool's destructor
// waits for that); at the lowest priority it could be held off for most of
// a second.
constexpr int BACKGROUND_NICE = 10;

// Lowers the calling thread's own priority, where the system keeps one per
// thread (elsewhere it would lower the whole process's, so nothing is done).
void lower_own_priority() {
#if defined(__linux__)
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BACKGROUND_NICE);
#endif
}

}  // namespace

WorkerPool::WorkerPool(unsigned workers, Priority priority) : priority_(priority) {
    try {
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; i++)
            threads_.push_back(start_signal_blocked_thread(&WorkerPool::work, this, i));
    } catch (...) {
        // Fewer threads: the owner makes up for them as it waits.
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        for (Job* j : queue_) j->state_.store(JobState::withdrawn, std::memory_order_release);
        queue_.clear();
        ahead_ = 0;
    }
    work_ready_.release(static_cast<std::ptrdiff_t>(threads_.size()));
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();  // not when abandoned
}

void WorkerPool::abandon(std::unique_ptr<WorkerPool> pool, std::shared_ptr<void> keep) {
    if (!pool || pool->threads_.empty()) return;  // no thread to leave last: gone now
    WorkerPool* const p = pool.release();
    const size_t n = p->threads_.size();
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        for (Job* j : p->queue_) j->state_.store(JobState::withdrawn, std::memory_order_release);
        p->queue_.clear();
        p->ahead_ = 0;
        p->keep_ = std::move(keep);
        p->abandoned_ = true;
        // One share more, this thread's, so that the pool outlives its use
        // here whichever thread leaves last.
        p->live_.store(n + 1, std::memory_order_relaxed);
        for (std::thread& t : p->threads_) t.detach();
        p->stopping_.store(true, std::memory_order_release);
    }
    p->work_ready_.release(static_cast<std::ptrdiff_t>(n));
    if (p->live_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}

void WorkerPool::submit(Job& job) {
    Job* one[] = {&job};
    submit(one);
}

void WorkerPool::submit(std::span<Job* const> jobs) {
    if (jobs.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Job* j : jobs) {
            j->failure_ = nullptr;
            j->state_.store(JobState::queued, std::memory_order_relaxed);
            queue_.push_back(j);
        }
    }
    work_ready_.release(static_cast<std::ptrdiff_t>(jobs.size()));
}

bool WorkerPool::try_submit(std::span<Job* const> jobs, bool ahead) {
    if (jobs.empty()) return true;
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        for (Job* j : jobs) {
            j->failure_ = nullptr;
            j->state_.store(JobState::queued, std::memory_order_relaxed);
        }
        if (ahead) {
            queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(ahead_), jobs.begin(),
                          jobs.end());
            ahead_ += jobs.size();
        } else {
            queue_.insert(queue_.end(), jobs.begin(), jobs.end());
        }
    }
    work_ready_.release(static_cast<std::ptrdiff_t>(jobs.size()));
    return true;
}

bool WorkerPool::try_withdraw(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || job.state_.load(std::memory_order_relaxed) != JobState::queued)
        return false;
    take_out(job);
    return true;
}

void WorkerPool::submit_first(Job& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.failure_ = nullptr;
        job.state_.store(JobState::queued, std::memory_order_relaxed);
        queue_.push_front(&job);
        ahead_++;
    }
    work_ready_.release();
}

void WorkerPool::submit_ahead(std::span<Job* const> jobs) {
    if (jobs.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Job* j : jobs) {
            j->failure_ = nullptr;
            j->state_.store(JobState::queued, std::memory_order_relaxed);
        }
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(ahead_), jobs.begin(),
                      jobs.end());
        ahead_ += jobs.size();
    }
    work_ready_.release(static_cast<std::ptrdiff_t>(jobs.size()));
}

bool WorkerPool::withdraw(Job& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job.state_.load(std::memory_order_relaxed) != JobState::queued) return false;
    take_out(job);
    return true;
}

void WorkerPool::take_out(Job& job) {
    const auto at = std::find(queue_.begin(), queue_.end(), &job);
    if (static_cast<size_t>(at - queue_.begin()) < ahead_) ahead_--;
    queue_.erase(at);
    job.state_.store(JobState::withdrawn, std::memory_order_release);
}

Job* WorkerPool::take_front() {
    Job* job = queue_.front();
    queue_.pop_front();
    if (ahead_ != 0) ahead_--;
    job->state_.store(JobState::running, std::memory_order_relaxed);
    return job;
}

// Runs a job taken from the queue (its state already running) on thread.
void WorkerPool::run(Job& job, unsigned thread) {
    try {
        if (job.thread_fn_ != nullptr)
            job.thread_fn_(job.arg_, thread);
        else
            job.fn_(job.arg_);
    } catch (...) {
        job.failure_ = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.state_.store(JobState::done, std::memory_order_release);
    }
    job_done_.notify_all();
}

bool WorkerPool::run_one() {
    Job* job;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return false;
        job = take_front();
    }
    run(*job, size());
    return true;
}

void WorkerPool::wait(Job& job, Waiting how) {
    for (;;) {
        const JobState s = job.state();
        if (s == JobState::done) break;
        if (s != JobState::queued && s != JobState::running) return;
        if (how == Waiting::sleep && !threads_.empty()) {
            // Only the workers run it.
        } else if (how != Waiting::help) {
            if (withdraw(job)) {
                job.state_.store(JobState::running, std::memory_order_relaxed);
                run(job, size());
                continue;
            }
        } else if (run_one()) {
            continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        job_done_.wait(lock, [&] {
            const JobState t = job.state_.load(std::memory_order_relaxed);
            return t == JobState::done || (how == Waiting::help && !queue_.empty());
        });
    }
    job.state_.store(JobState::idle, std::memory_order_relaxed);
    if (job.failure_) {
        std::exception_ptr f = std::move(job.failure_);
        job.failure_ = nullptr;
        rethrow_job_failure(f);
    }
}

void WorkerPool::work(unsigned thread) {
    if (priority_ == Priority::background) lower_own_priority();
    for (;;) {
        work_ready_.acquire();
        if (stopping_.load(std::memory_order_acquire)) break;
        Job* job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_.load(std::memory_order_relaxed)) break;
            if (queue_.empty()) continue;  // withdrawn, or run by the owner
            job = take_front();
        }
        run(*job, thread);
    }
    if (abandoned_ && live_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace vrak
