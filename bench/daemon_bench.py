"""Daemon benchmarks, run by hand (build with -DQUORV_BENCH=ON first):

    python3 bench/daemon_bench.py [build-dir]

Prints, each as a ratio against a reference measured in the same run:
  - throughput of one large file between two daemons over loopback against
    a plain TCP copy of the same bytes, at oblksize 4096 and 32767, with
    the stream cipher off (-r on the calling side) and on;
  - handshake-only sessions per second against TCP connect-and-close;
  - resident size of the answering daemon with 100 sessions open at once,
    against its size idle."""

import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "daemon", "lib"))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ.setdefault("QUORV_BIN", os.path.join(BUILD, "quorv"))
import e2e  # noqa: E402

SIZE = 128 * 1024 * 1024


def wait_port(port):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    e2e.wait_for(up, 30, "port %d" % port)


def plain_copy(path):
    """Seconds to copy the file over a loopback TCP connection to a file."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    out_path = path + ".copy"

    def receiver():
        c, _ = lst.accept()
        with open(out_path, "wb") as out:
            buf = bytearray(1 << 20)
            while True:
                n = c.recv_into(buf)
                if not n:
                    break
                out.write(buf[:n])
        c.close()

    t = threading.Thread(target=receiver)
    t.start()
    t0 = time.monotonic()
    s = socket.create_connection(lst.getsockname())
    with open(path, "rb") as f:
        s.sendfile(f)
    s.close()
    t.join()
    elapsed = time.monotonic() - t0
    lst.close()
    os.unlink(out_path)
    return elapsed


def throughput(sc, blk, crypt):
    tag = "%d%s" % (blk, "c" if crypt else "")
    a = sc.system("alpha" + tag, 5020, 1)
    b = sc.system("beta" + tag, 5020, 2)
    a.add_node(b)
    b.add_node(a)
    extra = "oblksize %d\nloglevel 2\n" % blk
    a.write_config(extra=extra)
    b.write_config(extra=extra)
    path = os.path.join(a.files, "big.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(SIZE))
    ref = plain_copy(path)
    with open(a.flo_path(b), "w") as f:
        f.write("^" + path + "\n")
    b.start("-s")
    wait_port(b.port)
    t0 = time.monotonic()
    a.run(*(["-p"] if crypt else ["-p", "-r"]), timeout=600)
    elapsed = time.monotonic() - t0
    e2e.check(b.received() == ["big.bin"], "file arrived")
    b.stop()
    print("oblksize %5d, %s: plain TCP %.0f MB/s, daemons %.0f MB/s, ratio %.3f"
          % (blk, "cipher on " if crypt else "cipher off", SIZE / ref / 1e6, SIZE / elapsed / 1e6,
             ref / elapsed))


def handshakes(sc):
    a = sc.system("alpha-hs", 5020, 1)
    b = sc.system("beta-hs", 5020, 2)
    a.add_node(b)
    b.add_node(a)
    a.write_config(extra="loglevel 1\n")
    b.write_config(extra="loglevel 1\nmaxservers 1000\n")
    b.start("-s")
    wait_port(b.port)
    out = subprocess.run([os.path.join(BUILD, "bench", "handshake_bench"), a.conf,
                          b.addr + "@fidonet", "127.0.0.1", str(b.port), "300"],
                         capture_output=True, text=True, timeout=600)
    print(out.stdout.strip() or out.stderr.strip())
    b.stop()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory(sc):
    b = sc.system("beta-mem", 5020, 2)
    b.write_config(extra="loglevel 1\nmaxservers 1000\ntimeout 120\n")
    b.start("-s")
    wait_port(b.port)
    idle = rss_kb(b.proc.pid)
    conns = [socket.create_connection(("127.0.0.1", b.port)) for _ in range(100)]
    time.sleep(2)
    busy = rss_kb(b.proc.pid)
    threads = len(os.listdir("/proc/%d/task" % b.proc.pid))
    for c in conns:
        c.close()
    b.stop()
    print("RSS idle %d kB, with 100 sessions %d kB (%.1f kB per session, %d threads), ratio %.2f"
          % (idle, busy, (busy - idle) / 100.0, threads, busy / idle))


def main():
    sc = e2e.Scenario()
    with sc:
        for blk in (4096, 32767):
            for crypt in (False, True):
                throughput(sc, blk, crypt)
        handshakes(sc)
        memory(sc)


main()
