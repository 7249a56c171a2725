"""What exact delivery costs, measured as ratios in one run:

    python3 bench/delivery_bench.py [build-dir] [--files N] [--stale N] [--runs N]

  - syncing: one session of N small files (default 10000, 2 KB each) in one
    flow list, received with the default (data and inbound names on disk
    before M_GOT) and with `no-fsync`, run by run side by side, the order
    of the two alternating.  The ratio is the synced speed over the
    unsynced one, each up to the end of the session (what the sender waits
    for); the rule is at least 0.5.  The unsynced side's data is still in
    memory then: flushing it afterwards would time every other writer of
    the file system as well.
  - stale pairs: with an empty temporary inbound and with N stale partial
    pairs of another remote in it (default 50000), sessions of 20 and of
    5020 small files.  The cost of a file is what the 5000 more files add
    to a session (fewer drown in how long the one reading of the pairs
    takes, which varies by a few tenths of a second); the ratio of those
    speeds with the pairs over without them is about 1 when the cost of a
    file does not grow with the pairs.  The one reading of the pairs at the
    start of a session is given apart.

Both sides of each pair do the same work on the same disk.  Each figure is
the median of the runs (default 5) with the lowest and highest in
brackets."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "daemon", "lib"))
import benchlib as bl  # noqa: E402

BUILD = bl.build_dir(sys.argv)
os.environ["QUORV_BIN"] = os.path.join(BUILD, "quorv")
import e2e  # noqa: E402


class pair:
    """A caller alpha with a flow list for the answering daemon beta."""

    def __init__(self, sc, tag, extra=""):
        self.a = sc.system("alpha" + tag, 5020, 1)
        self.b = sc.system("beta" + tag, 5020, 2)
        self.a.add_node(self.b)
        self.b.add_node(self.a)
        common = "loglevel 2\ntimeout 300\n"
        self.a.write_config(extra=common)
        self.b.write_config(extra=common + extra)
        self.b.start("-s")
        e2e.wait_port(self.b.port)

    def session(self, paths):
        """Seconds for one session that sends paths, to its end."""
        with open(self.a.flo_path(self.b), "w") as f:
            f.write("".join(p + "\n" for p in paths))
        for name in os.listdir(self.b.inbound):
            os.unlink(os.path.join(self.b.inbound, name))
        subprocess.run(["sync"], check=True)
        t0 = time.monotonic()
        rc = self.a.run("-p", "-r", timeout=3600)
        ended = time.monotonic() - t0
        got = len(os.listdir(self.b.inbound))
        if rc != 0 or got != len(paths):
            sys.exit("session failed: status %r, %d of %d files arrived" % (rc, got, len(paths)))
        return ended

    def stop(self):
        self.b.stop()


def small_files(d, count):
    os.makedirs(d, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(d, "f%05d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(2048))
        paths.append(path)
    return paths


def sync_cost(sc, count, n):
    synced = pair(sc, "sync")
    unsynced = pair(sc, "nosync", "no-fsync\n")
    paths = small_files(os.path.join(sc.root, "many"), count)
    ours, theirs = [], []
    for run in range(n):
        # Alternating which goes first, so that neither always finds the
        # disk busy with what the other left.
        for p, into in ((synced, ours), (unsynced, theirs))[::1 if run % 2 == 0 else -1]:
            into.append(count / p.session(paths))
    synced.stop()
    unsynced.stop()
    s, u = bl.figure(ours), bl.figure(theirs)
    print("%d files of 2 KB in one session: synced %s, no-fsync %s, ratio %s"
          " (rule: at least 0.50)"
          % (count, s.text(unit=" files/s"), u.text(unit=" files/s"), bl.ratio(s, u).text("%.3f")))


def stale_pairs(p, temp, count):
    """Writes count pairs of another remote, as sessions that broke off
    long ago would have left them (recent enough not to count as old)."""
    for i in range(count):
        base = os.path.join(temp, "%08x" % (0x10000000 + i))
        with open(base + ".hr", "w") as f:
            f.write("stale%05d.zip 100000 1700000000 2:5020/%d@fidonet\n" % (i, 1000 + i % 50))
        with open(base + ".dt", "wb") as f:
            f.write(b"x" * 100)


def stale_cost(sc, stale, n):
    clean = pair(sc, "clean")
    full = pair(sc, "stale")
    stale_pairs(full, full.b.temp, stale)
    few = small_files(os.path.join(sc.root, "few"), 20)
    many = small_files(os.path.join(sc.root, "more"), 5020)
    extra = len(many) - len(few)
    per_file = {"clean": [], "stale": []}
    reading = []
    for _ in range(n):
        starts = {}
        for key, p in (("clean", clean), ("stale", full)):
            t_few = p.session(few)
            t_many = p.session(many)
            per_file[key].append(extra / max(t_many - t_few, 1e-6))
            starts[key] = t_few
        reading.append(starts["stale"] - starts["clean"])
    clean.stop()
    full.stop()
    left = sum(1 for f in os.listdir(full.b.temp) if f.endswith(".hr"))
    if left != stale:
        sys.exit("%d of %d stale pairs left" % (left, stale))
    w, wo = bl.figure(per_file["stale"]), bl.figure(per_file["clean"])
    print("cost of a received file with %d stale pairs in the temporary inbound %s, with none %s,"
          " ratio %s (flat: about 1)" % (stale, w.text(unit=" files/s"), wo.text(unit=" files/s"),
                                         bl.ratio(w, wo).text("%.3f")))
    print("reading the %d pairs once, at the start of a session: %s"
          % (stale, bl.figure(reading).text("%.2f", " s")))


def main():
    files = bl.option(sys.argv, "files", 10000)
    stale = bl.option(sys.argv, "stale", 50000)
    n = bl.option(sys.argv, "runs", 5)
    if n < 1 or files < 1 or stale < 0:
        sys.exit("usage: delivery_bench.py [build-dir] [--files N] [--stale N] [--runs N]")
    print("build %s" % BUILD)
    sc = e2e.Scenario()
    with sc:
        sync_cost(sc, files, n)
        stale_cost(sc, stale, n)


main()
