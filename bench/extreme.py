#!/usr/bin/env python3
"""--extreme against -9: sizes per corpus file and in total, and time and peak
memory of whole processes, -9 on one thread against --extreme on one thread
and on every processor, runs interleaved (A B C A B C ...), medians quoted.

Usage: python3 bench/extreme.py [--vrak PATH] [--corpus DIR] [--large FILE]
                                [--repeats N] [--effort D] [--no-large]
"""
import argparse
import os
import statistics
import subprocess
import sys


RUNONE = None  # the launcher of bench/runone.c, built by main


def run(cmd, out_path=None):
    """Runs cmd with its output to out_path (or discarded) through the
    launcher, whose peak memory figure belongs to cmd alone; returns (wall
    seconds, cpu seconds, peak resident KiB, output bytes)."""
    line = subprocess.run([RUNONE, "/dev/null", out_path or "/dev/null"] + cmd,
                          capture_output=True, text=True, check=True).stdout.split()
    if line[4] != "0":
        sys.exit("failed: " + " ".join(cmd))
    size = os.path.getsize(out_path) if out_path else 0
    return float(line[0]), float(line[1]) + float(line[2]), int(line[3]), size


def check_round_trip(vrak, member, original):
    # Compared by cmp, not read in here: a child inherits this process's
    # peak memory, which would then show in every figure after it.
    with open(member, "rb") as f:
        d = subprocess.Popen([vrak, "-d", "-c"], stdin=f, stdout=subprocess.PIPE)
        ok = subprocess.run(["cmp", "-s", "-", original], stdin=d.stdout).returncode == 0
        d.stdout.close()
        if d.wait() != 0 or not ok:
            sys.exit("round trip failed: " + original)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrak", default="build/release/vrak")
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--large", default="bench/data/large.bin")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--effort", default="6")
    ap.add_argument("--no-large", action="store_true")
    a = ap.parse_args()
    tmp = "bench/out/extreme"
    os.makedirs(tmp, exist_ok=True)
    ext = ["--extreme", "-" + a.effort]
    global RUNONE
    RUNONE = os.path.join(tmp, "runone")
    subprocess.run(["cc", "-O2", "-o", RUNONE, os.path.join(os.path.dirname(__file__), "runone.c")],
                   check=True)

    files = sorted(os.path.join(a.corpus, f) for f in os.listdir(a.corpus)
                   if f != "README.md" and os.path.isfile(os.path.join(a.corpus, f)))
    print(f"Sizes in bytes, -9 against --extreme -{a.effort}")
    print(f"{'file':<18}{'input':>11}{'-9':>11}{'extreme':>11}{'saved':>8}")
    tot = [0, 0, 0]
    for f in files:
        n9 = run([a.vrak, "-c", "-T1", "-9", f], f"{tmp}/n9")[3]
        nx = run([a.vrak, "-c", "-T1"] + ext + [f], f"{tmp}/nx")[3]
        check_round_trip(a.vrak, f"{tmp}/nx", f)
        size = os.path.getsize(f)
        tot = [tot[0] + size, tot[1] + n9, tot[2] + nx]
        flag = "" if nx <= n9 else "  LARGER"
        print(f"{os.path.basename(f):<18}{size:>11}{n9:>11}{nx:>11}{100 * (n9 - nx) / n9:>7.2f}%{flag}")
    print(f"{'corpus total':<18}{tot[0]:>11}{tot[1]:>11}{tot[2]:>11}"
          f"{100 * (tot[1] - tot[2]) / tot[1]:>7.2f}%")

    targets = [("corpus", files)]
    if not a.no_large:
        n9 = run([a.vrak, "-c", "-T1", "-9", a.large], f"{tmp}/n9")[3]
        nx = run([a.vrak, "-c", "-T0"] + ext + [a.large], f"{tmp}/nx")[3]
        check_round_trip(a.vrak, f"{tmp}/nx", a.large)
        size = os.path.getsize(a.large)
        print(f"{'large.bin':<18}{size:>11}{n9:>11}{nx:>11}{100 * (n9 - nx) / n9:>7.2f}%")
        targets.append(("large.bin", [a.large]))

    configs = [("-9 -T1", ["-9", "-T1"]), (f"--extreme -{a.effort} -T1", ext + ["-T1"]),
               (f"--extreme -{a.effort} -T0", ext + ["-T0"])]
    print(f"\nWhole-process time, median of {a.repeats} interleaved rounds "
          "(corpus: the files one after another)")
    print(f"{'input':<11}{'command':<24}{'wall s':>8}{'cpu s':>8}{'MB/s':>8}{'x -9':>7}{'peak MiB':>10}")
    for name, paths in targets:
        size = sum(os.path.getsize(p) for p in paths)
        walls = {c: [] for c, _ in configs}
        cpus = {c: [] for c, _ in configs}
        peak = {c: 0 for c, _ in configs}
        for _ in range(a.repeats):
            for label, args in configs:
                w = c = 0.0
                for p in paths:
                    r = run([a.vrak, "-c"] + args + [p])
                    w += r[0]
                    c += r[1]
                    peak[label] = max(peak[label], r[2])
                walls[label].append(w)
                cpus[label].append(c)
        base = statistics.median(walls[configs[0][0]])
        for label, _ in configs:
            w = statistics.median(walls[label])
            print(f"{name:<11}{label:<24}{w:>8.2f}{statistics.median(cpus[label]):>8.2f}"
                  f"{size / w / 1e6:>8.1f}{w / base:>7.2f}{peak[label] / 1024:>10.1f}")


if __name__ == "__main__":
    main()
