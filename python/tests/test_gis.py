"""The GIS helpers (talveron.gis) against the command line on the same
GeoTIFF: the same DEM values, placed where the command line places them.
Each package's case is skipped when the package is absent."""

import os
import subprocess
import tempfile
import unittest

import numpy as np

import talveron
import talveron.gis
from test_module import BINARY, EMPTY, terrain

try:
    from osgeo import gdal, osr
    gdal.UseExceptions()
except ImportError:
    gdal = None
try:
    import rasterio
except ImportError:
    rasterio = None
try:
    import xarray
except ImportError:
    xarray = None

NODATA = -32768
# Placed on a projected grid of 20 m cells, away from the origin.
TRANSFORM = (431000.0, 20.0, 0.0, 4652000.0, 0.0, -20.0)


def contours():
    g = terrain(60, 80, 50, 10)
    return np.where(g == EMPTY, NODATA, g - 900).astype(np.int16)


def write_int16_geotiff(path, values, nodata=NODATA):
    ds = gdal.GetDriverByName("GTiff").Create(path, values.shape[1], values.shape[0], 1, gdal.GDT_Int16)
    ds.SetGeoTransform(TRANSFORM)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32631)
    ds.SetProjection(srs.ExportToWkt())
    if nodata is not None:
        ds.GetRasterBand(1).SetNoDataValue(nodata)
    ds.GetRasterBand(1).WriteArray(values)
    ds = None


@unittest.skipIf(gdal is None, "no GDAL for Python (Debian: python3-gdal)")
class HelpersAgainstTheCommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.input = os.path.join(cls.dir.name, "in.tif")
        write_int16_geotiff(cls.input, contours())
        cls.expected = {}
        for name, options in [("plain", ["--smoothing", "3"]), ("refined", ["--refined", "-ot", "Float32"])]:
            out = os.path.join(cls.dir.name, name + ".tif")
            r = subprocess.run([BINARY, "-q"] + options + [cls.input, out], capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            ds = gdal.Open(out)
            cls.expected[name] = (ds.GetRasterBand(1).ReadAsArray(), ds.GetGeoTransform(), ds.GetProjection())

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_gdal_dataset_in_and_out(self):
        for name, kwargs in [("plain", dict(smoothing=3)), ("refined", dict(refined=True))]:
            with self.subTest(name):
                values, transform, wkt = self.expected[name]
                out = talveron.gis.dem_from_gdal(gdal.Open(self.input), **kwargs)
                self.assertEqual(out.GetRasterBand(1).ReadAsArray().tobytes(), values.tobytes())
                self.assertEqual(out.GetGeoTransform(), transform)
                self.assertEqual(out.GetProjection(), wkt)
                self.assertEqual(out.GetRasterBand(1).GetNoDataValue(), EMPTY)

    def test_gdal_band_without_nodata_needs_background(self):
        path = os.path.join(self.dir.name, "no_nodata.tif")
        write_int16_geotiff(path, contours(), nodata=None)
        with self.assertRaises(talveron.TalveronError) as caught:
            talveron.gis.dem_from_gdal(path)
        self.assertIn("has no nodata value", str(caught.exception))
        out = talveron.gis.dem_from_gdal(path, background=NODATA, smoothing=3)  # held: GDAL's bands need it
        self.assertEqual(out.GetRasterBand(1).ReadAsArray().tobytes(), self.expected["plain"][0].tobytes())

    @unittest.skipIf(rasterio is None, "no rasterio (Debian: python3-rasterio)")
    def test_rasterio_dataset_with_its_profile(self):
        values, transform, wkt = self.expected["plain"]
        with rasterio.open(self.input) as src:
            dem, source, profile = talveron.gis.dem_from_rasterio(src, smoothing=3, source_map=True)
        self.assertEqual(dem.tobytes(), values.tobytes())
        self.assertEqual(source.dtype, np.uint8)
        self.assertEqual(profile["transform"].to_gdal(), transform)
        self.assertEqual(profile["nodata"], EMPTY)
        self.assertEqual(profile["dtype"], "int32")
        out = os.path.join(self.dir.name, "rasterio.tif")
        with rasterio.open(out, "w", **profile) as dst:
            dst.write(dem, 1)
        ds = gdal.Open(out)
        self.assertEqual(ds.GetGeoTransform(), transform)
        self.assertTrue(osr.SpatialReference(ds.GetProjection()).IsSame(osr.SpatialReference(wkt)))

    @unittest.skipIf(xarray is None, "no xarray (Debian: python3-xarray)")
    def test_xarray_with_its_coordinates(self):
        values, transform, _ = self.expected["refined"]
        c = contours().astype(np.float64)
        c[c == NODATA] = np.nan
        lines, cols = c.shape
        x = TRANSFORM[0] + TRANSFORM[1] * (np.arange(cols) + 0.5)
        y = TRANSFORM[3] + TRANSFORM[5] * (np.arange(lines) + 0.5)
        da = xarray.DataArray(c, dims=("y", "x"), coords={"y": y, "x": x}, attrs={"units": "m"}, name="elev")
        out = talveron.gis.dem_from_xarray(da, refined=True)
        self.assertEqual(out.values.tobytes(), values.tobytes())
        self.assertEqual(out.dims, ("y", "x"))
        self.assertTrue(np.array_equal(out.x.values, x) and np.array_equal(out.y.values, y))
        self.assertEqual(out.attrs["units"], "m")
        self.assertEqual(out.attrs["_FillValue"], EMPTY)
        ints = xarray.DataArray(contours(), dims=("y", "x"), attrs={"_FillValue": NODATA})
        self.assertEqual(talveron.gis.dem_from_xarray(ints, refined=True).values.tobytes(), values.tobytes())
        with self.assertRaises(talveron.TalveronError):
            talveron.gis.dem_from_xarray(xarray.DataArray(contours(), dims=("y", "x")))


if __name__ == "__main__":
    unittest.main()
