#!/usr/bin/python3
"""Accuracy of talveron from vector contours, beside the tools a user would
pick instead, on real DEMs that Debian ships and on the synthetic terrain.

For every case the true DEM is written as a GeoTIFF, its contours are drawn
by gdal_contour at a dense or a sparse interval, and a surface is rebuilt on
the DEM's own grid by

  * talveron from the lines (-a elev -tr CELL -te ...): the default surface,
    and the refined one (--refined -ot Float32), which from vector input is
    made from the lines' own geometry; smoothing 1 and 3;
  * talveron's refined surface from the burnt raster (--burn-only, then
    --refined -ot Float32 on the burnt NAME_c4.raw); smoothing 1 and 3;
  * gdal_grid -a linear on the lines' vertices;
  * GRASS v.surf.rst (default; tension 20; tension 10) and v.surf.bspline
    on the vertices, r.surf.contour on the burnt raster (OMP_NUM_THREADS=1:
    at its default threads v.surf.bspline spins);
  * gdal_fillnodata.py on the burnt raster, SciPy griddata (linear) on the
    burnt contour pixels.

Each surface is scored against the DEM: RMSE, mean absolute and maximum
error over all pixels and over the pixels off the burnt lines, with its
time.  The talveron runs are timed --runs times, raster and lines in turn,
and the medians shown.  Every figure also goes to a CSV file.

  vector_accuracy.py --build-dir BUILD [--quick] [--cases a,b] [--no-grass]
                     [--no-rst] [--jobs N] [--threads N] [--runs N] [--csv FILE]
"""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

try:
    import numpy as np
    from osgeo import gdal
    from scipy.interpolate import griddata
    from scipy.ndimage import distance_transform_edt
except ImportError as e:  # pragma: no cover
    sys.exit(f"vector_accuracy.py: {e}: install python3-numpy python3-scipy python3-gdal "
             "and run it with the system's python3 (/usr/bin/python3)")

gdal.UseExceptions()
EMPTY = 10000000
SAMPLE_DATA = "/usr/share/matplotlib/mpl-data/sample_data"

# name, source, dense interval, sparse interval
REAL = [
    ("volcano", 5, 20),
    ("jacksboro", 20, 100),
    ("bei", 1, 5),
    ("olinda", 5, 20),
]
# name, lines, cols, seed, relief, interval, half beyond
SYNTH = [
    ("synth_s1_dense", 300, 300, 1, 2000, 25, False),
    ("synth_s1_sparse", 300, 300, 1, 2000, 200, False),
    ("synth_s2_dense", 300, 300, 2, 2000, 25, False),
    ("synth_s2_sparse", 300, 300, 2, 2000, 200, False),
    ("synth_s3_dense", 300, 300, 3, 2000, 40, False),
    ("synth_s4_half", 300, 300, 4, 2000, 100, True),
]
QUICK = {"volcano_dense", "jacksboro_sparse", "bei_dense", "synth_s1_dense"}

TALVERON = ["lines_default_s1", "lines_refined_s1", "lines_refined_s3", "raster_refined_s1", "raster_refined_s3"]
RASTER_PEERS = ["r_surf_contour", "gdal_fillnodata", "scipy_griddata"]
VERTEX_PEERS = ["gdal_grid_linear", "v_surf_rst", "v_surf_rst_t20", "v_surf_rst_t10", "v_surf_bspline"]


def note(msg):
    print(f"vector_accuracy: {msg}", file=sys.stderr, flush=True)


def run(args, env=None, cwd=None):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
    if r.returncode != 0:
        raise RuntimeError(f"{os.path.basename(args[0])} failed ({r.returncode}): {r.stderr.strip()[-400:]}")
    return r.stdout


def rscript(expr):
    return run(["Rscript", "-e", expr])


def r_matrix(expr):
    out = rscript(f"write.table({expr}, row.names=FALSE, col.names=FALSE)")
    return np.array([[float(v) for v in l.split()] for l in out.splitlines() if l.strip()], dtype=np.float64)


def load_real(which):
    """The DEM (north up, line 0 first) and its cell size."""
    if which == "volcano":
        return r_matrix("volcano"), 10.0
    if which == "bei":
        # spatstat's image: v[1, ] is the southern row
        return r_matrix("spatstat.data::bei.extra$elev$v")[::-1].copy(), 5.0
    if which == "olinda":
        path = rscript('cat(system.file("tif/olinda_dem_utm25s.tif", package="stars"))').strip()
        ds = gdal.Open(path)
        a = ds.GetRasterBand(1).ReadAsArray().astype(np.float64)
        nd = ds.GetRasterBand(1).GetNoDataValue()
        if nd is not None:
            a[a == nd] = np.nan
        return a, 90.0
    if which == "jacksboro":
        return np.load(os.path.join(SAMPLE_DATA, "jacksboro_fault_dem.npz"))["elevation"].astype(np.float64), 90.0
    raise ValueError(which)


def write_tif(path, grid, cell, nodata=None):
    rows, cols = grid.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((0.0, cell, 0.0, rows * cell, 0.0, -cell))
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(grid.astype(np.float32))
    ds = None


def read_tif(path):
    ds = gdal.Open(path)
    a = ds.GetRasterBand(1).ReadAsArray().astype(np.float64)
    nd = ds.GetRasterBand(1).GetNoDataValue()
    if nd is not None:
        a[a == nd] = np.nan
    return a


def timed(f):
    t0 = time.perf_counter()
    v = f()
    return v, time.perf_counter() - t0


def vertices(gpkg):
    from osgeo import ogr
    ds = ogr.Open(gpkg)
    layer = ds.GetLayer(0)
    pts = []
    for feat in layer:
        z = feat.GetField("elev")
        g = feat.GetGeometryRef()
        stack = [g]
        while stack:
            h = stack.pop()
            if h.GetGeometryCount() > 0:
                stack.extend(h.GetGeometryRef(k) for k in range(h.GetGeometryCount()))
            else:
                for k in range(h.GetPointCount()):
                    pts.append((h.GetX(k), h.GetY(k), z))
    return np.array(pts, dtype=np.float64)


def grass_peers(opts, work, name, truth_shape, cell, pts_csv, burnt_tif):
    rows, cols = truth_shape
    out = {}
    secs = {}
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = "1"
    common = (f"#!/bin/sh\nset -e\n"
              f"g.region n={rows * cell} s=0 e={cols * cell} w=0 rows={rows} cols={cols}\n")
    jobs = [("r_surf_contour", f"r.in.gdal -o --quiet input='{burnt_tif}' output=burnt\n"
                               "g.region raster=burnt\n"
                               "r.surf.contour --quiet input=burnt output=surf\n"),
            ("v_surf_bspline", f"v.in.ascii -z --quiet input='{pts_csv}' output=pts separator=comma z=3\n"
                               "v.surf.bspline --quiet input=pts raster_output=surf\n")]
    if not opts.no_rst:
        for key, tension in (("v_surf_rst", None), ("v_surf_rst_t20", 20), ("v_surf_rst_t10", 10)):
            jobs.append((key, f"v.in.ascii -z --quiet input='{pts_csv}' output=pts separator=comma z=3\n"
                              f"v.surf.rst --quiet input=pts elevation=surf"
                              f"{'' if tension is None else f' tension={tension}'}\n"))
    for key, body in jobs:
        dst = os.path.join(work, f"{name}_{key}.tif")
        script = os.path.join(work, f"{name}_{key}.sh")
        with open(script, "w") as f:
            f.write(common + body + f"r.out.gdal --quiet -c -f input=surf output='{dst}' type=Float32 format=GTiff\n")
        os.chmod(script, 0o755)
        try:
            _, s = timed(lambda: run(["grass", "--tmp-location", "XY", "--exec", "sh", script], env=env, cwd=work))
            out[key] = read_tif(dst)
            secs[key] = s
        except RuntimeError as e:
            note(f"{name}: {key} failed: {e}")
    return out, secs


def scores(z, truth, off_line, valid):
    err = z - truth
    res = {}
    for part, mask in (("all", valid), ("off", valid & off_line)):
        e = err[mask]
        e = np.where(np.isnan(e), np.inf, e)  # a surface with holes scores infinite
        res[f"rmse_{part}"] = float(np.sqrt(np.mean(e * e)))
        res[f"mae_{part}"] = float(np.mean(np.abs(e)))
        res[f"max_{part}"] = float(np.max(np.abs(e)))
    return res


def do_case(opts, case):
    name, truth, cell, interval = case
    work = tempfile.mkdtemp(prefix=f"talveron-vacc-{name}-")
    try:
        return case_in(opts, work, name, truth, cell, interval)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def case_in(opts, work, name, truth, cell, interval):
    rows, cols = truth.shape
    valid = ~np.isnan(truth)
    if not valid.any():
        raise RuntimeError("no valid pixel")
    tif = os.path.join(work, "truth.tif")
    write_tif(tif, np.where(valid, truth, -9999.0), cell, nodata=-9999.0)
    gpkg = os.path.join(work, "contours.gpkg")
    run(["gdal_contour", "-q", "-a", "elev", "-i", str(interval), tif, gpkg])
    tv = opts.talveron
    grid = ["-a", "elev", "-tr", repr(cell), "-te", "0", "0", repr(cols * cell), repr(rows * cell)]
    thr = ["--threads", str(opts.threads), "-q"]
    burnt_base = os.path.join(work, "burnt")
    run([tv] + thr + grid + ["--burn-only", gpkg, burnt_base])
    burnt = np.fromfile(burnt_base + "_c4.raw", dtype="<i4").reshape(rows, cols)
    off_line = burnt == EMPTY
    res, secs = {}, {}

    def tal(key, args, out):
        def go():
            run([tv] + thr + args + [out])
            return read_tif(out)
        return go

    variants = {
        "lines_default_s1": grid + [gpkg],
        "lines_refined_s1": grid + ["--refined", "-ot", "Float32", gpkg],
        "lines_refined_s3": grid + ["--refined", "-ot", "Float32", "--smoothing", "3", gpkg],
        "raster_refined_s1": ["--refined", "-ot", "Float32", burnt_base + "_c4.raw"],
        "raster_refined_s3": ["--refined", "-ot", "Float32", "--smoothing", "3", burnt_base + "_c4.raw"],
    }
    times = {k: [] for k in variants}
    for r in range(opts.runs):
        order = list(variants) if r % 2 == 0 else list(reversed(variants))
        for key in order:
            out = os.path.join(work, key + ".tif")
            if os.path.exists(out):
                os.remove(out)
            z, s = timed(tal(key, variants[key], out))
            res[key] = z
            times[key].append(s)
    for k, v in times.items():
        secs[k] = statistics.median(v)
    # The raster refined run's time against the lines' one, round by round.
    ratio_rounds = [a / b for a, b in zip(times["lines_refined_s1"], times["raster_refined_s1"])]

    # Peers on the vertices.
    pts = vertices(gpkg)
    pts_csv = os.path.join(work, "vertices.csv")
    np.savetxt(pts_csv, pts, delimiter=",", fmt="%.6f")
    out = os.path.join(work, "gdal_grid.tif")
    cmd = ["gdal_grid", "-q", "-a", "linear", "-zfield", "elev", "-txe", "0", repr(cols * cell), "-tye",
           repr(rows * cell), "0", "-outsize", str(cols), str(rows), "-ot", "Float32", "-of", "GTiff", gpkg, out]
    _, secs["gdal_grid_linear"] = timed(lambda: run(cmd))
    z = read_tif(out)
    # outside the vertices' hull gdal_grid gives nodata: the nearest valid value
    if np.isnan(z).any():
        hole = np.isnan(z)
        _, (ii, jj) = distance_transform_edt(hole, return_indices=True)
        z[hole] = z[ii[hole], jj[hole]]
    res["gdal_grid_linear"] = z

    # Peers on the burnt raster.
    burnt_tif = os.path.join(work, "burnt.tif")
    write_tif(burnt_tif, burnt.astype(np.float32), cell, nodata=float(EMPTY))
    out = os.path.join(work, "fill.tif")
    _, secs["gdal_fillnodata"] = timed(lambda: run(["gdal_fillnodata.py", "-q", "-md", str(rows + cols), "-si", "0",
                                                    burnt_tif, out]))
    res["gdal_fillnodata"] = read_tif(out)

    def scipy_peer():
        known = burnt != EMPTY
        pix = np.argwhere(known)
        gi, gj = np.mgrid[0:rows, 0:cols]
        z = griddata(pix, burnt[known].astype(np.float64), (gi, gj), method="linear")
        hole = np.isnan(z)
        if hole.any():
            _, (ii, jj) = distance_transform_edt(~known, return_indices=True)
            z[hole] = burnt[ii[hole], jj[hole]]
        return z
    res["scipy_griddata"], secs["scipy_griddata"] = timed(scipy_peer)
    if opts.grass:
        g, gs = grass_peers(opts, work, name, truth.shape, cell, pts_csv, burnt_tif)
        res.update(g)
        secs.update(gs)
    sc = {k: scores(v, truth, off_line, valid) for k, v in res.items()}
    info = dict(case=name, lines=rows, cols=cols, cell=cell, interval=interval,
                line_share=float((~off_line[valid]).mean()), vertices=len(pts),
                lines_over_raster_time=statistics.median(ratio_rounds))
    return info, sc, secs


def build_cases(opts):
    cases = []
    for which, dense, sparse in REAL:
        try:
            dem, cell = load_real(which)
        except Exception as e:  # a package not installed
            note(f"{which}: cannot load ({e}); skipped (see bench/README.md for the packages)")
            continue
        for kind, interval in (("dense", dense), ("sparse", sparse)):
            cases.append((f"{which}_{kind}", dem, cell, interval))
    for name, lines, cols, seed, relief, interval, half in SYNTH:
        f32 = tempfile.mktemp(suffix=".f32")
        args = [opts.truth, "--size", f"{lines}x{cols}", "--seed", str(seed), "--relief", str(relief),
                "--interval", str(interval)] + (["--half-beyond"] if half else []) + [f32]
        run(args)
        dem = np.fromfile(f32, dtype="<f4").reshape(lines, cols).astype(np.float64)
        os.remove(f32)
        cases.append((name, dem, 10.0, interval))
    wanted = set(opts.cases.split(",")) if opts.cases else (QUICK if opts.quick else None)
    return [c for c in cases if wanted is None or c[0] in wanted]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", required=True)
    p.add_argument("--talveron")
    p.add_argument("--truth")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--cases")
    p.add_argument("--no-grass", action="store_true")
    p.add_argument("--no-rst", action="store_true", help="leave out v.surf.rst (the slowest peer)")
    p.add_argument("--jobs", type=int, default=3, help="cases side by side")
    p.add_argument("--threads", type=int, default=2, help="talveron's threads")
    p.add_argument("--runs", type=int, default=3, help="timed runs of each talveron variant")
    p.add_argument("--csv")
    opts = p.parse_args()
    opts.talveron = os.path.abspath(opts.talveron or os.path.join(opts.build_dir, "talveron"))
    opts.truth = os.path.abspath(opts.truth or os.path.join(opts.build_dir, "truth_terrain"))
    opts.grass = shutil.which("grass") is not None and not opts.no_grass
    for tool in ("gdal_contour", "gdal_grid", "gdal_fillnodata.py"):
        if shutil.which(tool) is None:
            sys.exit(f"vector_accuracy.py: {tool} not found: apt-get install gdal-bin python3-gdal")
    if not opts.grass:
        note("GRASS peers not run (" + ("--no-grass" if opts.no_grass else "apt-get install grass-core") + ")")
    cases = build_cases(opts)
    results = []
    with ProcessPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        futures = [(c[0], pool.submit(do_case, opts, c)) for c in cases]
        for name, f in futures:
            try:
                r = f.result()
            except Exception as e:  # one case's failure leaves the others
                note(f"{name}: failed: {e}")
                continue
            results.append(r)
            print_case(*r)
    csv_path = opts.csv or os.path.join(opts.build_dir, "vector-accuracy.csv")
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["case", "lines", "cols", "interval", "line_share", "method", "metric", "value"])
        for info, sc, secs in results:
            for m, s in sc.items():
                for metric, v in list(s.items()) + [("seconds", secs.get(m, float("nan")))]:
                    w.writerow([info["case"], info["lines"], info["cols"], info["interval"],
                                f"{info['line_share']:.4f}", m, metric, f"{v:.6g}"])
    print_summary(results)
    print(f"\nFigures written to {csv_path}")


def print_case(info, sc, secs):
    print(f"\n{info['case']}: {info['lines']}x{info['cols']}, cell {info['cell']:g}, interval {info['interval']}, "
          f"{100 * info['line_share']:.1f} % of the pixels on a burnt line, {info['vertices']} vertices")
    print(f"  {'method':<20}{'RMSE':>9}{'MAE':>9}{'max':>9}   {'RMSE off':>9}{'MAE off':>9}{'max off':>9}{'s':>9}")
    for m in TALVERON + VERTEX_PEERS + RASTER_PEERS:
        if m not in sc:
            continue
        s = sc[m]
        print(f"  {m:<20}{s['rmse_all']:9.3f}{s['mae_all']:9.3f}{s['max_all']:9.2f}   "
              f"{s['rmse_off']:9.3f}{s['mae_off']:9.3f}{s['max_off']:9.2f}{secs.get(m, float('nan')):9.3f}")
    sys.stdout.flush()


def print_summary(results):
    if not results:
        return
    print("\nSummary: RMSE over all pixels; lines = refined from the lines at its best smoothing, raster = refined"
          " from the burnt raster at its best smoothing")
    print(f"  {'case':<18}{'best peer':>18}{'RMSE':>9}{'lines':>9}{'ratio':>7}{'raster':>9}{'best raster peer':>18}"
          f"{'RMSE':>9}{'ratio':>7}{'t lines/raster':>15}{'t rst/lines':>12}")
    ratios, raster_ratios, t_ratios, rst_ratios = [], [], [], []
    for info, sc, secs in results:
        peers = {m: sc[m]["rmse_all"] for m in VERTEX_PEERS + RASTER_PEERS if m in sc}
        best = min(peers, key=peers.get)
        rpeers = {m: sc[m]["rmse_all"] for m in RASTER_PEERS if m in sc}
        rbest = min(rpeers, key=rpeers.get)
        lines = min(sc["lines_refined_s1"]["rmse_all"], sc["lines_refined_s3"]["rmse_all"])
        raster = min(sc["raster_refined_s1"]["rmse_all"], sc["raster_refined_s3"]["rmse_all"])
        ratios.append(lines / peers[best])
        raster_ratios.append(raster / rpeers[rbest])
        t_ratios.append(info["lines_over_raster_time"])
        rst = secs.get("v_surf_rst", float("nan")) / secs["lines_refined_s1"]
        rst_ratios.append(rst)
        print(f"  {info['case']:<18}{best:>18}{peers[best]:9.3f}{lines:9.3f}{ratios[-1]:7.3f}{raster:9.3f}"
              f"{rbest:>18}{rpeers[rbest]:9.3f}{raster_ratios[-1]:7.3f}{t_ratios[-1]:15.2f}{rst:12.1f}")
    timed_rst = [r for r in rst_ratios if r == r]
    print(f"  {'median':<18}{'':>18}{'':>9}{'':>9}{statistics.median(ratios):7.3f}{'':>9}{'':>18}{'':>9}"
          f"{statistics.median(raster_ratios):7.3f}{statistics.median(t_ratios):15.2f}"
          f"{statistics.median(timed_rst) if timed_rst else float('nan'):12.1f}")
    rst_text = f"least {min(timed_rst):.1f}" if timed_rst else "v.surf.rst not run"
    print(f"Goal: lines at or below the best peer on every case ({sum(r <= 1 for r in ratios)} of {len(ratios)}),"
          f" at most 0.85 of it on the median case ({statistics.median(ratios):.3f}); lines' time at most 3 times"
          f" the raster refined run's (worst {max(t_ratios):.2f}) and v.surf.rst's at least 10 times the lines'"
          f" ({rst_text}); raster refined at or below the best raster peer"
          f" ({sum(r <= 1 for r in raster_ratios)} of {len(raster_ratios)})")


if __name__ == "__main__":
    main()
