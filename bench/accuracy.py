#!/usr/bin/python3
"""Accuracy of talveron against terrains whose truth is known, beside the
tools a user would pick instead.

For every case it takes a true DEM (the synthetic terrain of
tools/synth_terrain.h, written by truth_terrain, or a real DEM shipped in a
Debian package), draws its contours with gdal_contour, burns them with
tools/contours_to_talveron (margin 0, the grid of the DEM), and rebuilds a
surface from that one raster of burnt contours with

  * talveron at smoothing 1 and 3, in the default mode and in the refined
    mode: the dialogue's 4-byte result (TALVERON_REFINED=1), and the
    command line's float surface (--refined -ot Float32, also with
    --smooth-contours);
  * gdal_fillnodata.py (GDAL's inverse-distance fill, no smoothing pass);
  * scipy.interpolate.griddata, linear, over the contour pixels (a
    triangulation; pixels outside the hull take the nearest value);
  * GRASS's r.surf.contour, when GRASS is installed.

Each surface is scored against the truth: RMSE, mean absolute error and
maximum error over all pixels and over the pixels that hold no contour.  The
table goes to stdout, every figure to a CSV file (accuracy.csv in the build
directory).  The peers read the burnt raster as 32-bit floats, so their
results keep fractions; talveron's 4-byte result holds whole units.

Needs numpy, scipy and GDAL's Python bindings (Debian: python3-numpy,
python3-scipy, python3-gdal, gdal-bin) and, for the real DEM, matplotlib's
sample data (python3-matplotlib).  GRASS (grass-core) is optional.

  accuracy.py --build-dir BUILD [--quick] [--cases a,b] [--no-grass]
              [--keep] [--csv FILE] [--threads N]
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

try:
    import numpy as np
    from scipy.interpolate import griddata
    from scipy.ndimage import distance_transform_edt
    from osgeo import gdal
except ImportError as e:  # pragma: no cover
    sys.exit(f"accuracy.py: {e}: install python3-numpy python3-scipy python3-gdal "
             "and run it with the system's python3 (/usr/bin/python3)")

gdal.UseExceptions()
EMPTY = 10000000
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SAMPLE_DATA = "/usr/share/matplotlib/mpl-data/sample_data"

# Synthetic cases: name, lines, cols, seed, relief, interval, half_beyond, what it shows
SYNTH_CASES = [
    ("synth_s1_800", 800, 800, 1, 3000, 100, False, "30 bands, seed 1"),
    ("synth_s2_800_dense", 800, 800, 2, 3000, 25, False, "120 bands: lines merge where steep"),
    ("synth_s3_600_half", 600, 600, 3, 3000, 100, True, "lower-left half beyond the lowest contour"),
    ("synth_s4_600_fine", 600, 600, 4, 60, 2, False, "interval 2: truncation dominated"),
    ("synth_s5_1000", 1000, 1000, 5, 3000, 50, False, "60 bands, seed 5"),
    ("synth_s6_500_dense", 500, 500, 6, 2000, 10, False, "200 bands on 500 x 500: very dense"),
]
# Real DEMs: name, loader, upsampling factor, interval.  The samples are
# coarse (a contour every other pixel at useful intervals), so the truth is
# the DEM resampled by cubic splines: the same landscape drawn at the finer
# resolution a contour map is scanned at.
REAL_CASES = [
    ("jacksboro_x3_i20", "jacksboro", 3, 20),
    ("jacksboro_x3_i50", "jacksboro", 3, 50),
    ("topobathy_x6_i200", "topobathy", 6, 200),
    ("volcano_x6_i10", "volcano", 6, 10),
]
QUICK = {"synth_s1_800", "synth_s2_800_dense", "synth_s4_600_fine", "jacksboro_x3_i50"}

METHODS = ["talveron_s1", "talveron_s3", "refined_s1", "refined_s3",
           "refined_f32_s1", "refined_f32_s3", "refined_f32_s3_sc",
           "gdal_fillnodata", "scipy_linear", "grass_surf_contour"]
# Each refined step alone (--steps): method name, steps, smoothing.
ABLATION = [("only_mixed", "mixed", 1), ("only_shaped", "shaped", 1), ("only_first", "first", 1),
            ("only_fractions", "fractions", 1), ("only_curved", "curved", 1), ("only_centred_s3", "centred", 3),
            ("standard_s3", "none", 3)]
SOURCE_NAMES = {0: "empty", 1: "contour", 2: "band zone", 3: "dilation", 4: "averaging", 5: "mixed (std)",
                6: "band, fractions", 7: "mixed zone", 8: "summit/pit", 9: "edge area", 10: "first line/col"}
SOURCES = {}
PEERS = ["gdal_fillnodata", "scipy_linear", "grass_surf_contour"]


def note(msg):
    print(f"accuracy: {msg}", file=sys.stderr, flush=True)


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({r.returncode}): {r.stderr.strip()[-400:]}")
    return r.stdout


def load_real(which):
    if which == "jacksboro":
        d = np.load(os.path.join(SAMPLE_DATA, "jacksboro_fault_dem.npz"))
        return d["elevation"].astype(np.float32)
    if which == "topobathy":
        d = np.load(os.path.join(SAMPLE_DATA, "topobathy.npz"))
        return d["topo"].astype(np.float32)
    if which == "volcano":
        # R's Maunga Whau (87 x 61 on a 10 m grid), in metres, as R prints it.
        out = run(["Rscript", "-e", "write.table(volcano, row.names=FALSE, col.names=FALSE)"])
        return np.array([[float(v) for v in l.split()] for l in out.splitlines() if l.strip()], dtype=np.float32)
    raise ValueError(which)


def write_tif(path, grid, nodata=None):
    rows, cols = grid.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((0.0, 1.0, 0.0, float(rows), 0.0, -1.0))
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(grid.astype(np.float32))
    ds.FlushCache()
    ds = None


def read_tif(path):
    ds = gdal.Open(path)
    a = ds.GetRasterBand(1).ReadAsArray().astype(np.float64)
    ds = None
    return a


def burn(truth, interval, work, name, talveron):
    """gdal_contour, then contours_to_talveron with margin 0 over the DEM's
    own grid.  Returns (burnt int32 grid, lowest, highest, step)."""
    rows, cols = truth.shape
    tif = os.path.join(work, name + "_truth.tif")
    write_tif(tif, truth)
    gpkg = os.path.join(work, name + "_contours.gpkg")
    if os.path.exists(gpkg):
        os.remove(gpkg)
    run(["gdal_contour", "-q", "-a", "elev", "-i", str(interval), tif, gpkg])
    out = run([sys.executable, os.path.join(REPO, "tools", "contours_to_talveron"), "--talveron", talveron,
               "-a", "elev", "-s", "1",
               "--margin", "0", "--extent", "0", "0", str(cols), str(rows), gpkg, os.path.join(work, "img", "acc"), name])
    vals = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.rsplit(":", 1)
            vals[k.strip()] = v.strip()
    burnt = np.fromfile(os.path.join(work, "img", "acc", name + "_c4.raw"), dtype="<i4")
    if burnt.size != rows * cols:
        raise RuntimeError(f"{name}: burnt raster of {burnt.size} pixels for a DEM of {rows}x{cols}")
    return (burnt.reshape(rows, cols), int(vals["lowest contour altitude"]),
            int(vals["highest contour altitude"]), int(vals["contour interval"]))


def run_talveron(opts, work, name, lowest, highest, step, smoothing, refined, shape):
    env = dict(os.environ)
    env["TALVERON_IMAGES"] = os.path.join(work, "img")
    env["OMP_NUM_THREADS"] = str(opts.threads)
    env.pop("TALVERON_REFINED", None)
    if refined:
        env["TALVERON_REFINED"] = "1"
    out_name = f"{name}_{'r' if refined else 'd'}{smoothing}"
    answers = f"acc\n{name}\n1\n{out_name}\n{lowest}\n{highest}\n{step}\n{smoothing}\n"
    t0 = time.perf_counter()
    r = subprocess.run([opts.talveron], input=answers, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, env=env)
    seconds = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"talveron failed on {name}: {r.stderr.strip()[-300:]}")
    m4 = np.fromfile(os.path.join(work, "img", "acc", out_name + "_m4.raw"), dtype="<i4")
    source = np.fromfile(os.path.join(work, "img", "acc", out_name + "_source.raw"), dtype=np.uint8)
    SOURCES[(name, smoothing, refined)] = source.reshape(shape)
    return m4.reshape(shape).astype(np.float64), seconds


def run_command_line_float(opts, work, name, lowest, highest, step, smoothing, smooth_contours, shape):
    """The program's command line: --refined -ot Float32, the refined
    surface with its fractions."""
    out = os.path.join(work, f"{name}_cli_{smoothing}{'_sc' if smooth_contours else ''}.tif")
    args = [opts.talveron, "-q", "--refined", "-ot", "Float32", "--smoothing", str(smoothing),
            "--lowest", str(lowest), "--highest", str(highest), "--interval", str(step),
            "--threads", str(opts.threads)]
    if smooth_contours:
        args.append("--smooth-contours")
    args += [os.path.join(work, "img", "acc", name + "_c4.raw"), out]
    t0 = time.perf_counter()
    run(args)
    seconds = time.perf_counter() - t0
    z = read_tif(out)
    if z.shape != tuple(shape):
        raise RuntimeError(f"{name}: the command line wrote {z.shape}, not {shape}")
    return z, seconds


def run_refined_surface(opts, work, name, lowest, highest, step, smoothing, steps, shape):
    """The refined surface with its fractions (32-bit floats), any steps."""
    out = os.path.join(work, f"{name}_{steps.replace(',', '+')}_{smoothing}.f32")
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(opts.threads)
    t0 = time.perf_counter()
    run([opts.refined_surface, os.path.join(work, "img", "acc", name + "_c4.raw"), str(shape[0]), str(shape[1]),
         str(lowest), str(highest), str(step), str(smoothing), out, steps], env=env)
    seconds = time.perf_counter() - t0
    return np.fromfile(out, dtype="<f4").reshape(shape).astype(np.float64), seconds


def peer_fillnodata(work, name, burnt):
    src = os.path.join(work, name + "_burnt.tif")
    g = burnt.astype(np.float32)
    write_tif(src, g, nodata=float(EMPTY))
    dst = os.path.join(work, name + "_fill.tif")
    if os.path.exists(dst):
        os.remove(dst)
    md = str(int(sum(burnt.shape)))
    run(["gdal_fillnodata.py", "-q", "-md", md, "-si", "0", src, dst])
    return read_tif(dst)


def peer_griddata(burnt):
    rows, cols = burnt.shape
    known = burnt != EMPTY
    pts = np.argwhere(known)
    vals = burnt[known].astype(np.float64)
    gi, gj = np.mgrid[0:rows, 0:cols]
    z = griddata(pts, vals, (gi, gj), method="linear")
    hole = np.isnan(z)
    if hole.any():
        # outside the triangulation's hull: the nearest contour pixel's value
        _, (ii, jj) = distance_transform_edt(~known, return_indices=True)
        z[hole] = burnt[ii[hole], jj[hole]]
    return z


def grass_available():
    return shutil.which("grass") is not None


def peer_grass(work, name, burnt):
    src = os.path.join(work, name + "_burnt.tif")  # written by peer_fillnodata
    dst = os.path.join(work, name + "_grass.tif")
    script = os.path.join(work, name + "_grass.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nset -e\n"
                f"r.in.gdal -o --quiet input='{src}' output=burnt\n"
                "g.region raster=burnt\n"
                "r.surf.contour --quiet input=burnt output=surf\n"
                f"r.out.gdal --quiet -c -f input=surf output='{dst}' type=Float32 format=GTiff\n")
    os.chmod(script, 0o755)
    run(["grass", "--tmp-location", "XY", "--exec", "sh", script], cwd=work)
    return read_tif(dst)


def scores(surface, truth, contour_mask):
    err = surface - truth
    out = {}
    for part, mask in (("all", np.ones_like(contour_mask)), ("noncontour", ~contour_mask)):
        e = err[mask]
        out[f"rmse_{part}"] = float(np.sqrt(np.mean(e * e)))
        out[f"mae_{part}"] = float(np.mean(np.abs(e)))
        out[f"max_{part}"] = float(np.max(np.abs(e)))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", required=True)
    p.add_argument("--talveron")
    p.add_argument("--truth")
    p.add_argument("--refined-surface")
    p.add_argument("--ablation", action="store_true", help="also each refined step alone")
    p.add_argument("--quick", action="store_true", help="four cases only")
    p.add_argument("--cases", help="comma-separated case names")
    p.add_argument("--no-grass", action="store_true")
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--by-source", action="store_true",
                   help="also the error of talveron's surfaces by source-map code (before smoothing)")
    p.add_argument("--csv")
    opts = p.parse_args()
    opts.talveron = opts.talveron or os.path.join(opts.build_dir, "talveron")
    opts.truth = opts.truth or os.path.join(opts.build_dir, "truth_terrain")
    opts.refined_surface = opts.refined_surface or os.path.join(opts.build_dir, "refined_surface")
    csv_path = opts.csv or os.path.join(opts.build_dir, "accuracy.csv")
    for tool in ("gdal_contour", "gdal_fillnodata.py"):
        if shutil.which(tool) is None:
            sys.exit(f"accuracy.py: {tool} not found: apt-get install gdal-bin python3-gdal")
    use_grass = grass_available() and not opts.no_grass
    if not use_grass:
        note("GRASS not used (" + ("--no-grass" if opts.no_grass else "grass not installed: apt-get install grass-core")
             + "); its column stays empty")

    wanted = set(opts.cases.split(",")) if opts.cases else (QUICK if opts.quick else None)
    work = tempfile.mkdtemp(prefix="talveron-accuracy-")
    os.makedirs(os.path.join(work, "img", "acc"))
    rows_out = []
    table = []
    try:
        cases = [("synth",) + c for c in SYNTH_CASES] + [("real",) + c for c in REAL_CASES]
        for case in cases:
            name = case[1]
            if wanted is not None and name not in wanted:
                continue
            if case[0] == "synth":
                _, name, lines, cols, seed, relief, interval, half, what = case
                f32 = os.path.join(work, name + ".f32")
                args = [opts.truth, "--size", f"{lines}x{cols}", "--seed", str(seed), "--relief", str(relief),
                        "--interval", str(interval), f32]
                if half:
                    args.insert(-1, "--half-beyond")
                run(args)
                truth = np.fromfile(f32, dtype="<f4").reshape(lines, cols).astype(np.float64)
            else:
                _, name, which, factor, interval = case
                what = f"{which} DEM x{factor}, interval {interval}"
                if which == "volcano":
                    if shutil.which("Rscript") is None:
                        note(f"{name}: Rscript missing (apt-get install r-base-core): skipped")
                        continue
                else:
                    path = os.path.join(SAMPLE_DATA, {"jacksboro": "jacksboro_fault_dem.npz",
                                                      "topobathy": "topobathy.npz"}[which])
                    if not os.path.exists(path):
                        note(f"{name}: {path} missing (apt-get install python3-matplotlib): skipped")
                        continue
                from scipy.ndimage import zoom
                truth = zoom(load_real(which).astype(np.float64), factor, order=3)
            burnt, lowest, highest, step = burn(truth.astype(np.float32), interval, work, name, opts.talveron)
            contour = burnt != EMPTY
            results = {}
            seconds = {}
            for refined in (False, True):
                for s in (1, 3):
                    key = f"{'refined' if refined else 'talveron'}_s{s}"
                    results[key], seconds[key] = run_talveron(opts, work, name, lowest, highest, step, s, refined,
                                                              truth.shape)
            for key, smoothing, sc in (("refined_f32_s1", 1, False), ("refined_f32_s3", 3, False),
                                       ("refined_f32_s3_sc", 3, True)):
                results[key], seconds[key] = run_command_line_float(opts, work, name, lowest, highest, step,
                                                                    smoothing, sc, truth.shape)
            # The refined program's 4-byte result is the float surface rounded.
            for s_ in (1, 3):
                f32 = results[f"refined_f32_s{s_}"]
                nearest = np.sign(f32) * np.floor(np.abs(f32) + 0.5)  # halves away from zero, as the program
                mismatch = int(np.sum(nearest != results[f"refined_s{s_}"]))
                if mismatch:
                    note(f"{name}: refined s{s_}: {mismatch} pixels of the program differ from the rounded float surface")
            if opts.ablation:
                for key, steps, smoothing in ABLATION:
                    results[key], seconds[key] = run_refined_surface(opts, work, name, lowest, highest, step,
                                                                     smoothing, steps, truth.shape)
            t0 = time.perf_counter()
            results["gdal_fillnodata"] = peer_fillnodata(work, name, burnt)
            seconds["gdal_fillnodata"] = time.perf_counter() - t0
            t0 = time.perf_counter()
            results["scipy_linear"] = peer_griddata(burnt)
            seconds["scipy_linear"] = time.perf_counter() - t0
            if use_grass:
                t0 = time.perf_counter()
                try:
                    results["grass_surf_contour"] = peer_grass(work, name, burnt)
                    seconds["grass_surf_contour"] = time.perf_counter() - t0
                except RuntimeError as e:
                    note(f"{name}: GRASS failed: {e}")
            info = dict(case=name, what=what, lines=truth.shape[0], cols=truth.shape[1], interval=step,
                        contour_share=float(contour.mean()))
            case_scores = {}
            for m in METHODS + [a[0] for a in ABLATION]:
                if m not in results:
                    continue
                sc = scores(results[m], truth, contour)
                case_scores[m] = sc
                for metric, v in sc.items():
                    rows_out.append(dict(info, method=m, metric=metric, value=f"{v:.6g}"))
                rows_out.append(dict(info, method=m, metric="seconds", value=f"{seconds[m]:.4g}"))
            table.append((info, case_scores))
            print_case(info, case_scores)
            if opts.by_source:
                print_by_source(name, results, truth)
    finally:
        if opts.keep:
            note(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    with open(csv_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["case", "what", "lines", "cols", "interval", "contour_share",
                                          "method", "metric", "value"])
        w.writeheader()
        w.writerows(rows_out)
    print_summary(table)
    print(f"\nFigures written to {csv_path}")


def print_case(info, sc):
    print(f"\n{info['case']}: {info['lines']}x{info['cols']}, interval {info['interval']}, "
          f"{100 * info['contour_share']:.1f} % contour pixels ({info['what']})")
    print(f"  {'method':<20}{'RMSE':>9}{'MAE':>9}{'max':>9}   {'RMSE*':>9}{'MAE*':>9}{'max*':>9}")
    for m, s in sc.items():
        print(f"  {m:<20}{s['rmse_all']:9.3f}{s['mae_all']:9.3f}{s['max_all']:9.2f}   "
              f"{s['rmse_noncontour']:9.3f}{s['mae_noncontour']:9.3f}{s['max_noncontour']:9.2f}")
    sys.stdout.flush()


def print_by_source(name, results, truth):
    """RMSE and share of the pixels of each source code, for the s1 surfaces."""
    for refined in (False, True):
        src = SOURCES[(name, 1, refined)]
        err = results[f"{'refined' if refined else 'talveron'}_s1"] - truth
        total = float(np.sum(err * err))
        parts = []
        for code in sorted(set(np.unique(src).tolist())):
            m = src == code
            e2 = float(np.sum(err[m] ** 2))
            parts.append(f"{code} {SOURCE_NAMES.get(code, '?')}: {100 * m.mean():.1f}% px, "
                         f"RMSE {np.sqrt(e2 / m.sum()):.2f}, {100 * e2 / total if total else 0:.0f}% of SE")
        print(f"    {'refined' if refined else 'default'} s1 by source: " + "; ".join(parts))


def print_summary(table):
    if not table:
        return
    print("\nSummary: RMSE over all pixels; ratio = refined at its best smoothing / best peer")
    print(f"  {'case':<22}{'best peer':>19}{'peer':>8}{'std s1':>8}{'ref int':>9}{'ratio':>7}"
          f"{'ref f32':>9}{'ratio':>7}{'+sc':>8}{'ratio':>7}{'s3/s1':>7}{'f32':>7}")
    cols = {"int": [], "f32": [], "sc": []}
    worst_s3s1 = 0.0
    short = []
    for info, sc in table:
        peers = {m: sc[m]["rmse_all"] for m in PEERS if m in sc}
        best_peer = min(peers, key=peers.get)
        p = peers[best_peer]
        ref_int = min(sc["refined_s1"]["rmse_all"], sc["refined_s3"]["rmse_all"])
        ref_f32 = min(sc["refined_f32_s1"]["rmse_all"], sc["refined_f32_s3"]["rmse_all"])
        ref_sc = min(ref_f32, sc["refined_f32_s3_sc"]["rmse_all"])
        s3s1_int = sc["refined_s3"]["rmse_all"] / sc["refined_s1"]["rmse_all"]
        s3s1 = sc["refined_f32_s3"]["rmse_all"] / sc["refined_f32_s1"]["rmse_all"]
        worst_s3s1 = max(worst_s3s1, s3s1_int, s3s1)
        cols["int"].append(ref_int / p)
        cols["f32"].append(ref_f32 / p)
        cols["sc"].append(ref_sc / p)
        if ref_int > p:
            short.append(f"{info['case']} (int {ref_int / p:.3f})")
        if ref_f32 > p:
            short.append(f"{info['case']} (f32 {ref_f32 / p:.3f})")
        print(f"  {info['case']:<22}{best_peer:>19}{p:8.3f}{sc['talveron_s1']['rmse_all']:8.3f}{ref_int:9.3f}"
              f"{ref_int / p:7.3f}{ref_f32:9.3f}{ref_f32 / p:7.3f}{ref_sc:8.3f}{ref_sc / p:7.3f}{s3s1_int:7.3f}"
              f"{s3s1:7.3f}")
    print(f"  {'median ratio':<22}{'':>19}{'':>8}{'':>8}{'':>9}{statistics.median(cols['int']):7.3f}"
          f"{'':>9}{statistics.median(cols['f32']):7.3f}{'':>8}{statistics.median(cols['sc']):7.3f}")
    print("  ref int: the program's 4-byte result (TALVERON_REFINED=1); ref f32: the same surface with its"
          " fractions\n  (--refined -ot Float32); +sc: also with the contour pixels smoothed (--smooth-contours);"
          " s3/s1: refined at\n  smoothing 3 over smoothing 1, the 4-byte result and the float one")
    print("Goal: refined at its best smoothing at most the best peer on every case"
          f" ({'met' if not short else 'short on ' + ', '.join(short)}); at least 10 % below it on the median case"
          f" (int {statistics.median(cols['int']):.3f}, f32 {statistics.median(cols['f32']):.3f});"
          f" smoothing 3 never more than 2 % above smoothing 1 (worst {worst_s3s1:.3f})")

if __name__ == "__main__":
    main()
