// Command driver: program name and run mode, the VRAK environment options,
// option scanning, the usage, help, licence and version texts, the signal
// handler and the exit paths. Owns the run flags declared in vrak.h.
#include "command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "files.h"
#include "getopt.h"
#include "options.h"
#include "list.h"
#include "progress.h"
#include "report.h"
#include "util.h"
#include "vrak_version.h"
#include "compress.h"
#include "processors.h"
#include "schedule.h"

namespace vrak {

int ascii = 0;
int to_stdout = 0;
int decompress = 0;
int force = 0;
int keep_input = 0;
int no_name = 0;
int recursive = 0;
int list = 0;
int verbose = 0;
int quiet = 0;
int test = 0;
int level = 6;
int extreme = 0;
char z_suffix[max_suffix_len + 1];
int z_len = 0;
int foreground = 0;
const char* progname = "vrak";
work_routine work = compress_member;
int exit_code = 0;

namespace {

constexpr const char* version_string = VRAK_VERSION_STRING;
constexpr const char* release_date = "2026-12-22";

// Both stay null when VRAK adds nothing, and freeing null in do_exit() does nothing.
char* env = nullptr;    // private copy of VRAK that the merged arguments point into
char** args = nullptr;  // the merged argument vector

constexpr const char* help_lines[] = {
    " -c --stdout      write on standard output, keep original files unchanged",
    " -d --decompress  decompress",
    " -f --force       force overwrite of output file and compress links",
    " -h --help        give this help",
    " -k --keep        keep (don't delete) input files",
    " -l --list        list .vk file contents",
    " -L --license     display software license",
    " -n --no-name     do not save or restore the original name",
    " -q --quiet       suppress all warnings",
    " -r --recurse     recurse through directories",
    " -S .suf  --suffix .suf     use suffix .suf instead of .vk",
    " -t --test        test compressed file integrity",
    " -T N  --threads=N  use N threads (0, the default: all processors)",
    " -v --verbose     verbose mode",
    " -V --version     display version number",
    " -1 --fast        compress faster",
    " -9 --best        compress better",
    " --extreme        compress to the smallest members, slowly (-1 to -9: effort)",
    " file...          files to (de)compress. If none given, use standard input.",
    nullptr,
};

constexpr const char* license_lines[] = {
    "Copyright (C) 2026 The vrak developers.",
    "",
    "Permission is hereby granted, free of charge, to any person obtaining a copy",
    "of this software and associated documentation files, to deal in the software",
    "without restriction, including without limitation the rights to use, copy,",
    "modify, merge, publish, distribute, sublicense and/or sell copies of it, and",
    "to permit persons to whom it is furnished to do so, provided that the above",
    "copyright notice and this permission notice are kept in all copies.",
    "",
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR",
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,",
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE",
    "AUTHORS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY ARISING FROM THE",
    "SOFTWARE OR ITS USE.",
    nullptr,
};

void identity() { fprintf(stderr, "%s %s (%s)\n", progname, version_string, release_date); }

void usage() {
    fprintf(stderr, "usage: %s [-%scdfhlLn%stvV19] [-S suffix] [file ...]\n", progname, "", "r");
}

void help() {
    identity();
    usage();
    for (const char* const* p = help_lines; *p; p++) fprintf(stderr, "%s\n", *p);
}

void license() {
    identity();
    // The loop stops at the null pointer, not at an empty string, so the "" entries print as blank
    // lines.
    for (const char* const* p = license_lines; *p; p++) fprintf(stderr, "%s\n", *p);
}

void version() {
    identity();
    fprintf(stderr, "Compilation options:\n%s %s ", "DIRENT", "UTIME");
    fprintf(stderr, "STDC_HEADERS ");
    fprintf(stderr, "HAVE_UNISTD_H ");
    fprintf(stderr, "ASMV ");
    fprintf(stderr, "\n");
}

// The handler of SIGINT, SIGTERM and SIGHUP: only async-signal-safe calls.
void abort_on_signal(int) {
    file_progress.erase_from_signal();
    if (remove_ofname) {
        close(ofd);
        unlink(ofname);
    }
    if (OutputTable* t = outputs_in_flight.load()) t->remove_all();
    _exit(1);
}

void install_signals() {
    struct sigaction sa {};
    // SIGINT is set to ignored for a moment just to learn its earlier action from old. A shell may
    // start a background job with SIGINT ignored, and in that case it stays ignored.
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(SIGINT, &sa, &old);
    foreground = old.sa_handler != SIG_IGN;

    // While one handler runs the others wait, so an output is unlinked once.
    sa.sa_handler = abort_on_signal;
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    if (foreground) sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

// Frees the merged arguments and ends the process; exit() also flushes stdio. Strings that came
// from VRAK, such as an optarg, are gone once env is freed, so messages that use them must be
// printed before the call.
void do_exit(int status) {
    free(env);
    env = nullptr;
    free(args);
    args = nullptr;
    exit(status);
}

void abort_vrak() {
    // From here on the signal handler must not race us for the output.
    block_exit_signals(nullptr);
    if (remove_ofname) {
        close(ofd);
        unlink(ofname);
        remove_ofname = 0;
    }
    if (OutputTable* t = outputs_in_flight.load()) {
        // Files after this one may be in flight: their outputs go, their
        // inputs stay, and the workers are left to the end of the process.
        t->remove_all();
        fflush(stdout);
        fflush(stderr);
        _exit(1);
    }
    do_exit(1);
}

void main(int argc, char** argv) {
    // Started without even a program name (the kernel may hand over an empty
    // one instead): carry on as if invoked as "vrak".
    static char default_name[] = "vrak";
    static char* default_argv[] = {default_name, nullptr};
    if (argc < 1 || argv[0] == nullptr) {
        argc = 1;
        argv = default_argv;
    } else if (argv[0][0] == '\0') {
        argv[0] = default_name;
    }
    char* name = basename(argv[0]);
    size_t len = strlen(name);
    if (len > 4 && strcmp(name + len - 4, ".exe") == 0) name[len - 4] = '\0';
    progname = name;

    env = add_envopt(&argc, &argv, "VRAK");
    if (env != nullptr) args = argv;

    install_signals();

    if (strncmp(progname, "un", 2) == 0 || strncmp(progname, "vun", 3) == 0) {
        decompress = 1;
    } else if ((progname[0] != '\0' && strcmp(progname + 1, "cat") == 0) ||
               strcmp(progname, "vkcat") == 0) {
        decompress = to_stdout = 1;
    }

    strncpy(z_suffix, ".vk", max_suffix_len);
    z_suffix[max_suffix_len] = '\0';
    z_len = static_cast<int>(strlen(z_suffix));
    const char* given_suffix = z_suffix;

    int optc;
    while ((optc = getopt_long(argc, argv, short_options, longopts, nullptr)) != -1) {
        switch (optc) {
        case 'a': ascii = 1; break;
        case 'b': break;  // the LZW code width: accepted, and nothing reads it
        case 'c': to_stdout = 1; break;
        case 'd': decompress = 1; break;
        case 'f': force++; break;
        case 'k': keep_input = 1; break;
        case 'l': list = decompress = to_stdout = 1; break;
        case 'L': license(); do_exit(0);
        case 'n': no_name = 1; break;
        case 'q': quiet = 1; verbose = 0; break;
        case 'r': recursive = 1; break;
        case 'S':
            z_len = static_cast<int>(strlen(optarg));
            strncpy(z_suffix, optarg, max_suffix_len);
            z_suffix[max_suffix_len] = '\0';
            given_suffix = optarg;
            break;
        case 't': test = decompress = to_stdout = 1; break;
        case 'T': {
            char* end = nullptr;
            long n = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || n < 0 || n > 4096) {
                fprintf(stderr, "%s: invalid thread count '%s'\n", progname, optarg);
                usage();
                do_exit(1);
            }
            compress_threads = static_cast<int>(n);
            break;
        }
        case 'v': verbose++; quiet = 0; break;
        case 'V': version(); do_exit(0);
        case 'Z':
            fprintf(stderr, "%s: -Z not supported in this version\n", progname);
            usage();
            do_exit(1);
        case '1': case '2': case '3': case '4': case '5':
        case '6': case '7': case '8': case '9':
            level = optc - '0';
            break;
        case extreme_option: extreme = 1; break;
        case 'h': help(); do_exit(0);
        default:  // '?': the parser has said why it rejected an option
            help();
            do_exit(1);
        }
    }

    if (ascii && !quiet) fprintf(stderr, "%s: option --ascii ignored on this system\n", progname);
    if ((z_len == 0 && !decompress) || z_len > max_suffix_len) {
        fprintf(stderr, "%s: incorrect suffix '%s'\n", progname, given_suffix);
        do_exit(1);
    }

    // The library reports a fatal condition by an exception; the current
    // input and output names still stand when it arrives here.
    try {
        if (optind == argc) {
            treat_stdin();
        } else {
            // Several files at once when more than one may come.
            std::optional<Scheduler> scheduler;
            unsigned threads = compress_threads == -1 ? available_processors()
                               : compress_threads == 0 ? available_processors()
                                                       : static_cast<unsigned>(compress_threads);
            if (threads > 1 && !list && (recursive || argc - optind > 1)) {
                try {
                    scheduler.emplace(threads);
                } catch (const Error&) {
                    // No threads to be had: one file at a time.
                } catch (const std::bad_alloc&) {
                    // Nor the memory for the window of files in flight.
                }
            }
            while (optind < argc) treat_file(argv[optind++]);
            scheduler.reset();
        }
    } catch (const Error& e) {
        fatal(e);
    } catch (const std::bad_alloc&) {
        // Memory ran out in the command's own bookkeeping rather than in a
        // codec: the same end, the unfinished outputs removed.
        fatal(Error(ErrorCode::memory));
    }
    if (list && !quiet) do_list(-1, -1);
    // The listing goes out through stdio, whose failed writes show only here:
    // a listing that did not reach its destination is an error.
    if (list) {
        int e = fflush(stdout) != 0 ? errno : ferror(stdout) ? EIO : 0;
        if (e != 0) {
            strcpy(ofname, "stdout");
            errno = e;
            write_error();
        }
    }
    do_exit(exit_code);
}

}  // namespace vrak
