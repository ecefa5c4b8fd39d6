/* runone: run one command with redirected standard input and output and report what it cost.
 *
 *   runone IN OUT PROG [ARG...]
 *
 * IN is opened as the child's standard input, OUT is created (truncated) as its standard output;
 * standard error is inherited. Prints one line on standard output:
 *
 *   <wall seconds> <user seconds> <system seconds> <peak RSS KiB> <exit status or -signal>
 *
 * Why a separate C program: Linux folds the memory high-water mark of the address space a process
 * had before exec into its ru_maxrss, and a child forked or spawned by the Python driver starts
 * from a copy of the interpreter (about 10 MiB here), which would swamp small compressors. This
 * launcher is itself about 1 MiB, so the peak it reports belongs to the measured program. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: runone IN OUT PROG [ARG...]\n");
        return 2;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, argv[1], O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[3], &fa, NULL, argv + 3, environ);
    if (rc != 0) {
        fprintf(stderr, "runone: cannot run %s\n", argv[3]);
        return 127;
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) {
        perror("runone: wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);

    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    double user = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6;
    double sys = (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec * 1e-6;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    printf("%.9f %.6f %.6f %ld %d\n", wall, user, sys, ru.ru_maxrss, code);
    return 0;
}
