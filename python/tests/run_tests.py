"""Runs the module's tests (ctest's entry): exits 77, which ctest counts as
skipped, with a message when NumPy is absent or every test was skipped
(Dask's tests without Dask)."""

import os
import sys
import unittest

try:
    import numpy  # noqa: F401
except ImportError:
    print("skipped: no NumPy for this Python (Debian: python3-numpy): the Python module is not tested")
    sys.exit(77)

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
names = sys.argv[1:] or ["test_module", "test_gis", "test_dask_tiles"]
suite = unittest.defaultTestLoader.loadTestsFromNames(names)
result = unittest.TextTestRunner(verbosity=2).run(suite)
if result.wasSuccessful() and result.testsRun > 0 and len(result.skipped) == result.testsRun:
    print("skipped: %s" % result.skipped[0][1])
    sys.exit(77)
sys.exit(0 if result.wasSuccessful() else 1)
