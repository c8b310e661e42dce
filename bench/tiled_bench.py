#!/usr/bin/env python3
"""The tiled run against the one-piece run, on synthetic contour rasters.

Side by side on one raster (by default 30000 x 30000, 0.9 Gpx): the
one-piece run and the tiled run within --max-memory, each as a whole
command-line run (NAME_c4.raw in, GeoTIFF out, smoothing 3): wall time,
peak resident size (wait4, or /usr/bin/time -v), their ratios, and the
MD5 of both DEMs, which must be equal.

With --big, the tiled run alone on a larger raster (by default
46341 x 46341, 2 Gpx) within the budget: its wall time and peak resident
size; and, as its check, the one-piece and the tiled runs on a band of its
first lines (the whole width), whose DEMs must be equal.

    python3 bench/tiled_bench.py --build-dir build [--size 8000x8000]
        [--budget 2G] [--runs N] [--big] [--big-size 46341x46341]
        [--band-lines 2048] [--no-side-by-side] [--work DIR] [--keep]

The inputs and outputs go to DIR (default BUILD/bench-tiled); a big run
needs its raster's size about 5 times over on disk (the input, the
scratch folder's strips, the DEM), and the generator holds the raster
twice in memory while it makes it.
"""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SEED = 1
BANDS = 100
SMOOTHING = 3
TIME_V = "/usr/bin/time"


def fail(message):
    print("tiled_bench: " + message, file=sys.stderr)
    sys.exit(1)


def size_of(text):
    m = re.fullmatch(r"(\d+)x(\d+)", text)
    if not m:
        fail("--size takes LINESxCOLS, not " + text)
    return int(m.group(1)), int(m.group(2))


def generate(args, folder, name, lines, cols):
    """NAME_c4.raw and NAME_c4.txt in folder, made once."""
    raw = os.path.join(folder, name + "_c4.raw")
    if os.path.exists(raw) and os.path.getsize(raw) == 4 * lines * cols:
        return raw
    root = os.path.dirname(folder)
    subprocess.run([args.synth, "--root", root, "--folder", os.path.basename(folder), "--name", name,
                    "--size", "%dx%d" % (lines, cols), "--seed", str(SEED), "--bands", str(BANDS),
                    "--smoothing", str(SMOOTHING)], check=True, stdout=subprocess.DEVNULL)
    return raw


def band_of(raw, folder, name, lines, cols, band_lines):
    """The first band_lines lines of a NAME_c4.raw as a raster of its own."""
    out = os.path.join(folder, name + "_c4.raw")
    want = 4 * band_lines * cols
    if not (os.path.exists(out) and os.path.getsize(out) == want):
        with open(raw, "rb") as fin, open(out, "wb") as fout:
            left = want
            while left > 0:
                chunk = fin.read(min(left, 64 << 20))
                if not chunk:
                    fail(raw + " is shorter than its descriptor says")
                fout.write(chunk)
                left -= len(chunk)
    with open(raw[:-4] + ".txt") as f:
        words = f.read().split()
    words[0] = str(band_lines)
    with open(out[:-4] + ".txt", "w") as f:
        f.write("\n".join(words) + "\n")
    return out


def md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(16 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def run_once(args, raw, out, extra, env_extra=None):
    """One run of the command line: wall seconds, peak RSS bytes, stderr."""
    for p in (out, out + ".aux.xml"):
        if os.path.exists(p):
            os.remove(p)
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    for k in list(env):
        if k.startswith("TALVERON_"):
            del env[k]
    env["TALVERON_TIMINGS"] = "1"
    env.update(env_extra or {})
    use_time = os.access(TIME_V, os.X_OK)
    cmd = ([TIME_V, "-v"] if use_time else []) + [args.talveron, raw, out, "--smoothing", str(SMOOTHING)] + extra
    with tempfile.TemporaryFile() as ferr:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=ferr, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        ferr.seek(0)
        err = ferr.read().decode("utf-8", "replace")
    if code != 0:
        fail("talveron failed (exit status %d): %s\n%s" % (code, " ".join(cmd), err))
    rss_kb = usage.ru_maxrss
    if use_time:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
        if m:
            rss_kb = int(m.group(1))
    said = "\n".join(l for l in err.splitlines() if l.startswith("talveron: ") and not
                     re.match(r"talveron: (timing |threads |tiled run: )", l))
    plan = re.search(r"^talveron: tiled run: (.*)$", err, re.M)
    if "--max-memory" in extra and plan is None:
        fail("the run with --max-memory %s was not tiled: give a smaller --budget" % args.budget)
    if plan is not None:
        args.plans[" ".join(extra)] = plan.group(1)
    return wall, rss_kb * 1024, said


def measure(args, raw, out, extra, runs, env_extra=None):
    walls, rss, said = [], [], None
    for _ in range(runs):
        w, r, s = run_once(args, raw, out, extra, env_extra)
        walls.append(w)
        rss.append(r)
        said = s
    return statistics.median(walls), statistics.median(rss), said, md5(out)


def mib(b):
    return "%.0f MiB" % (b / 1048576.0)


def side_by_side(args, work):
    lines, cols = size_of(args.size)
    name = "tiled%dx%d" % (lines, cols)
    raw = generate(args, work, name, lines, cols)
    out_one = os.path.join(work, name + "_one.tif")
    out_tiled = os.path.join(work, name + "_tiled.tif")
    print("%d x %d (%.2f Gpx), %d bands, smoothing %d, %d threads, %d run(s) each, budget %s"
          % (lines, cols, lines * cols / 1e9, BANDS, SMOOTHING, args.threads, args.runs, args.budget))
    one = measure(args, raw, out_one, [], args.runs)
    tiled = measure(args, raw, out_tiled, ["--max-memory", args.budget, "--scratch", work], args.runs)
    print("%-10s %12s %14s  %s" % ("run", "wall (s)", "peak RSS", "DEM md5"))
    print("%-10s %12.2f %14s  %s" % ("one-piece", one[0], mib(one[1]), one[3]))
    print("%-10s %12.2f %14s  %s" % ("tiled", tiled[0], mib(tiled[1]), tiled[3]))
    print("%-10s %12.2f %14.2f" % ("ratio", tiled[0] / one[0], tiled[1] / one[1]))
    same = one[3] == tiled[3]
    # The tiled run's own warnings (a gap-filling window above its budget)
    # are shown, not compared.
    notes = [l for l in tiled[2].splitlines() if l.startswith("talveron: warning: tiled run:")]
    said_same = one[2] == "\n".join(l for l in tiled[2].splitlines() if l not in notes)
    for l in notes:
        print("tiled run's warning: " + l[len("talveron: warning: tiled run: "):])
    within = tiled[1] <= parse_budget(args.budget)
    print("tiled peak within the budget: %s" % ("yes" if within else "NO"))
    if not said_same:
        print("one-piece said:\n" + one[2] + "\ntiled said:\n" + tiled[2])
    print("tiled plan: " + args.plans.get(" ".join(["--max-memory", args.budget, "--scratch", work]), "?"))
    print("identical DEMs: %s; the same summary: %s" % ("yes" if same else "NO", "yes" if said_same else "NO"))
    if not args.keep:
        for p in (out_one, out_tiled):
            os.remove(p)
    return same and said_same


def big_row(args, work):
    lines, cols = size_of(args.big_size)
    name = "tiled%dx%d" % (lines, cols)
    raw = generate(args, work, name, lines, cols)
    out = os.path.join(work, name + "_tiled.tif")
    print("%d x %d (%.2f Gpx) tiled within %s, %d threads" % (lines, cols, lines * cols / 1e9, args.budget,
                                                             args.threads))
    wall, rss, said, digest = measure(args, raw, out, ["--max-memory", args.budget, "--scratch", work], 1)
    for l in said.splitlines():
        if l.startswith("talveron: warning: tiled run:"):
            print("tiled run's warning: " + l[len("talveron: warning: tiled run: "):])
    print("%-24s %12s %14s" % ("run", "wall (s)", "peak RSS"))
    print("%-24s %12.2f %14s" % ("tiled, whole raster", wall, mib(rss)))
    if not args.keep:
        os.remove(out)
    # The check: a band of its first lines, at its whole width, both ways.
    band = band_of(raw, work, name + "_band%d" % args.band_lines, lines, cols, args.band_lines)
    b_one = os.path.join(work, name + "_band_one.tif")
    b_tiled = os.path.join(work, name + "_band_tiled.tif")
    one = measure(args, band, b_one, [], 1)
    # In strips of the whole raster's height, even where the band would fit
    # the budget in one piece.
    whole_plan = args.plans.get(" ".join(["--max-memory", args.budget, "--scratch", work]), "")
    m = re.search(r"strips of (\d+) lines", whole_plan)
    tiled = measure(args, band, b_tiled, ["--max-memory", args.budget, "--scratch", work], 1,
                    {"TALVERON_TILE_LINES": m.group(1)} if m else None)
    print("%-24s %12.2f %14s  %s" % ("band %d lines, one-piece" % args.band_lines, one[0], mib(one[1]), one[3]))
    print("%-24s %12.2f %14s  %s" % ("band %d lines, tiled" % args.band_lines, tiled[0], mib(tiled[1]), tiled[3]))
    same = one[3] == tiled[3]
    print("band: identical DEMs: %s; whole raster's peak within the budget: %s"
          % ("yes" if same else "NO", "yes" if rss <= parse_budget(args.budget) else "NO"))
    if not args.keep:
        for p in (b_one, b_tiled, band, band[:-4] + ".txt"):
            os.remove(p)
    return same and rss <= parse_budget(args.budget)


def parse_budget(text):
    m = re.fullmatch(r"([0-9.]+)([KMGT]?)(i?B)?", text, re.I)
    if not m:
        fail("--budget takes a size such as 2G, not " + text)
    return float(m.group(1)) * 1024 ** " KMGT".index((m.group(2) or " ").upper())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--talveron")
    ap.add_argument("--synth")
    ap.add_argument("--size", default="30000x30000", help="LINESxCOLS of the side-by-side raster")
    ap.add_argument("--budget", default="2G", help="--max-memory of the tiled runs")
    ap.add_argument("--runs", type=int, default=1, help="runs of each side, the median shown")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--big", action="store_true", help="also the tiled run on --big-size and its band check")
    ap.add_argument("--big-size", default="46341x46341")
    ap.add_argument("--band-lines", type=int, default=2048)
    ap.add_argument("--no-side-by-side", action="store_true")
    ap.add_argument("--work")
    ap.add_argument("--keep", action="store_true", help="keep the DEMs")
    args = ap.parse_args()
    args.plans = {}
    build = os.path.abspath(args.build_dir)
    args.talveron = args.talveron or os.path.join(build, "talveron")
    args.synth = args.synth or os.path.join(build, "synth_contours")
    for exe in (args.talveron, args.synth):
        if not os.access(exe, os.X_OK):
            fail(exe + " is missing: build it first")
    work = os.path.abspath(args.work or os.path.join(build, "bench-tiled"))
    os.makedirs(work, exist_ok=True)
    ok = True
    if not args.no_side_by_side:
        ok = side_by_side(args, work) and ok
    if args.big:
        ok = big_row(args, work) and ok
    if not ok:
        fail("the tiled run did not give the one-piece run's DEM, or went over its budget")


if __name__ == "__main__":
    main()
