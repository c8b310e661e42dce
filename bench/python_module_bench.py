#!/usr/bin/env python3
"""The Python module against the command line, on the benchmark's 4000 x
4000 raster (seed 1, 30 bands, smoothing 3), each run several times in turn
(the median is shown):

  command line, raw in/out   talveron -of raw IN_c4.raw OUT (reads the raw
                             file, writes the six raw files)
  module, array to array     talveron.dem(contours) on the array in memory
  module, with the files     np.fromfile of IN_c4.raw, talveron.dem, and
                             the DEM written with tofile (the 4-byte file
                             only)
  module, refined            talveron.dem(contours, refined=True), float32

and the ratio of each to the command line's run.  The DEMs of the first
two are compared: the same bytes.

Usage (normally: cmake --build build --target bench_python):
  python_module_bench.py --build-dir BUILD [--size 4000] [--runs 5] [--threads 4]
with BUILD/python on the module's path.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--size", type=int, default=4000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.build_dir, "python"))
    import numpy as np
    import talveron

    with tempfile.TemporaryDirectory() as d:
        subprocess.run([os.path.join(a.build_dir, "synth_contours"), "--size", "%dx%d" % (a.size, a.size),
                        "--seed", "1", "--bands", "30", "--smoothing", "3"], cwd=d, check=True,
                       stdout=subprocess.DEVNULL)
        c4 = os.path.join(d, "images", "synth", "terrain_c4.raw")
        env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
        program = os.path.join(a.build_dir, "talveron")

        def command_line():
            subprocess.run([program, "-q", "-of", "raw", "--smoothing", "3", c4, os.path.join(d, "cli")], env=env,
                           check=True)

        contours = np.fromfile(c4, dtype="<i4").reshape(a.size, a.size)

        def array_to_array():
            return talveron.dem(contours, smoothing=3, threads=a.threads)

        def with_files():
            c = np.fromfile(c4, dtype="<i4").reshape(a.size, a.size)
            talveron.dem(c, smoothing=3, threads=a.threads).astype("<i4").tofile(os.path.join(d, "py_m4.raw"))

        def refined():
            talveron.dem(contours, smoothing=3, refined=True, threads=a.threads)

        runs = [("command line, raw in and out", command_line), ("module, array to array", array_to_array),
                ("module, with np.fromfile and tofile", with_files), ("module, refined (float32)", refined)]
        times = {name: [] for name, _ in runs}
        for k in range(a.runs):
            order = runs if k % 2 == 0 else runs[::-1]
            for name, f in order:
                t0 = time.perf_counter()
                f()
                times[name].append(time.perf_counter() - t0)
        with open(os.path.join(d, "cli_m4.raw"), "rb") as f:
            same = f.read() == array_to_array().astype("<i4").tobytes()
        base = statistics.median(times[runs[0][0]])
        print("%d x %d, smoothing 3, %d threads, medians of %d runs; module's DEM the command line's bytes: %s"
              % (a.size, a.size, a.threads, a.runs, "yes" if same else "NO"))
        print("| Run | Median s | x command line |")
        print("|---|---|---|")
        for name, _ in runs:
            m = statistics.median(times[name])
            print("| %s | %.3f | %.2f |" % (name, m, m / base))
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
