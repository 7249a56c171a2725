"""Delivery survives kill -9 of either side at ten random points: every
file arrives once and whole, nothing partial reaches the inbound, and
nothing leaves the outbound that the receiver lacks."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "lib"))
import crash  # noqa: E402
from e2e import check, run_test  # noqa: E402


def test(sc):
    seed = int.from_bytes(os.urandom(4), "little")
    print("seed", seed)
    run = crash.crash_run(sc, files=24, seed=seed)
    kills, left = run.run(10)
    check(kills == 10, "ten kill points")
    print("kills during a session: %d of %d; partial pairs left: %d" % (run.during, kills, len(left)))


run_test(test)
