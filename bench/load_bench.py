#!/usr/bin/env python3
"""Whole runs at the default thread count against the best fixed count, on
a quiet machine and under a background load the benchmark starts and stops
itself (single-threaded busy loops, its own processes).

For each load (0, 4 and 12 busy loops by default) it runs, in rounds, every
case at the default thread count and at 1, 2, 4, 8 and all usable CPUs,
through the dialogue with the case's answers piped in; the 13.9 Mpx case
also runs its I/O floor (io_floor) and gdal_fillnodata.py.  With
--base-build the same runs of another build are interleaved with these,
case by case, so that both see the same load.  It prints, per load and case,
the median wall time at the default count (and the count chosen), the best
fixed count and its median, their ratio (median of the per-round ratios),
and for the 13.9 Mpx case the ratios to gdal_fillnodata.py and to the floor.

    /usr/bin/python3 bench/load_bench.py --build-dir build [--base-build DIR]
        [--loads 0,4,12] [--rounds 5] [--quick] [--gdal-runs 1] [--csv FILE]

Never part of the tests.
"""
import argparse
import csv
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# (name, lines, columns, bands, smoothing)
CASES = [
    ("px20k", 141, 141, 41, 3),
    ("px140k", 375, 375, 41, 3),
    ("px540k", 735, 735, 41, 3),
    ("px4m", 2000, 2000, 41, 3),
    ("px13.9m", 3728, 3728, 41, 3),
    ("px16m", 4000, 4000, 41, 3),
]
QUICK_CASES = CASES[:3] + [CASES[4]]
FLOOR_CASE = "px13.9m"
WAIT_VARIABLES = ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")
BUSY_LOOP = "while True: pass"


def fail(message):
    print("load_bench: " + message, file=sys.stderr)
    sys.exit(2)


class BusyLoops:
    """n single-threaded busy loops, stopped when the object is closed."""

    def __init__(self, n):
        self.procs = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP]) for _ in range(n)]
        if n:
            time.sleep(0.5)  # every loop on its CPU before the first timing

    def close(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait()
        self.procs = []


def clean_env(root):
    env = {k: v for k, v in os.environ.items() if k not in WAIT_VARIABLES and not k.startswith("TALVERON_")}
    env["TALVERON_IMAGES"] = root
    env["TALVERON_TIMINGS"] = "1"
    return env


def outputs(root, name):
    folder = os.path.join(root, "b")
    keep = (name + "_c4.raw", name + "_c4.txt", name + ".answers")
    return [os.path.join(folder, f) for f in sorted(os.listdir(folder))
            if f.startswith(name + "_") and f not in keep]


def run_once(talveron, root, name, threads):
    """Wall seconds of one run, and the thread count it reports (or None)."""
    for f in outputs(root, name):
        os.remove(f)
    env = clean_env(root)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    with open(os.path.join(root, "b", name + ".answers")) as answers:
        start = time.perf_counter()
        p = subprocess.run([talveron], stdin=answers, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=env, text=True)
        wall = time.perf_counter() - start
    if p.returncode != 0:
        fail("%s failed on %s: %s" % (talveron, name, p.stderr.strip()))
    m = re.search(r"^talveron: threads (\d+)$", p.stderr, re.M)
    return wall, int(m.group(1)) if m else None


def io_floor(io_floor_exe, root, name):
    sizes = [str(os.path.getsize(f)) for f in outputs(root, name)]
    folder = os.path.join(root, "b")
    out = subprocess.run([io_floor_exe, os.path.join(folder, name + "_c4.raw"), folder] + sizes,
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[1])


def gdal_fillnodata(root, name, lines, cols):
    tool = shutil.which("gdal_fillnodata.py")
    if tool is None:
        return None
    folder = os.path.join(root, "b")
    vrt = os.path.join(folder, name + ".vrt")
    with open(vrt, "w") as f:
        f.write('<VRTDataset rasterXSize="%d" rasterYSize="%d">\n'
                ' <VRTRasterBand dataType="Int32" band="1" subClass="VRTRawRasterBand">\n'
                '  <NoDataValue>10000000</NoDataValue>\n'
                '  <SourceFilename relativetoVRT="1">%s_c4.raw</SourceFilename>\n'
                '  <ImageOffset>0</ImageOffset><PixelOffset>4</PixelOffset><LineOffset>%d</LineOffset>\n'
                '  <ByteOrder>LSB</ByteOrder>\n'
                ' </VRTRasterBand>\n</VRTDataset>\n' % (cols, lines, name, 4 * cols))
    out = os.path.join(folder, name + "_fill.tif")
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    subprocess.run([tool, "-q", vrt, out], check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    os.remove(out)
    return wall


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--base-build", help="another build, timed in the same rounds")
    ap.add_argument("--loads", default="0,4,12", help="busy loops for each part (default 0,4,12)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="four cases up to 13.9 Mpx")
    ap.add_argument("--gdal-runs", type=int, default=1, help="runs of gdal_fillnodata.py per load (0: none)")
    ap.add_argument("--csv", help="raw figures (default BUILD/load-bench.csv)")
    ap.add_argument("--keep", action="store_true", help="keep the rasters")
    args = ap.parse_args()

    builds = [("new", os.path.abspath(args.build_dir))]
    if args.base_build:
        builds.append(("base", os.path.abspath(args.base_build)))
    for _, b in builds:
        for exe in ("talveron", "synth_contours", "io_floor"):
            if not os.access(os.path.join(b, exe), os.X_OK):
                fail("no %s in %s (build the bench targets first)" % (exe, b))
    build = builds[0][1]
    cases = QUICK_CASES if args.quick else CASES
    loads = [int(x) for x in args.loads.split(",")]
    usable = len(os.sched_getaffinity(0))
    counts = sorted(set(c for c in (1, 2, 4, 8, usable) if c <= usable))
    root = tempfile.mkdtemp(prefix="talveron-load-")
    csv_path = args.csv or os.path.join(build, "load-bench.csv")
    rows = []
    loops = BusyLoops(0)

    def stop(signum, frame):
        loops.close()
        sys.exit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        for name, lines, cols, bands, smoothing in cases:
            subprocess.run([os.path.join(build, "synth_contours"), "--root", root, "--folder", "b", "--name", name,
                            "--size", "%dx%d" % (lines, cols), "--seed", "1", "--bands", str(bands),
                            "--smoothing", str(smoothing)], check=True, stdout=subprocess.DEVNULL)
        print("load_bench: %d usable CPUs, counts %s, builds %s, load average before: %s"
              % (usable, counts, ", ".join(b for b, _ in builds), open("/proc/loadavg").read().split()[0]))
        for load in loads:
            loops = BusyLoops(load)
            start_load = open("/proc/loadavg").read().split()[0]
            times = {}  # (build, case, count or "default") -> [seconds by round]
            chosen = {}
            floors, gdal = [], []
            for r in range(args.rounds):
                for name, lines, cols, _, _ in cases:
                    for label, b in (builds if r % 2 == 0 else builds[::-1]):
                        exe = os.path.join(b, "talveron")
                        # The base build at its default only: the count chosen is what differs.
                        for count in ["default"] + (counts if label == "new" else []):
                            wall, reported = run_once(exe, root, name, None if count == "default" else count)
                            times.setdefault((label, name, count), []).append(wall)
                            if count == "default":
                                chosen.setdefault((label, name), []).append(reported)
                    if name == FLOOR_CASE:
                        floors.append(io_floor(os.path.join(build, "io_floor"), root, name))
                        if r < args.gdal_runs:
                            gdal.append(gdal_fillnodata(root, name, lines, cols))
            end_load = open("/proc/loadavg").read().split()[0]
            loops.close()
            print("\n== %d busy loops (load average %s at the start, %s at the end); medians of %d rounds"
                  % (load, start_load, end_load, args.rounds))
            header = "%-9s %9s | %-22s %-14s %-9s" % ("case", "pixels", "default s (threads)", "best s (n)",
                                                      "def/best")
            if len(builds) > 1:
                header += " | %-14s %-9s" % ("base default s", "new/base")
            print(header)
            for name, lines, cols, _, _ in cases:
                for label, _ in builds:
                    if label == "base":
                        base_default = times[("base", name, "default")]
                        med_base = statistics.median(base_default)
                        new_over = statistics.median(
                            [n / b for b, n in zip(base_default, times[("new", name, "default")])])
                        rows.append(dict(load=load, build=label, case=name, pixels=lines * cols, threads="default",
                                         metric="wall_s", value="%.6f" % med_base))
                        rows.append(dict(load=load, build="new", case=name, pixels=lines * cols, threads="default",
                                         metric="new_over_base", value="%.4f" % new_over))
                        line += "| %14.4f %9.2f" % (med_base, new_over)
                        continue
                    med = {c: statistics.median(times[(label, name, c)]) for c in ["default"] + counts}
                    best = min(counts, key=lambda c: med[c])
                    per_round = [d / min(times[(label, name, c)][k] for c in counts)
                                 for k, d in enumerate(times[(label, name, "default")])]
                    ratio = statistics.median(per_round)
                    for c in ["default"] + counts:
                        rows.append(dict(load=load, build=label, case=name, pixels=lines * cols, threads=c,
                                         metric="wall_s", value="%.6f" % med[c]))
                    rows.append(dict(load=load, build=label, case=name, pixels=lines * cols, threads="default",
                                     metric="default_over_best_fixed", value="%.4f" % ratio))
                    reported = [c for c in chosen[(label, name)] if c is not None]
                    chosen_text = "%s" % sorted(set(reported)) if reported else "-"
                    line = "%-9s %9d | %8.4f %-13s %8.4f (%-3s) %8.2f " % (
                        name, lines * cols, med["default"], chosen_text, med[best], best, ratio)
                print(line)
            if floors:
                new_default = times[("new", FLOOR_CASE, "default")]
                x_floor = statistics.median([d / f for d, f in zip(new_default, floors)])
                print("%s: I/O floor %.4f s, default over floor %.2f" % (FLOOR_CASE, statistics.median(floors),
                                                                         x_floor))
                rows.append(dict(load=load, build="new", case=FLOOR_CASE, threads="default",
                                 metric="wall_over_io_floor", value="%.4f" % x_floor))
                if gdal and gdal[0] is not None:
                    g = statistics.median(gdal)
                    print("%s: gdal_fillnodata.py %.3f s (%d run%s), %.1f times the default run"
                          % (FLOOR_CASE, g, len(gdal), "s" if len(gdal) > 1 else "",
                             g / statistics.median(new_default)))
                    rows.append(dict(load=load, build="new", case=FLOOR_CASE, threads="default",
                                     metric="gdal_over_wall", value="%.3f" % (g / statistics.median(new_default))))
    finally:
        loops.close()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    with open(csv_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["load", "build", "case", "pixels", "threads", "metric", "value"])
        w.writeheader()
        for row in rows:
            w.writerow(row)
    print("\nraw figures: %s" % csv_path)


if __name__ == "__main__":
    main()
