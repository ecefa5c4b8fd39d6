#!/usr/bin/env python3
"""Many files at once: vrak -r, -d -r and -t -r on a copy of the system's C
header tree, with every processor (the default) and with one thread (-T1),
beside zstd -3 -T0 -r. Each round copies the tree afresh (not timed) and runs
every command once, in turn, so that a drift of the machine's speed hits all
of them alike; the figures are the medians of the rounds (wall seconds, and
the peak memory of the process).

    python3 bench/tree.py [--vrak build/release/vrak] [--rounds 5] [--src /usr/include]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def copy_tree(src, dst):
    # Links are followed (a dangling one is left out), so that every entry
    # is a regular file or a directory, as in a tree a user would compress.
    shutil.copytree(src, dst, symlinks=False, ignore_dangling_symlinks=True)


def timed(cmd):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 2):
        sys.exit(f"{' '.join(cmd)}: status {code}\n{err}")
    return wall, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrak", default="build/release/vrak")
    ap.add_argument("--src", default="/usr/include")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    vrak = os.path.abspath(args.vrak)
    zstd = shutil.which("zstd")
    work = tempfile.mkdtemp(prefix="vrak-tree-")
    try:
        src = os.path.join(work, "src")
        copy_tree(args.src, src)
        files = sum(len(f) for _, _, f in os.walk(src))
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, f in os.walk(src) for n in f)
        packed = os.path.join(work, "packed")
        copy_tree(src, packed)
        subprocess.run([vrak, "-q", "-r", packed], check=True)
        zpacked = None
        if zstd:
            zpacked = os.path.join(work, "zpacked")
            copy_tree(src, zpacked)
            subprocess.run([zstd, "-q", "-3", "-T0", "-r", "--rm", zpacked], check=True)

        # name, tree it starts from, command on the copy (the copy's path is T)
        rows = [
            ("vrak -T1 -r", src, [vrak, "-q", "-T1", "-r", "T"]),
            ("vrak -r", src, [vrak, "-q", "-r", "T"]),
            ("vrak -T1 -d -r", packed, [vrak, "-q", "-T1", "-d", "-r", "T"]),
            ("vrak -d -r", packed, [vrak, "-q", "-d", "-r", "T"]),
            ("vrak -T1 -t -r", packed, [vrak, "-q", "-T1", "-t", "-r", "T"]),
            ("vrak -t -r", packed, [vrak, "-q", "-t", "-r", "T"]),
        ]
        if zstd:
            rows += [
                ("zstd -3 -T0 -r", src, [zstd, "-q", "-3", "-T0", "-r", "--rm", "T"]),
                ("zstd -d -r", zpacked, [zstd, "-q", "-d", "-r", "--rm", "T"]),
            ]
        walls = {r[0]: [] for r in rows}
        rss = {r[0]: [] for r in rows}
        for rnd in range(args.rounds + 1):  # the first round warms up
            for name, start, cmd in rows:
                copy = os.path.join(work, "run")
                shutil.rmtree(copy, ignore_errors=True)
                copy_tree(start, copy)
                w, m = timed([copy if a == "T" else a for a in cmd])
                if rnd > 0:
                    walls[name].append(w)
                    rss[name].append(m)
        med = {n: statistics.median(v) for n, v in walls.items()}
        print(f"tree: {args.src}, {files} files, {size / 1e6:.0f} MB; "
              f"{os.cpu_count()} processors; {args.rounds} rounds, medians")
        print("| command | wall s (median) | min | max | peak memory MiB |")
        print("|---|---|---|---|---|")
        for name, _, _ in rows:
            v = walls[name]
            print(f"| `{name}` | {med[name]:.3f} | {min(v):.3f} | {max(v):.3f} | "
                  f"{statistics.median(rss[name]) / 1024:.1f} |")
        def ratio(a, b):
            return f"{med[a] / med[b]:.1f}x"
        print()
        print(f"- `vrak -r` against `vrak -T1 -r`: {ratio('vrak -T1 -r', 'vrak -r')} (goal 8x)")
        if zstd:
            print(f"- `vrak -r` against `zstd -3 -T0 -r`: {ratio('zstd -3 -T0 -r', 'vrak -r')} (goal 4x)")
        print(f"- `vrak -d -r` against `vrak -T1 -d -r`: {ratio('vrak -T1 -d -r', 'vrak -d -r')} (goal 5x)")
        print(f"- `vrak -t -r` against `vrak -T1 -t -r`: {ratio('vrak -T1 -t -r', 'vrak -t -r')} (goal 5x)")
        if zstd:
            print(f"- `vrak -d -r` against `zstd -d -r`: {ratio('zstd -d -r', 'vrak -d -r')}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
