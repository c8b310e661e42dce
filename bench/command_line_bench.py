#!/usr/bin/env python3
"""The command line against the dialogue, and against gdal_fillnodata.py.

On the benchmark's 4000 x 4000 raster (seed 1, 30 bands, smoothing 3) it
times, each several times (the median is shown):

  dialogue, raw in and out   talveron < answers           (six raw files,
                                                           headers, relief,
                                                           source map)
  command line, raw in/out   talveron -of raw IN_c4.raw OUT
  command line, GeoTIFF      talveron IN.tif OUT.tif      (DEFLATE, tiled,
                                                           NUM_THREADS = the
                                                           threads)
  the same, NUM_THREADS=1    talveron -co NUM_THREADS=1 IN.tif OUT.tif
  the same, levels derived   talveron --smoothing 3 IN.tif OUT.tif
  gdal_fillnodata.py         gdal_fillnodata.py -md 100 IN.tif OUT.tif with
                             the same creation options

and prints the ratio of each to the dialogue's raw run.  The GeoTIFF input
is the contour raster as a tiled DEFLATE GeoTIFF with nodata 10000000.

Usage (normally: cmake --build build --target bench_command_line):
  command_line_bench.py --build-dir BUILD [--size 4000] [--runs 3] [--threads 4]
Only the Python 3 standard library and GDAL's command-line tools are used.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv, env=None, stdin=None):
    t0 = time.perf_counter()
    r = subprocess.run(argv, env=env, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed ({r.returncode}): {r.stderr.strip()}")
    return dt


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", required=True)
    p.add_argument("--size", type=int, default=4000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--fill-runs", type=int, default=1, help="runs of gdal_fillnodata.py (slow; default 1)")
    p.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--allow-non-release", action="store_true")
    a = p.parse_args()

    build = os.path.abspath(a.build_dir)
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(\w*)", cache, re.M)
    build_type = m.group(1) if m else ""
    if build_type != "Release" and not a.allow_non_release:
        sys.exit(f"the build in {build} is {build_type or 'untyped'}, not Release: its figures would mislead "
                 "(--allow-non-release to measure anyway)")
    talveron = os.path.join(build, "talveron")
    synth = os.path.join(build, "synth_contours")
    for tool in ("gdal_translate", "gdal_fillnodata.py"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not on PATH (Debian: gdal-bin, python3-gdal)")

    work = tempfile.mkdtemp(prefix="talveron-cli-bench-")
    env = dict(os.environ, OMP_NUM_THREADS=str(a.threads), TALVERON_IMAGES=work)
    try:
        n = a.size
        out = subprocess.run([synth, "--size", f"{n}x{n}", "--seed", "1", "--bands", "30", "--smoothing", "3",
                              "--root", work, "--folder", "bench", "--name", "big"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        folder = os.path.join(work, "bench")
        c4 = os.path.join(folder, "big_c4.raw")
        answers = os.path.join(folder, "big.answers")
        words = open(answers).read().split()
        lowest, highest, interval = words[3], words[4], words[5]
        # A header, so that GDAL reads the raw raster, then the GeoTIFF input.
        hdr = os.path.join(work, "big_gdal.hdr")
        with open(hdr, "w") as f:
            f.write(f"BYTEORDER I\nLAYOUT BIL\nNROWS {n}\nNCOLS {n}\nNBANDS 1\nNBITS 32\nPIXELTYPE SIGNEDINT\n"
                    f"ULXMAP 500010\nULYMAP {4000000 + n * 20 - 10}\nXDIM 20\nYDIM 20\nNODATA 10000000\n")
        raw_link = os.path.join(work, "big_gdal.raw")
        os.symlink(c4, raw_link)
        tif_in = os.path.join(work, "big.tif")
        subprocess.run(["gdal_translate", "-q", "-a_srs", "EPSG:32631", "-co", "TILED=YES", "-co",
                        "COMPRESS=DEFLATE", raw_link, tif_in], check=True)

        levels = ["--lowest", lowest, "--highest", highest, "--interval", interval]
        threads = ["--threads", str(a.threads)]
        dem = os.path.join(work, "dem.tif")
        cases = [
            ("dialogue, raw in and out", lambda: run([talveron], env, open(answers))),
            ("command line, raw in and out (-of raw)",
             lambda: run([talveron, "-q", "--smoothing", "3", *levels, *threads, "-of", "raw", c4,
                          os.path.join(work, "cli")], env)),
            ("command line, GeoTIFF in and out",
             lambda: run([talveron, "-q", "--smoothing", "3", *levels, *threads, tif_in, dem], env)),
            ("command line, GeoTIFF, -co NUM_THREADS=1",
             lambda: run([talveron, "-q", "--smoothing", "3", *levels, *threads, "-co", "NUM_THREADS=1", tif_in,
                          dem], env)),
            ("command line, GeoTIFF, levels derived",
             lambda: run([talveron, "-q", "--smoothing", "3", *threads, tif_in, dem], env)),
            ("gdal_fillnodata.py -md 100, same GeoTIFF",
             # Its -co takes every word after it: the file names come first.
             lambda: run(["gdal_fillnodata.py", tif_in, os.path.join(work, "fill.tif"), "-q", "-md", "100",
                          "-co", "TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=2", f"NUM_THREADS={a.threads}"], env)),
        ]
        results = []
        for name, fn in cases:
            times = []
            for _ in range(a.fill_runs if name.startswith("gdal_fillnodata") else a.runs):
                for f in ("fill.tif",):
                    path = os.path.join(work, f)
                    if os.path.exists(path):
                        os.remove(path)  # gdal_fillnodata.py refuses an existing output
                times.append(fn())
            results.append((name, statistics.median(times), times))

        base = results[0][1]
        flag = "" if build_type == "Release" else "  [NOT A RELEASE BUILD]"
        print(f"\n{n} x {n}, 30 bands, smoothing 3, {a.threads} threads, median of {a.runs} runs "
              f"({a.fill_runs} of gdal_fillnodata.py){flag}")
        print(f"{'case':45} {'median s':>9} {'x dialogue':>11}   runs")
        for name, med, times in results:
            print(f"{name:45} {med:9.2f} {med / base:11.2f}   " + " ".join(f"{t:.2f}" for t in times))
        sizes = {"GeoTIFF input": tif_in, "GeoTIFF DEM": dem, "raw m4": os.path.join(folder, "big_m4.raw")}
        print("sizes: " + ", ".join(f"{k} {os.path.getsize(v) / 1e6:.1f} MB" for k, v in sizes.items()))
    finally:
        if a.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
