#!/usr/bin/env python3
"""Buffer streams against the one-shot path: the cost of running a codec on
a context's own thread, in turns with the caller.

Builds examples/vrak_stream.c (compression or decompression of standard
input through vrak_compress_push / vrak_decompress_push, 4 KiB of input and
4 KiB of room at a time) against libvrak.a of a build tree, then times it
against the command on one thread (`vrak -c -L -T1`, `vrak -d -c -T1`), the
same data from a file on standard input to /dev/null, in turns (A B A B...).
Prints, per level and for decompression, the median CPU time (user + system,
from the kernel's accounting of the finished child) and wall time of each,
and the median of the pair-by-pair ratios.

  python3 bench/push_stream.py [--build build/release] [--input FILE]
                               [--size MIB] [--repeats N]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(cmd, stdin_path):
    """CPU and wall seconds of one run of cmd, its output thrown away."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(stdin_path, "rb") as src, open(os.devnull, "wb") as sink:
        subprocess.run(cmd, stdin=src, stdout=sink, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


def pair(a, b, stdin_path, repeats):
    timed(a, stdin_path)  # warm-up
    timed(b, stdin_path)
    rows = []
    for _ in range(repeats):
        rows.append((timed(a, stdin_path), timed(b, stdin_path)))
    med = statistics.median
    return {
        "a_cpu": med(r[0][0] for r in rows),
        "b_cpu": med(r[1][0] for r in rows),
        "a_wall": med(r[0][1] for r in rows),
        "b_wall": med(r[1][1] for r in rows),
        "cpu_ratio": med(r[0][0] / r[1][0] for r in rows),
        "wall_ratio": med(r[0][1] / r[1][1] for r in rows),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--input", default=os.path.join(ROOT, "bench", "data", "large.bin"))
    ap.add_argument("--size", type=int, default=16, help="MiB of the input taken (0: all)")
    ap.add_argument("--repeats", type=int, default=9)
    args = ap.parse_args()

    vrak = os.path.join(args.build, "vrak")
    archive = os.path.join(args.build, "lib", "libvrak.a")
    includes = [os.path.join(ROOT, "include"), os.path.join(args.build, "include")]
    with tempfile.TemporaryDirectory() as tmp:
        prog = os.path.join(tmp, "vrak_stream")
        subprocess.run(["cc", "-O2", "-o", prog, os.path.join(ROOT, "examples", "vrak_stream.c")]
                       + ["-I" + d for d in includes]
                       + [archive, "-lstdc++", "-lm", "-pthread"], check=True)
        data = os.path.join(tmp, "input")
        with open(args.input, "rb") as f, open(data, "wb") as out:
            out.write(f.read() if args.size == 0 else f.read(args.size << 20))
        size = os.path.getsize(data)
        print(f"input: {size} bytes of {args.input}; {args.repeats} pairs after a warm-up")
        print(f"{'':14} {'push cpu s':>11} {'one-shot cpu s':>15} {'cpu ratio':>10} "
              f"{'push wall s':>12} {'one-shot wall s':>16} {'wall ratio':>11}")
        member = os.path.join(tmp, "member")
        for level in (1, 6, 9):
            r = pair([prog, str(level)], [vrak, "-c", f"-{level}", "-T1"], data, args.repeats)
            print(f"compress -{level}    {r['a_cpu']:11.3f} {r['b_cpu']:15.3f} {r['cpu_ratio']:10.3f} "
                  f"{r['a_wall']:12.3f} {r['b_wall']:16.3f} {r['wall_ratio']:11.3f}")
        with open(data, "rb") as src, open(member, "wb") as out:
            subprocess.run([vrak, "-c", "-6", "-T1"], stdin=src, stdout=out, check=True)
        r = pair([prog, "-d"], [vrak, "-d", "-c", "-T1"], member, args.repeats)
        print(f"decompress     {r['a_cpu']:11.3f} {r['b_cpu']:15.3f} {r['cpu_ratio']:10.3f} "
              f"{r['a_wall']:12.3f} {r['b_wall']:16.3f} {r['wall_ratio']:11.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
