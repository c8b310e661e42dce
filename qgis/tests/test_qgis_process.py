"""The Processing algorithm run headless through qgis_process, against the
command line on the same data: the same GeoTIFF bytes; and, in PyQGIS, its
progress, its messages and a cancelled run that leaves no output.

Run by ctest (exit 77, counted as skipped, when QGIS is absent) with PATH
starting with the build's folder and TALVERON_BINARY naming the program.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGINS = os.path.dirname(HERE)  # qgis/, which holds talveron_processing/
BINARY = os.environ.get("TALVERON_BINARY", "talveron")
QGIS_PROCESS = shutil.which("qgis_process.bin")
TRANSFORM = (431000.0, 20.0, 0.0, 4652000.0, 0.0, -20.0)


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def make_data(folder, lines=120, cols=120):
    """A terrain GeoTIFF (20 m cells, UTM 31N), its contours every 50 m in a
    GeoPackage (field elev), and the contours burnt into an Int16 raster
    whose empty pixels hold 0 (no nodata value)."""
    import numpy as np
    from osgeo import gdal, osr

    gdal.UseExceptions()
    i, j = np.mgrid[0:lines, 0:cols]
    z = (500 + 300 * np.exp(-((i - 0.4 * lines) ** 2 + (j - 0.6 * cols) ** 2) / (0.06 * lines * cols))
         + 150 * np.exp(-((i - 0.75 * lines) ** 2 + (j - 0.15 * cols) ** 2) / (0.03 * lines * cols)))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32631)
    terrain = os.path.join(folder, "terrain.tif")
    ds = gdal.GetDriverByName("GTiff").Create(terrain, cols, lines, 1, gdal.GDT_Float32)
    ds.SetGeoTransform(TRANSFORM)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray(z)
    ds = None
    subprocess.run(["gdal_contour", "-q", "-a", "elev", "-i", "50", terrain, os.path.join(folder, "contours.gpkg")],
                   check=True)
    q = (z // 50).astype(int)
    edge = np.zeros(z.shape, bool)
    edge[:, :-1] |= q[:, :-1] != q[:, 1:]
    edge[:-1, :] |= q[:-1, :] != q[1:, :]
    burnt = np.where(edge, q * 50 + 50, 0).astype(np.int16)
    ds = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, "burnt.tif"), cols, lines, 1, gdal.GDT_Int16)
    ds.SetGeoTransform(TRANSFORM)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray(burnt)
    ds = None


def qgis_environment(home):
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update(QT_QPA_PLATFORM="offscreen", HOME=home, QGIS_PLUGINPATH=PLUGINS, XDG_RUNTIME_DIR=runtime,
               PATH=os.path.dirname(os.path.abspath(BINARY)) + os.pathsep + env.get("PATH", ""))
    env.pop("QGIS_CUSTOM_CONFIG_PATH", None)
    return env


# name, the algorithm's parameters, the command line's arguments (before
# INPUT), its input; the outputs are dem.tif (and src.tif).
CASES = [
    ("lines_cell_size_smoothing_source_map",
     dict(INPUT="contours.gpkg", FIELD="elev", CELL_SIZE=20, SMOOTHING=3, SOURCE_MAP="src.tif"),
     ["-a", "elev", "-tr", "20", "--smoothing", "3", "--source-map", "src.tif"], "contours.gpkg"),
    ("lines_reference_grid_levels_refined_float32",
     dict(INPUT="contours.gpkg", FIELD="elev", REFERENCE="terrain.tif", LOWEST=500, INTERVAL=25, REFINED=1,
          FLOAT32=1),
     ["-a", "elev", "-tr", "20.0", "-te", "431000", "4649600", "433400", "4652000", "--lowest", "500",
      "--interval", "25", "--refined", "-ot", "Float32"], "contours.gpkg"),
    ("burnt_raster_background",
     dict(RASTER="burnt.tif", BACKGROUND=0, HIGHEST=800, SMOOTHING=5),
     ["--background", "0", "--highest", "800", "--smoothing", "5"], "burnt.tif"),
]


@unittest.skipIf(QGIS_PROCESS is None, "no qgis_process.bin")
class QgisProcess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.home = os.path.join(cls.dir.name, "home")
        os.makedirs(cls.home)
        cls.env = qgis_environment(cls.home)
        make_data(cls.dir.name)
        r = cls.qgis(["plugins", "enable", "talveron_processing"], cls.dir.name)
        assert r.returncode == 0, r.stdout + r.stderr

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def qgis(cls, args, cwd):
        return subprocess.run([QGIS_PROCESS] + args, cwd=cwd, env=cls.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)

    def run_algorithm(self, params, cwd):
        args = ["run", "talveron:contourstodem", "--"] + ["%s=%s" % kv for kv in params.items()]
        return self.qgis(args, cwd)

    def test_the_same_geotiffs_as_the_command_line(self):
        for name, params, options, source in CASES:
            with self.subTest(name):
                alg, cli = os.path.join(self.dir.name, name, "alg"), os.path.join(self.dir.name, name, "cli")
                for d in (alg, cli):
                    os.makedirs(d)
                    for f in ("contours.gpkg", "terrain.tif", "burnt.tif"):
                        os.symlink(os.path.join(self.dir.name, f), os.path.join(d, f))
                r = self.run_algorithm(dict(params, OUTPUT="dem.tif"), alg)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                c = subprocess.run([BINARY, "-q"] + options + [source, "dem.tif"], cwd=cli, capture_output=True,
                                   text=True)
                self.assertEqual(c.returncode, 0, c.stderr)
                self.assertEqual(md5(os.path.join(alg, "dem.tif")), md5(os.path.join(cli, "dem.tif")))
                if "SOURCE_MAP" in params:
                    self.assertEqual(md5(os.path.join(alg, "src.tif")), md5(os.path.join(cli, "src.tif")))
                else:
                    self.assertFalse(os.path.exists(os.path.join(alg, "src.tif")))

    def test_the_reference_rasters_grid_is_the_dems(self):
        from osgeo import gdal

        d = os.path.join(self.dir.name, "reference")
        os.makedirs(d)
        r = self.run_algorithm(dict(INPUT=os.path.join(self.dir.name, "contours.gpkg"), FIELD="elev",
                                    REFERENCE=os.path.join(self.dir.name, "terrain.tif"), OUTPUT="dem.tif"), d)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        dem, ref = gdal.Open(os.path.join(d, "dem.tif")), gdal.Open(os.path.join(self.dir.name, "terrain.tif"))
        self.assertEqual(dem.GetGeoTransform(), ref.GetGeoTransform())
        self.assertEqual((dem.RasterXSize, dem.RasterYSize), (ref.RasterXSize, ref.RasterYSize))

    def test_refusals_leave_no_output(self):
        for name, params, words in [
                ("both_inputs", dict(INPUT="contours.gpkg", FIELD="elev", CELL_SIZE=20, RASTER="burnt.tif"),
                 "either contour lines"),
                ("no_cell_size", dict(INPUT="contours.gpkg", FIELD="elev"), "cell size"),
                ("interval_0", dict(INPUT="contours.gpkg", FIELD="elev", CELL_SIZE=20, INTERVAL=0),
                 "--interval 0 is refused: the contour interval must not be 0"),
                ("raster_without_nodata", dict(RASTER="burnt.tif"), "has no nodata value")]:
            with self.subTest(name):
                d = os.path.join(self.dir.name, "refused-" + name)
                os.makedirs(d)
                params = {k: (os.path.join(self.dir.name, v) if str(v).endswith((".gpkg", ".tif")) else v)
                          for k, v in params.items()}
                r = self.run_algorithm(dict(params, OUTPUT="dem.tif"), d)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(words, r.stdout + r.stderr)
                self.assertEqual(os.listdir(d), [])


@unittest.skipIf(QGIS_PROCESS is None, "no qgis_process.bin")
class PyQgis(unittest.TestCase):
    def test_progress_messages_memory_layer_and_cancellation(self):
        with tempfile.TemporaryDirectory() as d:
            home = os.path.join(d, "home")
            os.makedirs(home)
            make_data(d)
            r = subprocess.run([sys.executable, os.path.join(HERE, "pyqgis_run.py"), d], cwd=d,
                               env=qgis_environment(home), capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            report = json.loads(r.stdout.strip().splitlines()[-1])
            # The whole run: progress up to 100, the program's messages.
            self.assertEqual(report["progress"][-1], 100)
            self.assertEqual(report["progress"], sorted(report["progress"]))
            self.assertGreater(len(report["progress"]), 10)
            self.assertTrue(any("levels derived" in m for m in report["info"]), report["info"])
            self.assertTrue(report["whole_exists"])
            # The same lines in a memory layer: the same DEM.
            self.assertEqual(report["memory_provider"], "memory")
            self.assertEqual(md5(report["memory_dem"]), md5(report["whole_dem"]))
            # The cancelled run: an exception, no output, no temporary file.
            self.assertIn("cancelled", report["cancelled_error"])
            self.assertLess(max(report["cancelled_progress"]), 100)
            self.assertEqual(report["cancelled_listing"], [])


@unittest.skipIf(QGIS_PROCESS is None, "no qgis_process.bin")
class PluginZip(unittest.TestCase):
    def test_installed_from_the_zip_as_users_install_it(self):
        import zipfile

        with tempfile.TemporaryDirectory() as d:
            home = os.path.join(d, "home")
            plugins = os.path.join(home, ".local", "share", "QGIS", "QGIS3", "profiles", "default", "python",
                                   "plugins")
            os.makedirs(plugins)
            with zipfile.ZipFile(os.environ["TALVERON_PLUGIN_ZIP"]) as z:
                names = z.namelist()
                self.assertIn("talveron_processing/metadata.txt", names)
                self.assertTrue(all(n.startswith("talveron_processing/") for n in names), names)
                self.assertFalse([n for n in names if "__pycache__" in n])
                metadata = z.read("talveron_processing/metadata.txt").decode()
                version = subprocess.run([BINARY, "--version"], capture_output=True, text=True).stdout.split()[1]
                self.assertIn("\nversion=%s\n" % version, metadata)
                z.extractall(plugins)
            env = qgis_environment(home)
            env.pop("QGIS_PLUGINPATH")
            make_data(d)

            def qgis(*args):
                return subprocess.run([QGIS_PROCESS] + list(args), cwd=d, env=env, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL)

            r = qgis("plugins", "enable", "talveron_processing")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = qgis("run", "talveron:contourstodem", "--", "INPUT=contours.gpkg", "FIELD=elev", "CELL_SIZE=20",
                     "OUTPUT=alg.tif")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            c = subprocess.run([BINARY, "-q", "-a", "elev", "-tr", "20", "contours.gpkg", "cli.tif"], cwd=d)
            self.assertEqual(c.returncode, 0)
            self.assertEqual(md5(os.path.join(d, "alg.tif")), md5(os.path.join(d, "cli.tif")))


if __name__ == "__main__":
    unittest.main()
