"""Streams of the compression layer checked against other decoders.

Runs the quorv_zstream filter (built from tests/tools) and checks what it
writes with Python's zlib and bz2 modules and, where present, the bzip2
program; then the other way round, and with damaged input.
"""
import bz2
import os
import random
import shutil
import subprocess
import sys
import unittest
import zlib

TOOL = os.path.join(os.environ.get("QUORV_TOOLS_DIR", "."), "quorv_zstream")


def run(args, data):
    return subprocess.run([TOOL] + args, input=data, capture_output=True, timeout=120)


def samples():
    rnd = random.Random(7)
    text = b"".join(b"line %d of a nodelist segment, 2:5020/%d\r\n" % (i, i % 977) for i in range(20000))
    return {
        "empty": b"",
        "one byte": b"x",
        "text": text,
        "incompressible": bytes(rnd.getrandbits(8) for _ in range(200000)),
        "zeros": bytes(1 << 20),
    }


class IndependentDecoders(unittest.TestCase):
    def test_gz_streams_are_zlib_format(self):
        for name, data in samples().items():
            for level in ("0", "1", "9"):
                with self.subTest(name=name, level=level):
                    r = run(["c", "gz", level, "4096"], data)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(zlib.decompress(r.stdout, 15), data)
                    # Not the gzip wrapper: a gzip-only decoder refuses it.
                    with self.assertRaises(zlib.error):
                        zlib.decompress(r.stdout, 16 + 15)

    def test_bz2_streams(self):
        have_bzip2 = shutil.which("bzip2") is not None
        for name, data in samples().items():
            with self.subTest(name=name):
                r = run(["c", "bz2", "0", "4096"], data)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(b"BZh1"))
                self.assertEqual(bz2.decompress(r.stdout), data)
                if have_bzip2:
                    p = subprocess.run(["bzip2", "-dc"], input=r.stdout, capture_output=True, timeout=120)
                    self.assertEqual(p.returncode, 0)
                    self.assertEqual(p.stdout, data)

    def test_streams_from_other_encoders_decode(self):
        for name, data in samples().items():
            for method, blob in (("gz", zlib.compress(data, 9)), ("bz2", bz2.compress(data, 9))):
                for frame in ("1", "4096", "32767"):
                    if frame == "1" and len(blob) > 50000:
                        continue
                    with self.subTest(name=name, method=method, frame=frame):
                        r = run(["d", method, frame], blob)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(r.stdout, data)

    def test_damaged_streams_are_errors(self):
        data = samples()["text"]
        gz = bytearray(zlib.compress(data))
        gz[len(gz) // 2] ^= 0xFF
        gzip_wrapped = zlib.compressobj(6, zlib.DEFLATED, 16 + 15)
        gzip_wrapped = gzip_wrapped.compress(data) + gzip_wrapped.flush()
        bz = bytearray(bz2.compress(data))
        bz[len(bz) // 2] ^= 0x01
        truncated_gz = zlib.compress(data)[:-100]
        for method, blob in (("gz", bytes(gz)), ("gz", gzip_wrapped), ("bz2", bytes(bz)),
                             ("gz", truncated_gz), ("bz2", b"BZh9" + bytes(100))):
            with self.subTest(method=method, head=blob[:4]):
                r = run(["d", method], blob)
                self.assertEqual(r.returncode, 2, r.stderr)


if __name__ == "__main__":
    if not os.access(TOOL, os.X_OK):
        print("quorv_zstream not built", file=sys.stderr)
        sys.exit(1)
    unittest.main()
