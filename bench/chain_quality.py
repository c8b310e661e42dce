#!/usr/bin/python3
"""Quality of the contour chain on a real DEM.

DEM -> gdal_contour -> tools/contours_to_talveron -> talveron, with the
answers the helper prints, compared with the DEM itself; and, on the same
burnt raster, gdal_fillnodata.py as a plain hole filler.  Prints, for each
variant, the RMSE and the largest error against the DEM over the cells of
the DEM that the burnt grid covers.

    bench/chain_quality.py --talveron build/talveron [--dem jacksboro|volcano|FILE.npz]
                           [--interval 50] [--smoothing 1 3] [--keep DIR]

The DEMs: matplotlib's jacksboro_fault_dem sample (Debian's
python-matplotlib-data) and R's volcano (r-base-core, read through
Rscript), when installed.  Needs numpy, gdal-bin and python3-gdal (for
gdal_fillnodata.py).  Not part of the tests.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "..", "tools", "contours_to_talveron")
EMPTY = 10000000
JACKSBORO = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"


def load_dem(name):
    """The DEM as a float array, line 0 at the north, and its cell size."""
    if name == "jacksboro":
        d = np.load(JACKSBORO)
        # Geographic cells of 3 arc-seconds: about 75 m east-west and 93 m
        # north-south there; the chain takes square cells of 90 m.
        return d["elevation"].astype(np.float64), 90.0
    if name == "volcano":
        out = subprocess.run(["Rscript", "-e", "write.table(volcano, row.names=FALSE, col.names=FALSE)"],
                             check=True, capture_output=True, text=True).stdout
        # Maunga Whau on a 10 m grid, taken line by line as R prints it (the
        # orientation plays no part in the comparison).
        return np.array([[float(v) for v in l.split()] for l in out.splitlines() if l.strip()]), 10.0
    d = np.load(name)
    return d[d.files[0]].astype(np.float64), 1.0


def write_ehdr(path, z, cs):
    """A float32 EHdr raster with its lower-left corner at (0, 0)."""
    z.astype("<f4").tofile(path)
    lig, col = z.shape
    with open(os.path.splitext(path)[0] + ".hdr", "w") as f:
        f.write(f"BYTEORDER I\nLAYOUT BIL\nNROWS {lig}\nNCOLS {col}\nNBANDS 1\nNBITS 32\n"
                f"PIXELTYPE FLOAT\nULXMAP {cs / 2}\nULYMAP {lig * cs - cs / 2}\nXDIM {cs}\nYDIM {cs}\n")


def read_hdr(path):
    keys = {}
    for line in open(path):
        p = line.split()
        if len(p) >= 2:
            keys[p[0].upper()] = p[1]
    return keys


def on_dem(raster, hdr, dem, cs, nodata=None):
    """The raster's values on the DEM's cells (NaN where it does not reach)."""
    h = read_hdr(hdr)
    lig, col = int(h["NROWS"]), int(h["NCOLS"])
    dtype = {"32": "<i4", "FLOAT": "<f4"}["FLOAT" if h.get("PIXELTYPE", "").upper() == "FLOAT" else "32"]
    a = np.fromfile(raster, dtype=dtype).reshape(lig, col).astype(np.float64)
    if nodata is not None:
        a[a == nodata] = np.nan
    # Cell (i, j) of the raster has its centre at (ULX + j cs, ULY - i cs);
    # the DEM's cell (I, J) at ((J + 0.5) cs, (L - I - 0.5) cs).
    j0 = round(float(h["ULXMAP"]) / cs - 0.5)
    i0 = round(dem.shape[0] - 0.5 - float(h["ULYMAP"]) / cs)
    out = np.full(dem.shape, np.nan)
    for i in range(lig):
        I = i0 + i
        if not 0 <= I < dem.shape[0]:
            continue
        lo, hi = max(0, j0), min(dem.shape[1], j0 + col)
        if lo < hi:
            out[I, lo:hi] = a[i, lo - j0:hi - j0]
    return out


def errors(z, dem):
    ok = ~np.isnan(z)
    d = z[ok] - dem[ok]
    return float(np.sqrt(np.mean(d * d))), float(np.max(np.abs(d))), int(ok.sum()), int((~ok).sum())


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def helper_answers(text):
    v = {}
    for key in ("lowest", "highest"):
        v[key] = int(re.search(key + r" contour altitude:\s+(-?\d+)", text).group(1))
    v["interval"] = int(re.search(r"contour interval:\s+(-?\d+)", text).group(1))
    return v


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--talveron", required=True)
    p.add_argument("--dem", default="jacksboro")
    p.add_argument("--interval", type=float, default=None, help="contour interval (default: 50 for jacksboro, 10 for volcano)")
    p.add_argument("--smoothing", type=int, nargs="+", default=[1, 3])
    p.add_argument("--margins", nargs="+", default=["default", "2"])
    p.add_argument("--keep", help="work in this folder and keep it")
    o = p.parse_args()

    dem, cs = load_dem(o.dem)
    interval = o.interval or {"jacksboro": 50.0, "volcano": 10.0}.get(o.dem, 10.0)
    work = o.keep or tempfile.mkdtemp(prefix="chain-quality-")
    os.makedirs(work, exist_ok=True)
    talveron = os.path.abspath(o.talveron)
    try:
        src = os.path.join(work, "dem.bil")
        write_ehdr(src, dem, cs)
        # A projected coordinate system in metres, so that the helper takes
        # the cells as the square cells they are meant to be.
        tif = os.path.join(work, "dem.tif")
        gpkg = os.path.join(work, "contours.gpkg")
        for old in (tif, gpkg):
            if os.path.exists(old):
                os.remove(old)
        run(["gdal_translate", "-q", "-a_srs", "EPSG:32616", src, tif])
        run(["gdal_contour", "-q", "-a", "elev", "-i", repr(interval), tif, gpkg])
        print(f"{o.dem}: {dem.shape[0]} x {dem.shape[1]}, {dem.min():.0f} .. {dem.max():.0f}, "
              f"contours every {interval:g}, cell {cs:g}")
        print(f"{'variant':<34} {'RMSE':>8} {'max err':>8} {'cells':>7} {'missed':>6}")
        for margin in o.margins:
            root = os.path.join(work, f"images-{margin}")
            folder = os.path.join(root, "chain")
            extra = [] if margin == "default" else ["--margin", margin]
            h = run([HELPER, "--talveron", talveron, "-a", "elev", "-s", repr(cs), *extra, gpkg, folder, "dem"])
            for line in h.stderr.splitlines():
                print("   ", line)
            ans = helper_answers(h.stdout)
            base = os.path.join(folder, "dem")
            for s in o.smoothing:
                r = subprocess.run([talveron], input=f"chain\ndem\n0\n{ans['lowest']}\n{ans['highest']}\n"
                                   f"{ans['interval']}\n{s}\n", capture_output=True, text=True,
                                   env={**os.environ, "TALVERON_IMAGES": root})
                if r.returncode != 0:
                    sys.exit(f"talveron failed: {r.stderr}")
                z = on_dem(base + "_m4.raw", base + "_m4.hdr", dem, cs, nodata=EMPTY)
                rm, mx, n, miss = errors(z, dem)
                print(f"{'talveron, margin ' + margin + ', smoothing ' + str(s):<34} {rm:8.2f} {mx:8.1f} {n:7d} {miss:6d}")
                for line in r.stderr.splitlines():
                    if "mixed zones" in line or "warning" in line:
                        print("   ", line)
            filled = os.path.join(work, f"fill-{margin}.tif")
            if os.path.exists(filled):
                os.remove(filled)
            run(["gdal_fillnodata.py", "-q", "-md", str(max(dem.shape)), base + "_c4.raw", filled])
            run(["gdal_translate", "-q", "-of", "EHdr", filled, filled + ".raw"])
            z = on_dem(filled + ".raw", filled + ".hdr", dem, cs, nodata=EMPTY)
            rm, mx, n, miss = errors(z, dem)
            print(f"{'gdal_fillnodata, margin ' + margin:<34} {rm:8.2f} {mx:8.1f} {n:7d} {miss:6d}")
    finally:
        if not o.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
