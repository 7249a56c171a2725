"""What exact delivery costs, measured as ratios in one run:

    python3 bench/delivery_bench.py [build-dir] [--files N] [--stale N] [--runs N]

  - syncing: one session of N small files (default 10000, 2 KB each) in one
    flow list, received with the default (data and inbound names on disk
    before M_GOT) and with `no-fsync`, run by run side by side.  The ratio
    is the synced speed over the unsynced one; the rule is at least 0.5.
  - stale pairs: one session of 20 small files with an empty temporary
    inbound and with N stale partial pairs of another remote in it (default
    50000).  The ratio is the speed with them over the speed without; a
    flat cost per file gives about 1.

Both sides of each pair do the same work on the same disk, and every time
ends when `sync -f` of the inbound has returned.  Each figure is the median
of the runs (default 5) with the lowest and highest in brackets."""

import os
import socket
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


def wait_port(port):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    e2e.wait_for(up, 30, "port %d" % port)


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
        wait_port(self.b.port)

    def session(self, paths):
        """Seconds for one session that sends paths, until on disk."""
        with open(self.a.flo_path(self.b), "w") as f:
            f.write("".join(p + "\n" for p in paths))
        for name in os.listdir(self.b.inbound):
            os.unlink(os.path.join(self.b.inbound, name))
        subprocess.run(["sync"], check=True)
        t0 = time.monotonic()
        rc = self.a.run("-p", "-r", timeout=3600)
        bl.sync_fs(self.b.inbound)
        elapsed = time.monotonic() - t0
        got = len(os.listdir(self.b.inbound))
        if rc != 0 or got != len(paths):
            sys.exit("session failed: status %r, %d of %d files arrived" % (rc, got, len(paths)))
        return elapsed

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
    for _ in range(n):
        ours.append(count / synced.session(paths))
        theirs.append(count / unsynced.session(paths))
    synced.stop()
    unsynced.stop()
    s, u = bl.figure(ours), bl.figure(theirs)
    r = bl.ratio(s, u)
    print("%d files of 2 KB in one session: synced %s, no-fsync %s, ratio %s (rule: at least 0.50)"
          % (count, s.text(unit=" files/s"), u.text(unit=" files/s"), r.text("%.3f")))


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
    paths = small_files(os.path.join(sc.root, "twenty"), 20)
    with_, without = [], []
    for _ in range(n):
        without.append(20 / clean.session(paths))
        with_.append(20 / full.session(paths))
    clean.stop()
    full.stop()
    left = sum(1 for f in os.listdir(full.b.temp) if f.endswith(".hr"))
    if left != stale:
        sys.exit("%d of %d stale pairs left" % (left, stale))
    w, wo = bl.figure(with_), bl.figure(without)
    print("20 files with %d stale pairs in the temporary inbound %s, with none %s, ratio %s"
          " (flat: about 1)" % (stale, w.text(unit=" files/s"), wo.text(unit=" files/s"),
                                bl.ratio(w, wo).text("%.3f")))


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
