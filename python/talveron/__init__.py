"""talveron: a digital elevation model from contour lines, on NumPy arrays.

    import numpy as np
    import talveron

    contours = np.full((200, 300), np.nan)   # NaN: no contour here
    ...                                       # burn the lines' altitudes in
    dem = talveron.dem(contours, smoothing=3)

The same engine, the same rules and the same bytes as the command line
(``talveron [options] INPUT OUTPUT``): every empty pixel gets an altitude
interpolated between the two contours around it, the areas beyond the lowest
and highest contour are filled by dilation and averaging, and the surface is
optionally smoothed.  The levels each left out are derived from the contour
values present, as the command line derives them.  The engine runs with the
GIL released, so that other threads (a Dask worker's, say) go on meanwhile.

For rasterio, GDAL and xarray data with their georeference, see
``talveron.gis``.
"""

import math as _math
import os as _os
import warnings as _warnings

import numpy as _np


def _wait_without_spinning(environ):
    """GNU OpenMP's threads spin a few microseconds, not its default 300000
    turns, before they sleep, as the program's own do (src/run/wait_policy.cpp):
    on a machine running other work a long spin takes the CPUs the runs
    wait for.  The runtime reads the variable once, when it is loaded, so it
    is set before the engine is imported, and takes effect only when nothing
    in this process has loaded that runtime before.  A wait the user chose
    (OMP_WAIT_POLICY, GOMP_SPINCOUNT, or LLVM's KMP_BLOCKTIME) is left as it
    is."""
    if any(environ.get(name) for name in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")):
        return
    environ["GOMP_SPINCOUNT"] = "1000"


_wait_without_spinning(_os.environ)

from . import _engine  # noqa: E402  (after the wait policy)

__all__ = ["__version__", "dem", "run", "levels", "Result", "TalveronError", "TalveronWarning", "Cancelled", "EMPTY"]

__version__ = _engine.__version__

#: The value of a pixel without altitude in the int32 grids (and in the
#: float32 DEM, as the command line's GeoTIFF holds it).
EMPTY = _engine.empty_value

#: A run refused: bad levels, a smoothing size that does not fit the grid,
#: an altitude out of range... (a ValueError, with the command line's
#: one-line message).
TalveronError = _engine.Refusal

#: A run stopped because its progress callback returned False.
Cancelled = _engine.Cancelled


class TalveronWarning(UserWarning):
    """The levels held against the contours present: contours the levels
    leave without a band, as the command line warns on stderr."""


class Result:
    """What one run gives: ``dem`` (int32, or float32), ``source_map``
    (uint8, or None), ``levels`` (lowest, highest, interval), ``derived``
    (which of the three were derived), ``census`` (the source map's
    counts) and ``warnings``."""

    __slots__ = ("dem", "source_map", "levels", "derived", "census", "warnings")

    def __init__(self, dem, source_map, levels, derived, census, warnings):
        self.dem = dem
        self.source_map = source_map
        self.levels = levels
        self.derived = derived
        self.census = census
        self.warnings = warnings

    def __repr__(self):
        return "talveron.Result(dem=%s %s, levels=%r)" % (self.dem.dtype, self.dem.shape, self.levels)


def _whole(v):
    """Whether a background value can be compared with int32 pixels as an
    integer (None: the empty marker)."""
    return v is None or (_math.isfinite(float(v)) and float(v).is_integer())


def _contour_grid(contours, background, scale, caller):
    """The contours as the engine's int32 grid, or a clear exception."""
    if not isinstance(contours, _np.ndarray):
        raise TypeError("talveron.%s: the contours must be a NumPy array, not %s (np.asarray(x) makes one)"
                        % (caller, type(contours).__name__))
    if contours.ndim != 2:
        raise ValueError("talveron.%s: the contours are a %d-D array of shape %s: give a 2-D array "
                         "(lines, columns)" % (caller, contours.ndim, contours.shape))
    if contours.size == 0:
        raise ValueError("talveron.%s: the contours are an empty array of shape %s: give at least one line "
                         "and one column" % (caller, contours.shape))
    dtype = contours.dtype
    if dtype not in (_np.int32, _np.float32, _np.float64) or not dtype.isnative:
        raise TypeError("talveron.%s: the contours are %s: give int32 (empty pixels %d, or background=V), or "
                        "float32 / float64 (empty pixels NaN, or background=V); a.astype(np.int32) converts"
                        % (caller, dtype, EMPTY))
    if not contours.flags.c_contiguous:
        raise ValueError("talveron.%s: the contours are not C-contiguous (a view with strides, or "
                         "Fortran order): pass np.ascontiguousarray(contours)" % caller)
    if scale is not None and not scale > 0:
        raise ValueError("talveron.%s: scale=%r is refused: it must be above 0" % (caller, scale))
    source = "the array"
    if dtype == _np.int32 and scale is None and _whole(background):
        if background is None or background == EMPTY:
            return contours
        return _engine.grid_from_ints(contours, int(background), source)
    values = contours if dtype != _np.int32 else contours.astype(_np.float64)
    if background is None:  # int32 grids mark their empty pixels, float ones hold NaN there
        background = EMPTY if dtype == _np.int32 else _np.nan
    bg = float(background)
    return _engine.grid_from_floats(values, bg, None if scale is None else float(scale), source)


def _optional_int(name, value, caller):
    if value is None:
        return None
    if isinstance(value, bool) or int(value) != value:
        raise TypeError("talveron.%s: %s=%r is not a whole number" % (caller, name, value))
    return int(value)


def run(contours, lowest=None, highest=None, interval=None, smoothing=1, refined=False, background=None,
        scale=None, dtype=None, source_map=False, smooth_contours=False, threads=None, progress=None):
    """One run; returns a :class:`Result`.  The parameters are those of
    :func:`dem`."""
    if dtype is None:
        dtype = "float32" if refined or (scale is not None and scale != 1) else "int32"
    dtype = _np.dtype(dtype)
    if dtype not in (_np.int32, _np.float32):
        raise TypeError("talveron.run: dtype=%s is refused: the DEM is int32 or float32" % dtype)
    if smooth_contours and not refined:
        raise ValueError("talveron.run: smooth_contours=True requires refined=True")
    grid = _contour_grid(contours, background, scale, "run")
    r = _engine.run(grid, _optional_int("lowest", lowest, "run"), _optional_int("highest", highest, "run"),
                    _optional_int("interval", interval, "run"), int(smoothing), bool(refined),
                    bool(smooth_contours), 1.0 if scale is None else float(scale),
                    0 if threads is None else int(threads), dtype == _np.int32, dtype == _np.float32,
                    bool(source_map), progress, "the array")
    for w in r["warnings"]:
        _warnings.warn(w, TalveronWarning, stacklevel=3)
    lev = r["levels"]
    out = r["dem"] if dtype == _np.int32 else r["dem_float"]
    return Result(out, r["source_map"], tuple(lev[:3]), dict(zip(("lowest", "highest", "interval"), lev[3:])),
                  r["census"], list(r["warnings"]))


def dem(contours, lowest=None, highest=None, interval=None, smoothing=1, refined=False, background=None,
        scale=None, dtype=None, source_map=False, smooth_contours=False, threads=None, progress=None):
    """The DEM of a raster of contours.

    contours   2-D array, lines x columns, line 0 at the top: int32 (pixels
               without contour hold 10000000, or `background`), or float32 /
               float64 (NaN, or `background`); C-contiguous.  Altitudes must
               be whole numbers unless `scale` is given.
    lowest, highest, interval
               the levels (the band table); each one left out is derived
               from the contour values present: the lowest, the highest, and
               the greatest common divisor of the differences.
    smoothing  1 for none, 3 or 5 usual, up to 33.
    refined    the refined surface (command line --refined).
    background the value of the pixels without contour.
    scale      altitudes times `scale` are rounded to whole numbers for the
               run, and the DEM is divided back (10 keeps tenths).
    dtype      "int32" or "float32"; by default float32 with `refined` or a
               scale, int32 otherwise (the command line's -ot).
    source_map also return the source map (uint8: 1 contour, 2 interpolated,
               3 dilation, 4 averaging, 5 mixed zone, 0 empty, 6-11 refined).
    smooth_contours  with `refined`: the smoothing moves the contour pixels.
    threads    OpenMP threads for this run (default: OMP_NUM_THREADS).
    progress   called with the fraction done after each phase; returning
               False stops the run (Cancelled).

    Returns the DEM (10000000 where a pixel stayed empty), or
    (dem, source_map) with `source_map=True`.  A refused run raises
    TalveronError with the command line's message.
    """
    r = run(contours, lowest, highest, interval, smoothing, refined, background, scale, dtype, source_map,
            smooth_contours, threads, progress)
    return (r.dem, r.source_map) if source_map else r.dem


def levels(contours, lowest=None, highest=None, interval=None, background=None, scale=None):
    """The levels (lowest, highest, interval) a run would use: those given,
    and the others derived from the contour values present."""
    grid = _contour_grid(contours, background, scale, "levels")
    lev = _engine.levels(grid, _optional_int("lowest", lowest, "levels"),
                         _optional_int("highest", highest, "levels"),
                         _optional_int("interval", interval, "levels"), "the array")
    return tuple(lev[:3])
