// The worker pool: every job handed in runs once, a withdrawn one never; a
// job's failure comes back to the owner when it waits for that job, in the
// owner's order, with a failed allocation as the memory Error; workers run
// with every signal blocked; an owner with no threads runs the jobs itself;
// an abandoned pool outlives its owner's part until its running jobs end.
#include "worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "error.h"

namespace vrak {
namespace {

// A job running a closure of the test's.
struct Task {
    explicit Task(std::function<void()> f) : fn(std::move(f)), job(&Task::call, this) {}
    static void call(void* self) { static_cast<Task*>(self)->fn(); }
    std::function<void()> fn;
    Job job;
};

// A job that keeps a worker busy from hold() until release is set.
struct Blocker {
    void hold(WorkerPool& pool) {
        pool.submit(task.job);
        while (!started) std::this_thread::yield();
    }
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    Task task{[this] {
        started = true;
        while (!release) std::this_thread::yield();
    }};
    Job& job = task.job;
};

TEST(WorkerPoolThreads, EveryJobRunsOnceAndFailuresComeBackInTheOwnersOrder) {
    for (unsigned threads : {0u, 1u, 4u}) {
        WorkerPool pool(threads);
        constexpr int N = 200;
        std::vector<std::unique_ptr<Task>> jobs;
        std::vector<std::atomic<int>> runs(N);
        std::vector<Job*> batch;
        for (int i = 0; i < N; i++) {
            jobs.push_back(std::make_unique<Task>([&runs, i] {
                runs[i]++;
                if (i % 50 == 7) throw std::runtime_error(std::to_string(i));
                if (i % 50 == 9) throw std::bad_alloc();
            }));
            batch.push_back(&jobs.back()->job);
        }
        pool.submit(std::span<Job* const>(batch.data(), N / 2));
        for (int i = N / 2; i < N; i++) pool.submit(jobs[i]->job);
        std::vector<std::string> failures;
        for (int i = 0; i < N; i++) {
            try {
                pool.wait(jobs[i]->job);
            } catch (const std::runtime_error& e) {
                failures.push_back(e.what());
            } catch (const Error& e) {
                EXPECT_EQ(ErrorCode::memory, e.code());
                failures.push_back("memory " + std::to_string(i));
            }
        }
        EXPECT_EQ((std::vector<std::string>{"7", "memory 9", "57", "memory 59", "107", "memory 109",
                                            "157", "memory 159"}),
                  failures)
            << threads << " threads";
        for (int i = 0; i < N; i++) EXPECT_EQ(1, runs[i].load()) << i;
        pool.wait(jobs[7]->job);  // a failure comes back once
    }
}

TEST(WorkerPoolThreads, WithdrawnJobsNeverRunAndUrgentOnesGoFirst) {
    WorkerPool pool(1);
    Blocker blocker;
    std::vector<int> order;  // written by the one worker only
    Task a([&] { order.push_back(1); }), b([&] { order.push_back(2); }),
        c([&] { order.push_back(3); }), d([&] { order.push_back(4); });
    blocker.hold(pool);
    pool.submit(a.job);
    pool.submit(b.job);
    pool.submit_first(c.job);
    Job* ahead[] = {&d.job};
    while (!pool.try_submit(ahead, true)) {  // the lock may be missed now and then
    }
    EXPECT_FALSE(pool.withdraw(blocker.job));  // running
    EXPECT_TRUE(pool.withdraw(b.job));
    EXPECT_EQ(JobState::withdrawn, b.job.state());
    EXPECT_FALSE(pool.withdraw(b.job));
    blocker.release = true;
    // Left to the worker alone (a waiting owner would help with the queue),
    // which takes the urgent job first.
    while (!a.job.done() || !c.job.done() || !d.job.done()) std::this_thread::yield();
    pool.wait(a.job);
    pool.wait(d.job);
    pool.wait(b.job);  // withdrawn: returns at once
    pool.wait(blocker.job);
    EXPECT_EQ((std::vector<int>{3, 4, 1}), order);
}

TEST(WorkerPoolThreads, WaitingWithoutHelpRunsTheJobItselfIfStillQueued) {
    WorkerPool pool(1);
    Blocker blocker;
    std::thread::id ran_on;
    Task other([] {});
    Task job([&] { ran_on = std::this_thread::get_id(); });
    blocker.hold(pool);
    pool.submit(other.job);
    pool.submit(job.job);
    pool.wait(job.job, WorkerPool::Waiting::no_help);
    EXPECT_EQ(std::this_thread::get_id(), ran_on);
    EXPECT_EQ(JobState::queued, other.job.state());  // not helped with
    blocker.release = true;
    pool.wait(other.job);
    pool.wait(blocker.job);
}

// A sleeping owner leaves a queued job to the workers, even while all of
// them are busy; with no worker it runs the job itself.
TEST(WorkerPoolThreads, SleepingWaitLeavesTheJobToTheWorkers) {
    WorkerPool pool(1);
    Blocker blocker;
    std::thread::id ran_on;
    Task job([&] { ran_on = std::this_thread::get_id(); });
    blocker.hold(pool);
    pool.submit(job.job);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        blocker.release = true;
    });
    pool.wait(job.job, WorkerPool::Waiting::sleep);
    EXPECT_NE(std::this_thread::get_id(), ran_on);
    releaser.join();
    pool.wait(blocker.job);

    WorkerPool none(0);
    Task alone([&] { ran_on = std::this_thread::get_id(); });
    none.submit(alone.job);
    none.wait(alone.job, WorkerPool::Waiting::sleep);
    EXPECT_EQ(std::this_thread::get_id(), ran_on);
}

TEST(WorkerPoolThreads, AnAbandonedPoolLetsRunningJobsEndThenFreesWhatItWasLeft) {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::atomic<int> ran{0};
    std::atomic<bool> freed{false};
    // What the jobs use, left to the pool: its end is the pool's.
    struct Left {
        explicit Left(std::atomic<bool>& f) : freed(f) {}
        ~Left() { freed = true; }
        std::atomic<bool>& freed;
        std::vector<std::unique_ptr<Task>> tasks;
    };
    auto left = std::make_shared<Left>(freed);
    for (int i = 0; i < 3; i++)
        left->tasks.push_back(std::make_unique<Task>([&] {
            started++;
            while (!release) std::this_thread::yield();
            ran++;
        }));
    auto pool = std::make_unique<WorkerPool>(2);
    if (pool->size() != 2) GTEST_SKIP() << "fewer threads";
    for (auto& t : left->tasks) pool->submit(t->job);
    while (started < 2) std::this_thread::yield();
    Job& queued = left->tasks[2]->job;
    WorkerPool::abandon(std::move(pool), left);
    EXPECT_EQ(JobState::withdrawn, queued.state());
    left.reset();
    EXPECT_FALSE(freed);  // the running jobs still use it
    release = true;
    while (!freed) std::this_thread::yield();
    EXPECT_EQ(2, ran.load());
}

TEST(WorkerPoolThreads, WorkersRunWithEverySignalBlocked) {
    WorkerPool pool(2);
    std::atomic<int> unblocked{-1};
    Task probe([&] {
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        int n = 0;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1})
            if (!sigismember(&now, sig)) n++;
        unblocked = n;
    });
    pool.submit(probe.job);
    while (probe.job.state() == JobState::queued) std::this_thread::yield();
    pool.wait(probe.job);
    if (unblocked == -1) GTEST_SKIP() << "the owner ran the probe";
    EXPECT_EQ(0, unblocked.load());
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT));  // the owner's mask is left alone
}

}  // namespace
}  // namespace vrak
