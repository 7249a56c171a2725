"""A file past 2 GiB (sparse on the sending side) crosses a real session
and arrives byte for byte."""

import os
import sys

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402

A, B = "2:5020/1", "2:5020/2"
SIZE = 2 * 1024 ** 3 + 4099
T = 1700000000


def same(p, q):
    with open(p, "rb") as f, open(q, "rb") as g:
        while True:
            x, y = f.read(1 << 20), g.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    root = sl.tempdir()
    a = sl.System(root, "a", A, ["node %s - -" % B], timeout=120)
    b = sl.System(root, "b", B, ["node %s - -" % A, "oblksize 32767"], timeout=120)
    src = os.path.join(b.dir, "out", "files", "huge.bin")
    os.makedirs(os.path.dirname(src))
    with open(src, "wb") as f:
        for off, mark in ((0, b"head"), (2 ** 31 - 2, b"across"), (2 ** 32 // 2 + 10, b"x"),
                          (SIZE - 4, b"tail")):
            f.seek(off)
            f.write(mark)
        f.truncate(SIZE)
    os.utime(src, (T, T))
    ref = src + ".ref"
    os.link(src, ref)  # the sender deletes src once the remote confirms it
    with open(os.path.join(b.dir, "out", "139c0001.flo"), "w") as f:
        f.write("^%s\n" % src)
    rcs = sl.run_pair(a, b, A)
    got = os.path.join(a.dir, "insec", "huge.bin")
    errs = []
    if rcs != [0, 0]:
        errs.append("exit statuses %r" % (rcs,))
    if not os.path.exists(got) or os.path.getsize(got) != SIZE:
        errs.append("size of the received file")
    elif not same(got, ref):
        errs.append("received bytes differ")
    if os.path.exists(src):
        errs.append("source not removed after confirmation")
    if "rcvd: huge.bin (%d," % SIZE not in a.log_text():
        errs.append("receiver did not report the full size")
    for e in errs:
        print("FAIL:", e)
    if errs:
        print("kept", root)
        return 1
    sl.cleanup(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
