"""Shared pieces of the benchmark scripts: the build directory from the
command line, repeated runs, and figures printed as a median with the
spread of the runs."""

import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def build_dir(argv):
    """The build directory: the first argument, or build/ of the tree.

    Every bench reads its command line here first, so --help is answered
    here: with the bench's own usage, and without running anything."""
    if "--help" in argv or "-h" in argv:
        print((sys.modules["__main__"].__doc__ or "").strip())
        sys.exit(0)
    d = argv[1] if len(argv) > 1 and not argv[1].startswith("-") else os.path.join(HERE, "..", "build")
    d = os.path.abspath(d)
    if not os.path.isfile(os.path.join(d, "quorv")):
        sys.exit("no quorv binary in %s (build with -DQUORV_BENCH=ON first)" % d)
    return d


def option(argv, name, default):
    """The integer after --name on the command line, or default."""
    if "--" + name in argv:
        i = argv.index("--" + name)
        if i + 1 < len(argv):
            return int(argv[i + 1])
        sys.exit("--%s needs a number" % name)
    return default


class figure:
    """Values of one measurement over several runs."""

    def __init__(self, values):
        self.values = list(values)
        self.median = statistics.median(self.values)

    def text(self, fmt="%.0f", unit=""):
        lo, hi = min(self.values), max(self.values)
        return "%s%s (%s-%s, %d runs)" % (fmt % self.median, unit, fmt % lo, fmt % hi, len(self.values))


def runs(n, fn):
    """fn() called n times; its results."""
    return [fn() for _ in range(n)]


def ratio(quorv, reference):
    """Per-run ratios quorv over reference, paired run by run, as a figure:
    each pair ran back to back, so machine load changes both alike."""
    return figure(q / r for q, r in zip(quorv.values, reference.values))


def rss_kb(pid):
    """Resident size of a process, in KiB (0 once it is gone)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sync_fs(path):
    """Everything written to the file system of path is on disk."""
    subprocess.run(["sync", "-f", path], check=True)


def run_timed(system, *flags, timeout=600):
    """Runs quorv of an e2e system to its end: (exit status, seconds from
    the start to the end).  Waits in waitpid itself: Popen.wait with a
    timeout polls in sleeps growing to 50 ms, which rounds every call up to
    the next step (a 260 ms call and a 310 ms one then differ by 100 ms)."""
    start = time.monotonic()
    proc = system.start(*flags)
    killer = threading.Timer(timeout, proc.kill)
    killer.start()
    try:
        _, status = os.waitpid(proc.pid, 0)
    finally:
        killer.cancel()
    took = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, took
