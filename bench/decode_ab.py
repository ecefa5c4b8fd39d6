#!/usr/bin/env python3
"""One-thread decompression of two vrak builds, side by side.

Makes the inputs once in --work: the -1, -6 and -9 members of a large file (bench/data/large.bin by
default, compressed by build A), an LZW file of its first 6 MB made by `compress` (ncompress), and a
pack and an LZH stream of the same 6 MB written here (both formats have no encoder in Debian). Then
times `vrak -d -c -T1 FILE > /dev/null` for A and B in turn (A B A B ...), checks that both give the
same bytes, and prints the median wall and user time of each and the median of the per-pair ratios
B/A. With --callgrind it also counts the instructions of one run of each under valgrind
(deterministic, so a better guide than wall time on a shared machine; slow on the large members).

    python3 bench/decode_ab.py --a OLD/vrak --b build/release/vrak [--rounds 9] [--callgrind]
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
LEGACY_BYTES = 6_000_000


class MsbBits:
    """Bits packed most significant bit first, as pack and LZH read them."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, bits):
        self.acc = (self.acc << bits) | (value & ((1 << bits) - 1))
        self.n += bits
        while self.n >= 8:
            self.n -= 8
            self.out.append((self.acc >> self.n) & 0xFF)
        self.acc &= (1 << self.n) - 1

    def data(self):
        tail = bytes([(self.acc << (8 - self.n)) & 0xFF]) if self.n else b""
        return bytes(self.out) + tail


def pack_stream(data):
    """pack data with one code for every byte: 0..254 in 8 bits (value + 1), 255 and the end code
    in 9 bits (0 and 1)."""
    head = bytearray(b"\x1f\x1e")
    head += len(data).to_bytes(4, "big")
    head.append(9)  # longest code
    head += bytes([0] * 7 + [255, 0])  # counts by length 1..9, the last stored minus 2
    head += bytes(range(256))  # the literals: 0..254 at 8 bits, then 255
    w = MsbBits()
    for c in data:
        if c == 255:
            w.put(0, 9)
        else:
            w.put(c + 1, 8)
    w.put(1, 9)
    return bytes(head) + w.data()


def lzh_stream(data):
    """LZH blocks that code every byte as an 8-bit literal, then the zero block size."""
    w = MsbBits()
    for i in range(0, len(data), 65535):
        block = data[i:i + 65535]
        w.put(len(block), 16)
        w.put(0, 5)
        w.put(10, 5)  # code-length code: the single symbol 10 (length 8)
        w.put(256, 9)  # 256 literal lengths of 8
        w.put(0, 4)
        w.put(0, 4)  # position code: the single symbol 0
        for c in block:
            w.put(c, 8)
    w.put(0, 16)
    return b"\x1f\xa0" + w.data()


def make_inputs(vrak, large, work):
    files = []
    for level in (1, 6, 9):
        path = os.path.join(work, f"large.{level}.vk")
        if not os.path.exists(path):
            with open(path, "wb") as out:
                subprocess.run([vrak, "-c", "-T1", f"-{level}", large], stdout=out, check=True)
        files.append((f"-{level} member of {os.path.basename(large)}", path))
    with open(large, "rb") as f:
        head = f.read(LEGACY_BYTES)
    lzw = os.path.join(work, "head.Z")
    if shutil.which("compress") and not os.path.exists(lzw):
        with open(lzw, "wb") as out:
            subprocess.run(["compress", "-c"], input=head, stdout=out, check=True)
    if os.path.exists(lzw):
        files.append(("LZW (compress) of 6 MB", lzw))
    for name, make in (("pack", pack_stream), ("LZH", lzh_stream)):
        path = os.path.join(work, f"head.{name.lower()}")
        if not os.path.exists(path):
            with open(path, "wb") as out:
                out.write(make(head))
        files.append((f"{name} of 6 MB", path))
    return files


def timed(vrak, path):
    """Wall and user seconds of one decompression to /dev/null."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run([vrak, "-d", "-c", "-T1", path], stdout=null, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime - before.ru_utime


def instructions(vrak, path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        with open(os.devnull, "wb") as null:
            r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                vrak, "-d", "-c", "-T1", path], stdout=null,
                               stderr=subprocess.PIPE, text=True, check=True)
        m = re.search(r"Collected : (\d+)", r.stderr)
        return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--a", required=True, help="the build to compare against (before)")
    ap.add_argument("--b", required=True, help="the build measured (after)")
    ap.add_argument("--large", default=os.path.join(BENCH, "data", "large.bin"))
    ap.add_argument("--work", default=os.path.join(BENCH, "out", "decode_ab"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--callgrind", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    files = make_inputs(args.a, args.large, args.work)

    failed = False
    print(f"{'input':34} {'A wall':>8} {'B wall':>8} {'B/A wall':>9} {'B/A user':>9}"
          + (f" {'A instr':>14} {'B instr':>14} {'B/A':>7}" if args.callgrind else ""))
    for label, path in files:
        outs = [subprocess.run([v, "-d", "-c", "-T1", path], stdout=subprocess.PIPE,
                               check=True).stdout for v in (args.a, args.b)]
        if outs[0] != outs[1]:
            print(f"{label}: the two builds give different output", file=sys.stderr)
            failed = True
            continue
        timed(args.a, path)  # warm-up
        timed(args.b, path)
        a_runs, b_runs = [], []
        for _ in range(args.rounds):
            a_runs.append(timed(args.a, path))
            b_runs.append(timed(args.b, path))
        wall_ratio = statistics.median(b[0] / a[0] for a, b in zip(a_runs, b_runs))
        user_ratio = statistics.median(b[1] / a[1] for a, b in zip(a_runs, b_runs) if a[1] > 0)
        line = (f"{label:34} {statistics.median(a[0] for a in a_runs):8.3f} "
                f"{statistics.median(b[0] for b in b_runs):8.3f} {wall_ratio:9.3f} {user_ratio:9.3f}")
        if args.callgrind:
            ia, ib = instructions(args.a, path), instructions(args.b, path)
            line += f" {ia:14,} {ib:14,} {ib / ia:7.4f}"
        print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
