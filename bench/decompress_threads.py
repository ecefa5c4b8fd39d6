#!/usr/bin/env python3
"""Decompression speed of vrak against the number of threads, on a quiet machine and under a load
that this script starts and stops itself, beside zstd -d and xz -d -T0.

Inputs, all made from one file (bench/data/large.bin by default) in a temporary directory: the
vrak -6 and -1 members, the file cut into 100 pieces of 1 MiB and into 1,600 pieces of 64 KiB
compressed one after another (members with an empty window each), a zstd -3 member (for
zstd -d) and an xz -6 member written with -T0 (for xz -d -T0, which only decodes in parallel
what was written in blocks). Every command reads the file and writes to /dev/null; a row is the
median of --repeats runs after a warm-up, with the runs of one input interleaved over the thread
counts so that drift hits every count alike. The processor time (user + system of the finished
process) and the peak resident memory come from the kernel's accounting of each run.

The load: one busy process per processor (a shell loop), started before the loaded rounds and
killed after them.

    python3 bench/decompress_threads.py                 # table, bench/results/decompress-threads.tsv and .svg
    python3 bench/decompress_threads.py --smoke         # a 4 MiB input, one run: checks the script works
    python3 bench/decompress_threads.py --no-load       # quiet rows only
"""

import argparse
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
MB = 1e6


def nproc():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def timed(argv):
    """Runs argv with output to /dev/null: (wall s, processor s, peak KiB, status)."""
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdout=null, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, os.waitstatus_to_exitcode(status)


def make_inputs(vrak, src, work):
    """The compressed inputs: {name: (path, command maker)}; a maker takes a thread count."""
    def run_to(path, argv, stdin=None):
        with open(path, "wb") as out:
            subprocess.run(argv, stdout=out, stdin=stdin, check=True)

    def pieces(path, size):
        with open(src, "rb") as f, open(path, "wb") as out:
            while True:
                chunk = f.read(size)
                if not chunk:
                    break
                out.write(subprocess.run([vrak, "-6", "-c"], input=chunk, stdout=subprocess.PIPE,
                                         check=True).stdout)

    made = {}
    for level in (6, 1):
        p = os.path.join(work, f"l{level}.vk")
        run_to(p, [vrak, f"-{level}", "-c", "-T0", "-n", src])
        made[f"vrak -{level} member"] = p
    for n, size in (("100 x 1 MiB", 1 << 20), ("1600 x 64 KiB", 64 << 10)):
        p = os.path.join(work, f"m{size}.vk")
        pieces(p, size)
        made[f"vrak {n} members"] = p
    extra = {}
    if shutil.which("zstd"):
        p = os.path.join(work, "l.zst")
        with open(src, "rb") as f:
            run_to(p, ["zstd", "-q", "-3", "-c"], stdin=f)
        extra["zstd -d (zstd -3 member)"] = [["zstd", "-d", "-q", "-c", p]]
    if shutil.which("xz"):
        p = os.path.join(work, "l.xz")
        with open(src, "rb") as f:
            run_to(p, ["xz", "-q", "-6", "-T0", "-c"], stdin=f)
        extra["xz -d -T0 (xz -6 -T0 member)"] = [["xz", "-d", "-q", "-c", "-T0", p]]
    return made, extra


def check(vrak, path, src):
    """-T0 gives back the input (compared by cmp, so that this process stays small: its size
    would show in the children's peak memory)."""
    d = subprocess.Popen([vrak, "-d", "-c", "-T0", path], stdout=subprocess.PIPE)
    same = subprocess.run(["cmp", "-s", "-", src], stdin=d.stdout).returncode == 0
    d.stdout.close()
    if d.wait() != 0 or not same:
        sys.exit(f"{path}: -T0 does not give back the input")


def measure(rows, counts, repeats, size):
    """rows: {label: [argv per count]}; returns {label: [(count, wall, cpu, kib)]}."""
    results = {}
    for label, argvs in rows.items():
        runs = {i: [] for i in range(len(argvs))}
        for argv in argvs:
            timed(argv)  # warm-up
        for _ in range(repeats):
            for i, argv in enumerate(argvs):
                wall, cpu, kib, status = timed(argv)
                if status != 0:
                    sys.exit(f"{' '.join(argv)}: status {status}")
                runs[i].append((wall, cpu, kib))
        results[label] = [
            (counts[i] if len(argvs) > 1 else 0,
             statistics.median(r[0] for r in runs[i]),
             statistics.median(r[1] for r in runs[i]),
             max(r[2] for r in runs[i]))
            for i in range(len(argvs))]
    return results


def start_load(n):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(n)]


def stop_load(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"]


def svg(path, title, series, size, procs):
    """MB/s against threads (log 2), one line per input and condition; peers as flat lines."""
    pw, ph, ml, mt = 560, 380, 80, 70
    width, height = ml + pw + 260, mt + ph + 62
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="DejaVu Sans, Arial, sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="24" text-anchor="middle" font-size="16" font-weight="bold">'
           f'{escape(title)}</text>',
           f'<rect x="{ml}" y="{mt}" width="{pw}" height="{ph}" fill="none" stroke="#333"/>']
    speeds = [size / MB / w for pts in series.values() for _, w, _, _ in pts] or [1, 10]
    dlo = math.floor(math.log10(min(speeds) / 1.3))
    dhi = math.ceil(math.log10(max(speeds) * 1.3))
    xhi = math.log2(procs) or 1
    sx = lambda n: ml + math.log2(n) / xhi * pw
    sy = lambda v: mt + ph - (math.log10(v) - dlo) / (dhi - dlo) * ph
    for n in sorted({1, 2, 4, 8, procs}):
        if n > procs:
            continue
        out.append(f'<line x1="{sx(n):.1f}" y1="{mt}" x2="{sx(n):.1f}" y2="{mt + ph}" stroke="#eee"/>')
        out.append(f'<text x="{sx(n):.1f}" y="{mt + ph + 16}" text-anchor="middle" fill="#444">'
                   f'{n}{" (all)" if n == procs else ""}</text>')
    for d in range(dlo, dhi + 1):
        for m in (1, 2, 5):
            v = m * 10 ** d
            if 10 ** dlo <= v <= 10 ** dhi:
                out.append(f'<line x1="{ml}" y1="{sy(v):.1f}" x2="{ml + pw}" y2="{sy(v):.1f}" '
                           f'stroke="#eee"/><text x="{ml - 6}" y="{sy(v) + 4:.1f}" '
                           f'text-anchor="end" fill="#444">{v:g}</text>')
    out.append(f'<text x="{ml + pw / 2}" y="{mt + ph + 40}" text-anchor="middle">'
               'threads (-T, log scale)</text>')
    out.append(f'<text transform="translate({ml - 52},{mt + ph / 2}) rotate(-90)" '
               'text-anchor="middle">decompression speed, MB/s (log scale)</text>')
    for i, (name, pts) in enumerate(series.items()):
        col = COLOURS[i % len(COLOURS)]
        dash = ' stroke-dasharray="5,4"' if "loaded" in name else ""
        if len(pts) == 1:  # a peer: one figure, drawn across
            y = sy(size / MB / pts[0][1])
            out.append(f'<line x1="{ml}" y1="{y:.1f}" x2="{ml + pw}" y2="{y:.1f}" stroke="{col}"'
                       f' stroke-width="1.5"{dash}/>')
        else:
            coords = " ".join(f"{sx(n):.1f},{sy(size / MB / w):.1f}" for n, w, _, _ in pts)
            out.append(f'<polyline points="{coords}" fill="none" stroke="{col}" '
                       f'stroke-width="2"{dash}/>')
        ly = mt + 12 + 18 * i
        out.append(f'<line x1="{ml + pw + 12}" y1="{ly - 4}" x2="{ml + pw + 34}" y2="{ly - 4}" '
                   f'stroke="{col}" stroke-width="2"{dash}/>'
                   f'<text x="{ml + pw + 40}" y="{ly}" font-size="10">{escape(name)}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--vrak", default=os.path.join(ROOT, "build", "release", "vrak"))
    ap.add_argument("--input", default=os.path.join(BENCH, "data", "large.bin"))
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--no-load", action="store_true", help="quiet rows only")
    ap.add_argument("--smoke", action="store_true", help="a 4 MiB input and one run")
    ap.add_argument("--out", default=os.path.join(BENCH, "results"))
    a = ap.parse_args()
    procs = nproc()
    counts = sorted({c for c in (1, 2, 4, 8) if c <= procs} | {procs})
    with tempfile.TemporaryDirectory(prefix="vrak-dthreads-") as work:
        src = os.path.realpath(a.input)
        if a.smoke:
            small = os.path.join(work, "small.bin")
            with open(src, "rb") as f, open(small, "wb") as g:
                g.write(f.read(4 << 20))
            src, a.repeats = small, 1
        size = os.path.getsize(src)
        made, extra = make_inputs(a.vrak, src, work)
        for p in made.values():
            check(a.vrak, p, src)
        rows = {}
        for label, p in made.items():
            rows[label] = [[a.vrak, "-d", "-c", f"-T{c if c < procs else 0}", p] for c in counts]
        rows.update(extra)
        conditions = [("quiet", None)] + ([] if a.no_load else [("loaded", procs)])
        table, series = [], {}
        for cond, load in conditions:
            procs_load = start_load(load) if load else []
            try:
                if procs_load:
                    time.sleep(1)
                res = measure(rows, counts, a.repeats, size)
            finally:
                stop_load(procs_load)
            for label, pts in res.items():
                one = pts[0][1]
                for n, wall, cpu, kib in pts:
                    table.append((cond, label, n, wall, cpu, kib, one / wall, cpu / pts[0][2]))
                if len(pts) > 1 or label.startswith("zstd") or label.startswith("xz"):
                    series[f"{label}, {cond}"] = pts
    os.makedirs(a.out, exist_ok=True)
    tsv = os.path.join(a.out, "decompress-threads.tsv")
    head = ("condition", "input", "threads", "wall s", "processor s", "peak MiB", "MB/s",
            "speed-up over -T1", "processor time over -T1")
    with open(tsv, "w") as f:
        f.write("\t".join(head) + "\n")
        for cond, label, n, wall, cpu, kib, up, cpu_ratio in table:
            f.write(f"{cond}\t{label}\t{n or '-'}\t{wall:.4f}\t{cpu:.4f}\t{kib / 1024:.1f}\t"
                    f"{size / MB / wall:.0f}\t{up:.2f}\t{cpu_ratio:.2f}\n")
    print(f"{size / MB:.1f} MB of output per run, {procs} processors, medians of {a.repeats}")
    print("| condition | input | -T | wall s | processor s | peak MiB | MB/s | x -T1 | cpu / -T1 |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for cond, label, n, wall, cpu, kib, up, cpu_ratio in table:
        t = "-" if n == 0 else ("0" if n == procs else str(n))
        print(f"| {cond} | {label} | {t} | {wall:.3f} | {cpu:.3f} | {kib / 1024:.0f} | "
              f"{size / MB / wall:.0f} | {up:.2f} | {cpu_ratio:.2f} |")
    svg(os.path.join(a.out, "decompress-threads.svg"),
        f"Decompression speed against threads ({procs} processors; dashed: every processor busy)",
        series, size, procs)
    print(f"wrote {tsv} and decompress-threads.svg")


if __name__ == "__main__":
    main()
