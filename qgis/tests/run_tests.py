"""Runs the plugin's tests (ctest's entry): exits 77, which ctest counts as
skipped, with a message when QGIS (qgis_process.bin, PyQGIS) or GDAL's
Python and tools are absent."""

import os
import shutil
import sys
import unittest

missing = []
if shutil.which("qgis_process.bin") is None:
    missing.append("qgis_process.bin (Debian: qgis)")
for module, package in (("qgis.core", "python3-qgis"), ("osgeo.gdal", "python3-gdal"), ("numpy", "python3-numpy")):
    try:
        __import__(module)
    except ImportError:
        missing.append("%s (Debian: %s)" % (module, package))
if shutil.which("gdal_contour") is None:
    missing.append("gdal_contour (Debian: gdal-bin)")
if missing:
    print("skipped: the QGIS plugin is not tested without " + ", ".join(missing))
    sys.exit(77)

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import test_qgis_process  # noqa: E402

names = sys.argv[1:] or ["QgisProcess", "PluginZip", "PyQgis"]
suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(getattr(test_qgis_process, n))
                           for n in names)
result = unittest.TextTestRunner(verbosity=2).run(suite)
sys.exit(0 if result.wasSuccessful() else 1)
