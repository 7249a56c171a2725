"""File transfer between two daemons over loopback TCP, as a ratio of a
plain copy of the same bytes measured in the same run:

    python3 bench/transfer_bench.py [build-dir] [--mb N] [--files N] [--runs N]

  - one large file (default 1024 MiB; --mb 0 leaves this out) at oblksize
    32767 and 4096, cipher off, against a plain TCP copy with 1 MiB buffers
    into a file;
  - N small files of 2 KB (default 10000, and a quarter and a half of that
    to show how the cost grows) listed in one flow file, against
    `tar -c | socat | tar -x` of the same files.

Both sides of every pair do the same work: they read the same cached
source, write a file system on the same disk, and the time of each ends
when `sync -f` of the target has returned (quorv confirms only what is on
disk, so the reference has to end on disk too).  Each figure is the median
of the runs (default 5), with the lowest and highest in brackets; the
ratio is quorv's speed over the reference's."""

import os
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "daemon", "lib"))
import benchlib as bl  # noqa: E402

BUILD = bl.build_dir(sys.argv)
os.environ["QUORV_BIN"] = os.path.join(BUILD, "quorv")
import e2e  # noqa: E402

BUF = 1 << 20


def empty_dir(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)


def plain_copy(src, dst_dir):
    """Seconds for a loopback TCP copy of src into a file in dst_dir, with
    1 MiB buffers on both ends, until the file is on disk."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    out_path = os.path.join(dst_dir, "copy.bin")

    def receiver():
        c, _ = lst.accept()
        fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        buf = bytearray(BUF)
        view = memoryview(buf)
        while True:
            n = c.recv_into(buf)
            if not n:
                break
            os.write(fd, view[:n])
        os.close(fd)
        c.close()

    t = threading.Thread(target=receiver)
    t.start()
    t0 = time.monotonic()
    s = socket.create_connection(lst.getsockname())
    with open(src, "rb", buffering=0) as f:
        buf = bytearray(BUF)
        while True:
            n = f.readinto(buf)
            if not n:
                break
            s.sendall(memoryview(buf)[:n])
    s.close()
    t.join()
    bl.sync_fs(dst_dir)
    elapsed = time.monotonic() - t0
    lst.close()
    os.unlink(out_path)
    return elapsed


def tar_copy(src_dir, dst_dir):
    """Seconds for tar | socat | tar of src_dir into dst_dir, until on disk."""
    port = e2e.free_port()
    rx = subprocess.Popen("socat -u TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr - | tar -x -C '%s'"
                          % (port, dst_dir), shell=True)
    wait_port_quiet(port)
    t0 = time.monotonic()
    tx = subprocess.run("tar -c -C '%s' . | socat -u - TCP:127.0.0.1:%d" % (src_dir, port),
                        shell=True)
    rx.wait()
    bl.sync_fs(dst_dir)
    elapsed = time.monotonic() - t0
    if tx.returncode != 0 or rx.returncode != 0:
        sys.exit("reference copy failed")
    return elapsed


def wait_port_quiet(port):
    """Waits until something listens on port, without connecting to it."""
    hexport = ":%04X " % port
    def listening():
        with open("/proc/net/tcp") as f:
            return any(hexport in line and line.split()[3] == "0A" for line in f)
    e2e.wait_for(listening, 30, "port %d" % port)


class pair:
    """A caller alpha with a flow list for the answering daemon beta."""

    def __init__(self, sc, tag, blk):
        self.a = sc.system("alpha" + tag, 5020, 1)
        self.b = sc.system("beta" + tag, 5020, 2)
        self.a.add_node(self.b)
        self.b.add_node(self.a)
        extra = "oblksize %d\nloglevel 2\ntimeout 120\n" % blk
        self.a.write_config(extra=extra)
        self.b.write_config(extra=extra)
        self.b.start("-s")
        e2e.wait_port(self.b.port)

    def session(self, paths, expect):
        """Seconds for one session that sends paths, until on disk."""
        with open(self.a.flo_path(self.b), "w") as f:
            f.write("".join(p + "\n" for p in paths))
        empty_dir(self.b.inbound)
        subprocess.run(["sync"], check=True)
        t0 = time.monotonic()
        rc = self.a.run("-p", "-r", timeout=1800)
        bl.sync_fs(self.b.inbound)
        elapsed = time.monotonic() - t0
        got = len(os.listdir(self.b.inbound))
        if rc != 0 or got != expect:
            sys.exit("session failed: status %r, %d of %d files arrived" % (rc, got, expect))
        return elapsed

    def stop(self):
        self.b.stop()


def large_file(sc, mb, blk, n):
    p = pair(sc, "big%d" % blk, blk)
    src = os.path.join(p.a.files, "big.bin")
    with open(src, "wb") as f:
        block = os.urandom(BUF)
        for _ in range(mb):
            f.write(block)
    ref_dir = os.path.join(sc.root, "ref%d" % blk)
    empty_dir(ref_dir)
    size = mb * BUF
    refs, ours = [], []
    for _ in range(n):
        subprocess.run(["sync"], check=True)
        refs.append(size / plain_copy(src, ref_dir) / 1e6)
        ours.append(size / p.session([src], 1) / 1e6)
    p.stop()
    os.unlink(src)
    ref, ses = bl.figure(refs), bl.figure(ours)
    print("%d MiB, oblksize %5d: plain TCP copy %s, daemons %s, ratio %s"
          % (mb, blk, ref.text(unit=" MB/s"), ses.text(unit=" MB/s"),
             bl.ratio(ses, ref).text("%.3f")))


def many_files(sc, count, n):
    p = pair(sc, "files%d" % count, 32767)
    src_dir = os.path.join(p.a.files, "many")
    os.makedirs(src_dir)
    paths = []
    for i in range(count):
        path = os.path.join(src_dir, "f%05d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(2048))
        paths.append(path)
    ref_dir = os.path.join(sc.root, "tar%d" % count)
    refs, ours = [], []
    for _ in range(n):
        empty_dir(ref_dir)
        subprocess.run(["sync"], check=True)
        refs.append(count / tar_copy(src_dir, ref_dir))
        ours.append(count / p.session(paths, count))
    p.stop()
    ref, ses = bl.figure(refs), bl.figure(ours)
    print("%5d files of 2 KB in one flow list: tar | socat | tar %s, daemons %s, ratio %s"
          % (count, ref.text(unit=" files/s"), ses.text(unit=" files/s"),
             bl.ratio(ses, ref).text("%.3f")))
    return ses


def main():
    mb = bl.option(sys.argv, "mb", 1024)
    files = bl.option(sys.argv, "files", 10000)
    n = bl.option(sys.argv, "runs", 5)
    if n < 1 or mb < 0 or files < 4:
        sys.exit("usage: transfer_bench.py [build-dir] [--mb N] [--files N (at least 4)] [--runs N]")
    if not shutil.which("socat"):
        sys.exit("the reference of the file-count benchmark needs socat")
    print("build %s" % BUILD)
    sc = e2e.Scenario()
    with sc:
        for blk in (32767, 4096) if mb else ():
            large_file(sc, mb, blk, n)
        quarter = many_files(sc, files // 4, n)
        half = many_files(sc, files // 2, n)
        full = many_files(sc, files, n)
        # Time for 2x and 4x the files over the time for the quarter.
        for k, more in ((2, half), (4, full)):
            growth = bl.figure(k * q / m for m, q in zip(more.values, quarter.values))
            print("%d files cost %s times the time of %d files (linear: %d)"
                  % (files * k // 4, growth.text("%.2f"), files // 4, k))


main()
