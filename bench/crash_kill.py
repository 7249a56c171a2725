"""The crash-consistency run of the test suite, at length: kill -9 of
either side at many random points (default 100) of sessions exchanging a
few dozen files of mixed sizes, restarting until the outbound is empty:

    python3 bench/crash_kill.py [build-dir] [--kills N] [--files N] [--seed N]

It stops at the first file lost, damaged, duplicated or deleted unsent,
and prints the seed, so that a failing run can be repeated."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "daemon", "lib"))
import benchlib as bl  # noqa: E402

BUILD = bl.build_dir(sys.argv)
os.environ["QUORV_BIN"] = os.path.join(BUILD, "quorv")
import crash  # noqa: E402
import e2e  # noqa: E402


def main():
    kills = bl.option(sys.argv, "kills", 100)
    files = bl.option(sys.argv, "files", 36)
    seed = bl.option(sys.argv, "seed", int.from_bytes(os.urandom(4), "little"))
    print("build %s, seed %d" % (BUILD, seed))
    t0 = time.monotonic()
    sc = e2e.Scenario()
    with sc:
        try:
            run = crash.crash_run(sc, files=files, seed=seed)
            done, left = run.run(kills)
        except SystemExit:
            sc.failed = True
            raise
    print("%d kill points (%d during a session), %d generations of %d files, nothing lost;"
          " %d partial pairs left for resumption; %.0f s"
          % (done, run.during, run.generation, files, len(left), time.monotonic() - t0))


main()
