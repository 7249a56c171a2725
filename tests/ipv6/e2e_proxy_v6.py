"""A call through an HTTP proxy written as a bracketed IPv6 literal
("proxy [::1]:port") to a node on ::1: the proxy is reached over IPv6, the
CONNECT line brackets the IPv6 target, and the mail arrives."""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from v6 import system6  # noqa: E402
from e2e import check, run_test, wait_for  # noqa: E402


class ConnectProxy6:
    """A minimal HTTP CONNECT proxy on ::1 that records its requests."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.bind(("::1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.peers = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer[0])
            threading.Thread(target=self.handle, args=(c,), daemon=True).start()

    def handle(self, c):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(1)
            if not chunk:
                c.close()
                return
            head += chunk
        line = head.split(b"\r\n")[0].decode()
        self.requests.append(line)
        host, port = line.split()[1].rsplit(":", 1)
        try:
            up = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            c.sendall(b"HTTP/1.0 502 Bad Gateway\r\n\r\n")
            c.close()
            return
        up.settimeout(None)
        c.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(up, c), daemon=True).start()
        pump(c, up)


def test(sc):
    proxy = ConnectProxy6()
    a = system6(sc, "alpha", 5020, 1)
    b = system6(sc, "beta", 5020, 2)
    b.listen = "[::1]:%d" % b.port
    a.add_node(b, hosts="[::1]:%d" % b.port)
    b.add_node(a)
    a.write_config(extra="proxy [::1]:%d" % proxy.port)
    b.write_config()
    a.queue_file(b, "via-proxy.txt", b"through the IPv6 proxy\n", action="^")
    b.start("-s")
    b.wait_log("servmgr listen on [::1]:%d" % b.port)
    check(a.run("-p") == 0, "the poll ends with status 0")
    wait_for(lambda: "via-proxy.txt" in b.received(), 30, "beta to receive the mail")
    check(proxy.peers and proxy.peers[0] == "::1", "the proxy was reached over IPv6")
    check(proxy.requests and proxy.requests[0].startswith("CONNECT [::1]:%d " % b.port),
          "CONNECT line brackets the IPv6 target: %r" % proxy.requests)
    log = a.log_text()
    want = "trying [::1]:%d via proxy [::1]:%d..." % (b.port, proxy.port)
    check(want in log, "the attempt is logged as %r" % want)
    check("not found" not in log, "the bracketed proxy host resolved")


run_test(test)
