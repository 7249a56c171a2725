"""Certificates for the TLS tests, made with the openssl tool: self-signed
ones, a test CA and certificates it signs, and their SHA-256 fingerprints."""

import contextlib
import os
import ssl
import subprocess

OPENSSL = "openssl"


def run(*args):
    subprocess.run([OPENSSL] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


def self_signed(d, name, cn="localhost"):
    """A self-signed EC certificate and its key; returns (cert, key)."""
    cert, key = os.path.join(d, name + ".crt"), os.path.join(d, name + ".key")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn,
        "-addext", "subjectAltName=DNS:" + cn)
    return cert, key


def test_ca(d):
    """A CA certificate and key; returns (cert, key)."""
    cert, key = os.path.join(d, "ca.crt"), os.path.join(d, "ca.key")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=quorv test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def signed(d, name, ca, san="DNS:localhost"):
    """A certificate for san signed by the CA; returns (cert, key)."""
    cert, key = os.path.join(d, name + ".crt"), os.path.join(d, name + ".key")
    csr, ext = os.path.join(d, name + ".csr"), os.path.join(d, name + ".ext")
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
    run("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def fingerprint(cert):
    """The SHA-256 fingerprint as `openssl x509 -fingerprint -sha256` prints it."""
    out = subprocess.run([OPENSSL, "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return out.strip().split("=", 1)[1]


def client_hello():
    """The first flight of a real TLS client, made without a network."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def listening(port):
    """Whether some process listens on the loopback TCP port (from /proc)."""
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


@contextlib.contextmanager
def s_server_in_front(system, port, cert, key, *options):
    """`openssl s_server -quiet` on the loopback port, for one client, with
    `quorv -i` of system behind it on the plain stream: an independent TLS
    server.  Yields the processes (s_server, quorv); both are gone after."""
    server = subprocess.Popen([OPENSSL, "s_server", "-quiet", "-naccept", "1"] + list(options) +
                              ["-accept", "127.0.0.1:%d" % port, "-cert", cert, "-key", key],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=open(os.path.join(system.dir, "s_server.err"), "wb"))
    answer = subprocess.Popen([os.environ.get("QUORV_BIN", "quorv"), "-i", system.conf],
                              stdin=server.stdout, stdout=server.stdin,
                              stderr=subprocess.DEVNULL, cwd=system.dir)
    server.stdin.close()
    server.stdout.close()
    try:
        yield server, answer
    finally:
        for p in (answer, server):
            if p.poll() is None:
                p.kill()
            p.wait()
