"""The tiled run over a scratch folder: the grid cut into strips of whole
lines, each stage a set of tasks that read what the earlier stages wrote
in the folder and write files of their own there.  The folder may be shared
by processes on several machines (a Dask cluster: see
``talveron.dask_tiles``); whatever the strips, the results are the bytes of
the one-piece run (``talveron.run``).

    folder = "/shared/scratch/run1"
    talveron.tiles.prepare(contours, folder, smoothing=3, strip_lines=256)
    ...                                 # the stages, e.g. dask_tiles.run_tiles
    dem = talveron.tiles.read_grid(folder, talveron.tiles.final_kind(folder))

The stages, in their order (each task takes the folder's path, and the
strip's or group's number): zone_scan_task (strip), zone_merge_task (once),
interpolation_task (strip), area_scan_task (strip), area_merge_task (once;
returns the number of area groups), area_fill_task (group),
strip_finish_task (strip), smoothing_task (strip; only when the job
smooths).  Every file is written under a temporary name and renamed, so a
task may be run again.  Each task runs with the GIL released on the job's
``threads`` OpenMP threads, and raises TalveronError with a one-line message
when it fails.
"""

from . import _contour_grid, _optional_int
from . import _engine

_t = _engine.tiles

__all__ = ["prepare", "load_job", "read_grid", "final_kind", "tile_census", "area_groups", "Job", "KINDS",
           "zone_scan_task", "zone_merge_task", "interpolation_task", "area_scan_task", "area_merge_task",
           "area_fill_task", "strip_finish_task", "smoothing_task"]

#: A job as its folder's job.rec holds it: folder, lines, columns,
#: strip_lines, strips, the band table (mit, mat, nbplage, upper_value,
#: interval), maille (the smoothing size), task_bytes, threads.
Job = _t.Job

load_job = _t.load_job
zone_scan_task = _t.zone_scan_task
zone_merge_task = _t.zone_merge_task
interpolation_task = _t.interpolation_task
area_scan_task = _t.area_scan_task
area_merge_task = _t.area_merge_task
area_groups = _t.area_groups
area_fill_task = _t.area_fill_task
strip_finish_task = _t.strip_finish_task
smoothing_task = _t.smoothing_task
final_kind = _t.final_kind
tile_census = _t.tile_census

#: The kinds of strips the stages leave (read_grid reads any of them):
#: "input", "filled" and "done" (int32 altitudes), "codes" and
#: "done_codes" (uint8 source codes), "final" (int32, when the job smooths).
KINDS = ("input", "filled", "codes", "done", "done_codes", "final")


def prepare(contours, folder, lowest=None, highest=None, interval=None, smoothing=1, strip_lines=256, threads=1,
            task_bytes=0, background=None):
    """Writes the "input" strips of `contours` and the job into `folder`
    (made when missing), for a tiled run of the levels and smoothing size
    given (those left out derived from the contours, as talveron.run
    derives them).  `contours`, `background`: as for talveron.run, int32 or
    float grids of whole altitudes.  `strip_lines`: the strips' height;
    `threads`: the OpenMP threads of one task; `task_bytes`: the memory one
    task may take (0: no bound).  Returns the job."""
    grid = _contour_grid(contours, background, None, "tiles.prepare")
    _t.prepare(grid, str(folder), _optional_int("lowest", lowest, "tiles.prepare"),
               _optional_int("highest", highest, "tiles.prepare"),
               _optional_int("interval", interval, "tiles.prepare"), int(smoothing), int(strip_lines), int(threads),
               int(task_bytes))
    return load_job(str(folder))


def read_grid(folder, kind):
    """The strips of `kind` (see KINDS) put together: a 2-D array,
    uint8 for the codes, int32 otherwise (10000000 where a pixel is
    empty)."""
    return _t.read_grid(str(folder), str(kind))
