"""The Python module against the command line: the same DEM bytes on a
table of inputs, the same refusals, and the arrays it refuses.

Run by ctest with PYTHONPATH on the build's python/ folder and
TALVERON_BINARY naming the program; by hand:
    PYTHONPATH=build/python TALVERON_BINARY=build/talveron python3 -m unittest discover -s python/tests
"""

import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

import numpy as np

import talveron

try:
    from osgeo import gdal
    gdal.UseExceptions()
except ImportError:  # the GeoTIFF cases are skipped
    gdal = None

BINARY = os.environ.get("TALVERON_BINARY", "talveron")
EMPTY = 10000000


def terrain(lines, cols, seed, interval, base=1000):
    """Contours of a random smooth terrain: every pixel where the level
    (altitude // interval) changes towards its right or lower neighbour
    holds the higher level's altitude; the others EMPTY."""
    rng = np.random.default_rng(seed)
    i, j = np.mgrid[0:lines, 0:cols]
    z = np.full((lines, cols), float(base))
    for _ in range(4):
        ci, cj = rng.uniform(0, lines), rng.uniform(0, cols)
        r = rng.uniform(0.2, 0.6) * max(lines, cols)
        z += rng.uniform(-1, 1) * 6 * interval * np.exp(-((i - ci) ** 2 + (j - cj) ** 2) / (r * r))
    q = np.floor(z / interval).astype(np.int64)
    edge = np.zeros((lines, cols), bool)
    up = np.zeros((lines, cols), np.int64)
    for a, b in (((slice(None), slice(0, -1)), (slice(None), slice(1, None))),
                 ((slice(0, -1), slice(None)), (slice(1, None), slice(None)))):
        diff = q[a] != q[b]
        edge[a] |= diff
        up[a] = np.maximum(up[a], np.where(diff, np.maximum(q[a], q[b]), 0))
    out = np.full((lines, cols), EMPTY, np.int32)
    out[edge] = (up[edge] * interval).astype(np.int32)
    return out


def run_cli(args, cwd):
    r = subprocess.run([BINARY] + args, cwd=cwd, capture_output=True, text=True)
    return r.returncode, r.stderr


def write_raw_input(folder, grid):
    """The dialogue's input files, which the command line reads as they are."""
    grid.astype("<i4").tofile(os.path.join(folder, "in_c4.raw"))
    with open(os.path.join(folder, "in_c4.txt"), "w") as f:
        f.write("%d\n%d\n4\n0\n0\n1\n" % grid.shape)
    return "in_c4.raw"


def write_geotiff(folder, values, nodata):
    path = os.path.join(folder, "in.tif")
    kind = {np.dtype(np.int32): gdal.GDT_Int32, np.dtype(np.float32): gdal.GDT_Float32,
            np.dtype(np.float64): gdal.GDT_Float64}[values.dtype]
    ds = gdal.GetDriverByName("GTiff").Create(path, values.shape[1], values.shape[0], 1, kind)
    ds.SetGeoTransform((0, 1, 0, values.shape[0], 0, -1))
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(values)
    ds = None
    return "in.tif"


def read_geotiff(path):
    ds = gdal.Open(path)
    return ds.GetRasterBand(1).ReadAsArray()


# name, grid maker, keyword arguments of talveron.dem, the same as options.
SAME_BYTES = [
    ("derived_levels", lambda: terrain(60, 80, 1, 10), {}, []),
    ("given_levels_smoothing_3", lambda: terrain(70, 50, 2, 20),
     dict(lowest=900, highest=1160, interval=20, smoothing=3),
     ["--lowest", "900", "--highest", "1160", "--interval", "20", "--smoothing", "3"]),
    ("smoothing_5", lambda: terrain(41, 43, 3, 5), dict(smoothing=5), ["--smoothing", "5"]),
    ("table_coarser_than_the_contours", lambda: terrain(50, 50, 4, 10), dict(interval=20), ["--interval", "20"]),
    ("refined_int32", lambda: terrain(64, 48, 5, 10), dict(refined=True, dtype="int32", smoothing=3),
     ["--refined", "--smoothing", "3"]),
    ("one_line", lambda: terrain(1, 90, 6, 10), {}, []),
    ("one_column", lambda: terrain(90, 1, 7, 10).reshape(90, 1), {}, []),
    ("empty_frame", lambda: np.pad(terrain(30, 30, 8, 10), 3, constant_values=EMPTY), {}, []),
]


class SameBytesAsTheCommandLine(unittest.TestCase):
    def test_int32_dem_equals_the_raw_m4_file(self):
        for name, make, kwargs, options in SAME_BYTES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                grid = make()
                self.assertGreater(int((grid != EMPTY).sum()), 0)
                status, err = run_cli(options + ["-q", "-of", "raw", write_raw_input(d, grid), "out"], d)
                self.assertEqual(status, 0, err)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", talveron.TalveronWarning)
                    dem = talveron.dem(grid, **kwargs)
                self.assertEqual(dem.dtype, np.int32)
                self.assertEqual(dem.shape, grid.shape)
                with open(os.path.join(d, "out_m4.raw"), "rb") as f:
                    self.assertEqual(dem.astype("<i4").tobytes(), f.read())

    def test_threads_do_not_change_the_result(self):
        grid = terrain(200, 150, 9, 10)
        one = talveron.dem(grid, smoothing=3, refined=True, threads=1)
        three = talveron.dem(grid, smoothing=3, refined=True, threads=3)
        self.assertEqual(one.tobytes(), three.tobytes())

    def test_the_input_array_is_left_as_it_was(self):
        grid = terrain(40, 40, 10, 10)
        before = grid.copy()
        talveron.dem(np.where(grid == EMPTY, np.nan, grid), smoothing=3)
        talveron.dem(np.where(grid == EMPTY, 0, grid).astype(np.int32), background=0)
        talveron.dem(grid)
        self.assertTrue(np.array_equal(grid, before))


@unittest.skipIf(gdal is None, "no GDAL for Python (Debian: python3-gdal): the GeoTIFF cases are skipped")
class SameValuesAsTheCommandLinesGeoTiff(unittest.TestCase):
    # name, input (values, nodata written in the GeoTIFF), dem keywords,
    # command-line options, the GeoTIFF's type.
    def cases(self):
        g = terrain(60, 70, 11, 10)
        nan = np.where(g == EMPTY, np.nan, g).astype(np.float64)
        zero = np.where(g == EMPTY, 0, g).astype(np.int32)
        decimals = np.where(g == EMPTY, np.nan, g / 100.0 + 0.25).astype(np.float64)
        return [
            ("float_nan_as_empty", nan, np.nan, {}, [], np.int32),
            ("float32_input", nan.astype(np.float32), np.nan, {}, [], np.int32),
            ("background_0", zero, 0, dict(background=0), [], np.int32),
            ("refined_float32", g, EMPTY, dict(refined=True, smoothing=3),
             ["--refined", "-ot", "Float32", "--smoothing", "3"], np.float32),
            ("refined_smooth_contours", g, EMPTY, dict(refined=True, smoothing=5, smooth_contours=True),
             ["--refined", "-ot", "Float32", "--smoothing", "5", "--smooth-contours"], np.float32),
            ("scale_100_decimals", decimals, np.nan, dict(scale=100), ["--scale", "100"], np.float32),
            ("scale_100_as_int32", decimals, np.nan, dict(scale=100, dtype="int32"),
             ["--scale", "100", "-ot", "Int32"], np.int32),
            ("standard_as_float32", g, EMPTY, dict(dtype="float32"), ["-ot", "Float32"], np.float32),
            ("int32_with_scale_10", g, EMPTY, dict(scale=10), ["--scale", "10"], np.float32),
            ("int32_background_0_scale_10", zero, 0, dict(background=0, scale=10), ["--scale", "10"], np.float32),
        ]

    def test_dem_and_source_map_equal_the_geotiffs(self):
        for name, values, nodata, kwargs, options, dtype in self.cases():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                src = write_geotiff(d, values, nodata)
                status, err = run_cli(options + ["-q", "--source-map", "src.tif", src, "dem.tif"], d)
                self.assertEqual(status, 0, err)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", talveron.TalveronWarning)
                    dem, source = talveron.dem(values, source_map=True, **kwargs)
                self.assertEqual(dem.dtype, dtype)
                expected = read_geotiff(os.path.join(d, "dem.tif"))
                self.assertEqual(expected.dtype, dtype)
                self.assertEqual(dem.tobytes(), expected.tobytes())
                self.assertEqual(source.tobytes(), read_geotiff(os.path.join(d, "src.tif")).tobytes())

    def test_a_refused_altitude_has_the_command_lines_message(self):
        g = terrain(20, 20, 12, 10)
        fractional = np.where(g == EMPTY, np.nan, 100.0)
        fractional[3, 4] = 100.5
        beyond = g.copy()
        beyond[2, 7] = 20000000
        for name, values, nodata in [("not_whole", fractional, np.nan), ("out_of_range_int32", beyond, EMPTY)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                status, err = run_cli(["-q", write_geotiff(d, values, nodata), "dem.tif"], d)
                self.assertEqual(status, 1)
                with self.assertRaises(talveron.TalveronError) as caught:
                    talveron.dem(values)
                self.assertEqual("talveron: " + str(caught.exception).replace("the array", "in.tif"), err.strip())


class RefusalsAsTheCommandLine(unittest.TestCase):
    # name, grid, keywords, options: the same refusal, one line, the input
    # named "the array" where the command line names its file.
    def cases(self):
        g = terrain(20, 20, 13, 10)
        single = np.where(g == EMPTY, EMPTY, 1000).astype(np.int32)
        return [
            ("smoothing_too_large", g, dict(smoothing=40), ["--smoothing", "40"]),
            ("smoothing_window_wider_than_grid", g, dict(smoothing=25), ["--smoothing", "25"]),
            ("interval_0", g, dict(interval=0), ["--interval", "0"]),
            ("too_many_bands", g, dict(lowest=0, highest=9000000, interval=1),
             ["--lowest", "0", "--highest", "9000000", "--interval", "1"]),
            ("single_level_without_interval", single, {}, []),
            ("no_contour_at_all", np.full((5, 6), EMPTY, np.int32), {}, []),
        ]

    def test_same_message(self):
        for name, grid, kwargs, options in self.cases():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                status, err = run_cli(options + ["-q", "-of", "raw", write_raw_input(d, grid), "out"], d)
                # A smoothing size above 33 is a usage error of the command
                # line (status 2, the usage line after the reason).
                usage = "; usage: talveron [options] INPUT OUTPUT (talveron --help lists the options)"
                usage_error = name == "smoothing_too_large"
                self.assertEqual(status, 2 if usage_error else 1, err)
                if usage_error:
                    self.assertTrue(err.strip().endswith(usage), err)
                    err = err.strip()[:-len(usage)]
                self.assertEqual(len(err.splitlines()), 1, err)
                with self.assertRaises(talveron.TalveronError) as caught:
                    talveron.dem(grid, **kwargs)
                self.assertIsInstance(caught.exception, ValueError)
                message = str(caught.exception).replace("the array", "in_c4.raw")
                self.assertEqual("talveron: " + message, err.strip())
                self.assertEqual(os.listdir(d), ["in_c4.raw", "in_c4.txt"])


class BadArrays(unittest.TestCase):
    def test_refused_with_a_clear_exception(self):
        g = terrain(20, 30, 14, 10)
        cases = [
            ("int64", g.astype(np.int64), TypeError, "int64"),
            ("uint8", np.zeros((4, 4), np.uint8), TypeError, "uint8"),
            ("bool", g == EMPTY, TypeError, "bool"),
            ("big_endian", g.astype(">i4"), TypeError, ">i4"),
            ("list", g.tolist(), TypeError, "NumPy array"),
            ("one_dimensional", g[0], ValueError, "1-D"),
            ("three_dimensional", g.reshape(2, 10, 30), ValueError, "3-D"),
            ("no_line", np.zeros((0, 5), np.int32), ValueError, "empty array"),
            ("no_column", np.zeros((5, 0), np.float64), ValueError, "empty array"),
            ("strided_view", g[:, ::2], ValueError, "C-contiguous"),
            ("fortran_order", np.asfortranarray(g), ValueError, "C-contiguous"),
            ("transposed", g.T, ValueError, "C-contiguous"),
        ]
        for name, array, kind, words in cases:
            with self.subTest(name):
                with self.assertRaises(kind) as caught:
                    talveron.dem(array)
                self.assertIn(words, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)

    def test_refused_keywords(self):
        g = terrain(20, 30, 15, 10)
        for name, kwargs, kind in [("smooth_contours_without_refined", dict(smooth_contours=True), ValueError),
                                   ("dtype_int16", dict(dtype="int16"), TypeError),
                                   ("scale_0", dict(scale=0), ValueError),
                                   ("fractional_interval", dict(interval=2.5), TypeError)]:
            with self.subTest(name):
                with self.assertRaises(kind):
                    talveron.dem(g, **kwargs)


class LevelsAndWarnings(unittest.TestCase):
    def test_the_version_is_the_programs(self):
        r = subprocess.run([BINARY, "--version"], capture_output=True, text=True)
        self.assertEqual(r.stdout.split()[:2], ["talveron", talveron.__version__])

    def test_levels_derived_as_the_command_line_says(self):
        g = terrain(60, 80, 16, 10)
        with tempfile.TemporaryDirectory() as d:
            status, err = run_cli(["-of", "raw", write_raw_input(d, g), "out"], d)
        self.assertEqual(status, 0, err)
        line = [l for l in err.splitlines() if "levels derived" in l][0]
        low, high, step = talveron.levels(g)
        self.assertTrue(line.endswith("--lowest %d --highest %d --interval %d" % (low, high, step)), line)
        r = talveron.run(g, interval=step)
        self.assertEqual(r.levels, (low, high, step))
        self.assertEqual(r.derived, dict(lowest=True, highest=True, interval=False))

    def test_warnings_of_the_levels_are_the_command_lines_as_python_warnings(self):
        g = terrain(30, 30, 17, 10)
        for name, kwargs, options in [("off_the_table", dict(lowest=955, interval=10), ["--lowest", "955"]),
                                      ("no_band", dict(interval=7), ["--interval", "7"])]:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                status, err = run_cli(options + ["-of", "raw", write_raw_input(d, g), "out"], d)
                self.assertEqual(status, 0, err)
                # The command line's warning on the gap filling names its
                # -mask and --hull, which an array run does not have.
                expected = [l[len("talveron: warning: "):] for l in err.splitlines()
                            if "warning:" in l and "invented by the gap filling" not in l]
                self.assertGreater(len(expected), 0, err)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    talveron.dem(g, **kwargs)
                self.assertEqual([str(w.message) for w in caught], expected)
                self.assertTrue(all(w.category is talveron.TalveronWarning for w in caught))


class ProgressAndCancellation(unittest.TestCase):
    def test_progress_rises_to_1(self):
        seen = []
        talveron.dem(terrain(40, 40, 18, 10), progress=seen.append)
        self.assertEqual(seen[0], 0)
        self.assertEqual(seen[-1], 1)
        self.assertEqual(seen, sorted(seen))
        self.assertGreater(len(seen), 4)

    def test_false_cancels(self):
        calls = []

        def stop_after_two(fraction):
            calls.append(fraction)
            return len(calls) < 2

        with self.assertRaises(talveron.Cancelled):
            talveron.dem(terrain(40, 40, 19, 10), progress=stop_after_two)
        self.assertEqual(len(calls), 2)

    def test_an_exception_in_the_callback_is_raised_again(self):
        def fail(fraction):
            if fraction > 0.1:
                raise KeyError("from the callback")

        with self.assertRaises(KeyError):
            talveron.dem(terrain(40, 40, 20, 10), progress=fail)


    def test_a_signal_stops_the_run_after_the_phase_at_hand(self):
        # The alarm's handler raises while the engine runs (its progress put
        # in a queue by a function of C, which runs no Python code): the run
        # stops at the end of a phase, before its last progress (1).
        class Alarm(Exception):
            pass

        def on_alarm(signum, frame):
            raise Alarm()

        big = terrain(1500, 1500, 42, 5)
        reports = queue.SimpleQueue()
        previous = signal.signal(signal.SIGALRM, on_alarm)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.02)
            with self.assertRaises(Alarm):
                talveron.dem(big, smoothing=9, progress=reports.put, threads=1)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        seen = []
        while not reports.empty():
            seen.append(reports.get())
        self.assertNotIn(1, seen)


class Threads(unittest.TestCase):
    def test_runs_in_several_python_threads_give_the_serial_results(self):
        grids = [terrain(80, 90, 30 + k, 10) for k in range(4)]
        serial = [talveron.dem(g, smoothing=3, refined=k % 2 == 1).tobytes() for k, g in enumerate(grids)]
        results = [None] * len(grids)

        def work(k):
            results[k] = talveron.dem(grids[k], smoothing=3, refined=k % 2 == 1, threads=1).tobytes()

        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(grids))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, serial)

    def test_the_gil_is_released_while_the_engine_runs(self):
        # A long run in a thread, its progress put in a queue by a function
        # of C (no Python code runs in that thread meanwhile); once it is in
        # the engine, this thread makes a small run of its own.  With the
        # GIL held by the long run, this thread could run no Python before
        # the long run had ended, its last progress (1) put.
        big = terrain(1500, 1500, 40, 5)
        reports = queue.SimpleQueue()
        t = threading.Thread(target=talveron.dem, args=(big,), kwargs=dict(smoothing=9, progress=reports.put,
                                                                           threads=1))
        t.start()
        seen = [reports.get(timeout=120)]
        talveron.dem(terrain(10, 10, 41, 10))
        while not reports.empty():
            seen.append(reports.get())
        t.join()
        self.assertLess(max(seen), 1, "the small run could not start before the long one had ended")

class WaitPolicy(unittest.TestCase):
    # A fresh interpreter for each environment: the module sets the spin
    # count when it is imported.
    def test_spin_count_set_on_import_unless_the_user_chose_a_wait(self):
        cases = [({}, "1000"), ({"GOMP_SPINCOUNT": ""}, "1000"), ({"GOMP_SPINCOUNT": "50"}, "50"),
                 ({"OMP_WAIT_POLICY": "passive"}, None), ({"KMP_BLOCKTIME": "10"}, None)]
        code = "import os, talveron; print(os.environ.get('GOMP_SPINCOUNT'))"
        for chosen, expected in cases:
            with self.subTest(chosen=chosen):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")}
                env.update(chosen)
                r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.strip(), str(expected))


@unittest.skipUnless(os.environ.get("TALVERON_BUILD_DIR"), "no build folder named (TALVERON_BUILD_DIR)")
class Install(unittest.TestCase):
    def test_installed_package_imports_and_runs(self):
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run([os.environ.get("TALVERON_CMAKE", "cmake"), "--install", os.environ["TALVERON_BUILD_DIR"],
                                "--component", "python", "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            found = [root for root, dirs, files in os.walk(prefix) if "__init__.py" in files]
            self.assertEqual(len(found), 1, found)
            self.assertEqual(sorted(f for f in os.listdir(found[0]) if not f.startswith("_engine")),
                             ["__init__.py", "dask_tiles.py", "gis.py", "tiles.py"])
            env = dict(os.environ, PYTHONPATH=os.path.dirname(found[0]))
            code = "import talveron, numpy as np; g = np.full((9, 9), np.nan); g[2] = 10; g[6] = 20; " \
                   "print(talveron.__file__, talveron.dem(g)[4, 0])"
            r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=prefix)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(found[0]), r.stdout)
            self.assertEqual(r.stdout.split()[-1], "15")


if __name__ == "__main__":
    unittest.main()
