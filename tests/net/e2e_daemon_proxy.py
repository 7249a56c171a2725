"""Daemons calling through real proxies: a poller reaches the answering
daemon through squid (no authorisation, Basic, NTLM), dante (SOCKS 4,
SOCKS 5 with user name and password) and squid in front of dante, and
delivers its mail.  Refusals (wrong credentials, a 407 without NTLM, a
SOCKS rejection, a silent proxy) end the call with the message and a failed
try that carries the permission-denied text."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test  # noqa: E402
from proxies import Silent, dante, squid  # noqa: E402


def read_try(path):
    with open(path, "rb") as f:
        data = f.read()
    ok, failed, n = struct.unpack("<HHB", data[:5])
    return ok, failed, data[5:].decode(errors="replace")


def test(sc):
    os.chmod(sc.root, 0o777)  # the proxies drop privileges and still write here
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

    silent = Silent()
    try:
        sq = start(squid(proxy_dir("squid"), None), "squid")
        sqb = start(squid(proxy_dir("squid-basic"), "basic"), "squid (basic)")
        sqn = start(squid(proxy_dir("squid-ntlm"), "ntlm"), "squid (ntlm)")
        dt = start(dante(proxy_dir("dante"), False), "dante")
        dta = start(dante(proxy_dir("dante-auth"), True), "dante (user name)")
        quiet = "127.0.0.1:%d" % silent.port
        # (name, settings, delivered, line in the caller's log, node port open)
        cases = [
            ("http", "proxy %s" % sq, True, "connected to proxy %s" % sq, True),
            ("basic", "proxy %s/user/secret" % sqb, True, "connected to proxy %s" % sqb, True),
            ("ntlm", "proxy %s/User/Password/computer/domain" % sqn, True, "connected to proxy", True),
            ("socks4", "socks %s" % dt, True, "connected to socks4 %s" % dt, True),
            ("socks5", "socks %s/" % dt, True, "Socks5, Auth=0", True),
            ("socks5-user", "socks %s/quorvtest/secret" % dta, True, "Socks5, Auth=2", True),
            ("chained", "proxy %s/user/secret\nsocks %s/quorvtest/secret" % (sqb, dta), True,
             "connected to socks5 %s" % dta, True),
            ("wrong-password", "proxy %s/user/wrong" % sqb, False,
             "Connection rejected by proxy (HTTP/1.1 407 Proxy Authentication Required)", True),
            ("407-without-ntlm", "proxy %s/User/Password/computer/domain" % sqb, False,
             "Connection rejected by proxy (HTTP/1.1 407 Proxy Authentication Required)", True),
            ("socks-rejection", "socks %s/" % dt, False, "Connection refused (socks5)", False),
            ("socks4-rejection", "socks %s" % dt, False, "connection rejected by socks4 server (91)", False),
            ("socks-wrong-password", "socks %s/quorvtest/wrong" % dta, False,
             "Authentication failed (socks5 returns 0101)", True),
            ("silent", "proxy %s\ntimeout 2" % quiet, False, "proxy timeout...", True),
        ]
        for name, settings, delivered, line, node_open in cases:
            a = sc.system("alpha-" + name, 5020, 1)
            b = sc.system("beta-" + name, 5020, 2)
            hosts = "127.0.0.1:%d" % (b.port if node_open else free_port())
            a.add_node(b, hosts=hosts)
            b.add_node(a)
            a.write_config(extra=settings + "\ntry 5\nhold 600\n")
            b.write_config()
            a.queue_file(b, "for-beta.txt", b"through the tunnel\n" * 100, action="^")
            b.start("-s")
            b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)

            rc = a.run("-p")
            check(rc == (0 if delivered else 2), name + ": the poll ends with status %d" % rc)
            log = a.log_text()
            check(line in log, "%s: %r logged" % (name, line))
            for secret in ("user/secret", "user/wrong", "dXNlcjpzZWNyZXQ=", "Password", "quorvtest/secret"):
                check(secret not in log, "%s: credentials %r not in the log" % (name, secret))
            base = a.spool_base(b)
            if delivered:
                check(b.received() == ["for-beta.txt"], name + ": the mail arrived")
                check(not os.path.exists(a.flo_path(b)), name + ": the flow file is done")
            else:
                check(b.received() == [], name + ": nothing arrived")
                check(read_try(base + ".try") == (0, 1, os.strerror(13)),
                      name + ": failed try with the permission-denied text")
                check(os.path.exists(a.flo_path(b)), name + ": the mail still waits")
            check(not a.flags_left(), name + ": no busy flag left")
            check(b.stop() == 0, name + ": answering daemon ends with status 0")
    finally:
        silent.stop()
        for s in servers:
            s.stop()


run_test(test)
