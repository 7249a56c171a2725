"""TLS against plain sessions, run by hand (build with -DQUORV_BENCH=ON):

    python3 bench/tls_bench.py [build-dir] [--runs N] [--megabytes N]

One answering daemon listens on a plain and a TLS port on loopback; two
callers poll it in turns, one over each port (which one first alternates
from pair to pair), sending the same file (default 256 MiB) from the same
spool with the same block size, so load changes hit both alike.  Prints, as the median of the runs (default 5)
with the lowest and highest in brackets:
  - bulk throughput of the plain and of the TLS session, and TLS over
    plain per pair of runs (the target is at least 0.8, AES-GCM); then the
    processor time both sides spent on it, which a loaded machine turns
    into throughput.  Measured with the files on the disk, and again in
    memory (/dev/shm) where there is one: without the disk's share of the
    work, what TLS costs shows in full;
  - the time of a whole call with a 1 KiB file over each, and TLS over
    plain: what the handshake adds (no fixed sleeps);
  - the answering daemon's resident memory per connection that stops
    on the TLS port (saying nothing, within its ClientHello, after it),
    and that per plain connection that stops before its login (50 at a
    time)."""

import os
import resource
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tls", "lib"))
import benchlib as bl  # noqa: E402

BUILD = bl.build_dir(sys.argv)
os.environ["QUORV_BIN"] = os.path.join(BUILD, "quorv")
import e2e  # noqa: E402
import tlslib  # noqa: E402

RUNS = bl.option(sys.argv, "runs", 5)
MEGABYTES = bl.option(sys.argv, "megabytes", 256)
QUIET = "loglevel 2\n" + os.environ.get("TLS_BENCH_EXTRA", "")


def cpu_seconds(pid):
    """User and system time of a running process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


CPU = {}
IDLE = 50


def idle_memory(sc, tls_conf, first, tls):
    """Resident growth of a fresh answering daemon per connection that sends
    first and then nothing, in KiB."""
    n = len(sc.systems)
    srv = sc.system("mem%d" % n, 5020, 90 + n)
    tport = e2e.free_port()
    srv.write_config(extra=QUIET + "timeout 120\nlisten tls://127.0.0.1:%d\n%s" % (tport, tls_conf))
    srv.start("-s")
    port = tport if tls else srv.port
    e2e.wait_for(lambda: tlslib.listening(tport) and tlslib.listening(srv.port), 30, "the listeners")
    time.sleep(0.5)
    before = bl.rss_kb(srv.proc.pid)
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(IDLE)]
    for c in conns:
        c.sendall(first)
    time.sleep(2)  # a benchmark, not a test: let every thread reach its wait
    grown = bl.rss_kb(srv.proc.pid) - before
    for c in conns:
        c.close()
    srv.stop()
    return grown / IDLE


def timed_call(caller, srv, src, name):
    """One poll sending src as name; seconds from start to the caller's end.
    The processor time both sides spent goes to CPU[name]."""
    path = os.path.join(caller.files, name)
    os.link(src, path)
    with open(caller.flo_path(srv), "w") as f:
        f.write("^%s\n" % path)
    srv_cpu, own_cpu = cpu_seconds(srv.proc.pid), children_cpu()
    rc, took = bl.run_timed(caller, "-p")
    CPU[name] = cpu_seconds(srv.proc.pid) - srv_cpu + children_cpu() - own_cpu
    got = os.path.join(srv.inbound, name)
    if rc != 0 or not os.path.exists(got) or os.path.getsize(got) != os.path.getsize(src):
        caller.dump_on_failure()
        srv.dump_on_failure()
        sys.exit("call failed (%s)" % name)
    os.unlink(got)
    return took


def ram_disk():
    """A directory in memory to put files in, or None."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def main():
    # Files on the disk, as a system keeps its mail, and then in memory,
    # where the disk neither hides what TLS costs nor stalls the runs.
    places = [("on disk", None)]
    if ram_disk():
        places.append(("in memory (%s)" % ram_disk(), ram_disk()))
    for i, (where, parent) in enumerate(places):
        measure(where, parent, everything=i == 0)


def measure(where, parent, everything):
    """The bulk figures with the files in parent (None: the temporary
    directory); with everything, the whole calls and the memory too."""
    root = tempfile.mkdtemp(prefix="quorv-tls-bench-", dir=parent)
    sc = e2e.Scenario()
    sc.root = root
    CPU.clear()
    try:
        cert, key = tlslib.self_signed(root, "bench")
        srv = sc.system("server", 5020, 1)
        plain = sc.system("plain", 5020, 2)
        tls = sc.system("tls", 5020, 3)
        tport = e2e.free_port()
        plain.add_node(srv, hosts="127.0.0.1:%d" % srv.port, password="-")
        tls.add_node(srv, hosts="127.0.0.1:%d" % tport, password="-",
                     options="-tls-pin " + tlslib.fingerprint(cert))
        for c in (plain, tls):
            c.write_config(extra=QUIET + "timeout 120\n")
            srv.add_node(c, password="-")
        srv.write_config(extra=QUIET + "timeout 120\nlisten tls://127.0.0.1:%d\n"
                         "tls-certificate %s\ntls-key %s\n" % (tport, cert, key))
        srv.start("-s")
        e2e.wait_for(lambda: tlslib.listening(tport) and tlslib.listening(srv.port), 30, "the listeners")

        big = os.path.join(root, "big.bin")
        with open(big, "wb") as f:
            for _ in range(MEGABYTES):
                f.write(os.urandom(1 << 20))
        small = os.path.join(root, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(1024))

        n = [0]

        def pair(src):
            # Turn about which goes first: what one call leaves the disk to
            # write back then slows plain and TLS calls alike.
            n[0] += 1
            if n[0] % 2:
                p = timed_call(plain, srv, src, "p%d.bin" % n[0])
                t = timed_call(tls, srv, src, "t%d.bin" % n[0])
            else:
                t = timed_call(tls, srv, src, "t%d.bin" % n[0])
                p = timed_call(plain, srv, src, "p%d.bin" % n[0])
            return p, t

        timed_call(plain, srv, small, "warm-p.bin")
        timed_call(tls, srv, small, "warm-t.bin")
        bulk = bl.runs(RUNS, lambda: pair(big))
        calls = bl.runs(RUNS, lambda: pair(small)) if everything else None
        mb = os.path.getsize(big) / 1e6
        plain_rate = bl.figure(mb / p for p, _ in bulk)
        tls_rate = bl.figure(mb / t for _, t in bulk)
        suite = [l.split("TLS session: ", 1)[1] for l in srv.log_text().splitlines()
                 if "TLS session: " in l][-1]
        print("bulk transfer of %d MiB over loopback, files %s; %s" % (MEGABYTES, where, suite))
        print("  plain session       %s" % plain_rate.text("%.0f", " MB/s"))
        print("  TLS session         %s" % tls_rate.text("%.0f", " MB/s"))
        print("  TLS over plain      %s" % bl.ratio(tls_rate, plain_rate).text("%.2f"))
        plain_cpu = bl.figure(CPU["p%d.bin" % i] for i in range(1, RUNS + 1))
        tls_cpu = bl.figure(CPU["t%d.bin" % i] for i in range(1, RUNS + 1))
        print("  processor time, both sides: plain %s, TLS %s" % (plain_cpu.text("%.2f", " s"),
                                                               tls_cpu.text("%.2f", " s")))
        print("  TLS over plain      %s" % bl.ratio(tls_cpu, plain_cpu).text("%.2f"))
        if not everything:
            srv.stop()
            return
        plain_call = bl.figure(p * 1000 for p, _ in calls)
        tls_call = bl.figure(t * 1000 for _, t in calls)
        print("whole call with a 1 KiB file (process start to end)")
        print("  plain               %s" % plain_call.text("%.0f", " ms"))
        print("  TLS                 %s" % tls_call.text("%.0f", " ms"))
        print("  TLS over plain      %s" % bl.ratio(tls_call, plain_call).text("%.2f"))
        hello = tlslib.client_hello()
        files = "tls-certificate %s\ntls-key %s\n" % (cert, key)
        # The callers that stop: plain before its login, and on the TLS
        # port before, within and after its ClientHello.
        kinds = [("TLS, says nothing", b""), ("TLS, half a hello", hello[:len(hello) // 2]),
                 ("TLS, whole hello", hello)]

        def one_run():
            plain_kb = idle_memory(sc, files, b"", False)
            return [plain_kb] + [idle_memory(sc, files, first, True) for _, first in kinds]
        mem = bl.runs(RUNS, one_run)
        plain_mem = bl.figure(m[0] for m in mem)
        print("resident memory of the answering daemon per stalled connection, %d at a time" % IDLE)
        print("  plain, before login %s" % plain_mem.text("%.0f", " KiB"))
        for i, (name, _) in enumerate(kinds, 1):
            fig = bl.figure(m[i] for m in mem)
            print("  %-19s %s, over plain %s" % (name, fig.text("%.0f", " KiB"),
                                                  bl.ratio(fig, plain_mem).text("%.2f")))
        srv.stop()
    finally:
        for s in sc.systems:
            s.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
