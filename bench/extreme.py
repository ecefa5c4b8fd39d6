#!/usr/bin/env python3
"""--extreme against -9: sizes per corpus file and in total, and time and peak
memory of whole processes, -9 on one thread against --extreme on one thread
and on every processor, runs interleaved (A B C A B C ...), medians quoted;
the corpus files one process each and all in one command.

Usage: python3 bench/extreme.py [--vrak PATH] [--corpus DIR] [--large FILE]
                                [--repeats N] [--effort D] [--no-large]
       python3 bench/extreme.py --every-effort [--vrak PATH] [--corpus DIR]

--every-effort prints, for every corpus file and a few generated inputs, the
size at -9 and at each effort of --extreme (-1 to -9), sizes only, and marks
any member larger than -9's.
"""
import argparse
import os
import random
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


def generated(tmp):
    """Inputs that once came out larger than -9: incompressible bytes over
    several pieces, long repeats, a run between random stretches."""
    rng = random.Random(1)
    noise = lambda n: bytes(rng.getrandbits(8) for _ in range(n))
    cases = {"random-300k": noise(300000), "period7-200k": bytes(i % 7 for i in range(200000)),
             "zeros-100k": bytes(100000),
             "random-run-random": noise(20000) + b"x" * 50000 + noise(20000),
             "period7-1M": bytes(i % 7 for i in range(1 << 20)), "random-1M": noise(1 << 20)}
    paths = []
    for name, data in cases.items():
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


def every_effort(a, files, tmp):
    print("Sizes in bytes (no name stored), -9 against each effort of --extreme")
    print(f"{'file':<18}{'-9':>10}" + "".join(f"{'-' + str(e):>10}" for e in range(1, 10)))
    larger = 0
    tot = [0] * 10
    for f in files + generated(tmp):
        n9 = run([a.vrak, "-c", "-n", "-9", f], f"{tmp}/n9")[3]
        row = [n9]
        for e in range(1, 10):
            row.append(run([a.vrak, "-c", "-n", "-T0", "--extreme", f"-{e}", f], f"{tmp}/nx")[3])
        if os.path.dirname(f) != tmp:
            tot = [t + r for t, r in zip(tot, row)]
        cells = "".join(f"{r:>9}{'!' if r > n9 else ' '}" for r in row[1:])
        larger += sum(r > n9 for r in row[1:])
        print(f"{os.path.basename(f):<18}{n9:>10}{cells}")
    print(f"{'corpus total':<18}{tot[0]:>10}" + "".join(f"{t:>9} " for t in tot[1:]))
    print(f"{'saved':<18}{'':>10}" + "".join(f"{100 * (tot[0] - t) / tot[0]:>8.2f}% " for t in tot[1:]))
    print(f"members larger than -9 (marked !): {larger}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrak", default="build/release/vrak")
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--large", default="bench/data/large.bin")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--effort", default="6")
    ap.add_argument("--no-large", action="store_true")
    ap.add_argument("--every-effort", action="store_true")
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
    if a.every_effort:
        every_effort(a, files, tmp)
        return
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

    # The corpus files one process each, one after another, and all in one
    # command (-c, so that the files stay).
    targets = [("corpus", files, False), ("corpus, one command", files, True)]
    if not a.no_large:
        n9 = run([a.vrak, "-c", "-T1", "-9", a.large], f"{tmp}/n9")[3]
        nx = run([a.vrak, "-c", "-T0"] + ext + [a.large], f"{tmp}/nx")[3]
        check_round_trip(a.vrak, f"{tmp}/nx", a.large)
        size = os.path.getsize(a.large)
        print(f"{'large.bin':<18}{size:>11}{n9:>11}{nx:>11}{100 * (n9 - nx) / n9:>7.2f}%")
        targets.append(("large.bin", [a.large], False))

    configs = [("-9 -T1", ["-9", "-T1"]), (f"--extreme -{a.effort} -T1", ext + ["-T1"]),
               (f"--extreme -{a.effort} -T0", ext + ["-T0"])]
    print(f"\nWhole-process time, median of {a.repeats} interleaved rounds "
          "(corpus: the files one after another, or all in one command)")
    print(f"{'input':<20}{'command':<24}{'wall s':>8}{'cpu s':>8}{'MB/s':>8}{'x -9':>7}{'peak MiB':>10}")
    for name, paths, together in targets:
        size = sum(os.path.getsize(p) for p in paths)
        walls = {c: [] for c, _ in configs}
        cpus = {c: [] for c, _ in configs}
        peak = {c: 0 for c, _ in configs}
        for _ in range(a.repeats):
            for label, args in configs:
                w = c = 0.0
                for p in [paths] if together else [[p] for p in paths]:
                    r = run([a.vrak, "-c"] + args + p)
                    w += r[0]
                    c += r[1]
                    peak[label] = max(peak[label], r[2])
                walls[label].append(w)
                cpus[label].append(c)
        base = statistics.median(walls[configs[0][0]])
        for label, _ in configs:
            w = statistics.median(walls[label])
            print(f"{name:<20}{label:<24}{w:>8.2f}{statistics.median(cpus[label]):>8.2f}"
                  f"{size / w / 1e6:>8.1f}{w / base:>7.2f}{peak[label] / 1024:>10.1f}")


if __name__ == "__main__":
    main()
