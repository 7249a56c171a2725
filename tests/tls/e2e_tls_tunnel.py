"""TLS calls through what carries plain calls: the real squid of the proxy
tests (HTTP CONNECT), dante (SOCKS 5), and a -pipe command that relays
the bytes to the TLS port.  Each call checks the pinned certificate and
delivers its file."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "net", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test  # noqa: E402
from proxies import dante, squid  # noqa: E402
import tlslib  # noqa: E402

RELAY = r'''
import socket, sys, threading
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
def up():
    while True:
        data = sys.stdin.buffer.raw.read(65536)
        if not data:
            break
        s.sendall(data)
    s.shutdown(socket.SHUT_WR)
threading.Thread(target=up, daemon=True).start()
while True:
    data = s.recv(65536)
    if not data:
        break
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
'''


def test(sc):
    os.chmod(sc.root, 0o777)  # the proxies drop privileges and still write here
    certs = os.path.join(sc.root, "certs")
    os.makedirs(certs)
    cert, key = tlslib.self_signed(certs, "server")
    pin = "-tls-pin " + tlslib.fingerprint(cert)
    relay = os.path.join(sc.root, "relay.py")
    with open(relay, "w") as f:
        f.write(RELAY)

    servers = []

    def start(server, what):
        servers.append(server)
        if not server.ready():
            with open(server.out, errors="replace") as f:
                check(False, "%s did not start: %s" % (what, f.read()[-2000:]))
        return "127.0.0.1:%d" % server.port

    def proxy_dir(name):
        d = os.path.join(sc.root, name)
        os.makedirs(d)
        os.chmod(d, 0o777)
        return d

    srv = sc.system("server", 5020, 1)
    tport = free_port()
    try:
        sq = start(squid(proxy_dir("squid"), None), "squid")
        dt = start(dante(proxy_dir("dante"), False), "dante")
        # (name, settings of the caller, node options, line of the caller's log)
        cases = [
            ("squid", "proxy %s" % sq, pin, "trying 127.0.0.1:%d via proxy %s..." % (tport, sq)),
            ("socks5", "socks %s/" % dt, pin, "Socks5, Auth=0"),
            ("pipe", "", '%s -pipe "python3 %s *H *I"' % (pin, relay), "connected"),
        ]
        callers = []
        for i, (name, settings, options, _) in enumerate(cases):
            c = sc.system("caller-" + name, 5020, 10 + i)
            c.add_node(srv, hosts="127.0.0.1:%d" % tport, options=options)
            c.write_config(extra=settings)
            srv.add_node(c)
            callers.append(c)
        srv.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\n"
                         % (tport, cert, key))
        srv.start("-s")
        srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)
        for c, (name, _, _, line) in zip(callers, cases):
            c.queue_file(srv, name + ".txt", b"inside TLS, inside a tunnel\n" * 300, action="^")
            check(c.run("-p") == 0, "%s: the poll ends with status 0" % name)
            log = c.log_text()
            check(line in log, "%s: caller logs %r" % (name, line))
            check("certificate matches the pinned fingerprint" in log, "%s: TLS with the pin" % name)
            check("OK, S/R: 1/0" in log, "%s: the session is OK" % name)
            check(name + ".txt" in srv.received(), "%s: the file arrived" % name)
        check(srv.log_text().count("TLS session: TLSv1.3") == len(cases), "every call answered over TLS")
        check(srv.stop() == 0, "the server ends with status 0")
    finally:
        for s in servers:
            s.stop()


run_test(test)
