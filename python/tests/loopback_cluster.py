"""A Dask cluster on loopback for the tests and the benchmark: a scheduler
and workers started with Dask's own commands (`dask scheduler`,
`dask worker`), each a process of its own, as a user starts them."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def dask_command():
    """The `dask` command of the interpreter that runs us, or None."""
    for c in (os.path.join(os.path.dirname(sys.executable), "dask"), shutil.which("dask")):
        if c and os.access(c, os.X_OK):
            return c
    return None


class LoopbackCluster:
    """`dask scheduler` on 127.0.0.1 (a free port) and `workers` `dask
    worker` processes, each of `nthreads` threads and `memory_limit`; with
    nanny=False a killed worker stays dead.  `env` is added to the
    processes' environment.  Use as a context manager; stop() ends every
    process it started, by its id."""

    def __init__(self, workers, nthreads=2, memory_limit="1GiB", nanny=False, env=None, start_timeout=120):
        self.nthreads = nthreads
        self.memory_limit = memory_limit
        self.nanny = nanny
        self.start_timeout = start_timeout
        self.folder = tempfile.mkdtemp(prefix="talveron-dask-")
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.scheduler_file = os.path.join(self.folder, "scheduler.json")
        self.processes = []
        self.worker_processes = []
        self.dask = dask_command()
        if self.dask is None:
            raise RuntimeError("no `dask` command beside %s nor on the PATH" % sys.executable)
        try:
            self._start("scheduler", [self.dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                      "--scheduler-file", self.scheduler_file, "--idle-timeout", "1800"])
            self.address = self._wait_address()
            for _ in range(workers):
                self.add_worker()
        except BaseException:
            self.stop()
            raise

    def _start(self, name, command):
        log = open(os.path.join(self.folder, "%s-%d.log" % (name, len(self.processes))), "wb")
        p = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=self.env,
                             cwd=self.folder)
        log.close()
        self.processes.append(p)
        return p

    def _wait_address(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.processes[0].poll() is not None:
                raise RuntimeError("dask scheduler ended at once: see %s" % self.folder)
            try:
                with open(self.scheduler_file) as f:
                    return json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        raise RuntimeError("dask scheduler wrote no address in %d s" % self.start_timeout)

    def add_worker(self):
        """Starts one more worker (not waited for: see wait_for_workers)."""
        command = [self.dask, "worker", self.address, "--nthreads", str(self.nthreads), "--memory-limit",
                   str(self.memory_limit), "--no-dashboard", "--death-timeout", "60",
                   "--local-directory", os.path.join(self.folder, "workers"),
                   "--nanny" if self.nanny else "--no-nanny"]
        p = self._start("worker", command)
        self.worker_processes.append(p)
        return p

    def owned_pids(self):
        """The ids of the processes we started, and of their children (a
        nanny's worker)."""
        ours = {p.pid for p in self.processes if p.poll() is None}
        children = set()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) in ours:
                children.add(int(pid))
        return ours | children

    def kill_worker(self, client, address):
        """Kills the worker process at `address` (SIGKILL), if it is one of
        ours; returns its pid."""
        pid = client.run(os.getpid, workers=[address])[address]
        if pid not in self.owned_pids():
            raise RuntimeError("the worker at %s (pid %d) is not one this cluster started" % (address, pid))
        os.kill(pid, signal.SIGKILL)
        return pid

    def client(self, workers=None):
        from distributed import Client

        c = Client(self.address, set_as_default=False)
        c.wait_for_workers(len(self.worker_processes) if workers is None else workers, timeout=self.start_timeout)
        return c

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.processes):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
