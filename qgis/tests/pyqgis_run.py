"""Runs the algorithm in PyQGIS, headless, on FOLDER's contours.gpkg: once
whole, once on the same lines in a memory layer, then cancelled at its
first progress; prints what it saw as JSON."""

import json
import os
import sys

from qgis.core import QgsApplication, QgsProcessingException, QgsProcessingFeedback

folder = sys.argv[1]
app = QgsApplication([], False)
app.initQgis()
sys.path.insert(0, os.environ["QGIS_PLUGINPATH"])
sys.path.insert(0, os.path.join(QgsApplication.pkgDataPath(), "python", "plugins"))  # Processing
from processing.core.Processing import Processing  # noqa: E402
import processing  # noqa: E402
from talveron_processing.provider import TalveronProvider  # noqa: E402

Processing.initialize()
provider = TalveronProvider()  # held: the registry does not keep the Python object
QgsApplication.processingRegistry().addProvider(provider)


class Feedback(QgsProcessingFeedback):
    def __init__(self, cancel_at_first_progress):
        super().__init__()
        self.cancel_at_first = cancel_at_first_progress
        self.progress, self.info = [], []
        self.progressChanged.connect(self.on_progress)

    def on_progress(self, percent):
        self.progress.append(percent)
        if self.cancel_at_first and percent > 0:
            self.cancel()

    def pushConsoleInfo(self, info):  # noqa: N802
        self.info.append(info)
        super().pushConsoleInfo(info)


report = {}
params = dict(INPUT=os.path.join(folder, "contours.gpkg"), FIELD="elev", SMOOTHING=3)
whole = os.path.join(folder, "whole")
os.makedirs(whole)
f = Feedback(False)
processing.run("talveron:contourstodem", dict(params, CELL_SIZE=20, OUTPUT=os.path.join(whole, "dem.tif")),
               feedback=f)
report.update(progress=f.progress, info=f.info, whole_exists=os.path.exists(os.path.join(whole, "dem.tif")))

# A layer of the project that is in no file (a memory layer, a selection):
# Processing writes it out for the program.
from qgis.core import QgsFeatureRequest, QgsVectorLayer  # noqa: E402

memory = QgsVectorLayer(params["INPUT"], "contours", "ogr").materialize(QgsFeatureRequest())
memory_dir = os.path.join(folder, "memory")
os.makedirs(memory_dir)
processing.run("talveron:contourstodem", dict(params, INPUT=memory, CELL_SIZE=20,
                                              OUTPUT=os.path.join(memory_dir, "dem.tif")), feedback=Feedback(False))
report.update(memory_provider=memory.providerType(), memory_dem=os.path.join(memory_dir, "dem.tif"),
              whole_dem=os.path.join(whole, "dem.tif"))

cancelled = os.path.join(folder, "cancelled")
os.makedirs(cancelled)
f = Feedback(True)
try:
    # Cells of 1 m (2400 x 2400): a run long enough to be cancelled in its course.
    processing.run("talveron:contourstodem", dict(params, CELL_SIZE=1, OUTPUT=os.path.join(cancelled, "dem.tif"),
                                                  SOURCE_MAP=os.path.join(cancelled, "src.tif")), feedback=f)
    report["cancelled_error"] = ""
except QgsProcessingException as e:
    report["cancelled_error"] = str(e)
report.update(cancelled_progress=f.progress, cancelled_listing=sorted(os.listdir(cancelled)))
print(json.dumps(report))
sys.stdout.flush()
os._exit(0)  # QGIS's exit may crash headless; the report is out
