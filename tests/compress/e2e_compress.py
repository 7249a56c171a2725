"""Compressed file transfer in real sessions.

Two instances (`quorv -i` answering the calling driver) move files with the
method they agree on; a scripted peer plays the side a second instance
cannot: a remote that takes only GZ (its stream is decoded here with
Python's zlib, so the wire format is checked by another decoder), one
without extended commands, one that asks for a file again from an offset,
and one that sends damaged or explosive compressed data."""

import os
import bz2
import random
import sys
import zlib

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402
from sessionlib import M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_GET, frame_cmd, frame_data  # noqa: E402

A = "2:5020/1"  # answering system
B = "2:5020/2"  # calling system


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def text_data(n):
    line = b"AREA:FIDO.TEST the quick brown fox 2:5020/1 jumps over the lazy dog\r\n"
    return (line * (n // len(line) + 1))[:n]


def random_data(n, seed=3):
    return random.Random(seed).randbytes(n)


def flow(system, node_hex, paths):
    with open(os.path.join(system.dir, "out", node_hex + ".flo"), "w") as f:
        f.write("".join(p + "\n" for p in paths))


def two_instances(errs):
    """Both sides offer both methods: BZ2 is chosen, files arrive intact."""
    root = sl.tempdir()
    try:
        extra = ["zallow *", "zminsize 1024"]
        a = sl.System(root, "a", A, extra + ["node %s - -" % B])
        b = sl.System(root, "b", B, extra + ["node %s - -" % A])
        files = {
            "above-min.txt": text_data(1025),
            "below-min.txt": text_data(1023),
            "random.bin": random_data(3 << 20),
            "text.txt": text_data(2 << 20),
        }
        paths = [write(os.path.join(root, n), d) for n, d in files.items()]
        flow(b, "139c0001", paths)
        rcs = sl.run_pair(a, b, A)
        la, lb = a.log_text(), b.log_text()
        if rcs != [0, 0]:
            errs.append("two instances: exit statuses %r" % (rcs,))
        for n, d in files.items():
            got = os.path.join(a.dir, "insec", n)
            if not os.path.exists(got) or read(got) != d:
                errs.append("two instances: %s did not arrive intact" % n)
        for n in ("above-min.txt", "random.bin", "text.txt"):
            if "bzip2 mode is on for %s" % n not in lb:
                errs.append("two instances: %s not sent with BZ2" % n)
        if "mode is on for below-min.txt" in lb:
            errs.append("two instances: file below zminsize compressed")
        if "gzip mode" in lb:
            errs.append("two instances: GZ chosen though both offer BZ2")
        if "Compressed " not in lb or "compress ratio" not in la:
            errs.append("two instances: ratio lines missing")
        if errs:
            print(la[-4000:])
            print(lb[-4000:])
    finally:
        sl.cleanup(root)


def two_instances_empty_file(errs):
    root = sl.tempdir()
    try:
        extra = ["zallow *", "zminsize 0"]
        a = sl.System(root, "a", A, extra + ["node %s - -" % B])
        b = sl.System(root, "b", B, extra + ["node %s - -" % A])
        p = write(os.path.join(root, "empty.txt"), b"")
        flow(b, "139c0001", [p])
        rcs = sl.run_pair(a, b, A)
        got = os.path.join(a.dir, "insec", "empty.txt")
        if rcs != [0, 0] or not os.path.exists(got) or read(got) != b"":
            errs.append("empty file: %r, arrived %r" % (rcs, os.path.exists(got)))
            print(a.log_text()[-3000:])
            print(b.log_text()[-3000:])
    finally:
        sl.cleanup(root)


class Receiver:
    """The answering side, scripted: greets with the given options, takes
    the caller's files and decodes the GZ ones itself."""

    def __init__(self, peer, opts):
        self.peer = peer
        peer.send(frame_cmd(M_NUL, "SYS peer") + frame_cmd(M_NUL, "ZYZ tester")
                  + frame_cmd(M_NUL, "VER quorv/1.1 quorx/1.1") + frame_cmd(M_NUL, "OPT " + opts)
                  + frame_cmd(M_ADR, " " + A + "@fidonet"))
        _, pwd = peer.until(M_PWD)
        if pwd is not None:
            peer.send(frame_cmd(M_OK, "non-secure"))

    def next_file(self):
        """(words of M_FILE, raw frames) of the next file, or None."""
        while True:
            f = self.peer.frame()
            if f is None:
                return None
            if f[0] and f[1] == M_FILE:
                return f[2].decode().split(" ")
            if f[0] and f[1] == M_EOB:
                return None

    def data_until(self, total, method, limit=1 << 26):
        """Data frames until the decoded content reaches total bytes."""
        d = {"GZ": lambda: zlib.decompressobj(15), "BZ2": bz2.BZ2Decompressor}.get(method, lambda: None)()
        out = b""
        wire = b""
        while len(out) < total or (d is not None and not d.eof):
            f = self.peer.frame()
            if f is None or f[0]:
                break
            wire += f[2]
            out += d.decompress(f[2]) if d is not None else f[2]
            if len(out) > limit:
                break
        return out, wire

    def finish(self):
        self.peer.send(frame_cmd(M_EOB))
        while True:
            f = self.peer.frame(timeout=20)
            if f is None:
                break
            if f[0] and f[1] == M_EOB:
                self.peer.send(frame_cmd(M_EOB))
        self.peer.close()
        return self.peer.wait()


def one_method_remote(errs, method):
    """A remote that takes one method only: the stream is decoded here, and
    a GZ stream must be the zlib format, not gzip."""
    root = sl.tempdir()
    try:
        b = sl.System(root, "b", B, ["zallow *", "node %s - -" % A])
        data = text_data(500000)
        flow(b, "139c0001", [write(os.path.join(root, "z.txt"), data)])
        r = Receiver(sl.start_caller(b, A), "EXTCMD " + method)
        words = r.next_file()
        if not words or words[-1] != method:
            errs.append("%s remote: M_FILE %r" % (method, words))
        else:
            out, wire = r.data_until(int(words[1]), method)
            if out != data:
                errs.append("%s remote: decoded %d bytes, expected %d" % (method, len(out), len(data)))
            if method == "GZ" and (not wire.startswith(b"\x78") or wire.startswith(b"\x1f\x8b")):
                errs.append("GZ remote: stream is not in the zlib format")
            if method == "BZ2" and not wire.startswith(b"BZh1"):
                errs.append("BZ2 remote: not the smallest block size")
            r.peer.send(frame_cmd(M_GOT, "%s %s %s" % (words[0], words[1], words[2])))
        rc = r.finish()
        if rc != 0:
            errs.append("%s remote: exit status %r" % (method, rc))
        line = {"GZ": "gzip", "BZ2": "bzip2"}[method] + " mode is on for z.txt"
        if line not in b.log_text():
            errs.append("%s remote: no %r line" % (method, line))
        if errs:
            print(b.log_text()[-4000:])
    finally:
        sl.cleanup(root)


def no_extcmd_remote(errs):
    """GZ and BZ2 without EXTCMD: no extras, raw data."""
    root = sl.tempdir()
    try:
        b = sl.System(root, "b", B, ["zallow *", "node %s - -" % A])
        data = text_data(100000)
        flow(b, "139c0001", [write(os.path.join(root, "plain.txt"), data)])
        r = Receiver(sl.start_caller(b, A), "GZ BZ2")
        words = r.next_file()
        if not words or len(words) != 4:
            errs.append("no EXTCMD: M_FILE %r" % (words,))
        else:
            out, _ = r.data_until(int(words[1]), None)
            if out != data:
                errs.append("no EXTCMD: data not sent raw")
            r.peer.send(frame_cmd(M_GOT, " ".join(words[:3])))
        r.finish()
        if "mode is on" in b.log_text():
            errs.append("no EXTCMD: compression chosen")
    finally:
        sl.cleanup(root)


def resend_from_offset(errs):
    """M_GET from an offset: the compressor is purged and a fresh stream
    starts at the offset."""
    root = sl.tempdir()
    try:
        b = sl.System(root, "b", B, ["zallow *", "node %s - -" % A])
        data = random_data(200000, 9) + text_data(300000)
        flow(b, "139c0001", [write(os.path.join(root, "resume.bin"), data)])
        r = Receiver(sl.start_caller(b, A), "EXTCMD GZ")
        words = r.next_file()
        if not words or words[-1] != "GZ":
            errs.append("resend: first M_FILE %r" % (words,))
        else:
            # Take a little of the first stream, then ask for the rest.
            r.peer.frame()
            offset = 123457
            r.peer.send(frame_cmd(M_GET, "%s %s %s %d" % (words[0], words[1], words[2], offset)))
            again = None
            while True:
                f = r.peer.frame()
                if f is None:
                    break
                if f[0] and f[1] == M_FILE:
                    again = f[2].decode().split(" ")
                    break
            if not again or again[3] != str(offset) or again[-1] != "GZ":
                errs.append("resend: second M_FILE %r" % (again,))
            else:
                out, _ = r.data_until(len(data) - offset, "GZ")
                if out != data[offset:]:
                    errs.append("resend: rest decoded to %d bytes, expected %d" % (len(out), len(data) - offset))
                r.peer.send(frame_cmd(M_GOT, " ".join(again[:3])))
        rc = r.finish()
        log = b.log_text()
        if rc != 0:
            errs.append("resend: exit status %r" % (rc,))
        if "Purge compress buffers" not in log:
            errs.append("resend: compressor not purged")
        if errs:
            print(log[-5000:])
    finally:
        sl.cleanup(root)


def hostile_sender(errs, name, method, payload, size, want):
    """The calling side, scripted, offers a compressed file with bad data."""
    root = sl.tempdir()
    try:
        a = sl.System(root, "a", A, ["node %s - -" % B])
        peer = sl.start_answerer(a)
        peer.send(sl.opening(extra=[frame_cmd(M_NUL, "OPT EXTCMD GZ BZ2")]))
        peer.send(frame_cmd(M_PWD, "-"))
        peer.until(M_OK)
        peer.send(frame_cmd(M_FILE, "bad.bin %d 1700000000 0 %s" % (size, method)))
        for i in range(0, len(payload), 32767):
            if not peer.send(frame_data(payload[i:i + 32767])):
                break
        peer.shutdown()
        while peer.frame(timeout=20) is not None:
            pass
        peer.close()
        rc = peer.wait()
        log = a.log_text()
        if rc == "hung":
            errs.append("%s: the answerer hung" % name)
        if want not in log:
            errs.append("%s: log lacks %r" % (name, want))
        if "done (" not in log or "failed" not in log:
            errs.append("%s: the session did not end as failed" % name)
        if os.path.exists(os.path.join(a.dir, "insec", "bad.bin")):
            errs.append("%s: damaged file placed in the inbound" % name)
        if name.startswith("corrupt") and not os.listdir(os.path.join(a.dir, "tmp")):
            errs.append("%s: partial pair was not kept" % name)
        if errs:
            print(log[-4000:])
    finally:
        sl.cleanup(root)


def main():
    text = text_data(200000)
    gz = bytearray(zlib.compress(text))
    for i in range(len(gz) // 2, len(gz) - 8, 53):
        gz[i] ^= 0x5A
    bz = bytearray(bz2.compress(text, 1))
    bz[len(bz) // 2] ^= 0x01
    bomb = zlib.compress(bytes(256 << 20), 9)
    checks = [
        two_instances, two_instances_empty_file, no_extcmd_remote, resend_from_offset,
        lambda e: one_method_remote(e, "GZ"),
        lambda e: one_method_remote(e, "BZ2"),
        lambda e: hostile_sender(e, "corrupt GZ", "GZ", bytes(gz), len(text), "Decompress bad.bin error"),
        lambda e: hostile_sender(e, "corrupt BZ2", "BZ2", bytes(bz), len(text), "Decompress bad.bin error"),
        lambda e: hostile_sender(e, "GZ bomb", "GZ", bomb, 4096, "extra bytes!"),
    ]
    failed = 0
    for check in checks:
        errs = []
        check(errs)
        for e in errs:
            print("FAILED: " + e)
        failed += bool(errs)
    print("ok" if not failed else "%d check(s) failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
