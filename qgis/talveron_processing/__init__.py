"""The QGIS plugin: the talveron Processing provider."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import TalveronPlugin

    return TalveronPlugin(iface)
