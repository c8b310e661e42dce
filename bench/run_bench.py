#!/usr/bin/env python3
"""Benchmark of talveron on synthetic contour rasters.

Makes its inputs with synth_contours (one terrain seed for every case, so
that sizes and band counts compare the same landscape), runs the built
talveron on each with piped answers and TALVERON_TIMINGS=1, and reports:

  * wall time (median of several runs), peak resident memory and peak bytes
    per pixel of every case;
  * the time of each phase, from the program's own timing lines;
  * the whole run against its I/O floor (io_floor), and against
    gdal_fillnodata.py on the 4000 x 4000 raster;
  * scaling ratios computed side by side in this run: time at 4x the pixels
    over time at 1x, and at 10x the bands over 1x, per phase and whole run;
  * the refined mode (TALVERON_REFINED=1) against the standard run on the
    same raster, in the same rounds;
  * the fast phases against their literal versions (phase_bench) at small
    sizes.

The cases run in rounds, each case once a round with its I/O floor right
after it, and every ratio is the median of the ratios within rounds: the
load of a shared machine drifts over the minutes a benchmark takes, and so
bears alike on both terms of a ratio.

It prints a table and writes every figure to bench-results.csv in the build
directory.  It refuses a build that is not Release unless
--allow-non-release is given, and then flags every figure.

Usage (normally through the build: cmake --build build --target bench):
  run_bench.py --build-dir BUILD [--quick] [--runs N] [--threads N]
               [--work-dir DIR] [--csv FILE] [--no-phase-bench]
               [--allow-non-release]
Only the Python 3 standard library is used.
"""

import argparse
import csv
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PHASES = ["dialogue", "reading", "labelling", "interpolation", "dilation",
          "averaging", "smoothing", "output"]
SEED = 1
EMPTY_VALUE = 10000000

# name, lines, cols, bands, smoothing, half_beyond, runs
FULL_CASES = [
    ("size500", 500, 500, 30, 3, False, 5),
    ("size1000", 1000, 1000, 30, 3, False, 5),
    ("size2000", 2000, 2000, 30, 3, False, 3),
    ("size4000", 4000, 4000, 30, 3, False, 3),
    ("bands300_size2000", 2000, 2000, 300, 3, False, 3),
    ("bands300_size4000", 4000, 4000, 300, 3, False, 3),
    ("smooth1_size2000", 2000, 2000, 30, 1, False, 3),
    ("smooth5_size2000", 2000, 2000, 30, 5, False, 3),
    ("half_size1000", 1000, 1000, 30, 3, True, 3),
    ("half_size2000", 2000, 2000, 30, 3, True, 3),
]
QUICK_CASES = [
    ("size250", 250, 250, 30, 3, False, 3),
    ("size500", 500, 500, 30, 3, False, 3),
    ("size1000", 1000, 1000, 30, 3, False, 3),
    ("bands300_size1000", 1000, 1000, 300, 3, False, 3),
    ("smooth1_size500", 500, 500, 30, 1, False, 3),
    ("smooth5_size500", 500, 500, 30, 5, False, 3),
    ("half_size500", 500, 500, 30, 3, True, 3),
    ("half_size1000", 1000, 1000, 30, 3, True, 3),
]
# About a billion pixels, opt-in (--gpx): one run, it takes minutes and
# most of 24 GB.
GPX_CASES = [
    ("size32768", 32768, 32768, 100, 3, False, 1),
]
# (label, base case, scaled case)
FULL_RATIOS = [
    ("4x pixels 500->1000", "size500", "size1000"),
    ("4x pixels 1000->2000", "size1000", "size2000"),
    ("4x pixels 2000->4000", "size2000", "size4000"),
    ("4x pixels 2000->4000, 300 bands", "bands300_size2000", "bands300_size4000"),
    ("4x pixels 1000->2000, half beyond", "half_size1000", "half_size2000"),
    ("10x bands at 2000", "size2000", "bands300_size2000"),
    ("10x bands at 4000", "size4000", "bands300_size4000"),
]
QUICK_RATIOS = [
    ("4x pixels 250->500", "size250", "size500"),
    ("4x pixels 500->1000", "size500", "size1000"),
    ("4x pixels 500->1000, half beyond", "half_size500", "half_size1000"),
    ("10x bands at 1000", "size1000", "bands300_size1000"),
]
# Cases also run in the refined mode, in a pair of their own after their
# standard run and its floor.
FULL_REFINED = ["size4000", "bands300_size4000"]
QUICK_REFINED = ["size1000"]
FULL_PHASE_BENCH = [(300, 9, 3), (1000, 3, 1)]   # size, repeats, literal repeats
QUICK_PHASE_BENCH = [(300, 7, 1)]

# A ratio of two phase times is shown only when the base time is at least
# this long; below it the figure is timer noise.
MIN_RATIO_BASE = 0.002


def fail(message):
    print("run_bench: " + message, file=sys.stderr)
    sys.exit(2)


def cache_value(build_dir, key):
    path = os.path.join(build_dir, "CMakeCache.txt")
    try:
        with open(path) as f:
            for line in f:
                m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(key), line.strip())
                if m:
                    return m.group(1)
    except OSError:
        return None
    return ""


def build_problem(build_dir):
    """Why figures from this build would not be representative, or None."""
    build_type = cache_value(build_dir, "CMAKE_BUILD_TYPE")
    if build_type is None:
        return "no CMakeCache.txt in %s: cannot tell the build type" % build_dir
    if build_type != "Release":
        return "the build type is '%s', not Release" % (build_type or "(none)")
    if cache_value(build_dir, "TALVERON_SANITIZE") in ("ON", "TRUE", "1", "YES"):
        return "the build has the sanitizers on (TALVERON_SANITIZE=ON)"
    return None


def parse_keys(text):
    values = {}
    for line in text.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2:
            values[parts[0]] = parts[1].strip()
    return values


def generate(args, root, case):
    name, lines, cols, bands, smoothing, half, _ = case
    cmd = [args.synth, "--root", root, "--folder", "bench", "--name", name,
           "--size", "%dx%d" % (lines, cols), "--seed", str(SEED),
           "--bands", str(bands), "--smoothing", str(smoothing)]
    if half:
        cmd.append("--half-beyond")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    info = parse_keys(out)
    return {
        "answers": info["answers"],
        "lowest": int(info["lowest"]),
        "highest": int(info["highest"]),
        "interval": int(info["interval"]),
        "bands": int(info["bands"]),
        "contour_pixels": int(info["contour_pixels"]),
        "merged_pixels": int(info["merged_pixels"]),
        "below_lowest_fraction": float(info["below_lowest_fraction"]),
    }


TIME_V = "/usr/bin/time"


def output_files(root, name):
    """The files a run wrote for case `name` (not its input or answers)."""
    folder = os.path.join(root, "bench")
    keep = (name + "_c4.raw", name + "_c4.txt", name + ".answers")
    return [os.path.join(folder, f) for f in sorted(os.listdir(folder))
            if f.startswith(name + "_") and f not in keep]


def remove_outputs(root, name):
    for f in output_files(root, name):
        os.remove(f)


def io_floor(args, root, name, runs):
    """Median seconds of io_floor: the input read, and files of the sizes of
    the run's outputs written and committed the way talveron commits them."""
    sizes = [os.path.getsize(f) for f in output_files(root, name)]
    folder = os.path.join(root, "bench")
    raster = os.path.join(folder, name + "_c4.raw")
    times = []
    for _ in range(runs):
        out = subprocess.run([args.io_floor, raster, folder] + [str(n) for n in sizes],
                             check=True, capture_output=True, text=True).stdout
        times.append(float(parse_keys(out)["seconds"]))
    return statistics.median(times), sum(sizes)


GDAL_FILLNODATA = "gdal_fillnodata.py"


def gdal_fillnodata(args, root, case, runs):
    """Median wall seconds of gdal_fillnodata.py (default options: search
    distance 100, no smoothing) on the same input raster, read through a VRT
    beside it, written as a GeoTIFF; None when the tool is missing."""
    tool = shutil.which(GDAL_FILLNODATA)
    if tool is None:
        return None
    name, lines, cols = case[0], case[1], case[2]
    work = os.path.join(root, "gdal")
    os.makedirs(work, exist_ok=True)
    raster = os.path.join(root, "bench", name + "_c4.raw")
    vrt = os.path.join(work, name + ".vrt")
    with open(vrt, "w") as f:
        f.write('<VRTDataset rasterXSize="%d" rasterYSize="%d">\n'
                '  <VRTRasterBand dataType="Int32" band="1" subClass="VRTRawRasterBand">\n'
                '    <NoDataValue>%d</NoDataValue>\n'
                '    <SourceFilename relativeToVRT="0">%s</SourceFilename>\n'
                '    <ImageOffset>0</ImageOffset><PixelOffset>4</PixelOffset>'
                '<LineOffset>%d</LineOffset><ByteOrder>LSB</ByteOrder>\n'
                '  </VRTRasterBand>\n</VRTDataset>\n' % (cols, lines, EMPTY_VALUE, raster, 4 * cols))
    out = os.path.join(work, name + "_filled.tif")
    times = []
    for _ in range(runs):
        if os.path.exists(out):
            os.remove(out)
        start = time.perf_counter()
        subprocess.run([tool, "-q", vrt, out], check=True, capture_output=True)
        times.append(time.perf_counter() - start)
    shutil.rmtree(work, ignore_errors=True)
    return statistics.median(times)


def run_once(args, root, case, answers, refined=False):
    """One run of talveron (in the refined mode when asked): wall seconds,
    phase seconds, peak RSS bytes."""
    name, lines, cols = case[0], case[1], case[2]
    # Every run writes its outputs afresh, as the I/O floor does, rather than
    # replacing those of the run before.
    remove_outputs(root, name)
    env = dict(os.environ, TALVERON_IMAGES=root, TALVERON_TIMINGS="1",
               OMP_NUM_THREADS=str(args.threads))
    env.pop("TALVERON_REFINED", None)
    if refined:
        env["TALVERON_REFINED"] = "1"
    use_time = os.access(TIME_V, os.X_OK)
    cmd = ([TIME_V, "-v"] if use_time else []) + [args.talveron]
    with open(answers, "rb") as fin, tempfile.TemporaryFile() as ferr:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=fin, stdout=subprocess.DEVNULL,
                                stderr=ferr, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        ferr.seek(0)
        err = ferr.read().decode("utf-8", "replace")
    if proc.returncode != 0:
        fail("talveron failed on %s (exit status %d):\n%s" % (name, proc.returncode, err))
    phases = {}
    for m in re.finditer(r"^talveron: timing (\S+) ([0-9.eE+-]+)$", err, re.M):
        phases[m.group(1)] = phases.get(m.group(1), 0.0) + float(m.group(2))
    if not phases:
        fail("talveron printed no timing lines for %s: is TALVERON_TIMINGS supported?" % name)
    if use_time:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
        rss_kb = int(m.group(1)) if m else usage.ru_maxrss
    else:
        rss_kb = usage.ru_maxrss  # kilobytes on Linux
    out4 = os.path.join(root, "bench", name + "_m4.raw")
    if os.path.getsize(out4) != 4 * lines * cols:
        fail("%s holds %d bytes, %d expected" % (out4, os.path.getsize(out4), 4 * lines * cols))
    return wall, phases, rss_kb * 1024, "time -v" if use_time else "wait4"


def fmt_s(v):
    if v is None:
        return "-"
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    if v >= 1:
        return "%.2f" % v
    return "%.3f" % v


def paired_ratio(base, scaled):
    """Median over rounds of scaled / base, both timed in the same round."""
    pairs = [y / x for x, y in zip(base, scaled) if x > 0]
    return statistics.median(pairs) if pairs else float("nan")


def run_phase_bench(args, size, repeats, literal_repeats):
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    cmd = [args.phase_bench, "--size", str(size), "--bands", "30",
           "--seed", str(SEED), "--repeats", str(repeats),
           "--literal-repeats", str(literal_repeats)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    results = []
    for line in proc.stdout.splitlines():
        if line.startswith("result "):
            results.append(dict(kv.split("=", 1) for kv in line.split()[1:]))
        if line.strip() == "build optimised=no" and not args.allow_non_release:
            fail("phase_bench was compiled without optimisation (or with assertions): "
                 "its figures would not be representative")
    if proc.returncode != 0:
        print(proc.stdout)
        print(proc.stderr, file=sys.stderr)
        fail("phase_bench --size %d failed (exit status %d)" % (size, proc.returncode))
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(here, "..", "build"))
    ap.add_argument("--talveron")
    ap.add_argument("--synth")
    ap.add_argument("--phase-bench")
    ap.add_argument("--io-floor")
    ap.add_argument("--quick", action="store_true", help="smaller sizes")
    ap.add_argument("--gpx", action="store_true",
                    help="only the billion-pixel case (minutes, most of 24 GB)")
    ap.add_argument("--gdal-runs", type=int, default=3,
                    help="runs of gdal_fillnodata.py on the 4000 x 4000 raster (0: none)")
    ap.add_argument("--runs", type=int, help="runs per case (default: per case, 3 or 5)")
    ap.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                    help="OMP_NUM_THREADS for the timed programs (default min(4, cores))")
    ap.add_argument("--work-dir", help="images root for the inputs (default BUILD/bench-work)")
    ap.add_argument("--csv", help="raw figures (default BUILD/bench-results.csv)")
    ap.add_argument("--no-phase-bench", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the generated rasters")
    ap.add_argument("--allow-non-release", action="store_true",
                    help="run on a non-Release build, flagging every figure")
    args = ap.parse_args()

    build = os.path.abspath(args.build_dir)
    args.talveron = args.talveron or os.path.join(build, "talveron")
    args.synth = args.synth or os.path.join(build, "synth_contours")
    args.phase_bench = args.phase_bench or os.path.join(build, "phase_bench")
    args.io_floor = args.io_floor or os.path.join(build, "io_floor")
    if args.gpx:
        args.no_phase_bench = True
    problem = build_problem(build)
    flag = ""
    if problem:
        if not args.allow_non_release:
            fail("refusing to measure: %s.  Configure with -DCMAKE_BUILD_TYPE=Release "
                 "(or pass --allow-non-release to measure anyway, flagged)." % problem)
        flag = "NOT REPRESENTATIVE: " + problem
    for exe in (args.talveron, args.synth, args.io_floor) + (() if args.no_phase_bench else (args.phase_bench,)):
        if not os.access(exe, os.X_OK):
            fail("%s is missing: build it first (cmake --build %s)" % (exe, build))
    root = os.path.abspath(args.work_dir or os.path.join(build, "bench-work"))
    csv_path = os.path.abspath(args.csv or os.path.join(build, "bench-results.csv"))
    mode = "gpx" if args.gpx else "quick" if args.quick else "full"
    cases = GPX_CASES if args.gpx else QUICK_CASES if args.quick else FULL_CASES
    ratios = [] if args.gpx else QUICK_RATIOS if args.quick else FULL_RATIOS
    pbench = QUICK_PHASE_BENCH if args.quick else FULL_PHASE_BENCH
    refined_cases = [] if args.gpx else QUICK_REFINED if args.quick else FULL_REFINED
    stamp = datetime.datetime.now().isoformat(timespec="seconds")
    compiler = os.path.basename(os.path.realpath(cache_value(build, "CMAKE_CXX_COMPILER") or "?"))
    try:
        commit = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty"],
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "?"
    started = time.perf_counter()

    def banner():
        if flag:
            print("!" * 78)
            print("!!! " + flag)
            print("!" * 78)

    banner()
    print("talveron benchmark (%s), %s, commit %s, %s, OMP_NUM_THREADS=%d, %d cores, seed %d"
          % (mode, stamp, commit, compiler, args.threads,
             os.cpu_count() or 0, SEED))
    print("inputs under %s" % root)
    rows = []

    def record(kind, case, metric, statistic, value, **extra):
        row = {"timestamp": stamp, "commit": commit, "compiler": compiler,
               "mode": mode,
               "build": "flagged: " + problem if problem else "Release",
               "threads": args.threads, "kind": kind, "case": case,
               "metric": metric, "statistic": statistic, "value": value}
        row.update(extra)
        rows.append(row)

    results = {}
    os.makedirs(root, exist_ok=True)
    # The fixed memory of a run (program, libraries, thread stacks), from a
    # tiny raster; net bytes per pixel are counted above it.
    tiny = ("baseline", 16, 16, 3, 1, False, 3)
    tiny_info = generate(args, root, tiny)
    baseline = max(run_once(args, root, tiny, tiny_info["answers"])[2] for _ in range(tiny[6]))
    record("run", "baseline", "peak_rss_bytes", "max", baseline, lines=16, cols=16, pixels=256,
           bands=tiny_info["bands"], runs=tiny[6])
    print("  %-20s %5d x %-5d fixed memory of a run: %.1f MB" % ("baseline", 16, 16, baseline / 2**20))
    # Every input first; then rounds, each running every case once and the
    # I/O floor of its outputs right after it.  A ratio (to the floor, or of
    # one case to another) is the median of the ratios within rounds, so that
    # the machine's load, which drifts over the minutes a benchmark takes,
    # bears alike on both of its terms.
    infos = {case[0]: generate(args, root, case) for case in cases}
    runs_of = {case[0]: args.runs or case[6] for case in cases}
    walls = {case[0]: [] for case in cases}
    phase_runs = {case[0]: [] for case in cases}
    rss = {case[0]: [] for case in cases}
    floors = {case[0]: [] for case in cases}
    # Each round's (standard, refined) pair of run_once results.
    refined_pairs = {name: [] for name in refined_cases}
    sources = {}
    for rnd in range(max(runs_of.values())):
        for case in cases:
            name = case[0]
            if rnd >= runs_of[name]:
                continue
            wall, phases, peak, sources[name] = run_once(args, root, case, infos[name]["answers"])
            walls[name].append(wall)
            phase_runs[name].append(phases)
            rss[name].append(peak)
            floors[name].append(io_floor(args, root, name, 1)[0])
            if name in refined_pairs:
                # A standard and a refined run back to back, in turn first:
                # a run's output may wait on the writing back of what the
                # runs before it wrote (the floor's files too), so the pair
                # is timed on its own and neither always comes first.
                pair = {}
                for refined in ((True, False) if rnd % 2 else (False, True)):
                    pair[refined] = run_once(args, root, case, infos[name]["answers"], refined=refined)
                refined_pairs[name].append((pair[False], pair[True]))
    for case in cases:
        name, lines, cols, bands, smoothing, half, _ = case
        info, runs, source = infos[name], runs_of[name], sources[name]
        pixels = lines * cols
        med = {p: statistics.median(r.get(p, 0.0) for r in phase_runs[name]) for p in PHASES}
        floor = statistics.median(floors[name])
        written = sum(os.path.getsize(f) for f in output_files(root, name))
        x_floor = statistics.median(w / f for w, f in zip(walls[name], floors[name]))
        gdal = None
        if lines == 4000 and cols == 4000 and bands == 30 and smoothing == 3 and not half and args.gdal_runs > 0:
            gdal = gdal_fillnodata(args, root, case, args.gdal_runs)
        res = {"wall": statistics.median(walls[name]), "walls": walls[name], "phases": med,
               "phase_runs": phase_runs[name], "peak": max(rss[name]),
               "pixels": pixels, "info": info, "case": case, "runs": runs,
               "floor": floor, "x_floor": x_floor, "written": written, "gdal": gdal}
        results[name] = res
        ctx = dict(lines=lines, cols=cols, pixels=pixels, bands=info["bands"],
                   interval=info["interval"], smoothing=smoothing, half_beyond=int(half),
                   runs=runs, contour_pixels=info["contour_pixels"])
        for n, w in enumerate(walls[name], 1):
            record("run", name, "wall_s", "run%d" % n, "%.6f" % w, **ctx)
        record("run", name, "wall_s", "median", "%.6f" % res["wall"], **ctx)
        for p in PHASES:
            record("run", name, "phase_s:" + p, "median", "%.6f" % med[p], **ctx)
        for n, f in enumerate(floors[name], 1):
            record("run", name, "io_floor_s", "run%d" % n, "%.6f" % f, **ctx)
        record("run", name, "io_floor_s", "median", "%.6f" % floor, **ctx)
        record("run", name, "output_bytes", "", written, **ctx)
        record("run", name, "wall_over_io_floor", "median of per-round ratios", "%.4f" % x_floor, **ctx)
        if gdal is not None:
            record("run", name, "gdal_fillnodata_s", "median", "%.6f" % gdal, **ctx)
            record("run", name, "gdal_over_wall", "median ratio", "%.4f" % (gdal / res["wall"]), **ctx)
        record("run", name, "peak_rss_bytes", "max (%s)" % source, res["peak"], **ctx)
        record("run", name, "peak_bytes_per_pixel", "max", "%.2f" % (res["peak"] / pixels), **ctx)
        record("run", name, "net_bytes_per_pixel", "max, above baseline",
               "%.2f" % ((res["peak"] - baseline) / pixels), **ctx)
        print("  %-20s %5d x %-5d %3d bands  median %7s s  peak %6.1f MB  (%d runs)  I/O floor %s s%s"
              % (name, lines, cols, info["bands"], fmt_s(res["wall"]), res["peak"] / 2**20, runs,
                 fmt_s(floor), "" if gdal is None else "  gdal_fillnodata.py %s s" % fmt_s(gdal)))
    if not args.keep:
        # The rasters (inputs, outputs and whatever else the runs wrote
        # beside them) are not needed any more.
        folder = os.path.join(root, "bench")
        for f in os.listdir(folder):
            if not f.endswith(".txt"):
                os.remove(os.path.join(folder, f))

    # Whole runs.
    print()
    banner()
    print("Whole runs: median wall time and phase medians (seconds), peak memory")
    head = "%-20s %11s %5s %4s %7s" % ("case", "size", "bands", "sm", "wall")
    head += "".join(" %8s" % p[:8] for p in PHASES)
    head += " %8s %6s %6s" % ("peak MB", "B/px", "net")
    print(head)
    print("-" * len(head))
    for name, r in results.items():
        _, lines, cols, _, smoothing, half, _ = r["case"]
        line = "%-20s %11s %5d %4d %7s" % (name, "%dx%d" % (lines, cols), r["info"]["bands"],
                                           smoothing, fmt_s(r["wall"]))
        line += "".join(" %8s" % fmt_s(r["phases"][p]) for p in PHASES)
        line += " %8.1f %6.1f %6.1f" % (r["peak"] / 2**20, r["peak"] / r["pixels"],
                                         (r["peak"] - baseline) / r["pixels"])
        print(line)
    print("(reading is the sum of the two reads; dialogue includes the grid allocation; B/px is"
          " peak resident bytes per pixel, net the same above the %.1f MB baseline)" % (baseline / 2**20))

    # Against the floor and against GDAL.
    print()
    banner()
    print("Against the I/O floor (x floor: median of the per-round ratios; the floor is the input read"
          " and the same output bytes written and committed the same way, io_floor)"
          " and gdal_fillnodata.py (default options, same raster)")
    head = "%-20s %11s %7s %9s %8s %8s %9s %8s" % ("case", "size", "wall", "floor", "x floor", "out MB",
                                                  "gdal s", "gdal/us")
    print(head)
    print("-" * len(head))
    for name, r in results.items():
        _, lines, cols, _, _, _, _ = r["case"]
        print("%-20s %11s %7s %9s %8.2f %8.1f %9s %8s" % (
            name, "%dx%d" % (lines, cols), fmt_s(r["wall"]), fmt_s(r["floor"]), r["x_floor"],
            r["written"] / 1e6, fmt_s(r["gdal"]),
            "-" if r["gdal"] is None else "%.1f" % (r["gdal"] / r["wall"])))

    # Scaling.
    print()
    banner()
    print("Scaling: time of the scaled case over time of the base case, median of the ratios"
          " within rounds (phases whose base time is under 2 ms show (<2ms))")
    head = "%-34s %7s" % ("ratio", "wall")
    head += "".join(" %8s" % p[:8] for p in PHASES[1:])
    print(head)
    print("-" * len(head))
    for label, base, scaled in ratios:
        if base not in results or scaled not in results:
            continue
        b, s = results[base], results[scaled]
        wall_ratio = paired_ratio(b["walls"], s["walls"])
        phase_ratio = {p: paired_ratio([r.get(p, 0.0) for r in b["phase_runs"]],
                                       [r.get(p, 0.0) for r in s["phase_runs"]])
                       for p in PHASES if b["phases"][p] >= MIN_RATIO_BASE}
        line = "%-34s %7.2f" % (label, wall_ratio)
        line += "".join(" %8s" % ("%.2f" % phase_ratio[p] if p in phase_ratio else "(<2ms)")
                        for p in PHASES[1:])
        print(line)
        record("ratio", label, "wall", "median of per-round ratios", "%.4f" % wall_ratio,
               base=base, scaled=scaled)
        for p, v in phase_ratio.items():
            record("ratio", label, "phase_s:" + p, "median of per-round ratios", "%.4f" % v,
                   base=base, scaled=scaled)
        pair = "%s/%s pixels %.2f, bands %d/%d" % (scaled, base, s["pixels"] / b["pixels"],
                                                  s["info"]["bands"], b["info"]["bands"])
        record("ratio", label, "what", "", pair, base=base, scaled=scaled)

    # The refined mode.
    if refined_pairs:
        print()
        banner()
        print("Refined mode (TALVERON_REFINED=1) against the standard run, same raster, a pair of runs"
              " back to back in each round (refined/std: median of the per-round ratios; w/o output: the same"
              " without the output phase, which writes the same bytes in both and waits on the disk;"
              " refined s: its own phase)")
        head = "%-20s %11s %9s %9s %11s %10s %10s %9s %9s" % ("case", "size", "std s", "refined", "refined/std",
                                                            "w/o output", "refined s", "std MB", "ref MB")
        print(head)
        print("-" * len(head))
        for name, pairs in refined_pairs.items():
            r = results[name]
            _, lines, cols, _, _, _, _ = r["case"]
            std_walls = [std[0] for std, _ in pairs]
            walls_r = [ref[0] for _, ref in pairs]
            ratio = paired_ratio(std_walls, walls_r)
            # Wall time less the output phase, of each run.
            computing = paired_ratio([std[0] - std[1].get("output", 0.0) for std, _ in pairs],
                                     [ref[0] - ref[1].get("output", 0.0) for _, ref in pairs])
            step = statistics.median(ref[1].get("refined", 0.0) for _, ref in pairs)
            peak = max(ref[2] for _, ref in pairs)
            print("%-20s %11s %9s %9s %11.3f %10.3f %10s %9.1f %9.1f" % (
                name, "%dx%d" % (lines, cols), fmt_s(statistics.median(std_walls)), fmt_s(statistics.median(walls_r)), ratio,
                computing, fmt_s(step), r["peak"] / 2**20, peak / 2**20))
            ctx = dict(lines=lines, cols=cols, pixels=lines * cols, bands=r["info"]["bands"],
                       runs=len(walls_r))
            for n, (w0, w) in enumerate(zip(std_walls, walls_r), 1):
                record("refined", name, "standard_wall_s", "run%d" % n, "%.6f" % w0, **ctx)
                record("refined", name, "wall_s", "run%d" % n, "%.6f" % w, **ctx)
            record("refined", name, "wall_s", "median", "%.6f" % statistics.median(walls_r), **ctx)
            record("refined", name, "refined_over_standard", "median of per-round ratios", "%.4f" % ratio, **ctx)
            record("refined", name, "refined_over_standard_without_output", "median of per-round ratios",
                   "%.4f" % computing, **ctx)
            record("refined", name, "phase_s:refined", "median", "%.6f" % step, **ctx)
            record("refined", name, "peak_rss_bytes", "max", peak, **ctx)

    # Fast phases against the literal procedures.
    if not args.no_phase_bench:
        print()
        banner()
        print("Fast phases against their literal versions (phase_bench, in memory, 30 bands;"
              " terrain half: lower-left half below the lowest contour)")
        head = "%-14s %-7s %9s %8s %10s %12s %10s" % ("phase", "terrain", "size", "fast s", "literal s",
                                                      "literal/fast", "identical")
        print(head)
        print("-" * len(head))
        for size, repeats, lrepeats in pbench:
            for r in run_phase_bench(args, size, repeats, lrepeats):
                print("%-14s %-7s %9s %8s %10s %12s %10s" % (
                    r["phase"], r["terrain"], "%sx%s" % (r["lines"], r["cols"]), fmt_s(float(r["fast"])),
                    r["literal"], r["ratio"], r["identical"]))
                ctx = dict(lines=r["lines"], cols=r["cols"], pixels=int(r["lines"]) * int(r["cols"]),
                           bands=r["bands"], runs=r["repeats"])
                case = "%s_%s_%sx%s" % (r["phase"], r["terrain"], r["lines"], r["cols"])
                record("phase_bench", case, "fast_s", "median", r["fast"], **ctx)
                record("phase_bench", case, "literal_s", "median", r["literal"], **ctx)
                record("phase_bench", case, "literal_over_fast", "ratio", r["ratio"], **ctx)
                record("phase_bench", case, "identical", "", r["identical"], **ctx)

    fields = ["timestamp", "commit", "compiler", "mode", "build", "threads", "kind", "case", "metric", "statistic", "value",
              "lines", "cols", "pixels", "bands", "interval", "smoothing", "half_beyond", "runs",
              "contour_pixels", "base", "scaled"]
    with open(csv_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        w.writerows(rows)
    if not args.keep:
        shutil.rmtree(os.path.join(root, "bench"), ignore_errors=True)
    print()
    banner()
    print("raw figures: %s   (benchmark took %.0f s)" % (csv_path, time.perf_counter() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
