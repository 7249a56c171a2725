"""Daemon benchmarks, run by hand (build with -DQUORV_BENCH=ON first):

    python3 bench/daemon_bench.py [build-dir] [--runs N] [--sessions N] [--burst N]
                                  [--only rate,memory,burst]

Prints, each against a reference measured in the same run, as the median
of the runs (default 5) with the lowest and highest in brackets:
  - short complete sessions per second, 8 callers at once, log level 4 on
    both sides, over TCP connect-and-close by 8 threads; then sessions back
    to back from one caller and how many of them completed;
  - resident memory of the answering daemon per session in the middle of
    receiving a file, over that of a minimal thread-per-connection copier
    with a 64 KiB buffer in the middle of the same copies;
  - a burst of connections made back to back (default 2,000): the slowest
    connect, how many took over 10 ms, whether all got their greeting, and
    the daemon's resident size with all of them logged in at once.

File transfer throughput is bench/transfer_bench.py."""

import os
import resource
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import benchlib as bl  # noqa: E402

BUILD = bl.build_dir(sys.argv)
os.environ["QUORV_BIN"] = os.path.join(BUILD, "quorv")
import e2e  # noqa: E402
import sessionlib as sl  # noqa: E402

CALLERS = 8


def answerer(sc, name, extra=""):
    b = sc.system(name, 5020, 2)
    b.write_config(extra="maxservers 5000\ntimeout 120\n" + extra)
    b.start("-s")
    e2e.wait_port(b.port)
    return b


def session_rate(sc, count, runs):
    b = answerer(sc, "beta-rate", "loglevel 4\n")
    confs = []
    for i in range(CALLERS):
        a = sc.system("alpha-rate%d" % i, 5020, 101 + i)
        a.add_node(b, password="-")
        # All callers of the benchmark process log into the first one's file.
        a.write_config(extra="loglevel 4\nlog %s\n" % os.path.join(sc.root, "callers.log"))
        confs.append(a.conf)
    out = subprocess.run([os.path.join(BUILD, "bench", "handshake_bench"), b.addr + "@fidonet",
                          "127.0.0.1", str(b.port), str(count), str(runs)] + confs,
                         capture_output=True, text=True, timeout=1800)
    print(out.stdout.strip() or out.stderr.strip())
    b.stop()


def login(port, addr, timeout=30):
    """A peer logged in to the daemon on port as addr (no password)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(None)
    p = sl.Peer(s, None)
    p.send(sl.opening(addrs=" " + addr) + sl.frame_cmd(sl.M_PWD, "-"))
    _, ok = p.until(sl.M_OK, timeout=timeout)
    if ok is None:
        sys.exit("no M_OK for %s" % addr)
    return p


def peer_addr(i):
    return "2:%d/%d" % (6000 + i // 1000, i % 1000 + 1)


def start_file(p, i, data):
    p.send(sl.frame_cmd(sl.M_FILE, "f%05d.bin %d 1700000000 0" % (i, 4 * len(data))))
    for k in range(0, len(data), 4096):
        p.send(sl.frame_data(data[k:k + 4096]))


def wait_written(dir, count, size, what):
    def done():
        n = 0
        for name in os.listdir(dir):
            try:
                n += os.path.getsize(os.path.join(dir, name)) >= size
            except OSError:
                pass
        return n >= count
    e2e.wait_for(done, 60, what)


def mid_file(sc, count, runs):
    """kB per session in the middle of a file, quorv and the copier."""
    data = os.urandom(65536)
    ours, refs = [], []
    for r in range(runs):
        b = answerer(sc, "beta-mem%d" % r, "loglevel 4\n")
        time.sleep(0.5)
        idle = bl.rss_kb(b.proc.pid)
        peers = []
        for i in range(count):
            p = login(b.port, peer_addr(i))
            start_file(p, i, data)
            peers.append(p)
        wait_written(b.temp, count, len(data), "files half received")
        ours.append((bl.rss_kb(b.proc.pid) - idle) / count)
        for p in peers:
            p.close()
        b.stop()

        out = os.path.join(sc.root, "copier%d" % r)
        os.makedirs(out)
        ref = subprocess.Popen([os.path.join(BUILD, "bench", "copier_ref"), out],
                               stdout=subprocess.PIPE, text=True)
        port = int(ref.stdout.readline())
        time.sleep(0.5)
        idle = bl.rss_kb(ref.pid)
        socks = []
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(data)
            socks.append(s)
        wait_written(out, count, len(data), "copies half done")
        refs.append((bl.rss_kb(ref.pid) - idle) / count)
        for s in socks:
            s.close()
        ref.kill()
        ref.wait()
    q, f = bl.figure(ours), bl.figure(refs)
    print("%d sessions in the middle of a file: %s per session beyond the idle daemon, "
          "copier %s per connection, ratio %s"
          % (count, q.text("%.1f", " kB"), f.text("%.1f", " kB"), bl.ratio(q, f).text("%.2f")))


def burst(sc, count, runs):
    slowest, late, greeted, rss = [], [], [], []
    for r in range(runs):
        b = answerer(sc, "beta-burst%d" % r, "loglevel 2\n")
        socks, times = [], []
        for i in range(count):
            t0 = time.monotonic()
            s = socket.create_connection(("127.0.0.1", b.port), timeout=30)
            times.append(time.monotonic() - t0)
            socks.append(s)
        got = 0
        peers = []
        for i, s in enumerate(socks):
            p = sl.Peer(s, None)
            f = p.frame(timeout=30)
            got += f is not None and f[0] and f[1] == sl.M_NUL
            peers.append(p)
        for i, p in enumerate(peers):
            p.send(sl.opening(addrs=" " + peer_addr(i)) + sl.frame_cmd(sl.M_PWD, "-"))
        for p in peers:
            if p.until(sl.M_OK, timeout=60)[1] is None:
                sys.exit("a session of the burst did not log in")
        rss.append(bl.rss_kb(b.proc.pid) / 1024.0)
        for p in peers:
            p.close()
        b.stop()
        slowest.append(max(times) * 1000)
        late.append(sum(t > 0.010 for t in times))
        greeted.append(got)
    print("%d connections back to back: slowest connect %s, over 10 ms: %s, greeted: %s; "
          "all logged in at once: daemon %s resident"
          % (count, bl.figure(slowest).text("%.1f", " ms"), bl.figure(late).text("%.0f"),
             bl.figure(greeted).text("%.0f"), bl.figure(rss).text("%.0f", " MB")))


def main():
    runs = bl.option(sys.argv, "runs", 5)
    sessions = bl.option(sys.argv, "sessions", 4000)
    count = bl.option(sys.argv, "burst", 2000)
    only = ["rate", "memory", "burst"]
    if "--only" in sys.argv:
        i = sys.argv.index("--only")
        parts = sys.argv[i + 1].split(",") if i + 1 < len(sys.argv) else []
        if not parts or any(p not in only for p in parts):
            sys.exit("--only takes a list of: " + ",".join(only))
        only = parts
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count + 1024)), hard))
    print("build %s" % BUILD)
    sc = e2e.Scenario()
    with sc:
        if "rate" in only:
            session_rate(sc, sessions, runs)
        if "memory" in only:
            mid_file(sc, 100, runs)
        if "burst" in only:
            burst(sc, count, runs)


main()
