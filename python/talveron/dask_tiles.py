"""The tiled run on a Dask cluster: every stage's tasks on the cluster's
workers, the stages one after the other, over a scratch folder that the
client and every worker see at the same path (a shared file system).

    from distributed import Client
    import talveron.tiles, talveron.dask_tiles

    talveron.tiles.prepare(contours, "/shared/run1", smoothing=3, strip_lines=256)
    talveron.dask_tiles.run_tiles(Client("tcp://scheduler:8786"), "/shared/run1")
    dem = talveron.tiles.read_grid("/shared/run1", talveron.tiles.final_kind("/shared/run1"))

or, on a folder the program prepared (its --dask ADDRESS does this):

    python3 -m talveron.dask_tiles --scheduler ADDRESS --scratch DIR [--progress]

(ADDRESS: tcp://HOST:PORT, or the file of `dask scheduler --scheduler-file
FILE`, which the command waits for), which exits 0 once every stage is done, or writes one line "talveron: ..."
on stderr and exits 1 (2 for a wrong command line).

Each task writes its files under temporary names and renames them, so a task
may run twice: the tasks of a worker that dies are run again elsewhere, as
the scheduler does for a lost worker (up to its
distributed.scheduler.allowed-failures, 3 by default, for one task).  A task
that fails otherwise (a Refusal: a scratch file that cannot be read, say) is
not retried: the same task would fail again.  The workers need the talveron
package on their Python path, and each task runs on the job's ``threads``
OpenMP threads beside the worker's other tasks (its --nthreads of them).
"""

import argparse
import json
import logging
import math
import os
import sys
import time

from . import Cancelled, TalveronError
from . import tiles as _tiles

__all__ = ["run_tiles", "TileRunError", "main"]

# Tests only: every task sleeps this many seconds first, so that a worker
# can be killed while it holds tasks.
_DELAY_VARIABLE = "TALVERON_TEST_TASK_DELAY"


class TileRunError(RuntimeError):
    """A task that failed for another reason than a Refusal (its worker
    lost too often, an exception of the worker's Python); the message is
    one line naming the stage and the strip or group."""


def _pause():
    delay = os.environ.get(_DELAY_VARIABLE)
    if delay:
        time.sleep(float(delay))


# The tasks as the workers run them: functions of this module, which the
# workers import by name.
def zone_scan_task(folder, strip):
    _pause()
    _tiles.zone_scan_task(folder, strip)


def zone_merge_task(folder):
    _pause()
    _tiles.zone_merge_task(folder)


def interpolation_task(folder, strip):
    _pause()
    _tiles.interpolation_task(folder, strip)


def area_scan_task(folder, strip):
    _pause()
    _tiles.area_scan_task(folder, strip)


def area_merge_task(folder):
    _pause()
    return _tiles.area_merge_task(folder)


def area_fill_task(folder, group):
    _pause()
    _tiles.area_fill_task(folder, group)


def strip_finish_task(folder, strip):
    _pause()
    _tiles.strip_finish_task(folder, strip)


def smoothing_task(folder, strip):
    _pause()
    _tiles.smoothing_task(folder, strip)


def run_summary(folder):
    """What the run leaves: the kind of the final grid's strips and the
    census of the whole run (run_tiles adds the number of area groups and
    each stage's wall-clock seconds)."""
    return {"final_kind": _tiles.final_kind(folder), "census": _tiles.tile_census(folder)}


def _what(task, index):
    name = task.__name__
    if index is None:
        return name
    return "%s of %s %d" % (name, "group" if task is area_fill_task else "strip", index)


def _one_line(text):
    return " ".join(str(text).split())


def _failure(task, index, error):
    """The exception to raise for a failed task: a Refusal as it is, any
    other failure as a TileRunError naming the task."""
    from distributed.scheduler import KilledWorker

    if isinstance(error, TalveronError):
        return error
    if isinstance(error, KilledWorker):
        last = getattr(error.last_worker, "address", error.last_worker)
        return TileRunError("%s was lost: %d worker(s) died running it, more than the scheduler's "
                            "distributed.scheduler.allowed-failures (%d); the last was %s (its log says why: a "
                            "worker over its --memory-limit, say)"
                            % (_what(task, index), error.allowed_failures + 1, error.allowed_failures, last))
    if isinstance(error, ImportError):
        return TileRunError("%s could not start on a worker: %s (the workers need the talveron package on their "
                            "Python path)" % (_what(task, index), _one_line(error)))
    return TileRunError("%s failed: %s: %s" % (_what(task, index), type(error).__name__, _one_line(error)))


class _Progress:
    """The fraction of the tiles done: each strip stage and the area
    fill count alike, their tasks in equal parts."""

    def __init__(self, callback, units):
        self.callback = callback
        self.units = units
        self.done_units = 0

    def tell(self, fraction):
        if self.callback is None:
            return
        if self.callback(min(1.0, fraction)) is False:
            raise Cancelled("the run was cancelled")

    def stage_step(self, done, total):
        self.tell((self.done_units + done / total) / self.units)

    def stage_end(self):
        self.done_units += 1
        self.tell(self.done_units / self.units)


def _stage(client, tracker, task, folder, count):
    """The `count` tasks of a stage, until every one is done; the first
    failure cancels the others and is raised."""
    from distributed import as_completed

    if count == 0:
        tracker.stage_end()
        return
    futures = client.map(task, [folder] * count, list(range(count)), pure=False, retries=0)
    index = {f.key: i for i, f in enumerate(futures)}
    try:
        done = 0
        for f in as_completed(futures, loop=client.loop):
            try:
                f.result()
            except TalveronError:
                raise
            except Exception as e:  # the task's failure, or the scheduler's word on it
                raise _failure(task, index[f.key], e) from e
            done += 1
            if done < count:
                tracker.stage_step(done, count)
        tracker.stage_end()
    finally:
        client.cancel([f for f in futures if not f.done()])


def _single(client, task, folder):
    future = client.submit(task, folder, pure=False, retries=0)
    try:
        try:
            return future.result()
        except TalveronError:
            raise
        except Exception as e:  # the task's failure, or the scheduler's word on it
            raise _failure(task, None, e) from e
    finally:
        if not future.done():
            client.cancel(future)


def run_tiles(client, folder, progress=None):
    """Every stage of the tiled run on the job of `folder` (prepared:
    talveron.tiles.prepare, or the program's --dask), on the workers of
    `client` (a distributed.Client); returns run_summary(folder) with
    "area_groups" and "seconds" (each stage's wall-clock time) added.

    `progress`, when given, is called on this thread with the fraction of
    the tiles done (0 to 1) as tasks end; returning False cancels the run
    (talveron.Cancelled).  A task's Refusal is raised as it is
    (talveron.TalveronError), another failure as a TileRunError; the other
    tasks of the stage are cancelled then."""
    folder = os.path.abspath(str(folder))
    job = _tiles.load_job(folder)  # a folder that is not a job's is refused here, not on a worker
    strips = job.strips
    smooths = job.maille > 1
    tracker = _Progress(progress, 6 if smooths else 5)
    tracker.tell(0.0)
    seconds = {}

    def timed(name, run, *args):
        start = time.perf_counter()
        result = run(client, *args)
        seconds[name] = time.perf_counter() - start
        return result

    timed("zone_scan", _stage, tracker, zone_scan_task, folder, strips)
    timed("zone_merge", _single, zone_merge_task, folder)
    timed("interpolation", _stage, tracker, interpolation_task, folder, strips)
    timed("area_scan", _stage, tracker, area_scan_task, folder, strips)
    groups = timed("area_merge", _single, area_merge_task, folder)
    timed("area_fill", _stage, tracker, area_fill_task, folder, groups)
    timed("strip_finish", _stage, tracker, strip_finish_task, folder, strips)
    if smooths:
        timed("smoothing", _stage, tracker, smoothing_task, folder, strips)
    summary = _single(client, run_summary, folder)
    summary["area_groups"] = groups
    summary["seconds"] = seconds
    return summary


class _ProgressLine:
    """The program's progress line on stderr: 0...10...20 ... 100 - done."""

    def __init__(self):
        self.shown = 0
        self.done = False
        sys.stderr.write("0")
        sys.stderr.flush()

    def to(self, fraction):
        step = int(math.floor(min(max(fraction, 0.0), 1.0) * 40 + 1e-9))
        while self.shown < step:
            self.shown += 1
            sys.stderr.write(str(self.shown // 4 * 10) if self.shown % 4 == 0 else ".")
        if step == 40 and not self.done:
            sys.stderr.write(" - done.\n")
            self.done = True
        sys.stderr.flush()

    def break_line(self):
        if not self.done:
            sys.stderr.write("\n")
            sys.stderr.flush()
        self.done = True


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("talveron: %s: %s (see --help)\n" % (self.prog, _one_line(message)))
        sys.exit(2)


def _is_scheduler_file(scheduler):
    """Whether --scheduler names the file `dask scheduler --scheduler-file`
    writes (a .json name, or a file that exists) rather than an address."""
    return scheduler.endswith(".json") or os.path.isfile(scheduler)


# How long the command waits for a scheduler's file, then for a first
# worker on a scheduler that has none.
_WORKER_WAIT = 60


def _address_in(path):
    """The address in a scheduler's file, once it is written (None after
    _WORKER_WAIT seconds)."""
    deadline = time.monotonic() + _WORKER_WAIT
    while True:
        try:
            with open(path) as f:
                return json.load(f)["address"]
        except (OSError, ValueError, KeyError, TypeError):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)


def main(argv=None):
    parser = _Parser(prog="python3 -m talveron.dask_tiles",
                     description="Runs the stages of a tiled run, on a scratch folder the program prepared, on "
                                 "the workers of a Dask scheduler; the folder must be seen at the same path by "
                                 "the workers.")
    parser.add_argument("--scheduler", required=True, metavar="ADDRESS",
                        help="the scheduler's address, e.g. tcp://127.0.0.1:8786, or the JSON file that "
                             "`dask scheduler --scheduler-file FILE` writes")
    parser.add_argument("--scratch", required=True, metavar="DIR", help="the prepared scratch folder")
    parser.add_argument("--progress", action="store_true", help="a progress line on stderr")
    args = parser.parse_args(argv)
    try:
        import distributed
    except ImportError:
        sys.stderr.write("talveron: the run on a Dask cluster needs the Python package distributed "
                         "(Debian: python3-distributed)\n")
        return 1
    # Only our own line on stderr: the client's log of lost workers and
    # closed connections is the scheduler's to show.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    folder = os.path.abspath(args.scratch)
    try:
        _tiles.load_job(folder)
    except TalveronError as e:
        sys.stderr.write("talveron: %s\n" % _one_line(e))
        return 1
    address = args.scheduler
    if _is_scheduler_file(address):
        address = _address_in(address)
        if address is None:
            sys.stderr.write("talveron: no scheduler's address in %s after %d s (the file `dask scheduler "
                             "--scheduler-file` writes)\n" % (args.scheduler, _WORKER_WAIT))
            return 1
    try:
        client = distributed.Client(address, set_as_default=False)
    except Exception as e:
        sys.stderr.write("talveron: cannot reach the Dask scheduler at %s: %s\n"
                         % (args.scheduler, _one_line(e) or type(e).__name__))
        return 1
    line = None
    try:
        try:
            client.wait_for_workers(1, timeout=_WORKER_WAIT)
        except Exception:
            raise TileRunError("the Dask scheduler at %s has had no worker for %d s" % (args.scheduler, _WORKER_WAIT))
        line = _ProgressLine() if args.progress else None
        run_tiles(client, folder, progress=line.to if line else None)
        return 0
    except (TalveronError, TileRunError) as e:
        message = _one_line(e)
    except Exception as e:
        message = "the run on the Dask cluster at %s failed: %s: %s" % (args.scheduler, type(e).__name__,
                                                                        _one_line(e))
    finally:
        if line is not None:
            line.break_line()
        client.close()
    sys.stderr.write("talveron: %s\n" % message)
    return 1


if __name__ == "__main__":
    # The module's own functions, not __main__'s, go to the workers.
    from talveron.dask_tiles import main as _main

    sys.exit(_main())
