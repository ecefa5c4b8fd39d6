// Per-file processing: examines each operand, refuses what must not be
// touched, creates the output exclusively, compresses the input with the work
// routine or decodes every member of it with a Decoder, and finally gives the
// output the input's times, mode and owner and removes the input, or removes
// a failed output. Also treats standard input and walks directories.
// Owns the file state declared in command.h (ifname, ofname, istat, ...).
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "decoder.h"
#include "io.h"
#include "list.h"
#include "names.h"
#include "progress.h"
#include "report.h"
#include "schedule.h"
#include "util.h"

namespace vrak {

char ifname[max_path_len];
char ofname[max_path_len];
file_status istat;
int64_t ifile_size;
int64_t time_stamp;
int method = DEFLATED;
int save_orig_name;
volatile int remove_ofname;

namespace {

// Suffixes tried, in order, for a decompression operand that does not exist.
const char* lookup_suffixes[] = {z_suffix, ".vk", ".z", "-z", ".Z", nullptr};

void restore_signals(const sigset_t* old) { sigprocmask(SIG_SETMASK, old, nullptr); }

// Closes and removes the unfinished output.
void discard_output() {
    sigset_t old;
    block_exit_signals(&old);
    close(ofd);
    unlink(ofname);
    remove_ofname = 0;
    restore_signals(&old);
}

void name_too_long_error(const char* name) {
    msg("%s: %s: file name too long\n", progname, name);
    exit_code = 1;
}


int do_stat(const char* name, file_status* sbuf) {
    errno = 0;
    if (!to_stdout && !force) return lstat(name, sbuf);
    return stat(name, sbuf);
}

int same_file(const file_status* a, const file_status* b) {
    return a->st_ino == b->st_ino && a->st_dev == b->st_dev;
}

int get_istat(const char* iname, file_status* sbuf) {
    if (strlen(iname) >= max_path_len) {
        name_too_long_error(iname);
        return 1;
    }
    strcpy(ifname, iname);
    if (do_stat(ifname, sbuf) == 0) return 0;

    if (!decompress || errno != ENOENT) {
        msg_sys(ifname);
        exit_code = 1;
        return 1;
    }
    if (get_suffix(ifname) != nullptr) {
        msg_sys(ifname);
        exit_code = 1;
        return 1;
    }

    size_t ilen = strlen(ifname);
    const char** suf = lookup_suffixes;
    if (strcmp(z_suffix, ".vk") == 0) suf++;
    int last_errno = ENOENT;  // the complaint gives the last lookup's reason
    for (; *suf != nullptr; suf++) {
        if (ilen + strlen(*suf) >= max_path_len) {
            name_too_long_error(ifname);
            return 1;
        }
        strcpy(ifname + ilen, *suf);
        if (do_stat(ifname, sbuf) == 0) return 0;
        last_errno = errno;
        ifname[ilen] = '\0';
    }
    if (ilen + static_cast<size_t>(z_len) >= max_path_len) {
        name_too_long_error(ifname);
        return 1;
    }
    strcat(ifname, z_suffix);
    errno = last_errno;
    msg_sys(ifname);
    exit_code = 1;
    return 1;
}

int check_ofname() {
    file_status ostat;
    if (stat(ofname, &ostat) != 0) return 0;

    if (!decompress && name_too_long(ofname, &ostat)) {
        shorten_name(ofname);
        if (stat(ofname, &ostat) != 0) return 0;
    }
    if (same_file(&istat, &ostat)) {
        fprintf(stderr, "%s: %s and %s are the same file\n", progname, ifname, ofname);
        exit_code = 1;
        return 1;
    }
    if (!force) {
        char response[80] = "n";
        fprintf(stderr, "%s: %s already exists;", progname, ofname);
        if (foreground && isatty(fileno(stdin))) {
            fprintf(stderr, " do you wish to overwrite (y or n)? ");
            fflush(stderr);
            if (fgets(response, sizeof response - 1, stdin) == nullptr) strcpy(response, "n");
        }
        char first = response[0];
        if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
        if (first != 'y') {
            fprintf(stderr, "\tnot overwritten\n");
            set_warning();
            return 1;
        }
    }
    if (unlink(ofname) != 0) {
        int e = errno;
        fprintf(stderr, "%s: ", progname);
        errno = e;
        perror(ofname);
        exit_code = 1;
        return 1;
    }
    return 0;
}

int create_outfile() {
    for (;;) {
        if (check_ofname() != 0) {
            close(ifd);
            return 1;
        }
        // The flag is raised only for a file this run has just created, and
        // no signal can fall between the create and the flag.
        sigset_t old;
        block_exit_signals(&old);
        ofd = open(ofname, O_WRONLY | O_CREAT | O_EXCL, 0600);
        int e = errno;
        if (ofd >= 0) remove_ofname = 1;
        restore_signals(&old);
        if (ofd < 0) {
            errno = e;
            perror(ofname);
            close(ifd);
            exit_code = 1;
            return 1;
        }

        file_status ostat;
        if (fstat(ofd, &ostat) != 0) {
            e = errno;
            fprintf(stderr, "%s: ", progname);
            errno = e;
            perror(ofname);
            close(ifd);
            discard_output();
            exit_code = 1;
            return 1;
        }
        if (!name_too_long(ofname, &ostat)) return 0;

        if (decompress) {
            if (!quiet) fprintf(stderr, "%s: %s: warning, name truncated\n", progname, ofname);
            set_warning();
            return 0;
        }
        discard_output();
        shorten_name(ofname);
    }
}

timespec to_timespec(int64_t seconds) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    return t;
}

// Gives the still-open output the input's attributes (give_attributes), then
// closes and releases it and removes the input unless it is to be kept.
void copy_stat(const file_status* ifstat) {
    std::string messages;
    give_attributes(ofd, ofname, *ifstat, time_stamp, messages, exit_code);
    fputs(messages.c_str(), stderr);
    if (close(ofd) != 0) write_error();
    remove_ofname = 0;
    if (!keep_input && unlink(ifname) != 0) sys_warning(ifname);
}

void treat_dir(const char* dir) {
    DIR* dirp = opendir(dir);
    if (dirp == nullptr) {
        msg("%s: %s unreadable\n", progname, dir);
        exit_code = 1;
        return;
    }
    char nbuf[max_path_len];
    dirent* dp;
    while ((errno = 0, dp = readdir(dirp)) != nullptr) {
        if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0) continue;
        size_t len = strlen(dir);
        if (len + strlen(dp->d_name) + 1 < max_path_len - 1) {
            strcpy(nbuf, dir);
            if (len != 0) strcat(nbuf, "/");
            strcat(nbuf, dp->d_name);
            treat_file(nbuf);
        } else {
            msg("%s: %s/%s: pathname too long\n", progname, dir, dp->d_name);
            exit_code = 1;
        }
    }
    closedir(dirp);
}

DecodeOptions current_decode_options() {
    return decode_options(istat, ofname, compress_threads == -1 ? 1 : compress_threads);
}

// The detection results that the rest of the command reads: the ratio's
// header bytes (also those of the listing's totals line) and the time that
// the output receives.
void note_detection(const Decoder& d) {
    header_bytes = d.header_bytes();
    time_stamp = d.time_stamp();
}

// The name stored in the first member's header replaces the last component
// of the output name.
void take_stored_name(const Decoder& d) {
    if (d.has_stored_name()) strcpy(basename(ofname), d.stored_name().c_str());
}

// Decodes every member into the output (nothing is written when testing).
MembersResult decode_members(Decoder& d) {
    FdSink file_sink(ofd);
    NullSink null_sink;
    MembersResult result = d.decode_members(test ? static_cast<Sink&>(null_sink) : file_sink);
    note_detection(d);
    return result;
}

// The start of the -v line; returned as well for the progress display.
std::string print_verbose_name() {
    std::string text = verbose_head(ifname);
    fputs(text.c_str(), stderr);
    return text;
}

// With -v, the progress of a long input on a terminal; not when the data
// goes to a terminal too. done: the input bytes already read.
void start_progress(int64_t size, const std::string& line_prefix, int64_t done) {
    if (!verbose || (to_stdout && !test && isatty(fileno(stdout)))) return;
    file_progress.start(ifname, size, done, line_prefix.c_str());
}

// The size of standard input from where it stood at the start, when it is a
// regular file (with -v only, for the progress display); else -1. done: the
// bytes read from it already.
int64_t stdin_size(int64_t done) {
    if (!verbose || !S_ISREG(istat.st_mode)) return -1;
    off_t at = lseek(ifd, 0, SEEK_CUR);
    return istat.st_size - (at > 0 ? at - done : 0);
}

enum class Checked { done, again };

// Whether the scheduler may have the checked file in ifname: its output must
// not exist yet (a question may come, or -f removes it), and with -f a
// symbolic link is followed to a file that earlier files may change.
bool for_workers() {
    if (to_stdout) return true;
    file_status st;
    if (stat(ofname, &st) == 0) return false;
    if (force && (lstat(ifname, &st) != 0 || S_ISLNK(st.st_mode))) return false;
    return true;
}

// Examines the operand and refuses what must not be touched (the checks),
// then works on the file here or hands it to the scheduler s. again: with
// files in flight the outcome may depend on them (an operand not found, a
// name that a file in flight reads or writes); nothing was done.
Checked check_file(char* iname, Scheduler* s) {
    if (get_istat(iname, &istat) != 0) return s && s->busy() ? Checked::again : Checked::done;
    if (s && s->busy() && s->collides(Scheduler::input_key(istat))) return Checked::again;

    if (S_ISDIR(istat.st_mode)) {
        if (recursive) {
            // What the directory lists, and its times, may still change:
            // wait for the files in it.
            if (s && s->busy() && s->collides(Scheduler::directory_key(iname))) {
                s->resume();
                if (do_stat(ifname, &istat) != 0 || !S_ISDIR(istat.st_mode)) {
                    // Gone or changed meanwhile: as the serial run would find it.
                    return Checked::again;
                }
            }
            file_status st = istat;
            if (s) {
                s->begin_directory(iname, st);
                treat_dir(iname);
                s->end_directory();
            } else {
                treat_dir(iname);
                reset_times(iname, &st);
            }
        } else {
            if (!quiet) msg("%s: %s is a directory -- ignored\n", progname, ifname);
            set_warning();
        }
        return Checked::done;
    }
    if (!S_ISREG(istat.st_mode)) {
        if (!quiet)
            msg("%s: %s is not a directory or a regular file - ignored\n", progname, ifname);
        set_warning();
        return Checked::done;
    }
    if (istat.st_nlink > 1 && !to_stdout && !force) {
        if (!quiet)
            msg("%s: %s has %d other link%c -- unchanged\n", progname, ifname,
                static_cast<int>(istat.st_nlink) - 1, istat.st_nlink > 2 ? 's' : ' ');
        set_warning();
        return Checked::done;
    }

    ifile_size = istat.st_size;
    time_stamp = istat.st_mtim.tv_sec;

    if (to_stdout && !list) {
        strcpy(ofname, "stdout");
    } else {
        if (!decompress && strlen(ifname) + static_cast<size_t>(z_len) >= max_path_len) {
            name_too_long_error(ifname);
            return Checked::done;
        }
        if (make_ofname() != 0) return Checked::done;
    }
    if (s == nullptr) {
        treat_checked_file();
        return Checked::done;
    }
    if (s->busy() && !to_stdout && s->collides(Scheduler::output_key(ofname)))
        return Checked::again;
    if (for_workers()) {
        s->submit_file(ifname, ofname, istat);
    } else {
        s->drain();
        treat_checked_file();
        s->resume();
    }
    return Checked::done;
}

}  // namespace

void sys_warning(const char* name) {
    if (!quiet) {
        int e = errno;
        fprintf(stderr, "%s: ", progname);
        errno = e;
        perror(name);
    }
    set_warning();
}

void reset_times(const char* name, const file_status* st) {
    timespec times[2] = {st->st_atim, st->st_mtim};
    if (utimensat(AT_FDCWD, name, times, 0) != 0 && !S_ISDIR(st->st_mode)) sys_warning(name);
}

void give_attributes(int fd, const char* oname, const file_status& ist, int64_t stamp,
                     std::string& messages, int& status) {
    auto warning = [&](int e) {
        if (!quiet) messages += std::string(progname) + ": " + sys_text(oname, e);
        raise_status(status, 2);
    };
    timespec times[2] = {ist.st_atim, ist.st_mtim};
    if (decompress && stamp != 0 && stamp != ist.st_mtim.tv_sec) {
        times[1] = to_timespec(stamp);
        if (verbose) messages += std::string(oname) + ": time stamp restored\n";
    }
    if (futimens(fd, times) != 0) warning(errno);
    // The owner before the mode: a change of owner clears the set-user-ID
    // and set-group-ID bits, which the output is to keep as the input has them.
    if (fchown(fd, ist.st_uid, ist.st_gid) != 0) {
        // Not the owner's to give away: keep our own.
    }
    if (fchmod(fd, ist.st_mode & 07777) != 0) warning(errno);
}

DecodeOptions decode_options(const file_status& st, const char* oname, int threads) {
    DecodeOptions o;
    o.force = force;
    o.pass_through = force && to_stdout;
    o.to_stdout = to_stdout;
    o.keep_name = !(no_name || (to_stdout && !list));
    o.name_room = static_cast<size_t>(max_path_len - (basename(oname) - oname));
    o.default_time_stamp = st.st_mtim.tv_sec;
    o.threads = threads;
    return o;
}

std::string verbose_head(const char* iname) {
    size_t len = strlen(iname);
    return std::string(iname) + ":\t" + (len >= 15 ? "" : len >= 7 ? "\t" : "\t\t");
}

std::string verbose_tail(int64_t in_bytes, int64_t out_bytes, int64_t head, const char* oname) {
    std::string text;
    if (test) {
        text = " OK";
    } else if (decompress) {
        text = ratio_text(out_bytes - (in_bytes - head), out_bytes);
    } else {
        text = ratio_text(in_bytes - (out_bytes - head), in_bytes);
    }
    if (!test && !to_stdout) text += std::string(keep_input ? " -- created " : " -- replaced with ") + oname;
    return text + "\n";
}

void treat_file(char* iname) {
    Scheduler* s = Scheduler::active;
    if (s == nullptr) {
        check_file(iname, nullptr);
        return;
    }
    // A second look, once every file before has been committed, sees what
    // the serial run sees.
    size_t said = msg_buffer ? msg_buffer->size() : 0;
    int status = exit_code;
    if (check_file(iname, s) == Checked::again) {
        if (msg_buffer) msg_buffer->resize(said);
        exit_code = status;
        s->resume();
        check_file(iname, s);
    }
}

void treat_checked_file() {
    ifd = open(ifname, O_RDONLY, 0600);
    if (ifd < 0) {
        int e = errno;
        fprintf(stderr, "%s: ", progname);
        errno = e;
        perror(ifname);
        exit_code = 1;
        return;
    }
    clear_bufs();

    FdSource fd_source(ifd);
    ProgressSource source(fd_source, file_progress);
    CommandReporter reporter;
    std::optional<Decoder> decoder;
    if (decompress) {
        decoder.emplace(source, reporter, current_decode_options());
        const Detection found = decoder->detect();
        note_detection(*decoder);
        if (found != Detection::member) {
            close(ifd);
            return;
        }
        method = decoder->method();
        take_stored_name(*decoder);
    }
    if (list) {
        do_list(ifd, *decoder);
        close(ifd);
        return;
    }

    if (to_stdout) {
        ofd = fileno(stdout);
    } else {
        if (create_outfile() != 0) return;
        if (!decompress && save_orig_name && !verbose && !quiet)
            fprintf(stderr, "%s: %s compressed to %s\n", progname, ifname, ofname);
    }
    if (!save_orig_name) save_orig_name = !no_name;

    std::string line_prefix;
    if (verbose) line_prefix = print_verbose_name();
    start_progress(ifile_size, line_prefix, decoder ? decoder->bytes_in() : bytes_in);

    int64_t in_bytes, out_bytes;
    bool failed;
    if (decoder) {
        failed = decode_members(*decoder) == MembersResult::failed;
        in_bytes = decoder->bytes_in();
        out_bytes = decoder->bytes_out();
    } else {
        failed = (*work)(ifd, ofd) != 0;
        in_bytes = bytes_in;
        out_bytes = bytes_out;
    }
    file_progress.stop();

    close(ifd);
    if (failed) {
        if (!to_stdout) discard_output();
        return;
    }

    if (verbose) fputs(verbose_tail(in_bytes, out_bytes, header_bytes, ofname).c_str(), stderr);
    if (!to_stdout) copy_stat(&istat);
}

void treat_stdin() {
    if (!force && (decompress ? isatty(fileno(stdin)) : isatty(fileno(stdout)))) {
        fprintf(stderr, "%s: compressed data not %s a terminal. Use -f to force %scompression.\n",
                progname, decompress ? "read from" : "written to", decompress ? "de" : "");
        fprintf(stderr, "For help, type: %s -h\n", progname);
        do_exit(1);
    }

    strcpy(ifname, "stdin");
    strcpy(ofname, "stdout");

    if (fstat(fileno(stdin), &istat) != 0) error("fstat(stdin)");
    time_stamp = istat.st_mtim.tv_sec;
    ifile_size = -1;

    clear_bufs();
    to_stdout = 1;
    ifd = fileno(stdin);
    ofd = fileno(stdout);

    bool clean = false;  // no failure and no trailing garbage
    if (decompress) {
        bool refused = false;
        {
            FdSource fd_source(ifd);
            ProgressSource source(fd_source, file_progress);
            CommandReporter reporter;
            Decoder decoder(source, reporter, current_decode_options());
            const Detection found = decoder.detect();
            note_detection(decoder);
            if (found != Detection::member) {
                refused = true;
            } else {
                method = decoder.method();
                take_stored_name(decoder);
                if (list) {
                    do_list(ifd, decoder);
                    return;
                }
                start_progress(stdin_size(decoder.bytes_in()), "", decoder.bytes_in());
                clean = decode_members(decoder) == MembersResult::complete;
                file_progress.stop();
            }
        }
        // The decoder is gone before the exit.
        if (refused) do_exit(exit_code);
    } else {
        start_progress(stdin_size(bytes_in), "", bytes_in);
        clean = (*work)(ifd, ofd) == 0;
        file_progress.stop();
    }
    if (!clean) return;

    if (verbose) {
        if (test) {
            fprintf(stderr, " OK\n");
        } else if (!decompress) {
            display_ratio(bytes_in - (bytes_out - header_bytes), bytes_in, stderr);
            fprintf(stderr, "\n");
        }
    }
}

}  // namespace vrak
