"""Contours to DEM: the talveron command line as a Processing algorithm.

The algorithm builds the command line's arguments from its parameters and
runs the program, so that the DEM is the command line's, byte for byte.
The program's progress (0...10...20... on its stderr) goes to the
feedback's progress bar and its messages to the log (warnings as
warnings); a cancelled run is
ended with SIGTERM, on which the program removes its temporary files and
leaves no output.
"""

import os
import queue
import re
import subprocess
import threading

from qgis.core import (
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
)

HELP = """<p>A digital elevation model from contour lines: every pixel between two contours gets an altitude \
interpolated from its distances to both; the areas beyond the lowest and highest contour (summits, pits, \
the map's edges) are filled by dilation and averaging; the surface can be smoothed.</p>
<p><b>Contour lines</b> and their <b>altitude field</b> (numeric, whole numbers), drawn as one-pixel lines on \
a grid of the <b>cell size</b> aligned on its multiples, or on the grid of a <b>reference raster</b>; or a \
<b>raster of burnt contours</b>, whose nodata value (or the <b>background value</b>) marks the pixels without \
contour.</p>
<p><b>Levels</b>: the lowest and highest contour altitude and the interval of the band table; each one left \
empty is derived from the contour values present (the lowest, the highest, the greatest common divisor of \
the differences) and written to the log.</p>
<p><b>Smoothing size</b>: 1 for none, 3 or 5 usual, up to 33. <b>Refined surface</b>: mixed zones pixel by \
pixel, summits and edges shaped, curved bands, no truncation; with <b>keep the fractions</b> the DEM is \
Float32.</p>
<p>The DEM is a GeoTIFF (Int32, or Float32), nodata 10000000. The <b>source map</b> (Byte) tells where each \
altitude came from: 1 contour, 2 interpolated, 3 dilation, 4 averaging, 5 mixed zone, 0 empty, 6 to 11 the \
refined steps.</p>
<p>Runs the talveron program: on the PATH, or as set in Processing's options (Providers, Talveron).</p>"""


def _number(parameters, name):
    """An optional number as given, or None when left empty."""
    value = parameters.get(name)
    if value is None or value == "" or (hasattr(value, "isNull") and value.isNull()):
        return None
    return value


def _text(v):
    return repr(float(v)) if isinstance(v, float) and not float(v).is_integer() else str(int(v))


class ContoursToDem(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    FIELD = "FIELD"
    RASTER = "RASTER"
    BACKGROUND = "BACKGROUND"
    CELL_SIZE = "CELL_SIZE"
    REFERENCE = "REFERENCE"
    LOWEST = "LOWEST"
    HIGHEST = "HIGHEST"
    INTERVAL = "INTERVAL"
    SMOOTHING = "SMOOTHING"
    REFINED = "REFINED"
    FLOAT32 = "FLOAT32"
    OUTPUT = "OUTPUT"
    SOURCE_MAP = "SOURCE_MAP"

    def createInstance(self):  # noqa: N802
        return ContoursToDem()

    def name(self):
        return "contourstodem"

    def displayName(self):  # noqa: N802
        return "Contours to DEM"

    def group(self):
        return "Interpolation"

    def groupId(self):  # noqa: N802
        return "interpolation"

    def shortHelpString(self):  # noqa: N802
        return HELP

    def tags(self):
        return ["dem", "contour", "contours", "interpolation", "elevation", "talveron"]

    def initAlgorithm(self, config=None):  # noqa: N802
        optional = QgsProcessingParameterNumber
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.INPUT, "Contour lines", [QgsProcessing.TypeVectorLine], optional=True))
        self.addParameter(QgsProcessingParameterField(
            self.FIELD, "Altitude field", parentLayerParameterName=self.INPUT,
            type=QgsProcessingParameterField.Numeric, optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.RASTER, "or a raster of burnt contours", optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            self.BACKGROUND, "Background value of the raster (empty: its nodata value)",
            QgsProcessingParameterNumber.Double, optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            self.CELL_SIZE, "Cell size (contour lines)", QgsProcessingParameterNumber.Double, optional=True,
            minValue=0))
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.REFERENCE, "or the grid of a reference raster (contour lines)", optional=True))
        for name, label in ((self.LOWEST, "Lowest contour altitude (empty: derived)"),
                            (self.HIGHEST, "Highest contour altitude (empty: derived)"),
                            (self.INTERVAL, "Contour interval (empty: derived)")):
            self.addParameter(optional(name, label, QgsProcessingParameterNumber.Integer, optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            self.SMOOTHING, "Smoothing size (1: none)", QgsProcessingParameterNumber.Integer, defaultValue=1,
            minValue=1, maxValue=33))
        self.addParameter(QgsProcessingParameterBoolean(self.REFINED, "Refined surface", defaultValue=False))
        self.addParameter(QgsProcessingParameterBoolean(
            self.FLOAT32, "Keep the fractions (Float32 DEM)", defaultValue=False))
        self.addParameter(QgsProcessingParameterRasterDestination(self.OUTPUT, "DEM"))
        self.addParameter(QgsProcessingParameterRasterDestination(
            self.SOURCE_MAP, "Source map", optional=True, createByDefault=False))

    def checkParameterValues(self, parameters, context):  # noqa: N802
        vector = parameters.get(self.INPUT) not in (None, "")
        raster = parameters.get(self.RASTER) not in (None, "")
        if vector == raster:
            return False, "Give either contour lines (with their altitude field) or a raster of burnt contours."
        if vector:
            if not parameters.get(self.FIELD):
                return False, "Contour lines need their altitude field."
            cell = _number(parameters, self.CELL_SIZE)
            reference = parameters.get(self.REFERENCE) not in (None, "")
            if (cell is None or float(cell) <= 0) == (not reference):
                return False, "Contour lines need either a cell size above 0 or a reference raster, not both."
        return super().checkParameterValues(parameters, context)

    def arguments(self, parameters, context, feedback, dem, source_map):
        """The command line's arguments for these parameters."""
        args = ["--progress"]
        if parameters.get(self.INPUT) not in (None, ""):
            path, layer = self.parameterAsCompatibleSourceLayerPathAndLayerName(
                parameters, self.INPUT, context, ["gpkg", "shp", "geojson", "gml", "sqlite"], "gpkg", feedback)
            args += ["-a", self.parameterAsString(parameters, self.FIELD, context)]
            if layer:
                args += ["-l", layer]
            reference = self.parameterAsRasterLayer(parameters, self.REFERENCE, context)
            if reference is not None:
                cell = reference.rasterUnitsPerPixelX()
                if abs(reference.rasterUnitsPerPixelY() - cell) > 1e-9 * cell:
                    raise QgsProcessingException("the reference raster %s has cells of %g x %g: the DEM's cells "
                                                 "are square" % (reference.source(), cell,
                                                                 reference.rasterUnitsPerPixelY()))
                e = reference.extent()
                args += ["-tr", repr(cell), "-te"] + [repr(v) for v in (e.xMinimum(), e.yMinimum(),
                                                                       e.xMaximum(), e.yMaximum())]
                if any(abs(v / cell - round(v / cell)) > 1e-6 for v in (e.xMinimum(), e.yMaximum())):
                    feedback.pushWarning("the reference raster's corner is not on a multiple of its cell size: "
                                         "the DEM's grid is aligned on the multiples, and so differs from it")
            else:
                args += ["-tr", _text(self.parameterAsDouble(parameters, self.CELL_SIZE, context))]
        else:
            raster = self.parameterAsRasterLayer(parameters, self.RASTER, context)
            path = raster.source()
            background = _number(parameters, self.BACKGROUND)
            if background is not None:
                args += ["--background", _text(self.parameterAsDouble(parameters, self.BACKGROUND, context))]
        for name, option in ((self.LOWEST, "--lowest"), (self.HIGHEST, "--highest"), (self.INTERVAL, "--interval")):
            if _number(parameters, name) is not None:
                args += [option, str(self.parameterAsInt(parameters, name, context))]
        smoothing = self.parameterAsInt(parameters, self.SMOOTHING, context)
        if smoothing != 1:
            args += ["--smoothing", str(smoothing)]
        if self.parameterAsBool(parameters, self.REFINED, context):
            args += ["--refined"]
        if self.parameterAsBool(parameters, self.FLOAT32, context):
            args += ["-ot", "Float32"]
        if source_map:
            args += ["--source-map", source_map]
        return args + [path, dem]

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        from .provider import program_path

        program = program_path()
        if not program:
            raise QgsProcessingException("the talveron program was not found: put it on the PATH, or set its "
                                         "path in Processing's options (Providers, Talveron)")
        dem = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        source_map = None
        if parameters.get(self.SOURCE_MAP) not in (None, ""):
            source_map = self.parameterAsOutputLayer(parameters, self.SOURCE_MAP, context) or None
        command = [program] + self.arguments(parameters, context, feedback, dem, source_map)
        feedback.pushCommandInfo(subprocess.list2cmdline(command))
        if feedback.isCanceled():
            raise QgsProcessingException("cancelled")
        status, failure = run_program(command, feedback)
        if feedback.isCanceled():
            raise QgsProcessingException("cancelled: no output was written")
        if status != 0:
            raise QgsProcessingException(failure or "talveron ended with status %d" % status)
        results = {self.OUTPUT: dem}
        if source_map:
            results[self.SOURCE_MAP] = source_map
        return results


def run_program(command, feedback):
    """Runs the program; its progress to the feedback, its messages to the
    log.  Ends it with SIGTERM when the feedback is cancelled.  Returns the
    exit status and the last message line (the failure's, when it failed)."""
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    chunks = queue.Queue()

    def read():
        while True:
            chunk = os.read(proc.stderr.fileno(), 4096)
            chunks.put(chunk)
            if not chunk:
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    # The progress (digits, dots, " - done.") and the message lines
    # ("talveron: ...") share the stream: a warning may come in the middle
    # of the progress line.
    progress = ""
    message = None
    last_message = ""
    ended = False
    while not ended:
        if feedback.isCanceled() and proc.poll() is None:
            proc.terminate()
        try:
            chunk = chunks.get(timeout=0.05)
        except queue.Empty:
            continue
        if not chunk:
            ended = True
        for ch in chunk.decode("utf-8", "replace"):
            if message is not None:
                if ch != "\n":
                    message += ch
                    continue
                last_message = message[len("talveron: "):] if message.startswith("talveron: ") else message
                if "warning:" in message:
                    feedback.pushWarning(message)
                else:  # in the log's fixed-width font, which keeps the summary's columns
                    feedback.pushConsoleInfo(message)
                message = None
            elif ch in "0123456789.":
                progress += ch
                if ch == ".":  # a number is whole once a dot follows it
                    feedback.setProgress(progress_percent(progress))
            elif ch == " " and progress.endswith("100"):
                feedback.setProgress(100)
            elif ch not in " -done\n":
                message = ch
        if ended and message:
            last_message = message
    status = proc.wait()
    reader.join()
    proc.stderr.close()
    return status, last_message


def progress_percent(line):
    """The percentage a progress line 0...10...20... shows: a number at every
    tenth, a dot at every 2.5 %."""
    percent, dots = 0.0, 0
    for token in re.findall(r"\d+|\.", line):
        if token == ".":
            dots += 1
        else:
            percent, dots = float(token), 0
    return min(100.0, percent + 2.5 * dots)
