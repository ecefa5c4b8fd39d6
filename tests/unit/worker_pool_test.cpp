// The worker pool: every job handed in runs once, a withdrawn one never; a
// job's failure comes back to the owner when it waits for that job, in the
// owner's order, with a failed allocation as the memory Error; workers run
// with every signal blocked; an owner with no threads runs the jobs itself.
#include "worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "error.h"

namespace vrak {
namespace {

TEST(WorkerPoolThreads, EveryJobRunsOnceAndFailuresComeBackInTheOwnersOrder) {
    for (unsigned threads : {0u, 1u, 4u}) {
        WorkerPool pool(threads);
        constexpr int N = 200;
        std::vector<std::unique_ptr<Job>> jobs;
        std::vector<std::atomic<int>> runs(N);
        std::vector<Job*> batch;
        for (int i = 0; i < N; i++) {
            jobs.push_back(std::make_unique<Job>([&runs, i] {
                runs[i]++;
                if (i % 50 == 7) throw std::runtime_error(std::to_string(i));
                if (i % 50 == 9) throw std::bad_alloc();
            }));
            batch.push_back(jobs.back().get());
        }
        pool.submit(std::span<Job* const>(batch.data(), N / 2));
        for (int i = N / 2; i < N; i++) pool.submit(*jobs[i]);
        std::vector<std::string> failures;
        for (int i = 0; i < N; i++) {
            try {
                pool.wait(*jobs[i]);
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
        pool.wait(*jobs[7]);  // a failure comes back once
    }
}

TEST(WorkerPoolThreads, WithdrawnJobsNeverRunAndUrgentOnesGoFirst) {
    WorkerPool pool(1);
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    Job blocker([&] {
        started = true;
        while (!release) std::this_thread::yield();
    });
    std::vector<int> order;  // written by the one worker only
    Job a([&] { order.push_back(1); }), b([&] { order.push_back(2); }),
        c([&] { order.push_back(3); });
    pool.submit(blocker);
    while (!started) std::this_thread::yield();
    pool.submit(a);
    pool.submit(b);
    pool.submit_first(c);
    EXPECT_FALSE(pool.withdraw(blocker));  // running
    EXPECT_TRUE(pool.withdraw(b));
    EXPECT_EQ(JobState::withdrawn, b.state());
    EXPECT_FALSE(pool.withdraw(b));
    release = true;
    pool.wait(a);
    pool.wait(b);  // withdrawn: returns at once
    pool.wait(blocker);
    EXPECT_EQ((std::vector<int>{3, 1}), order);
}

TEST(WorkerPoolThreads, WaitingWithoutHelpRunsTheJobItselfIfStillQueued) {
    WorkerPool pool(1);
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    Job blocker([&] {
        started = true;
        while (!release) std::this_thread::yield();
    });
    std::thread::id ran_on;
    Job other([] {});
    Job job([&] { ran_on = std::this_thread::get_id(); });
    pool.submit(blocker);
    while (!started) std::this_thread::yield();
    pool.submit(other);
    pool.submit(job);
    pool.wait(job, WorkerPool::Waiting::no_help);
    EXPECT_EQ(std::this_thread::get_id(), ran_on);
    EXPECT_EQ(JobState::queued, other.state());  // not helped with
    release = true;
    pool.wait(other);
    pool.wait(blocker);
}

TEST(WorkerPoolThreads, WorkersRunWithEverySignalBlocked) {
    WorkerPool pool(2);
    std::atomic<int> unblocked{-1};
    Job probe([&] {
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        int n = 0;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1})
            if (!sigismember(&now, sig)) n++;
        unblocked = n;
    });
    pool.submit(probe);
    while (probe.state() == JobState::queued) std::this_thread::yield();
    pool.wait(probe);
    if (unblocked == -1) GTEST_SKIP() << "the owner ran the probe";
    EXPECT_EQ(0, unblocked.load());
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT));  // the owner's mask is left alone
}

}  // namespace
}  // namespace vrak
