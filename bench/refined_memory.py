#!/usr/bin/env python3
"""Peak memory of the refined surface, in bytes a pixel, on three rasters.

  terrain       synth_contours, seed 1, 30 bands
  half          the same with its lower-left half below the lowest contour
  checkerboard  contour and empty pixels alternating (an area of its own
                for every empty pixel), the contours' levels rising by 10
                every 200 pixels along the diagonal, with every fifth level
                left out (mixed areas beside the bands and summits)

Each raster runs through `talveron --refined -of raw` at each thread count
asked, in a child process whose peak resident memory is read from its
rusage (wait4).  Prints the peak in MB and in bytes a pixel, and with
--compare a second program on the same inputs, side by side, and whether
the outputs are the same bytes.

Usage:
  refined_memory.py --talveron BUILD/talveron [--compare OTHER/talveron]
                    [--size 4000] [--threads 1,15] [--work DIR] [--keep]
Only the Python 3 standard library is used.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from array import array

EMPTY = 10000000


def checkerboard(path, n):
    """NAME_c4.raw and its descriptor: an n x n contour/empty checkerboard."""
    row = array("i", [EMPTY]) * n
    with open(path + "_c4.raw", "wb") as out:
        for i in range(n):
            for j in range(i % 2, n, 2):
                step = (i + j) // 200
                row[j] = 100 + 10 * (step + step // 4)  # every fifth level left out
            for j in range(1 - i % 2, n, 2):
                row[j] = EMPTY
            if sys.byteorder != "little":
                row.byteswap()
            out.write(row.tobytes())
            if sys.byteorder != "little":
                row.byteswap()
    top = 100 + 10 * (((2 * n - 2) // 200) * 5 // 4)
    with open(path + "_c4.txt", "w") as d:
        d.write(f"{n}\n{n}\n4\n100\n{top}\n20\n")


def peak_kib(argv, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed ({child.returncode}): {err.strip()}")
    return usage.ru_maxrss


def digest(base):
    h = hashlib.md5()
    for suffix in ("_m1.raw", "_m2.raw", "_m4.raw"):
        with open(base + suffix, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--talveron", required=True)
    p.add_argument("--compare", help="a second talveron, run on the same inputs")
    p.add_argument("--size", type=int, default=4000)
    p.add_argument("--threads", default="1,15")
    p.add_argument("--work", help="folder for the inputs and outputs (default: a temporary one)")
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    programs = [os.path.abspath(a.talveron)] + ([os.path.abspath(a.compare)] if a.compare else [])
    synth = os.path.join(os.path.dirname(programs[0]), "synth_contours")
    work = a.work or tempfile.mkdtemp(prefix="refined_memory_")
    os.makedirs(work, exist_ok=True)
    n = a.size
    inputs = {}
    for name, extra in (("terrain", []), ("half", ["--half-beyond"])):
        base = os.path.join(work, "synth", name)
        if not os.path.exists(base + "_c4.raw"):
            subprocess.run([synth, "--size", f"{n}x{n}", "--seed", "1", "--bands", "30", "--root", work,
                            "--folder", "synth", "--name", name] + extra, check=True, stdout=subprocess.DEVNULL)
        inputs[name] = base
    base = os.path.join(work, "checkerboard")
    if not os.path.exists(base + "_c4.raw"):
        checkerboard(base, n)
    inputs["checkerboard"] = base

    pixels = n * n
    print(f"{'raster':<13} {'threads':>7} " + " ".join(f"{'MB':>8} {'B/px':>6}" for _ in programs) +
          ("  same bytes" if len(programs) > 1 else ""))
    for name, base in inputs.items():
        for t in (int(x) for x in a.threads.split(",")):
            cells = []
            sums = []
            for k, prog in enumerate(programs):
                out = os.path.join(work, f"out{k}_{name}_{t}")
                kib = peak_kib([prog, "-q", "--refined", "--threads", str(t), "-of", "raw", base + "_c4.raw", out], t)
                cells.append(f"{kib / 1024:8.0f} {kib * 1024 / pixels:6.1f}")
                sums.append(digest(out))
            same = ("  " + ("yes" if len(set(sums)) == 1 else "NO")) if len(programs) > 1 else ""
            print(f"{name:<13} {t:>7} " + " ".join(cells) + same, flush=True)
    if not a.keep and not a.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
