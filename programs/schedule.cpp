// The scheduler of several files: workers, the window of files in flight,
// the commit in operand order, the outputs table and the thread budget.
#include "schedule.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "compress.h"
#include "decoder.h"
#include "encoder.h"
#include "files.h"
#include "io.h"
#include "names.h"
#include "optimal.h"
#include "progress.h"
#include "report.h"
#include "util.h"

namespace vrak {

std::atomic<OutputTable*> outputs_in_flight{nullptr};
Scheduler* Scheduler::active = nullptr;

// One record of the window: a file, a directory whose times go back, or
// only messages (those of refused operands at the end of the run).
struct FileJob {
    enum class Kind : uint8_t { messages, file, directory };
    enum class Outcome : uint8_t { ok, failed, fatal, redo };

    Kind kind = Kind::messages;
    uint64_t seq = 0;
    std::string messages;    // the checks', then the worker's, in print order
    size_t checks_size = 0;  // how much of it the checks wrote
    std::string iname;       // the input, or the directory
    std::string oname;       // the output file; "stdout" for -c and -t
    uint64_t walk_from = 0;  // directory: the first record of its walk
    file_status ist{};

    // Written by the worker, read by the calling thread once done is set.
    Outcome outcome = Outcome::ok;
    int status = 0;                // 0, 1 (error) or 2 (warning)
    bool output_standing = false;  // a complete output waits for the commit
    std::string fatal_message;
    bool broken_pipe = false;  // the fatal error: standard output's reader has gone
    std::vector<uint8_t> data;  // -c output that has not been written
    bool streamed = false;      // -c: the worker writes standard output itself
    bool done = false;          // under the scheduler's mutex
};

namespace {

// A -c output may wait this long in memory for its turn; beyond it the
// worker waits for its turn and then writes on.
constexpr size_t turn_buffer_size = size_t{256} << 10;

// Files in flight per worker: enough that the workers rarely wait for the
// commit of a slow file in front of them.
constexpr size_t window_per_thread = 4;

// Collects the library's reports of one file.
class JobReporter final : public Reporter {
  public:
    explicit JobReporter(FileJob& job) : job_(job) {}
    void report(const Diagnostic& d) override {
        job_.messages += diagnostic_text(d, job_.iname.c_str());
        apply_effect(d, job_.status);
    }

  private:
    FileJob& job_;
};

void close_quietly(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace

// Standard output of a -c file in its turn: held in memory up to a bound,
// then written by the worker once every file before it is committed.
class TurnSink final : public Sink {
  public:
    TurnSink(Scheduler& s, FileJob& job) : s_(s), job_(job) {}
    void write(const uint8_t* buf, size_t n) override {
        if (!job_.streamed) {
            if (job_.data.size() + n <= turn_buffer_size) {
                job_.data.insert(job_.data.end(), buf, buf + n);
                return;
            }
            s_.wait_turn(job_.seq);
            job_.streamed = true;
            std::vector<uint8_t> held;
            held.swap(job_.data);
            out_.write(held.data(), held.size());
        }
        out_.write(buf, n);
    }

  private:
    Scheduler& s_;
    FileJob& job_;
    FdSink out_{STDOUT_FILENO};
};

void ThreadBudget::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_ == 0) {
        waiting_++;
        freed_.wait(lock, [&] { return free_ > 0; });
        waiting_--;
    }
    free_--;
}

unsigned ThreadBudget::try_take(unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned k = n < free_ ? n : free_;
    free_ -= k;
    return k;
}

void ThreadBudget::give(unsigned n) {
    if (n == 0) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ += n;
        wake = waiting_ != 0;
    }
    // A wake-up costs a system call: only for a thread that waits.
    if (wake) freed_.notify_all();
}

OutputTable::OutputTable(size_t slots) : slots_(new Slot[slots]), count_(slots) {}

bool OutputTable::begin_create(size_t slot, const char* name) {
    Slot& s = slots_[slot];
    strncpy(s.name, name, max_path_len - 1);
    s.name[max_path_len - 1] = '\0';
    s.state.store(creating);
    if (ending_.load()) {
        s.state.store(empty);
        return false;
    }
    return true;
}

void OutputTable::created(size_t slot, bool ok) { slots_[slot].state.store(ok ? standing : empty); }

void OutputTable::release(size_t slot) { slots_[slot].state.store(empty); }

void OutputTable::remove_all() {
    ending_.store(true);
    for (size_t i = 0; i < count_; i++) {
        // A create under way ends soon: its worker runs on.
        int st;
        while ((st = slots_[i].state.load()) == creating) {
        }
        if (st == standing) {
            unlink(slots_[i].name);
            slots_[i].state.store(empty);
        }
    }
}

Scheduler::Scheduler(unsigned threads)
    : threads_(threads),
      window_size_(window_per_thread * threads),
      budget_(threads),
      outputs_(window_size_),
      pending_(std::make_unique<FileJob>()) {
    msg_buffer = &pending_->messages;
    outputs_in_flight.store(&outputs_);
    active = this;
}

// On the first file: a run that finds nothing to work on starts no thread.
void Scheduler::start_workers() {
    started_ = true;
    // The workers never see a signal: the calling thread takes them all.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        // The files' pieces are encoded by threads - 1 shared threads,
        // whichever file they are of, and each file's first piece by its
        // worker: a thread freed by one file goes to the others at once.
        if (extreme && !decompress)
            extreme_workers_ = std::make_unique<ExtremeWorkers>(threads_ - 1);
        for (unsigned i = 0; i < threads_; i++) workers_.emplace_back(&Scheduler::work_loop, this);
    } catch (...) {
        // Fewer workers than asked for still give the serial outcome; with
        // none, the calling thread works on each file itself.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Scheduler::~Scheduler() {
    drain();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    outputs_in_flight.store(nullptr);
    msg_buffer = nullptr;
    active = nullptr;
}

std::string Scheduler::input_key(const file_status& st) {
    char key[48];
    snprintf(key, sizeof key, "i%llu:%llu", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return key;
}

std::string Scheduler::directory_key(const char* dir) {
    std::string key = output_key(dir);
    key[0] = 'd';
    return key;
}

// The directory a file of the window is in.
static std::string parent_key(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return Scheduler::directory_key(".");
    if (slash == 0) return Scheduler::directory_key("/");
    return Scheduler::directory_key(path.substr(0, slash).c_str());
}

// The path with "." components and repeated slashes left out: the names
// of one directory walk, or of operands written alike, compare equal.
std::string Scheduler::output_key(const char* path) {
    std::string key = "o";
    const char* p = path;
    if (*p == '/') key += '/';
    while (*p) {
        while (*p == '/') p++;
        const char* end = p;
        while (*end && *end != '/') end++;
        if (end - p == 1 && *p == '.') {
            p = end;
            continue;
        }
        if (end != p) {
            if (key.size() > 1 && key.back() != '/') key += '/';
            key.append(p, end);
        }
        p = end;
    }
    return key;
}

void Scheduler::submit_file(const char* iname, const char* oname, const file_status& st) {
    std::unique_ptr<FileJob> job = std::move(pending_);
    job->kind = FileJob::Kind::file;
    job->iname = iname;
    job->oname = oname;
    job->ist = st;
    submit(std::move(job));
}

void Scheduler::begin_directory(const char* path, const file_status& st) {
    walks_.push_back({path, st, next_seq_});
}

void Scheduler::end_directory() {
    const Walk& w = walks_.back();
    std::unique_ptr<FileJob> job = std::move(pending_);
    job->kind = FileJob::Kind::directory;
    job->walk_from = w.from;
    job->iname = w.path;
    job->ist = w.st;
    // The walk stays listed until its record is in the window: a fatal
    // commit on the way in finds it.
    submit(std::move(job));
    walks_.pop_back();
}

void Scheduler::submit(std::unique_ptr<FileJob> job) {
    pending_ = std::make_unique<FileJob>();
    msg_buffer = &pending_->messages;
    // Room in the window first: the commits print, in order.
    while (window_.size() >= window_size_) commit_front();
    job->seq = next_seq_++;
    job->checks_size = job->messages.size();
    FileJob* j = job.get();
    if (j->kind == FileJob::Kind::file) {
        keys_.insert(input_key(j->ist));
        keys_.insert(parent_key(j->iname));
        if (!to_stdout) keys_.insert(output_key(j->oname.c_str()));
    }
    if (j->kind == FileJob::Kind::file && !started_) start_workers();
    if (j->kind == FileJob::Kind::file && workers_.empty()) {
        work_on(*j, inline_encoder_);
        j->done = true;
        std::lock_guard<std::mutex> lock(mutex_);
        window_.push_back(std::move(job));
    }
    bool wake = false;
    if (job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (j->kind == FileJob::Kind::file) {
            ready_.push_back(j);
            wake = idle_workers_ > ready_.size() - 1;
        } else {
            j->done = true;
        }
        window_.push_back(std::move(job));
    }
    if (wake) work_ready_.notify_one();
    // Whatever is finished at the front goes out now.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (window_.empty() || !window_.front()->done) break;
        }
        commit_front();
    }
}

void Scheduler::drain() {
    while (!window_.empty()) commit_front();
    if (pending_ && !pending_->messages.empty()) {
        fputs(pending_->messages.c_str(), stderr);
        pending_->messages.clear();
    }
    msg_buffer = nullptr;
}

void Scheduler::resume() {
    drain();
    msg_buffer = &pending_->messages;
}

void Scheduler::commit_front() {
    FileJob* job;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!window_.front()->done) {
            front_waiter_ = true;
            job_done_.wait(lock, [&] { return window_.front()->done; });
            front_waiter_ = false;
        }
        job = window_.front().get();
    }
    commit(*job);
    std::unique_ptr<FileJob> gone;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone = std::move(window_.front());
        window_.pop_front();
        committed_ = job->seq + 1;
        wake = turn_waiters_ != 0;
    }
    if (wake) turn_.notify_all();
    if (gone->kind == FileJob::Kind::file) {
        keys_.erase(keys_.find(input_key(gone->ist)));
        keys_.erase(keys_.find(parent_key(gone->iname)));
        if (!to_stdout) keys_.erase(keys_.find(output_key(gone->oname.c_str())));
    }
}

// The file state of the checks in progress, put back after a commit: a
// commit may come in the middle of the checks of a later file.
struct SavedFileState {
    SavedFileState() : ist(istat), size(ifile_size), stamp(time_stamp), save_name(save_orig_name) {
        strcpy(iname, ifname);
        strcpy(oname, ofname);
    }
    ~SavedFileState() {
        strcpy(ifname, iname);
        strcpy(ofname, oname);
        istat = ist;
        ifile_size = size;
        time_stamp = stamp;
        save_orig_name = save_name;
    }
    char iname[max_path_len];
    char oname[max_path_len];
    file_status ist;
    int64_t size, stamp;
    int save_name;
};

void Scheduler::commit(FileJob& job) {
    SavedFileState saved;
    if (!job.messages.empty()) fputs(job.messages.c_str(), stderr);
    if (job.kind == FileJob::Kind::directory) {
        reset_times(job.iname.c_str(), &job.ist);
        return;
    }
    if (job.kind != FileJob::Kind::file) return;

    raise_status(exit_code, job.status);
    strcpy(ifname, job.iname.c_str());
    strcpy(ofname, job.oname.c_str());
    if (!job.data.empty()) {
        fflush(stderr);
        write_buf(STDOUT_FILENO, job.data.data(), static_cast<unsigned>(job.data.size()));
    }
    switch (job.outcome) {
        case FileJob::Outcome::ok:
            if (job.output_standing) {
                outputs_.release(job.seq % window_size_);
                if (!keep_input && unlink(ifname) != 0) sys_warning(ifname);
            }
            break;
        case FileJob::Outcome::failed: break;
        case FileJob::Outcome::fatal:
            // A worker never receives the signal of a pipe whose reader has
            // gone; where the one-thread run is ended by it, so is this one
            // (unless the signal is ignored: then the message and status 1).
            if (job.broken_pipe) raise(SIGPIPE);
            end_run(job, job.fatal_message);
        case FileJob::Outcome::redo:
            // Something the workers leave to the serial code (a stored name
            // that names another output, a file system that shortens
            // names): the file is done here, in its turn.
            istat = job.ist;
            ifile_size = job.ist.st_size;
            time_stamp = job.ist.st_mtim.tv_sec;
            save_orig_name = 0;
            // A fatal error ends the run here, while the names are this
            // file's: unwound, the saved names of a later file would come
            // back and its output name would be the one removed.
            try {
                treat_checked_file();
            } catch (const Error& e) {
                file_progress.suspend();
                end_run(job, fatal_text(e, ifname, ofname));
            } catch (const std::bad_alloc&) {
                file_progress.suspend();
                end_run(job, fatal_text(Error(ErrorCode::memory), ifname, ofname));
            }
            break;
    }
}

void Scheduler::end_run(const FileJob& job, const std::string& message) {
    fputs(message.c_str(), stderr);
    // The later outputs go, and the directories that the run would not have
    // entered get their times back.
    outputs_.remove_all();
    for (const auto& later : window_) {
        if (later->kind == FileJob::Kind::directory && later->walk_from > job.seq)
            reset_times(later->iname.c_str(), &later->ist);
    }
    for (const Walk& w : walks_) {
        if (w.from > job.seq) reset_times(w.path.c_str(), &w.st);
    }
    // The file's own unfinished output, when the calling thread made it,
    // goes with it.
    abort_vrak();
}

void Scheduler::wait_turn(uint64_t seq) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_waiters_++;
    turn_.wait(lock, [&] { return committed_ == seq; });
    turn_waiters_--;
}

void Scheduler::work_on(FileJob& job, std::unique_ptr<Encoder>& encoder) {
    try {
        run(job, encoder);
    } catch (const Error& e) {
        job.outcome = FileJob::Outcome::fatal;
        job.fatal_message = fatal_text(e, job.iname.c_str(), job.oname.c_str());
        job.broken_pipe = e.code() == ErrorCode::write && e.sys_errno() == EPIPE;
    } catch (const std::bad_alloc&) {
        job.outcome = FileJob::Outcome::fatal;
        job.fatal_message =
            fatal_text(Error(ErrorCode::memory), job.iname.c_str(), job.oname.c_str());
    }
}

void Scheduler::work_loop() {
    std::unique_ptr<Encoder> encoder;
    for (;;) {
        FileJob* job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_workers_++;
            work_ready_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            idle_workers_--;
            if (ready_.empty()) return;
            job = ready_.front();
            ready_.pop_front();
        }
        budget_.take();
        work_on(*job, encoder);
        budget_.give(1);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job->done = true;
            wake = front_waiter_ && window_.front().get() == job;
        }
        if (wake) job_done_.notify_all();
    }
}

// The work on one checked file, as treat_checked_file does it, on the job's
// own names and status; what only the calling thread may do (remove the
// input, print) waits for the commit.
void Scheduler::run(FileJob& job, std::unique_ptr<Encoder>& encoder) {
    const char* iname = job.iname.c_str();
    const char* oname = job.oname.c_str();
    const size_t slot = job.seq % window_size_;
    int in = open(iname, O_RDONLY);
    if (in < 0) {
        job.messages += std::string(progname) + ": " + sys_text(iname, errno);
        raise_status(job.status, 1);
        job.outcome = FileJob::Outcome::failed;
        return;
    }
    int out = -1;
    // Closes the descriptors and removes an unfinished output on every way out.
    struct Files {
        int& in;
        int& out;
        OutputTable& table;
        size_t slot;
        const char* oname;
        bool keep = false;
        ~Files() {
            close_quietly(in);
            if (out >= 0 && !keep) {
                close(out);
                unlink(oname);
                table.release(slot);
            }
        }
    } files{in, out, outputs_, slot, oname};

    FdSource src(in);
    JobReporter reporter(job);
    std::optional<Decoder> decoder;
    if (decompress) {
        decoder.emplace(src, reporter, decode_options(job.ist, oname, 1));
        if (decoder->detect() != Detection::member) {
            job.outcome = FileJob::Outcome::failed;
            return;
        }
        if (!to_stdout && decoder->has_stored_name() &&
            strcmp(decoder->stored_name().c_str(), basename(oname)) != 0) {
            job.messages.resize(job.checks_size);  // the serial code says it again
            job.status = 0;
            job.outcome = FileJob::Outcome::redo;
            return;
        }
    }
    if (!to_stdout) {
        if (!outputs_.begin_create(slot, oname)) {
            job.outcome = FileJob::Outcome::failed;  // the run is ending
            return;
        }
        out = open(oname, O_WRONLY | O_CREAT | O_EXCL, 0600);
        int e = errno;
        outputs_.created(slot, out >= 0);
        if (out < 0) {
            job.messages += sys_text(oname, e);
            raise_status(job.status, 1);
            job.outcome = FileJob::Outcome::failed;
            return;
        }
        file_status ost;
        if (fstat(out, &ost) != 0) {
            job.messages += std::string(progname) + ": " + sys_text(oname, errno);
            raise_status(job.status, 1);
            job.outcome = FileJob::Outcome::failed;
            return;
        }
        if (name_too_long(oname, &ost)) {
            job.messages.resize(job.checks_size);
            job.status = 0;
            job.outcome = FileJob::Outcome::redo;
            return;
        }
    }

    if (verbose) job.messages += verbose_head(iname);
    FdSink file_sink(out);
    NullSink null_sink;
    TurnSink turn_sink(*this, job);
    Sink& sink = test        ? static_cast<Sink&>(null_sink)
                 : to_stdout ? static_cast<Sink&>(turn_sink)
                             : static_cast<Sink&>(file_sink);
    int64_t in_bytes, out_bytes, head, stamp = job.ist.st_mtim.tv_sec;
    if (decoder) {
        if (decoder->decode_members(sink) == MembersResult::failed) {
            job.outcome = FileJob::Outcome::failed;
            return;
        }
        in_bytes = decoder->bytes_in();
        out_bytes = decoder->bytes_out();
        head = decoder->header_bytes();
        stamp = decoder->time_stamp();
    } else {
        if (!encoder) encoder = std::make_unique<Encoder>();
        EncodeOptions options;
        options.level = level;
        options.name = no_name ? nullptr : basename(iname);
        options.time_stamp = stamp;
        // A -c file may wait for its turn: with the threads of others in
        // hand it could keep a file before it from ever running. So only the
        // first file in line takes more threads (it never waits).
        bool first_in_line = true;
        if (to_stdout && !test) {
            std::lock_guard<std::mutex> lock(mutex_);
            first_in_line = committed_ == job.seq;
        }
        ThreadBudget none(0);
        EncodeResult r = compress_input(in, src, sink, options, *encoder,
                                        first_in_line ? &budget_ : &none, extreme_workers_.get());
        in_bytes = r.bytes_in;
        out_bytes = r.bytes_out;
        head = r.header_bytes;
    }
    close(in);
    in = -1;
    if (verbose) job.messages += verbose_tail(in_bytes, out_bytes, head, oname);
    if (!to_stdout) {
        give_attributes(out, oname, job.ist, stamp, job.messages, job.status);
        int fd = out;
        out = -1;
        if (close(fd) != 0) {
            job.fatal_message = std::string(1, '\n').append(progname).append(": ");
            job.fatal_message += sys_text(oname, errno);
            unlink(oname);
            outputs_.release(slot);
            job.outcome = FileJob::Outcome::fatal;
            return;
        }
        job.output_standing = true;
    }
    job.outcome = FileJob::Outcome::ok;
}

}  // namespace vrak
