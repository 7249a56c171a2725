"""File transfer throughput of a real session (`quorv -i` answering the
calling-side driver over a socketpair) as a ratio of a plain copy of the
same bytes over a socketpair into a file, measured in the same run.

    QUORV_BIN=build/src/daemon/quorv QUORV_TOOLS_DIR=build/tests \\
        python3 bench/transfer_bench.py [megabytes] [oblksize]
"""

import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import sessionlib as sl  # noqa: E402

A, B = "2:5020/1", "2:5020/2"


def plain_copy(src, dst):
    a, b = socket.socketpair()

    def sender():
        with open(src, "rb") as f:
            a.sendfile(f)
        a.close()

    t = threading.Thread(target=sender)
    start = time.monotonic()
    t.start()
    with open(dst, "wb") as out:
        while True:
            chunk = b.recv(1 << 16)
            if not chunk:
                break
            out.write(chunk)
        out.flush()
        os.fsync(out.fileno())
    t.join()
    b.close()
    return time.monotonic() - start


def session_copy(root, src, size, blk, i):
    sub = os.path.join(root, "run%d" % i)
    a = sl.System(sub, "a", A, ["node %s - -" % B, "loglevel 2"], timeout=120)
    b = sl.System(sub, "b", B, ["node %s - -" % A, "oblksize %d" % blk, "loglevel 2"], timeout=120)
    name = os.path.join(b.dir, "out", "files", "bench.bin")
    os.makedirs(os.path.dirname(name))
    os.link(src, name)
    with open(os.path.join(b.dir, "out", "139c0001.flo"), "w") as f:
        f.write("%s\n" % name)
    start = time.monotonic()
    rcs = sl.run_pair(a, b, A)
    took = time.monotonic() - start
    got = os.path.join(a.dir, "insec", "bench.bin")
    if rcs != [0, 0] or os.path.getsize(got) != size:
        sys.exit("session failed: %r" % (rcs,))
    return took


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    blk = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    root = sl.tempdir()
    try:
        src = os.path.join(root, "src.bin")
        with open(src, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(mb):
                f.write(block)
        size = mb << 20
        ref = min(plain_copy(src, os.path.join(root, "ref%d.bin" % i)) for i in range(3))
        ses = min(session_copy(root, src, size, blk, i) for i in range(3))
        print("%d MiB, oblksize %d: plain copy %.0f MiB/s, session %.0f MiB/s, ratio %.2f"
              % (mb, blk, mb / ref, mb / ses, ses / ref))
    finally:
        sl.cleanup(root)


if __name__ == "__main__":
    main()
