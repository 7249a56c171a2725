"""Bad input from the far end other than a bad caller: answering "servers"
that send garbage, stop halfway through their part of the handshake, or
never answer; and a stream whose records are broken after the handshake,
in the middle of a session.  Each call ends within the timeout, says why
once, and loses no mail: the file stays
queued and nothing half-received is taken for a whole file."""

import os
import socket
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test, wait_for  # noqa: E402
import tlslib  # noqa: E402

TIMEOUT = 3


def read_record(sock):
    """One whole TLS record from sock, or b"" at its end."""
    data = b""
    while len(data) < 5 or len(data) < 5 + (data[3] << 8 | data[4]):
        chunk = sock.recv(5 + (data[3] << 8 | data[4]) - len(data) if len(data) >= 5 else 5 - len(data))
        if not chunk:
            return b""
        data += chunk
    return data


class FakeServer:
    """Answers one connection on a loopback port in the way of `kind`."""

    def __init__(self, kind, cert, key):
        self.kind, self.cert, self.key = kind, cert, key
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.ended = None  # how long the caller took to hang up, after the hello
        threading.Thread(target=self.serve, daemon=True).start()

    def server_flight(self, hello):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(incoming, outgoing, server_side=True)
        incoming.write(hello)
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return outgoing.read()

    def serve(self):
        c, _ = self.sock.accept()
        try:
            hello = read_record(c)
            start = time.monotonic()
            if self.kind == "garbage":
                c.sendall(bytes((i * 7 + 1) % 0x16 for i in range(3000)))
            elif self.kind == "half-flight":
                flight = self.server_flight(hello)
                c.sendall(flight[:len(flight) // 2])
            c.settimeout(TIMEOUT + 30)
            while c.recv(65536):
                pass
            self.ended = time.monotonic() - start
        except OSError:
            self.ended = time.monotonic() - start
        finally:
            c.close()
            self.sock.close()


class Corrupter:
    """Relays one connection to the TLS port and flips a byte in the body
    of the caller's tenth encrypted record: well after the handshake, in
    the middle of the file."""

    def __init__(self, target):
        self.target = target
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.flipped = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        c, _ = self.sock.accept()
        s = socket.create_connection(("127.0.0.1", self.target))

        def down():
            try:
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    c.sendall(data)
            except OSError:
                pass
            try:
                c.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        threading.Thread(target=down, daemon=True).start()
        n = 0
        try:
            while True:
                rec = read_record(c)
                if not rec:
                    break
                if rec[0] == 0x17:
                    n += 1
                    if n == 10:
                        rec = rec[:5] + bytes([rec[5] ^ 0x40]) + rec[6:]
                        self.flipped = True
                s.sendall(rec)
        except OSError:
            pass
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def test(sc):
    certs = os.path.join(sc.root, "certs")
    os.makedirs(certs)
    cert, key = tlslib.self_signed(certs, "server")
    pin = "-tls-pin " + tlslib.fingerprint(cert)

    # The calling side against answering sides that go wrong in the handshake.
    # (kind, the reason the caller gives)
    cases = [
        ("garbage", "wrong version number"),
        ("half-flight", "handshake not finished within %d seconds" % TIMEOUT),
        ("silent", "handshake not finished within %d seconds" % TIMEOUT),
    ]
    for i, (kind, reason) in enumerate(cases):
        server = FakeServer(kind, cert, key)
        dummy = sc.system("far-" + kind, 5020, 1 + i)
        c = sc.system("caller-" + kind, 5020, 20 + i)
        c.add_node(dummy, hosts="127.0.0.1:%d" % server.port, options=pin)
        c.write_config(extra="timeout %d\n" % TIMEOUT)
        c.queue_file(dummy, kind + ".txt", b"must stay queued\n" * 100)
        rc = c.run("-p")
        check(rc == 2, "%s: the poll ends with status 2, not %d" % (kind, rc))
        log = c.log_text()
        line = "TLS with 127.0.0.1:%d (%s@fidonet) failed: %s" % (server.port, dummy.addr, reason)
        check(log.count(line) == 1, "%s: the caller logs %r once" % (kind, line))
        check(log.count("failed:") == 1, "%s: one line for the failure" % kind)
        check("outgoing session with" not in log, "%s: no session started" % kind)
        check(os.path.exists(c.flo_path(dummy)), "%s: the mail stays queued" % kind)
        wait_for(lambda: server.ended is not None, TIMEOUT + 30, "%s: the caller hung up" % kind)

    # Records broken in the middle of a session over a real TLS port.
    srv = sc.system("server", 5020, 10)
    tport = free_port()
    relay = Corrupter(tport)
    caller = sc.system("caller", 5020, 30)
    caller.add_node(srv, hosts="127.0.0.1:%d" % relay.port, options=pin)
    caller.write_config(extra="timeout %d\n" % TIMEOUT)
    srv.add_node(caller)
    srv.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\ntimeout %d\n"
                     % (tport, cert, key, TIMEOUT))
    srv.start("-s")
    srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)
    data = os.urandom(600000)
    caller.queue_file(srv, "broken.bin", data)
    rc = caller.run("-p")
    check(relay.flipped, "a record was broken")
    check(rc == 2, "broken records: the poll ends with status 2, not %d" % rc)
    check(os.path.exists(caller.flo_path(srv)), "broken records: the file stays queued")
    check("broken.bin" not in srv.received(), "broken records: no half file taken as whole")
    wait_for(lambda: "done (from" in srv.log_text(), 30, "the server ends its session")
    slog, clog = srv.log_text(), caller.log_text()
    tls_lines = [l for l in slog.splitlines() if "TLS: " in l]
    print("server:", "\n".join(tls_lines))
    print("caller:", "\n".join(l for l in clog.splitlines() if "TLS: " in l))
    check(len(tls_lines) == 1 and "bad record mac" in tls_lines[0],
          "the server says once that a record was broken: %r" % tls_lines)
    check(srv.proc.poll() is None, "the server still runs")
    check(srv.stop() == 0, "the server ends with status 0")
    check(not srv.flags_left() and not caller.flags_left(), "no busy flag left")


run_test(test)
