"""The tiled run on a Dask cluster against the one-piece run: small random
grids cut into strips of a few lines, their stages on a scheduler and
worker processes on loopback (started with `dask scheduler` and `dask
worker`, as a user starts them), must give the one-piece run's DEM and
source codes byte for byte; so must a run that loses a worker while its
tasks run; a task that fails is reported in one line.  Also the two ends of
a tiled run on arrays, prepare and read_grid.

Skipped, with a message, without Dask's distributed package.
"""

import os
import subprocess
import sys
import tempfile
import unittest
import warnings

import numpy as np

import talveron
import talveron.tiles as tiles
from test_module import EMPTY, terrain

try:
    import distributed  # noqa: F401
    from loopback_cluster import LoopbackCluster, dask_command
    import talveron.dask_tiles as dask_tiles
except ImportError:
    distributed = None

NO_DASK = "no Dask distributed for this Python (Debian: python3-dask python3-distributed): the Dask run is not tested"
if distributed is not None and dask_command() is None:
    distributed = None
    NO_DASK = "no `dask` command (Debian: python3-distributed): the Dask run is not tested"


def contours(lines, cols, seed, interval):
    """A random terrain's contours with stray contour pixels of random
    levels in the zones (mixed zones, contours that end), and a block
    emptied over a few lines (zones and gap areas over several strips)."""
    g = terrain(lines, cols, seed, interval)
    rng = np.random.default_rng(seed + 100)
    present = np.unique(g[g != EMPTY])
    if present.size:
        k = max(1, lines * cols // 1000)
        g[rng.integers(0, lines, k), rng.integers(0, cols, k)] = rng.choice(present, k)
    top, left = rng.integers(0, max(1, lines - 4)), rng.integers(0, max(1, cols // 2))
    g[top:top + 4, left:left + max(1, cols // 3)] = EMPTY
    return g


# name, grid, levels (lowest, highest, interval; None: derived), smoothing,
# strip lines, OpenMP threads of a task.
CASES = [
    ("strips_of_1_line", lambda: contours(19, 23, 1, 10), (None, None, None), 1, 1, 1),
    ("strips_of_2_smoothing_3", lambda: contours(31, 27, 2, 10), (None, None, None), 3, 2, 1),
    ("strips_of_3_given_levels", lambda: contours(40, 33, 3, 20), (980, 1100, 20), 1, 3, 2),
    ("strips_of_7_smoothing_3", lambda: contours(45, 38, 4, 5), (None, None, None), 3, 7, 1),
    ("last_strip_shorter_smoothing_5", lambda: contours(29, 41, 5, 10), (None, None, None), 5, 4, 1),
    ("one_strip", lambda: contours(12, 16, 6, 10), (None, None, None), 3, 12, 1),
    ("one_column", lambda: contours(37, 1, 7, 10), (None, None, None), 1, 2, 1),
]


def one_piece(grid, levels, smoothing):
    """The one-piece run's DEM, source map and census."""
    lowest, highest, interval = levels
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", talveron.TalveronWarning)
        r = talveron.run(grid, lowest, highest, interval, smoothing=smoothing, source_map=True, threads=1)
    return r.dem, r.source_map, r.census


class Grids:
    def assert_same_as_one_piece(self, folder, grid, levels, smoothing, summary):
        dem, codes, census = one_piece(grid, levels, smoothing)
        self.assertEqual(summary["final_kind"], "final" if smoothing > 1 else "done")
        final = tiles.read_grid(folder, summary["final_kind"])
        self.assertEqual(final.dtype, np.int32)
        self.assertEqual(final.shape, grid.shape)
        different = np.argwhere(final != dem)
        self.assertEqual(len(different), 0, "DEM differs at %s" % different[:5].tolist())
        done_codes = tiles.read_grid(folder, "done_codes")
        self.assertEqual(done_codes.dtype, np.uint8)
        different = np.argwhere(done_codes != codes)
        self.assertEqual(len(different), 0, "source codes differ at %s" % different[:5].tolist())
        for key, value in census.items():
            self.assertEqual(summary["census"][key], value, key)


@unittest.skipIf(distributed is None, NO_DASK)
class OnACluster(unittest.TestCase, Grids):
    @classmethod
    def setUpClass(cls):
        cls.cluster = LoopbackCluster(workers=3, nthreads=2)
        cls.client = cls.cluster.client()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.stop()

    def test_same_bytes_as_the_one_piece_run(self):
        for name, make, levels, smoothing, strip_lines, threads in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                grid = make()
                tiles.prepare(grid, d, *levels, smoothing=smoothing, strip_lines=strip_lines, threads=threads)
                seen = []
                summary = dask_tiles.run_tiles(self.client, d, progress=seen.append)
                self.assert_same_as_one_piece(d, grid, levels, smoothing, summary)
                self.assertEqual(tiles.area_groups(d), summary["area_groups"])
                self.assertEqual(sorted(summary["seconds"]), sorted(
                    ["zone_scan", "zone_merge", "interpolation", "area_scan", "area_merge", "area_fill",
                     "strip_finish"] + (["smoothing"] if smoothing > 1 else [])))
                self.assertEqual(seen[0], 0.0)
                self.assertEqual(seen[-1], 1.0)
                self.assertEqual(seen, sorted(seen))

    def test_the_command_runs_a_prepared_folder(self):
        grid = contours(33, 29, 8, 10)
        dem, codes, _ = one_piece(grid, (None, None, None), 3)
        # The scheduler named by its address, or by the file it wrote.
        for name, scheduler in [("address", self.cluster.address), ("scheduler_file", self.cluster.scheduler_file)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                tiles.prepare(grid, d, smoothing=3, strip_lines=3)
                r = subprocess.run([sys.executable, "-m", "talveron.dask_tiles", "--scheduler", scheduler,
                                    "--scratch", d, "--progress"], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "0...10...20...30...40...50...60...70...80...90...100 - done.\n")
                self.assertEqual(tiles.read_grid(d, "final").tobytes(), dem.tobytes())
                self.assertEqual(tiles.read_grid(d, "done_codes").tobytes(), codes.tobytes())

    def test_a_run_again_on_its_own_folder_gives_the_same_bytes(self):
        grid = contours(26, 30, 9, 10)
        with tempfile.TemporaryDirectory() as d:
            tiles.prepare(grid, d, smoothing=3, strip_lines=2)
            dask_tiles.run_tiles(self.client, d)
            first = tiles.read_grid(d, "final").tobytes()
            summary = dask_tiles.run_tiles(self.client, d)
            self.assertEqual(tiles.read_grid(d, "final").tobytes(), first)
            self.assert_same_as_one_piece(d, grid, (None, None, None), 3, summary)

    def test_false_from_progress_cancels(self):
        with tempfile.TemporaryDirectory() as d:
            tiles.prepare(contours(20, 20, 10, 10), d, strip_lines=2)
            with self.assertRaises(talveron.Cancelled):
                dask_tiles.run_tiles(self.client, d, progress=lambda f: f < 0.3)

    # name, what is done to the prepared folder, the line expected on
    # stderr after "talveron: " (the folder as {d}).
    FAILURES = [
        ("input_strip_missing", lambda d: os.remove(os.path.join(d, "input.2")),
         "cannot open the scratch file {d}/input.2: No such file or directory"),
        ("input_strip_cut_short", lambda d: os.truncate(os.path.join(d, "input.3"), 10),
         "cannot read the scratch file {d}/input.3: file too short"),
        ("no_job", lambda d: os.remove(os.path.join(d, "job.rec")),
         "cannot open the scratch file {d}/job.rec: No such file or directory"),
    ]

    def test_a_failing_task_is_one_line(self):
        for name, spoil, expected in self.FAILURES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                tiles.prepare(contours(24, 20, 11, 10), d, strip_lines=3)
                spoil(d)
                r = subprocess.run([sys.executable, "-m", "talveron.dask_tiles", "--scheduler",
                                    self.cluster.address, "--scratch", d], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "talveron: " + expected.format(d=d) + "\n")
                with self.assertRaises(talveron.TalveronError) as caught:
                    dask_tiles.run_tiles(self.client, d)
                self.assertEqual(str(caught.exception), expected.format(d=d))
                # The first stage failed: no later one began.
                self.assertEqual([n for n in os.listdir(d) if n.startswith(("filled.", "codes.", "done"))], [])

    def test_the_commands_refusals_are_one_line(self):
        with tempfile.TemporaryDirectory() as d:
            tiles.prepare(contours(10, 10, 12, 10), d, strip_lines=3)
            env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
            # name, arguments, status, the line on stderr.
            for name, args, status, line in [
                ("no_scheduler_there", ["--scheduler", "tcp://127.0.0.1:9", "--scratch", d], 1,
                 "talveron: cannot reach the Dask scheduler at tcp://127.0.0.1:9: Timed out trying to connect to "
                 "tcp://127.0.0.1:9 after 1 s"),
                ("no_scratch", ["--scheduler", self.cluster.address], 2,
                 "talveron: python3 -m talveron.dask_tiles: the following arguments are required: --scratch "
                 "(see --help)"),
                ("not_a_folder_of_a_job", ["--scheduler", self.cluster.address, "--scratch", d + "/none"], 1,
                 "talveron: cannot open the scratch file %s/none/job.rec: No such file or directory" % d),
            ]:
                with self.subTest(name):
                    r = subprocess.run([sys.executable, "-m", "talveron.dask_tiles"] + args, capture_output=True,
                                       text=True, env=env)
                    self.assertEqual((r.returncode, r.stderr), (status, line + "\n"))


@unittest.skipIf(distributed is None, NO_DASK)
class LostWorker(unittest.TestCase, Grids):
    def test_a_worker_killed_mid_run_changes_no_byte(self):
        grid = contours(48, 40, 13, 10)
        # Every task sleeps first, so that the workers hold tasks when one
        # of them is killed.
        with LoopbackCluster(workers=3, nthreads=2, env={"TALVERON_TEST_TASK_DELAY": "0.2"}) as cluster, \
                tempfile.TemporaryDirectory() as d:
            client = cluster.client()
            try:
                tiles.prepare(grid, d, smoothing=3, strip_lines=2)
                killed = []

                def progress(fraction):
                    # In the interpolation's stage: kill a worker that holds tasks.
                    if not killed and fraction > 0.25:
                        for address, keys in client.processing().items():
                            if keys:
                                killed.append((cluster.kill_worker(client, address), list(keys)))
                                break

                summary = dask_tiles.run_tiles(client, d, progress=progress)
                self.assertEqual(len(killed), 1, "no worker held a task")
                self.assertTrue(killed[0][1])
                self.assertEqual(len(client.scheduler_info()["workers"]), 2)
                self.assert_same_as_one_piece(d, grid, (None, None, None), 3, summary)
            finally:
                client.close()


    def test_a_worker_lost_more_often_than_allowed_is_one_line(self):
        # The scheduler allows no loss of a task's worker: the killed
        # worker's tasks fail the run, named in one line.
        with LoopbackCluster(workers=2, nthreads=2, env={"TALVERON_TEST_TASK_DELAY": "0.2",
                                                        "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "0"}) \
                as cluster, tempfile.TemporaryDirectory() as d:
            client = cluster.client()
            try:
                tiles.prepare(contours(30, 20, 17, 10), d, strip_lines=2)
                killed = []

                def progress(fraction):
                    if not killed and fraction > 0.05:
                        for address, keys in client.processing().items():
                            if keys:
                                killed.append(cluster.kill_worker(client, address))
                                break

                with self.assertRaises(dask_tiles.TileRunError) as caught:
                    dask_tiles.run_tiles(client, d, progress=progress)
                self.assertEqual(len(killed), 1)
                self.assertRegex(str(caught.exception),
                                 r"^zone_scan_task of strip \d+ was lost: 1 worker\(s\) died running it, more "
                                 r"than the scheduler's distributed\.scheduler\.allowed-failures \(0\); the last "
                                 r"was tcp://127\.0\.0\.1:\d+ \(its log says why: a worker over its "
                                 r"--memory-limit, say\)$")
            finally:
                client.close()


class PrepareAndRead(unittest.TestCase):
    def test_the_input_comes_back_whatever_the_strips(self):
        grid = contours(17, 13, 14, 10)
        for strip_lines in (1, 2, 5, 16, 17, 40):
            with self.subTest(strip_lines=strip_lines), tempfile.TemporaryDirectory() as d:
                job = tiles.prepare(grid, d, strip_lines=strip_lines)
                self.assertEqual((job.lines, job.columns, job.strip_lines), (17, 13, strip_lines))
                self.assertEqual(job.strips, -(-17 // strip_lines))
                self.assertEqual(sorted(os.listdir(d)), sorted(["job.rec"] + ["input.%d" % s
                                                                             for s in range(job.strips)]))
                back = tiles.read_grid(d, "input")
                self.assertEqual(back.dtype, np.int32)
                self.assertEqual(back.tobytes(), grid.tobytes())

    def test_the_job_holds_the_levels_and_the_band_table(self):
        grid = contours(20, 20, 15, 10)
        lowest, highest, interval = talveron.levels(grid)
        # name, levels given, the levels expected, smoothing, threads, task bytes.
        for name, given, (lo, hi, step), smoothing, threads, task_bytes in [
            ("derived", (None, None, None), (lowest, highest, interval), 1, 1, 0),
            ("given", (900, 1200, 30), (900, 1200, 30), 3, 2, 1 << 20),
            ("uneven_count", (1000, 1075, 20), (1000, 1075, 20), 5, 3, 7),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                job = tiles.prepare(grid, d, *given, smoothing=smoothing, strip_lines=3, threads=threads,
                                    task_bytes=task_bytes)
                bands = (hi - lo) // step
                self.assertEqual((job.nbplage, job.upper_value, job.interval), (bands, hi, step))
                self.assertEqual(job.mit[1:bands + 1], [lo + k * step for k in range(bands)])
                self.assertEqual(job.mat[1:bands + 1], [lo + (k + 1) * step for k in range(bands)])
                self.assertEqual((job.maille, job.threads, job.task_bytes), (smoothing, threads, task_bytes))
                again = tiles.load_job(d)
                self.assertEqual((again.mit, again.mat, again.folder), (job.mit, job.mat, d))

    def test_refused_as_the_one_piece_run_refuses(self):
        grid = contours(20, 20, 16, 10)
        beyond = grid.copy()
        beyond[3, 3] = 20000000
        for name, g, kwargs in [
            ("smoothing_too_large", grid, dict(smoothing=25)),
            ("interval_0", grid, dict(interval=0)),
            ("too_many_bands", grid, dict(lowest=-2000000000, highest=2000000000, interval=1)),
            ("no_contour_to_derive_from", np.full((5, 5), EMPTY, np.int32), {}),
            ("altitude_out_of_range", beyond, {}),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                with self.assertRaises(talveron.TalveronError) as expected:
                    talveron.run(g, **kwargs)
                with self.assertRaises(talveron.TalveronError) as caught:
                    tiles.prepare(g, os.path.join(d, "job"), strip_lines=2, **kwargs)
                self.assertEqual(str(caught.exception), str(expected.exception))
                self.assertFalse(os.path.exists(os.path.join(d, "job")))


if __name__ == "__main__":
    unittest.main()
