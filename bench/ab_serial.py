#!/usr/bin/env python3
"""One-thread compression of two vrak builds side by side: paired runs and,
optionally, instruction counts.

For each level, the two builds compress the same file in turn (A B A B ...),
output to /dev/null; the figures are the medians of the cpu and wall times and
of the per-pair ratios B / A, which hold when the machine's speed drifts. The
members of both builds are compared first: a refactor that changes a byte is
reported and the script ends with status 1.

    python3 bench/ab_serial.py OLD_VRAK NEW_VRAK [--file F] [--levels 1,6,9]
                               [--pairs 9] [--callgrind BYTES]

--callgrind N adds valgrind's instruction counts of both builds on the first N
bytes of the file (these do not depend on the machine's load).
"""
import argparse
import hashlib
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run_timed(cmd, stdin_path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(stdin_path, "rb") as f, open(os.devnull, "wb") as out:
        subprocess.run(cmd, stdin=f, stdout=out, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


def digest(cmd, stdin_path):
    with open(stdin_path, "rb") as f:
        out = subprocess.run(cmd, stdin=f, stdout=subprocess.PIPE, check=True).stdout
    return hashlib.sha256(out).hexdigest()


def instructions(cmd, stdin_path):
    with tempfile.TemporaryDirectory() as tmp, open(stdin_path, "rb") as f:
        res = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg.out"] + cmd,
            stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    m = re.search(r"Collected : (\d+)", res.stderr.decode())
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--file", default="bench/data/large.bin")
    ap.add_argument("--levels", default="1,6,9")
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--callgrind", type=int, default=0, metavar="BYTES")
    args = ap.parse_args()
    levels = [int(x) for x in args.levels.split(",")]
    status = 0

    print(f"file {args.file}, {os.path.getsize(args.file)} bytes; A = {args.old}, B = {args.new}")
    print("level | A cpu s | B cpu s | B/A cpu | B/A wall")
    for level in levels:
        a = [args.old, "-c", "-T1", f"-{level}"]
        b = [args.new, "-c", "-T1", f"-{level}"]
        if digest(a, args.file) != digest(b, args.file):
            print(f"-{level}: the members differ")
            status = 1
            continue
        ta, tb, rc, rw = [], [], [], []
        run_timed(a, args.file)  # warm-up
        run_timed(b, args.file)
        for _ in range(args.pairs):
            ca, wa = run_timed(a, args.file)
            cb, wb = run_timed(b, args.file)
            ta.append(ca)
            tb.append(cb)
            rc.append(cb / ca)
            rw.append(wb / wa)
        print(f"-{level} | {statistics.median(ta):.3f} | {statistics.median(tb):.3f} | "
              f"{statistics.median(rc):.4f} | {statistics.median(rw):.4f}")

    if args.callgrind:
        with tempfile.NamedTemporaryFile(delete=False) as part:
            with open(args.file, "rb") as f:
                part.write(f.read(args.callgrind))
        try:
            print(f"instructions, first {args.callgrind} bytes (millions)")
            print("level | A | B | B/A")
            for level in levels:
                ia = instructions([args.old, "-c", "-T1", f"-{level}"], part.name)
                ib = instructions([args.new, "-c", "-T1", f"-{level}"], part.name)
                print(f"-{level} | {ia / 1e6:.1f} | {ib / 1e6:.1f} | {ib / ia:.4f}")
        finally:
            os.unlink(part.name)
    return status


if __name__ == "__main__":
    sys.exit(main())
