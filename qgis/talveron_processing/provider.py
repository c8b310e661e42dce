"""The Talveron provider: one algorithm, and where the program is."""

import os
import shutil

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .algorithm import ContoursToDem

PROGRAM_SETTING = "TALVERON_PROGRAM"


def program_path():
    """The talveron program: the provider's setting when set, otherwise
    talveron on the PATH; None when neither is there."""
    try:
        from processing.core.ProcessingConfig import ProcessingConfig

        configured = ProcessingConfig.getSetting(PROGRAM_SETTING)
    except ImportError:
        configured = None
    if configured:
        return configured
    return shutil.which("talveron")


class TalveronProvider(QgsProcessingProvider):
    def load(self):
        try:
            from processing.core.ProcessingConfig import ProcessingConfig, Setting

            ProcessingConfig.settingIcons[self.name()] = self.icon()
            ProcessingConfig.addSetting(Setting(self.name(), PROGRAM_SETTING,
                                                "talveron program (empty: talveron on the PATH)", "",
                                                valuetype=Setting.FILE))
            ProcessingConfig.readSettings()
        except ImportError:
            pass
        self.refreshAlgorithms()
        return True

    def unload(self):
        try:
            from processing.core.ProcessingConfig import ProcessingConfig

            ProcessingConfig.removeSetting(PROGRAM_SETTING)
        except ImportError:
            pass

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(ContoursToDem())

    def id(self):
        return "talveron"

    def name(self):
        return "Talveron"

    def longName(self):  # noqa: N802
        return "Talveron: DEMs from contour lines"

    def icon(self):
        return QIcon(os.path.join(os.path.dirname(__file__), "icon.svg"))

    def supportedOutputRasterLayerExtensions(self):  # noqa: N802
        return ["tif"]
