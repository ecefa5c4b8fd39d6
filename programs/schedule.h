// Several files at once: the scheduler that the per-file processing hands
// the work on each file to when -T allows more than one thread and there
// are several operands or -r. The calling thread examines the operands and
// walks the directories in order, as the serial run does; worker threads
// open, compress or decode, and give each output its attributes; the calling
// thread then commits every file in operand order: its messages printed,
// its -c output written, its input removed. Messages of the checks made
// before a file's turn are kept with it (msg_buffer). When an earlier file
// ends the run, the outputs of the later ones are removed again and their
// inputs stay.
//
// Owns the worker threads, the files in flight (at most a window of them,
// whatever the number of operands), the thread budget shared with the
// parallel encoder, the threads of the extreme encoder (with --extreme:
// threads - 1 of them take every file's work beside the workers), and the
// table of outputs being written that the signal handler empties.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "command.h"

namespace vrak {

class Encoder;
class ExtremeWorkers;

// Threads that may be busy at once. Each worker holds one while it works on
// a file; a large file's encoder takes what is left.
class ThreadBudget {
  public:
    explicit ThreadBudget(unsigned n) : free_(n) {}
    void take();                    // one, waiting for it
    unsigned try_take(unsigned n);  // up to n, without waiting
    void give(unsigned n);

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
    unsigned waiting_ = 0;
};

// The names of the outputs that workers have created and the calling thread
// has not committed: a fixed table that the signal handler reads without a
// lock. Once ending() has begun, no worker creates another output.
class OutputTable {
  public:
    explicit OutputTable(size_t slots);
    // Before the create: false when the run is ending (create nothing).
    bool begin_create(size_t slot, const char* name);
    // After it: whether the file now exists.
    void created(size_t slot, bool ok);
    // The output is the run's to keep, or already removed.
    void release(size_t slot);
    // Stops further creates and removes every output in the table.
    // Async-signal-safe.
    void remove_all();

  private:
    enum : int { empty = 0, creating = 1, standing = 2 };
    struct Slot {
        char name[max_path_len];
        std::atomic<int> state{empty};
    };
    std::unique_ptr<Slot[]> slots_;
    size_t count_;
    std::atomic<bool> ending_{false};
};

// The outputs of the active scheduler, for the signal handler and the fatal
// exit (null when there is none).
extern std::atomic<OutputTable*> outputs_in_flight;

struct FileJob;

class Scheduler {
  public:
    // threads workers (at least 2), started with the first file.
    explicit Scheduler(unsigned threads);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The scheduler of the run while it works on operands.
    static Scheduler* active;

    // Files submitted and not committed yet.
    bool busy() const { return !window_.empty(); }
    // A file in flight has this key (input_key of its input's status,
    // output_key of its output's name).
    bool collides(const std::string& key) const { return keys_.count(key) != 0; }
    static std::string input_key(const file_status& st);
    static std::string output_key(const char* path);
    // Of a directory that holds files in flight: its entries may change.
    static std::string directory_key(const char* dir);

    // The input iname, checked, goes to a worker; its output is oname (for
    // -c and -t: none).
    void submit_file(const char* iname, const char* oname, const file_status& st);
    // Around the walk of a directory: at the end, its times go back to st
    // once every file before has been committed.
    void begin_directory(const char* path, const file_status& st);
    void end_directory();
    // Commits every file submitted and prints the messages collected since;
    // later messages go to standard error directly until the next file.
    void drain();
    // drain(), then the messages of the checks are collected again.
    void resume();

  private:
    void submit(std::unique_ptr<FileJob> job);
    void commit_front();
    void commit(FileJob& job);
    // Ends the run at the job's file, as the serial run ends there: the
    // message, the later outputs removed, the times of the directories not
    // yet entered put back.
    [[noreturn]] void end_run(const FileJob& job, const std::string& message);
    void start_workers();
    void work_loop();
    void work_on(FileJob& job, std::unique_ptr<Encoder>& encoder);
    void run(FileJob& job, std::unique_ptr<Encoder>& encoder);
    void wait_turn(uint64_t seq);
    friend class TurnSink;

    const unsigned threads_;
    const size_t window_size_;
    ThreadBudget budget_;
    OutputTable outputs_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::condition_variable turn_;
    std::deque<std::unique_ptr<FileJob>> window_;  // uncommitted, in order
    std::deque<FileJob*> ready_;                   // not started yet
    std::unordered_multiset<std::string> keys_;    // of the files in flight
    std::unique_ptr<FileJob> pending_;             // the next record's messages
    struct Walk {
        std::string path;
        file_status st;
        uint64_t from;  // the first record of the walk
    };
    std::vector<Walk> walks_;  // the directories being walked, outermost first
    uint64_t next_seq_ = 0;
    uint64_t committed_ = 0;  // records committed (all those before this number)
    bool stopping_ = false;
    // Who waits, so that nobody is woken for nothing.
    unsigned idle_workers_ = 0;
    bool front_waiter_ = false;
    unsigned turn_waiters_ = 0;
    std::vector<std::thread> workers_;
    bool started_ = false;
    std::unique_ptr<Encoder> inline_encoder_;  // with no worker to be had
    // With --extreme, the threads that encode the files' pieces, as they
    // come, whichever file they are of.
    std::unique_ptr<ExtremeWorkers> extreme_workers_;
};

}  // namespace vrak
