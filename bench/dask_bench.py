#!/usr/bin/env python3
"""The tiled run on a Dask cluster on loopback against the one-piece run,
on a generated raster of 10000 x 10000 (100 Mpx; seed 1, 30 bands,
smoothing 3; with --half-beyond its lower-left half below the lowest
contour, one empty area that one task fills):

  one-piece          talveron.dem(contours, smoothing=3, source_map=True) in
                     this process (about 2 GB)
  Dask, K workers    `dask scheduler` and K `dask worker` processes (each
                     --nthreads T, --memory-limit M, under a nanny) on
                     127.0.0.1; talveron.tiles.prepare writes the strips,
                     talveron.dask_tiles.run_tiles runs the stages (the time
                     of run_tiles alone is measured)

for K = 1, 2 and 4, each run several times (the median is shown), its
throughput in Mpx/s and the scaling efficiency throughput(K) / (K x
throughput(1)) (goal: 0.6 or more).  Every run's DEM and source codes are
compared with the one-piece run's: the same bytes.  Then one run at 4
workers in which one worker process is killed (SIGKILL) while it holds
tasks: the run must still end, with the same bytes.

Usage (normally: cmake --build build --target bench_dask):
  dask_bench.py --build-dir BUILD [--size 10000] [--runs 3] [--nthreads 2]
                [--task-threads 1] [--strip-lines 250] [--memory-limit 2GiB]
                [--workers 1,2,4] [--half-beyond]
with BUILD/python holding the module.  The machine may be shared: the
figures are medians, and the load average is printed beside them.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "python", "tests"))


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--size", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--nthreads", type=int, default=2, help="threads of each worker (tasks at once)")
    ap.add_argument("--task-threads", type=int, default=1, help="OpenMP threads of each task")
    ap.add_argument("--strip-lines", type=int, default=250)
    ap.add_argument("--memory-limit", default="2GiB", help="--memory-limit of each worker")
    ap.add_argument("--scratch", default=None, help="where the strips go (default: a temporary folder)")
    ap.add_argument("--half-beyond", action="store_true",
                    help="the generator's lower-left half below the lowest contour: one empty area of half the "
                         "raster, filled by one task")
    a = ap.parse_args()
    a.build_dir = os.path.abspath(a.build_dir)
    sys.path.insert(0, os.path.join(a.build_dir, "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join([os.path.join(a.build_dir, "python")] +
                                               [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    import numpy as np
    import talveron
    import talveron.dask_tiles as dask_tiles
    import talveron.tiles as tiles
    from loopback_cluster import LoopbackCluster

    work = tempfile.mkdtemp(prefix="talveron-dask-bench-", dir=a.scratch)
    try:
        subprocess.run([os.path.join(a.build_dir, "synth_contours"), "--size", "%dx%d" % (a.size, a.size),
                        "--seed", "1", "--bands", "30", "--smoothing", "3", "--root", work] +
                       (["--half-beyond"] if a.half_beyond else []),
                       check=True, stdout=subprocess.DEVNULL)
        contours = np.fromfile(os.path.join(work, "synth", "terrain_c4.raw"), dtype="<i4").reshape(a.size, a.size)
        megapixels = a.size * a.size / 1e6
        print("raster %d x %d (%.0f Mpx%s), smoothing 3, strips of %d lines, workers of %d threads and %s, "
              "tasks of %d OpenMP threads" % (a.size, a.size, megapixels,
                                              ", half below the lowest contour" if a.half_beyond else "", a.strip_lines, a.nthreads,
                                              a.memory_limit, a.task_threads), flush=True)

        start = time.perf_counter()
        dem, codes = talveron.dem(contours, smoothing=3, source_map=True, threads=a.nthreads * 4)
        one_piece = time.perf_counter() - start
        print("one-piece run (%d threads): %.1f s, %.2f Mpx/s (load %s)"
              % (a.nthreads * 4, one_piece, megapixels / one_piece, load()), flush=True)

        folder = os.path.join(work, "job")
        start = time.perf_counter()
        job = tiles.prepare(contours, folder, smoothing=3, strip_lines=a.strip_lines, threads=a.task_threads)
        print("prepare (the input strips): %.1f s, %d strips" % (time.perf_counter() - start, job.strips),
              flush=True)
        del contours

        def same_bytes():
            final = tiles.read_grid(folder, "final")
            ok = final.tobytes() == dem.tobytes()
            del final
            done_codes = tiles.read_grid(folder, "done_codes")
            return ok and done_codes.tobytes() == codes.tobytes()

        def fresh():
            # The stages' files go; the input strips and the job stay.
            for name in os.listdir(folder):
                if not (name.startswith("input.") or name == "job.rec"):
                    os.remove(os.path.join(folder, name))

        medians = {}
        for k in [int(x) for x in a.workers.split(",")]:
            with LoopbackCluster(workers=k, nthreads=a.nthreads, memory_limit=a.memory_limit, nanny=True) as c:
                client = c.client()
                times = []
                for r in range(a.runs):
                    fresh()
                    start = time.perf_counter()
                    summary = dask_tiles.run_tiles(client, folder)
                    times.append(time.perf_counter() - start)
                    same = same_bytes()
                    print("  %d worker(s), run %d: %.1f s (load %s), same bytes as the one-piece run: %s"
                          % (k, r + 1, times[-1], load(), "yes" if same else "NO"), flush=True)
                    print("    %d area groups; stages: %s" % (summary["area_groups"], ", ".join(
                        "%s %.1f" % (n, t) for n, t in summary["seconds"].items())), flush=True)
                    if not same:
                        return 1
                client.close()
            medians[k] = statistics.median(times)

        print("\n%-10s %10s %10s %12s" % ("workers", "median s", "Mpx/s", "efficiency"))
        print("%-10s %10.1f %10.2f %12s" % ("one-piece", one_piece, megapixels / one_piece, "-"))
        base = medians.get(1)
        for k, t in medians.items():
            eff = "%.2f" % (base / (k * t)) if base else "-"
            print("%-10s %10.1f %10.2f %12s" % (k, t, megapixels / t, eff))

        # A worker killed while it holds tasks, under a nanny that starts it
        # again: the scheduler runs its tasks elsewhere.
        with LoopbackCluster(workers=4, nthreads=a.nthreads, memory_limit=a.memory_limit, nanny=True) as c:
            client = c.client()
            fresh()
            killed = []

            def progress(fraction):
                if not killed and fraction > 0.3:
                    for address, keys in client.processing().items():
                        if keys:
                            killed.append((c.kill_worker(client, address), len(keys)))
                            break

            start = time.perf_counter()
            dask_tiles.run_tiles(client, folder, progress=progress)
            took = time.perf_counter() - start
            same = same_bytes()
            client.close()
        print("\n4 workers, one killed mid-run (pid %s, holding %s tasks): %.1f s, same bytes as the one-piece run: %s"
              % (killed[0][0] if killed else "-", killed[0][1] if killed else 0, took, "yes" if same else "NO"))
        return 0 if same and killed else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
