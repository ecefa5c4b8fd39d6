#!/usr/bin/env python3
"""Whole-process benchmark of the vrak CLI against the compressors users would pick instead.

For every corpus and every tool/level it measures, as the user feels it (one process per run,
cached input file, output discarded): compression and decompression throughput in MB/s of
uncompressed data, compressed size and ratio, and peak resident memory of each direction.
Each job is run once as a warm-up (that run also writes the compressed file and checks that
decompression gives back the input), then REPEATS more times; the median is reported. Rounds
interleave all tools, so slow drift of the machine hits every tool alike, and every figure is
also given relative to a reference tool measured in the same run (zstd -3 by default).

    python3 bench/bench.py            # full run: table on stdout, bench/out/results.tsv, SVG plots
    python3 bench/bench.py --smoke    # tiny corpus, one round: checks that the script still works
    python3 bench/bench.py --parallel # compression with several threads, and speed per thread count

Installs nothing; peers that are not installed are reported and skipped. Exit status 1 when a
measured program failed or did not give back its input, 0 otherwise.
"""

import argparse
import datetime
import filecmp
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from xml.sax.saxutils import escape

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
MB = 1e6  # throughputs are in 10^6 bytes per second
MAX_BATCH = 10  # most back-to-back runs of one quick job per round


@dataclass
class Tool:
    key: str  # short column label, also used in file names
    label: str  # what the user types, shown in tables and on the plots
    family: str
    package: str  # Debian package that provides it
    comp: list  # argv with "{in}" for the input file; output goes to standard output
    decomp: list  # argv with "{in}" for the compressed file, or None (the I/O floor)
    suffix: str = ""
    cost: int = 1  # rough relative run time, to start the slow warm-ups first


def tool_table(vrak):
    """The measured commands. Compression reads the file {in} and writes standard output; every
    tool runs single-threaded (-T1: the zstd and xz default; vrak takes every processor for a
    large file unless told otherwise), and vrak also as a user runs it, with its default (every
    processor from 1 MiB on)."""
    vd = [vrak, "-d", "-c", "{in}"]
    # -f: zstd passes over an input that is a symbolic link (bench/data/large.bin may be one).
    zc, zd = ["zstd", "-q", "-f", "-c", "-T1"], ["zstd", "-d", "-q", "-c", "{in}"]
    xc, xd = ["xz", "-q", "-c", "-T1"], ["xz", "-d", "-q", "-c", "-T1", "{in}"]
    vc = [vrak, "-c", "-T1"]
    va = [vrak, "-c"]
    return [
        Tool("cat", "cat (I/O floor)", "floor", "coreutils", ["cat", "{in}"], None, cost=0),
        Tool("vk1", "vrak -1 -T1", "vrak", "", vc + ["-1", "{in}"], vd, ".vk", 4),
        Tool("vk6", "vrak -6 -T1", "vrak", "", vc + ["-6", "{in}"], vd, ".vk", 8),
        Tool("vk9", "vrak -9 -T1", "vrak", "", vc + ["-9", "{in}"], vd, ".vk", 20),
        Tool("vk1a", "vrak -1", "vrak-all", "", va + ["-1", "{in}"], vd, ".vk", 4),
        Tool("vk6a", "vrak -6", "vrak-all", "", va + ["-6", "{in}"], vd, ".vk", 8),
        Tool("vk9a", "vrak -9", "vrak-all", "", va + ["-9", "{in}"], vd, ".vk", 20),
        Tool("zs1", "zstd -1", "zstd", "zstd", zc + ["-1", "{in}"], zd, ".zst"),
        Tool("zs3", "zstd -3", "zstd", "zstd", zc + ["-3", "{in}"], zd, ".zst"),
        Tool("zs19", "zstd -19", "zstd", "zstd", zc + ["-19", "{in}"], zd, ".zst", 100),
        Tool("lz4", "lz4 -1", "lz4", "lz4", ["lz4", "-q", "-c", "-1", "{in}"],
             ["lz4", "-d", "-q", "-c", "{in}"], ".lz4"),
        Tool("xz1", "xz -1", "xz", "xz-utils", xc + ["-1", "{in}"], xd, ".xz", 12),
        Tool("xz6", "xz -6", "xz", "xz-utils", xc + ["-6", "{in}"], xd, ".xz", 80),
        Tool("bz9", "bzip2 -9", "bzip2", "bzip2", ["bzip2", "-c", "-9", "{in}"],
             ["bzip2", "-d", "-c", "{in}"], ".bz2", 20),
    ]


# Worker counts of the scaling plot; 0 stands for every processor (-T0).
THREAD_COUNTS = (1, 2, 4, 8, 0)


def parallel_tools(vrak):
    """Compression with several threads: vrak at -1, -6 and -9 and zstd -3 at every count of
    THREAD_COUNTS, and xz -6 with all processors. The key of a scaling point ends in -T and its
    count. Decompression is the single-threaded one of the main table; it checks the round trip."""
    vd = [vrak, "-d", "-c", "{in}"]
    zd = ["zstd", "-d", "-q", "-c", "{in}"]
    tools = []
    for n in THREAD_COUNTS:
        for lv, cost in (("1", 4), ("6", 8), ("9", 20)):
            tools.append(Tool(f"vk{lv}-T{n}", f"vrak -{lv} -T{n}", "vrak", "",
                              [vrak, "-c", f"-{lv}", f"-T{n}", "{in}"], vd, ".vk", cost))
        tools.append(Tool(f"zs3-T{n}", f"zstd -3 -T{n}", "zstd", "zstd",
                          ["zstd", "-q", "-f", "-c", f"-T{n}", "-3", "{in}"], zd, ".zst"))
    tools.append(Tool("xz6-T0", "xz -6 -T0", "xz", "xz-utils", ["xz", "-q", "-c", "-T0", "-6", "{in}"],
                      ["xz", "-d", "-q", "-c", "-T1", "{in}"], ".xz", 30))
    return tools


@dataclass
class Run:
    wall: float
    cpu: float
    rss_kib: int


@dataclass
class Result:
    tool: Tool
    size: int = 0  # compressed bytes (the warm-up output)
    comp: list = field(default_factory=list)
    decomp: list = field(default_factory=list)
    warm: dict = field(default_factory=dict)  # "comp"/"decomp" -> warm-up wall seconds
    error: str = ""


@dataclass
class Corpus:
    name: str
    path: str
    size: int
    kind: str  # "large", "all", "file" or "smoke"
    results: dict = field(default_factory=dict)  # tool key -> Result


# ---------------------------------------------------------------------------------------------
# Running one measured process


def build_runone(out):
    """Compile the small launcher that times a child and reads its peak RSS (see runone.c)."""
    exe = os.path.join(out, "runone")
    src = os.path.join(BENCH, "runone.c")
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(src):
        return exe
    cc = os.environ.get("CC", "cc")
    for extra in (["-static"], []):  # static keeps the launcher's own footprint smallest
        r = subprocess.run([cc, "-O2", *extra, "-o", exe, src], capture_output=True, text=True)
        if r.returncode == 0:
            return exe
    sys.exit(f"bench: cannot compile {src} with {cc}:\n{r.stderr}")


def run_one(runone, argv, stdout_path):
    """Run argv with stdin from /dev/null and stdout into stdout_path. Returns (Run, error)."""
    r = subprocess.run([runone, "/dev/null", stdout_path, *argv], capture_output=True, text=True)
    fields = r.stdout.split()
    if r.returncode != 0 or len(fields) != 5:
        return None, (r.stderr.strip() or f"launcher failed ({r.returncode})")
    wall, user, sys_, rss, status = fields
    if int(status) != 0:
        msg = r.stderr.strip().splitlines()
        how = f"exit status {status}" if int(status) > 0 else f"signal {-int(status)}"
        return None, how + (": " + msg[0] if msg else "")
    return Run(float(wall), float(user) + float(sys_), int(rss)), ""


# ---------------------------------------------------------------------------------------------
# Corpora


def prepare_corpora(args, data):
    os.makedirs(data, exist_ok=True)
    corpora = []
    files = []
    if os.path.isdir(args.corpus):
        files = sorted(f for f in os.listdir(args.corpus)
                       if f != "README.md" and os.path.isfile(os.path.join(args.corpus, f)))
    elif not args.smoke:
        print(f"bench: corpus directory {args.corpus} not found; using the large corpus only",
              file=sys.stderr)

    def write_if_changed(path, blob):
        if not os.path.exists(path) or open(path, "rb").read() != blob:
            with open(path, "wb") as f:
                f.write(blob)

    if args.smoke:
        # A quarter MiB mixing text and binary: the start of every corpus file, or headers.
        blob = b""
        if files:
            for f in files:
                blob += open(os.path.join(args.corpus, f), "rb").read(24 * 1024)
        else:
            for f in sorted(os.listdir("/usr/include")):
                p = os.path.join("/usr/include", f)
                if os.path.isfile(p) and len(blob) < 256 * 1024:
                    blob += open(p, "rb").read()
        path = os.path.join(data, "smoke.bin")
        write_if_changed(path, blob[: 256 * 1024])
        return [Corpus("smoke", path, os.path.getsize(path), "smoke")]

    want = set(args.corpora.split(","))
    if "large" in want:
        subprocess.run(["sh", os.path.join(BENCH, "make_corpus.sh")], check=True,
                       stdout=subprocess.DEVNULL)
        path = os.path.join(data, "large.bin")
        corpora.append(Corpus("large.bin", path, os.path.getsize(path), "large"))
    if files and "all" in want:
        blob = b"".join(open(os.path.join(args.corpus, f), "rb").read() for f in files)
        path = os.path.join(data, "corpus-all.bin")
        write_if_changed(path, blob)
        corpora.append(Corpus(f"all {len(files)} files", path, len(blob), "all"))
    if files and "files" in want:
        for f in files:
            p = os.path.join(args.corpus, f)
            corpora.append(Corpus(f, p, os.path.getsize(p), "file"))
    return corpora


# ---------------------------------------------------------------------------------------------
# Measuring


def measure(corpora, tools, runone, args, scratch, comp_only=False):
    """Warm up, check round trips, then time REPEATS interleaved rounds per corpus (of the
    compression only when comp_only is set; the warm-up still checks the round trip)."""
    failed = False
    for c in corpora:
        # A concurrent process slows short runs measurably (by 10 to 20 % here), so only the large
        # corpus, whose runs last long enough not to show it, uses several lanes.
        pool = ThreadPoolExecutor(max_workers=args.jobs if c.kind == "large" else 1)
        t0 = time.monotonic()
        print(f"bench: {c.name} ({c.size:,} bytes): warm-up and {rounds(args.repeats)}...",
              file=sys.stderr, end="", flush=True)
        for t in tools:
            c.results[t.key] = Result(t)
        packed = {t.key: os.path.join(scratch, f"{c.kind}-{t.key}{t.suffix}") for t in tools}
        unpacked = {t.key: os.path.join(scratch, f"{c.kind}-{t.key}.out") for t in tools}

        # Warm-up compression: writes the compressed files that decompression reads. The slow
        # tools go first so that the lanes finish together.
        def warm_comp(t):
            run, err = run_one(runone, [a.replace("{in}", c.path) for a in t.comp], packed[t.key])
            res = c.results[t.key]
            if err:
                res.error = "compression: " + err
                return
            res.warm["comp"] = run.wall
            if t.decomp:
                res.size = os.path.getsize(packed[t.key])
                if res.size == 0:
                    res.error = "compression wrote nothing"

        list(pool.map(warm_comp, sorted(tools, key=lambda t: -t.cost)))

        # Warm-up decompression: must give back the input byte for byte.
        def warm_decomp(t):
            res = c.results[t.key]
            if res.error or not t.decomp:
                return
            argv = [a.replace("{in}", packed[t.key]) for a in t.decomp]
            run, err = run_one(runone, argv, unpacked[t.key])
            if err:
                res.error = "decompression: " + err
            elif not filecmp.cmp(unpacked[t.key], c.path, shallow=False):
                res.error = "decompression did not give back the input"
            else:
                res.warm["decomp"] = run.wall
            os.remove(unpacked[t.key])

        list(pool.map(warm_decomp, tools))

        # Timed rounds: every job once per round, so drift spreads over all tools alike. Within
        # a round the longest jobs start first (by their warm-up time) to keep the lanes busy. A
        # job shorter than --min-time runs several times back to back in its round, so that quick
        # runs, where process start-up and scheduling noise weigh most, get more samples; on the
        # large corpus any job under a second runs at least three times per round.
        live = [(t, ph) for t in tools for ph in ("comp", "decomp")
                if not c.results[t.key].error and (ph == "comp" or (t.decomp and not comp_only))]
        live.sort(key=lambda job: -c.results[job[0].key].warm[job[1]])
        jobs = [job for _ in range(args.repeats) for job in live]

        def timed(job):
            t, phase = job
            res = c.results[t.key]
            if phase == "comp":
                argv = [a.replace("{in}", c.path) for a in t.comp]
            else:
                argv = [a.replace("{in}", packed[t.key]) for a in t.decomp]
            warm = max(res.warm[phase], 1e-4)
            least = 3 if c.kind == "large" and warm < 1 else 1
            times = min(MAX_BATCH, max(math.ceil(args.min_time / warm), least))
            for _ in range(times):
                run, err = run_one(runone, argv, "/dev/null")
                if err:
                    res.error = f"{phase}ression: {err}"
                    return
                (res.comp if phase == "comp" else res.decomp).append(run)

        list(pool.map(timed, jobs))
        for p in packed.values():
            if os.path.exists(p):
                os.remove(p)
        print(f" {time.monotonic() - t0:.1f} s", file=sys.stderr, flush=True)
        for t in tools:
            if c.results[t.key].error:
                failed = True
                print(f"bench:   {t.label}: {c.results[t.key].error}", file=sys.stderr)
        pool.shutdown()
    return failed


# ---------------------------------------------------------------------------------------------
# Figures


@dataclass
class Row:
    tool: Tool
    comp_mbps: float = math.nan
    comp_spread: float = math.nan  # interquartile range / median of the run times
    comp_cpu: float = math.nan
    decomp_mbps: float = math.nan
    decomp_spread: float = math.nan
    decomp_cpu: float = math.nan
    size: int = 0
    ratio: float = math.nan
    comp_rss: float = math.nan  # KiB
    decomp_rss: float = math.nan
    runs: int = 0
    decomp_runs: int = 0
    error: str = ""


def spread(walls):
    if len(walls) < 2:
        return 0.0
    q1, _, q3 = statistics.quantiles(walls, n=4)
    return (q3 - q1) / statistics.median(walls)


def summarize(c, tools):
    rows = []
    for t in tools:
        res = c.results.get(t.key)
        row = Row(t, error=res.error if res else "not run")
        if res and not res.error and res.comp:
            walls = [r.wall for r in res.comp]
            med = statistics.median(walls)
            row.runs = len(walls)
            row.comp_mbps = c.size / MB / med
            row.comp_spread = spread(walls)
            row.comp_cpu = statistics.median(r.cpu for r in res.comp)
            row.comp_rss = statistics.median(r.rss_kib for r in res.comp)
            if t.decomp and not res.decomp:  # compression timed alone
                row.size = res.size
                row.ratio = c.size / res.size
            elif t.decomp:
                walls = [r.wall for r in res.decomp]
                med = statistics.median(walls)
                row.decomp_runs = len(walls)
                row.decomp_mbps = c.size / MB / med
                row.decomp_spread = spread(walls)
                row.decomp_cpu = statistics.median(r.cpu for r in res.decomp)
                row.decomp_rss = statistics.median(r.rss_kib for r in res.decomp)
                row.size = res.size
                row.ratio = c.size / res.size
            else:  # the floor moves the data once, whichever direction
                row.decomp_mbps, row.decomp_spread = row.comp_mbps, row.comp_spread
                row.decomp_cpu, row.decomp_rss = row.comp_cpu, row.comp_rss
                row.decomp_runs = row.runs
                row.size, row.ratio = c.size, 1.0
        rows.append(row)
    return rows


def rounds(n):
    return f"{n} round" + ("" if n == 1 else "s")


def rel(a, b):
    return a / b if b and not math.isnan(a) and not math.isnan(b) else math.nan


def fmt(v, form, width):
    if isinstance(v, float) and math.isnan(v):
        return "-".rjust(width)
    return format(v, form).rjust(width)


def reference(rows, ref_key):
    return next((r for r in rows if r.tool.key == ref_key and not r.error), None)


# Columns of the stdout table: header, Row attribute, format ("pct": a fraction as percent),
# width, and whether a column relative to the reference follows.
TABLE_COLUMNS = [
    ("comp MB/s", "comp_mbps", ".1f", 10, True),
    ("±", "comp_spread", "pct", 5, False),
    ("dec MB/s", "decomp_mbps", ".1f", 10, True),
    ("±", "decomp_spread", "pct", 5, False),
    ("size", "size", ",", 13, False),
    ("ratio", "ratio", ".3f", 7, True),
    ("comp MiB", "comp_rss", "mib", 9, True),
    ("dec MiB", "decomp_rss", "mib", 8, True),
]


def table(c, rows, ref_key, repeats):
    ref = reference(rows, ref_key)
    lines = [f"{c.name}: {c.size:,} bytes; median of {rounds(repeats)} after a warm-up; "
             f"x = relative to {ref.tool.label if ref else ref_key + ' (missing)'}"]
    head = f"{'tool':<16}"
    for name, _, _, width, relative in TABLE_COLUMNS:
        head += f"{name:>{width}}" + (f"{'x':>6}" if relative else "")
    lines += [head, "-" * len(head)]
    for r in rows:
        if r.error:
            lines.append(f"{r.tool.label:<16}{r.error}")
            continue
        line = f"{r.tool.label:<16}"
        for _, attr, form, width, relative in TABLE_COLUMNS:
            v = getattr(r, attr)
            if form == "pct":
                line += fmt(100 * v, ".0f", width - 1) + "%"
            elif form == "mib":
                line += fmt(v / 1024, ".1f", width)
            else:
                line += fmt(v, form, width)
            if relative:
                line += fmt(rel(v, getattr(ref, attr) if ref else math.nan), ".2f", 6)
        lines.append(line)
    return "\n".join(lines)


def matrix(corpora, summaries, tools, attr, title, form):
    """One line per file, one column per tool: a compact view of the per-file corpora."""
    keys = [t for t in tools if t.decomp or attr != "ratio"]
    w = max(7, max(len(t.key) for t in keys) + 1)
    lines = [title, f"{'file':<16}" + "".join(f"{t.key:>{w}}" for t in keys)]
    for c in corpora:
        byk = {r.tool.key: r for r in summaries[c.name]}
        cells = []
        for t in keys:
            r = byk[t.key]
            cells.append("fail".rjust(w) if r.error else fmt(getattr(r, attr), form, w))
        lines.append(f"{c.name[:15]:<16}" + "".join(cells))
    return "\n".join(lines)


# Columns of the TSV: name, Row attribute, format, whether a column relative to the reference
# follows (named with the suffix _x).
TSV_FIELDS = [
    ("comp_runs", "runs", "d", False), ("comp_MBps", "comp_mbps", ".3f", True),
    ("comp_spread", "comp_spread", ".4f", False), ("comp_cpu_s", "comp_cpu", ".4f", True),
    ("decomp_runs", "decomp_runs", "d", False), ("decomp_MBps", "decomp_mbps", ".3f", True),
    ("decomp_spread", "decomp_spread", ".4f", False), ("decomp_cpu_s", "decomp_cpu", ".4f", True),
    ("size", "size", "d", True), ("ratio", "ratio", ".4f", True),
    ("comp_rss_KiB", "comp_rss", ".0f", True), ("decomp_rss_KiB", "decomp_rss", ".0f", True),
]


def tsv_header():
    cols = ["corpus", "corpus_bytes", "tool"]
    for name, _, _, relative in TSV_FIELDS:
        cols += [name] + ([name + "_x"] if relative else [])
    return cols + ["error"]


def tsv_rows(c, rows, ref_key):
    ref = reference(rows, ref_key)
    n = lambda v, form: "" if isinstance(v, float) and math.isnan(v) else format(v, form)
    for r in rows:
        cells = [c.name, str(c.size), r.tool.label]
        for _, attr, form, relative in TSV_FIELDS:
            v = getattr(r, attr) if not r.error else math.nan
            cells.append(n(v, form))
            if relative:
                cells.append(n(rel(v, getattr(ref, attr) if ref else math.nan), ".4f"))
        yield cells + [r.error.replace("\t", " ")]


# ---------------------------------------------------------------------------------------------
# Plot


COLOURS = {"vrak": "#d62728", "vrak-all": "#8c1a1a", "zstd": "#1f77b4", "lz4": "#2ca02c",
           "xz": "#9467bd",
           "bzip2": "#ff7f0e", "floor": "#7f7f7f"}


def svg_plot(path, title, subtitle, rows):
    pw, ph = 470, 360  # plot area of one panel
    ml, mt, gap = 70, 78, 90
    width, height = ml + 2 * pw + gap + 30, mt + ph + 62
    pts = [r for r in rows if not r.error and r.tool.decomp]
    floor = next((r for r in rows if not r.error and r.tool.family == "floor"), None)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="DejaVu Sans, Arial, sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="24" text-anchor="middle" font-size="16" font-weight="bold">'
           f'{escape(title)}</text>',
           f'<text x="{width / 2}" y="44" text-anchor="middle" fill="#444">'
           f'{escape(subtitle)}</text>']
    if not pts:
        out.append(f'<text x="{width / 2}" y="{height / 2}" text-anchor="middle">no results</text>')
    ratios = [r.ratio for r in pts] or [1.0]
    ylo = math.floor(min(ratios + [1.0]) * 2) / 2
    yhi = math.ceil(max(ratios) * 1.06 * 2) / 2
    if yhi <= ylo:
        yhi = ylo + 0.5
    ystep = next(s for s in (0.1, 0.25, 0.5, 1, 2, 5, 10) if (yhi - ylo) / s <= 10)

    for panel, (attr, xname) in enumerate((("comp_mbps", "compression"),
                                           ("decomp_mbps", "decompression"))):
        x0 = ml + panel * (pw + gap)
        speeds = [getattr(r, attr) for r in pts] + ([floor.comp_mbps] if floor else [])
        speeds = [s for s in speeds if s > 0 and not math.isnan(s)] or [1.0, 10.0]
        dlo = math.floor(math.log10(min(speeds) / 1.5))
        dhi = math.ceil(math.log10(max(speeds) * 1.5))
        sx = lambda v: x0 + (math.log10(v) - dlo) / (dhi - dlo) * pw
        sy = lambda v: mt + ph - (v - ylo) / (yhi - ylo) * ph
        out.append(f'<rect x="{x0}" y="{mt}" width="{pw}" height="{ph}" fill="none" '
                   'stroke="#333"/>')
        for d in range(dlo, dhi + 1):  # decades, with 2 and 5 as minor ticks
            for m in (1, 2, 5):
                v = m * 10 ** d
                if not (10 ** dlo <= v <= 10 ** dhi):
                    continue
                x = sx(v)
                out.append(f'<line x1="{x:.1f}" y1="{mt}" x2="{x:.1f}" y2="{mt + ph}" '
                           f'stroke="{"#ddd" if m == 1 else "#f0f0f0"}"/>')
                lab = f"{v:g}" if v < 1 else f"{v:.0f}"
                out.append(f'<text x="{x:.1f}" y="{mt + ph + 16}" text-anchor="middle" '
                           f'font-size="{11 if m == 1 else 9}" fill="#444">{lab}</text>')
        y = ylo
        while y <= yhi + 1e-9:
            out.append(f'<line x1="{x0}" y1="{sy(y):.1f}" x2="{x0 + pw}" y2="{sy(y):.1f}" '
                       'stroke="#eee"/>')
            out.append(f'<text x="{x0 - 6}" y="{sy(y) + 4:.1f}" text-anchor="end" '
                       f'fill="#444">{y:g}</text>')
            y += ystep
        out.append(f'<text x="{x0 + pw / 2}" y="{mt + ph + 40}" text-anchor="middle">'
                   f'{xname} speed, MB/s of uncompressed data (log scale)</text>')
        out.append(f'<text transform="translate({x0 - 42},{mt + ph / 2}) rotate(-90)" '
                   f'text-anchor="middle">compression ratio (original / compressed)</text>')
        if floor and not math.isnan(floor.comp_mbps):
            x = sx(floor.comp_mbps)
            out.append(f'<line x1="{x:.1f}" y1="{mt}" x2="{x:.1f}" y2="{mt + ph}" '
                       f'stroke="{COLOURS["floor"]}" stroke-dasharray="5,4"/>')
            out.append(f'<text x="{x - 4:.1f}" y="{mt + 14}" text-anchor="end" font-size="11" '
                       f'fill="{COLOURS["floor"]}">I/O floor (cat)</text>')
        # One polyline per family, levels in order, so each tool's trade-off curve shows.
        for fam in dict.fromkeys(r.tool.family for r in pts):
            fp = [r for r in pts if r.tool.family == fam]
            if len(fp) > 1:
                coords = " ".join(f"{sx(getattr(r, attr)):.1f},{sy(r.ratio):.1f}" for r in fp)
                out.append(f'<polyline points="{coords}" fill="none" stroke="{COLOURS[fam]}" '
                           f'stroke-opacity="0.35" stroke-width="1.5"/>')
        placed = []  # label boxes already used, to keep labels apart
        for r in pts:
            x, y = sx(getattr(r, attr)), sy(r.ratio)
            placed.append((x - 5, y - 5, x + 5, y + 5))
        for r in pts:
            x, y = sx(getattr(r, attr)), sy(r.ratio)
            bold = r.tool.family.startswith("vrak")
            col = COLOURS[r.tool.family]
            out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{5 if bold else 4}" fill="{col}"/>')
            w, h = 6.6 * len(r.tool.label) + 4, 13
            best = None
            for dx, dy in ((8, -6), (8, 12), (-8 - w, -6), (-8 - w, 12), (-w / 2, -10),
                           (-w / 2, 22), (12, 3), (-12 - w, 3)):
                box = (x + dx, y + dy - h + 2, x + dx + w, y + dy + 2)
                inside = x0 <= box[0] and box[2] <= x0 + pw and mt <= box[1] and box[3] <= mt + ph
                hits = sum(1 for b in placed if not (box[2] < b[0] or b[2] < box[0] or
                                                     box[3] < b[1] or b[3] < box[1]))
                score = hits + (0 if inside else 10)
                if best is None or score < best[0]:
                    best = (score, dx, dy, box)
            _, dx, dy, box = best
            placed.append(box)
            out.append(f'<text x="{x + dx:.1f}" y="{y + dy:.1f}" fill="{col}" '
                       f'{"font-weight=" + chr(34) + "bold" + chr(34) if bold else ""}>'
                       f'{escape(r.tool.label)}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def scaling_series(rows, nproc):
    """From the rows of parallel_tools: {label: [(workers, MB/s), ...]} per scaled tool, the
    count 0 (all processors) placed at nproc."""
    series = {}
    for r in rows:
        m = re.fullmatch(r"(.*) -T(\d+)", r.tool.label)
        if r.error or not m or r.tool.key.startswith("xz") or math.isnan(r.comp_mbps):
            continue
        n = int(m.group(2)) or nproc
        series.setdefault(m.group(1), []).append((n, r.comp_mbps))
    for pts in series.values():
        pts.sort()
    return series


SERIES_COLOURS = {"vrak -1": "#ff9896", "vrak -6": "#d62728", "vrak -9": "#8c1a1a",
                  "zstd -3": "#1f77b4"}


def svg_threads(path, title, subtitle, series, nproc):
    """Compression speed against the number of workers, both on log scales."""
    pw, ph, ml, mt = 560, 380, 80, 70
    width, height = ml + pw + 170, mt + ph + 62
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="DejaVu Sans, Arial, sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="24" text-anchor="middle" font-size="16" font-weight="bold">'
           f'{escape(title)}</text>',
           f'<text x="{width / 2}" y="44" text-anchor="middle" fill="#444">'
           f'{escape(subtitle)}</text>',
           f'<rect x="{ml}" y="{mt}" width="{pw}" height="{ph}" fill="none" stroke="#333"/>']
    speeds = [v for pts in series.values() for _, v in pts] or [1.0, 10.0]
    dlo = math.floor(math.log10(min(speeds) / 1.3))
    dhi = math.ceil(math.log10(max(speeds) * 1.3))
    counts = sorted({n for pts in series.values() for n, _ in pts} | {1, nproc})
    xhi = math.log2(max(counts)) or 1
    sx = lambda n: ml + math.log2(n) / xhi * pw
    sy = lambda v: mt + ph - (math.log10(v) - dlo) / (dhi - dlo) * ph
    for n in counts:
        x = sx(n)
        out.append(f'<line x1="{x:.1f}" y1="{mt}" x2="{x:.1f}" y2="{mt + ph}" stroke="#eee"/>')
        lab = f"{n} (all)" if n == nproc else str(n)
        out.append(f'<text x="{x:.1f}" y="{mt + ph + 16}" text-anchor="middle" fill="#444">'
                   f'{lab}</text>')
    for d in range(dlo, dhi + 1):
        for m in (1, 2, 5):
            v = m * 10 ** d
            if not (10 ** dlo <= v <= 10 ** dhi):
                continue
            y = sy(v)
            out.append(f'<line x1="{ml}" y1="{y:.1f}" x2="{ml + pw}" y2="{y:.1f}" '
                       f'stroke="{"#ddd" if m == 1 else "#f0f0f0"}"/>')
            out.append(f'<text x="{ml - 6}" y="{y + 4:.1f}" text-anchor="end" '
                       f'font-size="{11 if m == 1 else 9}" fill="#444">{v:g}</text>')
    out.append(f'<text x="{ml + pw / 2}" y="{mt + ph + 40}" text-anchor="middle">'
               'worker threads (-T, log scale)</text>')
    out.append(f'<text transform="translate({ml - 52},{mt + ph / 2}) rotate(-90)" '
               'text-anchor="middle">compression speed, MB/s (log scale)</text>')
    for i, (name, pts) in enumerate(series.items()):
        col = SERIES_COLOURS.get(name, "#555")
        coords = " ".join(f"{sx(n):.1f},{sy(v):.1f}" for n, v in pts)
        out.append(f'<polyline points="{coords}" fill="none" stroke="{col}" stroke-width="2"/>')
        for n, v in pts:
            out.append(f'<circle cx="{sx(n):.1f}" cy="{sy(v):.1f}" r="4" fill="{col}"/>')
        ly = mt + 16 + 34 * i  # room for the figure under each name
        out.append(f'<line x1="{ml + pw + 16}" y1="{ly - 4}" x2="{ml + pw + 40}" y2="{ly - 4}" '
                   f'stroke="{col}" stroke-width="2"/>')
        top = f"{pts[-1][1]:.0f} MB/s at {pts[-1][0]}" if pts else ""
        out.append(f'<text x="{ml + pw + 46}" y="{ly}" fill="{col}">{escape(name)}</text>')
        out.append(f'<text x="{ml + pw + 46}" y="{ly + 11}" font-size="9" fill="#666">'
                   f'{escape(top)}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def speedups(rows):
    """Lines "label: -T0 is N.NNx -T1" for every scaled tool measured at both."""
    by = {r.tool.label: r for r in rows if not r.error}
    lines = []
    for label in by:
        if label.endswith(" -T1") and label[:-4] + " -T0" in by:
            one, all_ = by[label], by[label[:-4] + " -T0"]
            lines.append(f"  {label[:-4]}: -T0 {rel(all_.comp_mbps, one.comp_mbps):.2f}x -T1, "
                         f"{all_.comp_cpu:.2f} cpu s, {all_.comp_rss / 1024:.1f} MiB")
    return lines


# ---------------------------------------------------------------------------------------------
# Machine description


def machine():
    cpu = platform.processor() or "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    nproc = len(os.sched_getaffinity(0))
    return f"{os.cpu_count()} CPUs (nproc {nproc}), {cpu}, Linux {os.uname().release}"


def versions(tools, vrak):
    out = []
    probes = {"zstd": ["zstd", "--version"], "lz4": ["lz4", "--version"], "xz": ["xz", "--version"],
              "bzip2": ["bzip2", "--help"]}
    for fam, argv in probes.items():
        if any(t.family == fam for t in tools):
            r = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            m = re.search(r"(\d+\.\d+\.\d+)", r.stdout + r.stderr)
            out.append(f"{fam} {m.group(1) if m else '(version unknown)'}")
    if any(t.family == "vrak" for t in tools):
        r = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %cs"], capture_output=True,
                           text=True)
        out.append(f"vrak at commit {r.stdout.strip() or 'unknown'} ({vrak})")
    return out


# ---------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vrak", default=os.path.join(ROOT, "build", "release", "vrak"),
                    help="vrak binary to measure (default: build/release/vrak in the repository)")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"),
                    help="directory of test files (default: ../shared/corpus)")
    ap.add_argument("--corpora", default="large,all,files",
                    help="which corpora to run, comma-separated from large, all, files")
    ap.add_argument("--repeats", type=int, default=5, help="timed runs per job after the warm-up")
    ap.add_argument("--min-time", type=float, default=0.1,
                    help="a job quicker than this runs several times per round, up to "
                    f"{MAX_BATCH} (seconds)")
    ap.add_argument("--jobs", type=int, default=3,
                    help="measured processes running at once on the large corpus (each tool is "
                    "single-threaded; the smaller corpora always run one at a time)")
    ap.add_argument("--ref", default="zs3", help="key of the reference tool (default zs3, zstd -3)")
    ap.add_argument("--out", default=os.path.join(BENCH, "out"), help="directory for the results")
    ap.add_argument("--smoke", action="store_true",
                    help="tiny corpus, one repeat, one job at a time: checks the script in seconds")
    ap.add_argument("--parallel", action="store_true",
                    help="compression with several threads on the large corpus (or the smoke "
                    "corpus with --smoke), one process at a time: a table and "
                    "plot-threads.svg, speed against the number of workers")
    args = ap.parse_args()
    if args.smoke:
        args.repeats, args.jobs = 1, 1
    if args.parallel:
        args.jobs, args.corpora = 1, "large"
        if args.ref == "zs3":
            args.ref = "zs3-T1"
    if args.repeats < 1 or args.jobs < 1:
        ap.error("--repeats and --jobs must be at least 1")
    unknown = set(args.corpora.split(",")) - {"large", "all", "files"}
    if unknown:
        ap.error("unknown corpora: " + ", ".join(sorted(unknown)))

    start = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    scratch = os.path.join(args.out, "scratch")
    os.makedirs(scratch, exist_ok=True)
    runone = build_runone(args.out)

    vrak = os.path.abspath(args.vrak)
    tools, missing = [], []
    for t in (parallel_tools(vrak) if args.parallel else tool_table(vrak)):
        exe = t.comp[0]
        if (os.access(exe, os.X_OK) if os.sep in exe else shutil.which(exe)):
            tools.append(t)
        else:
            missing.append(t)
    for exe in dict.fromkeys(t.comp[0] for t in missing):
        t = next(t for t in missing if t.comp[0] == exe)
        where = (f"Debian package {t.package}" if t.package else
                 "build it with cmake --preset release && cmake --build --preset release, "
                 "or pass --vrak")
        print(f"bench: {exe} not found ({where}); skipping "
              + ", ".join(m.label for m in missing if m.comp[0] == exe), file=sys.stderr)

    corpora = prepare_corpora(args, os.path.join(BENCH, "data"))
    failed = measure(corpora, tools, runone, args, scratch, comp_only=args.parallel)

    date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    desc = machine()
    header = [f"vrak benchmark, {date}", f"machine: {desc}",
              "tools: " + ", ".join(versions(tools, vrak)),
              "method: whole-process wall time, cached input, output to /dev/null; MB = 10^6 bytes",
              f"  median of {rounds(args.repeats)} after a warm-up; runs quicker than "
              f"{args.min_time:g} s repeated within a round; large corpus {args.jobs} process"
              f"{'es' if args.jobs > 1 else ''} "
              "at a time, the others one",
              "  ± = interquartile range of the run times / median; "
              "MiB = peak resident memory"]
    if missing:
        header.append("missing: " + ", ".join(t.label for t in missing))
    summaries = {c.name: summarize(c, tools) for c in corpora}
    if args.parallel:
        return report_parallel(args, corpora, summaries, header, date, desc, scratch, start,
                               failed)
    blocks = ["\n".join(header)]
    for c in corpora:
        if c.kind != "file":
            blocks.append(table(c, summaries[c.name], args.ref, args.repeats))
    files = [c for c in corpora if c.kind == "file"]
    if files:
        for attr, what, form in (("ratio", "compression ratio", ".3f"),
                                 ("comp_mbps", "compression MB/s", ".1f"),
                                 ("decomp_mbps", "decompression MB/s", ".1f")):
            blocks.append(matrix(files, summaries, tools, attr, "per file: " + what, form))
    text = "\n\n".join(blocks)
    print(text)
    with open(os.path.join(args.out, "results.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.out, "results.tsv"), "w") as f:
        f.write("\t".join(tsv_header()) + "\n")
        for c in corpora:
            for row in tsv_rows(c, summaries[c.name], args.ref):
                f.write("\t".join(row) + "\n")
    plots = []
    for c in corpora:
        if c.kind != "file":
            p = os.path.join(args.out, f"plot-{c.kind}.svg")
            svg_plot(p, f"vrak and its peers on {c.name} ({c.size / MB:.1f} MB)",
                     f"{date}; {desc}; median of {rounds(args.repeats)}", summaries[c.name])
            plots.append(p)
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"\nwrote {os.path.join(args.out, 'results.tsv')}, " + ", ".join(plots) +
          f" in {time.monotonic() - start:.0f} s", file=sys.stderr)
    return 1 if failed else 0


def report_parallel(args, corpora, summaries, header, date, desc, scratch, start, failed):
    nproc = len(os.sched_getaffinity(0))
    header[4] = (f"  median of {rounds(args.repeats)} after a warm-up, one process at a time; "
                 f"-T0: all {nproc} processors; compression only (the warm-up checks the round "
                 "trip)")
    blocks = ["\n".join(header)]
    plots = []
    for c in corpora:
        rows = summaries[c.name]
        blocks.append(table(c, rows, args.ref, args.repeats))
        blocks.append("speed-ups:\n" + "\n".join(speedups(rows)))
        p = os.path.join(args.out, "plot-threads.svg")
        svg_threads(p, f"Compression speed by worker threads on {c.name} ({c.size / MB:.1f} MB)",
                    f"{date}; {desc}; median of {rounds(args.repeats)}",
                    scaling_series(rows, nproc), nproc)
        plots.append(p)
    text = "\n\n".join(blocks)
    print(text)
    with open(os.path.join(args.out, "results-parallel.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.out, "results-parallel.tsv"), "w") as f:
        f.write("\t".join(tsv_header()) + "\n")
        for c in corpora:
            for row in tsv_rows(c, summaries[c.name], args.ref):
                f.write("\t".join(row) + "\n")
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"\nwrote {os.path.join(args.out, 'results-parallel.tsv')}, " + ", ".join(plots) +
          f" in {time.monotonic() - start:.0f} s", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
