"""Calls over TLS that must not become sessions, and the ones that must:
a pinned fingerprint that matches (over IPv4 and IPv6) and one that does not (no session, no
plain call of the plain item behind it), a certificate from a test CA
checked by host name (right name, wrong name, CA not trusted), a TLS
caller on the plain port and a plain caller on the TLS port.  Every call
ends, the answering daemon goes on serving."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test, wait_for  # noqa: E402
import tlslib  # noqa: E402


def test(sc):
    certs = os.path.join(sc.root, "certs")
    os.makedirs(certs)
    ca = tlslib.test_ca(certs)
    srv_cert, srv_key = tlslib.signed(certs, "server", ca)
    other_cert, _ = tlslib.self_signed(certs, "other")
    good_pin = tlslib.fingerprint(srv_cert)
    bad_pin = tlslib.fingerprint(other_cert)

    srv = sc.system("server", 5020, 1)
    tport, t6 = free_port(), free_port()
    p, t = srv.port, tport
    # (name, host list, node options, trusted CA file, delivered,
    #  caller's log lines, server's log lines)
    cases = [
        ("pin-matches", "127.0.0.1:%d" % t, "-tls-pin " + good_pin.lower().replace(":", ""), None,
         True, ["certificate matches the pinned fingerprint"], []),
        ("ipv6", "[::1]:%d" % t6, "-tls-pin " + good_pin, None,
         True, ["certificate matches the pinned fingerprint"], []),
        ("pin-differs", "tls://127.0.0.1:%d,127.0.0.1:%d" % (t, p), "-tls-pin " + bad_pin, None,
         False, ["failed: certificate fingerprint %s does not match the pinned one" % good_pin,
                 # a pinned node calls every item over TLS, this one too
                 "TLS with 127.0.0.1:%d (2:5020/1@fidonet) failed: wrong version number" % p],
         ["TLS handshake with 127.0.0.1 failed:"]),
        ("ca-and-name", "tls://localhost:%d" % t, "", ca[0], True,
         ["certificate verified for localhost"], []),
        ("wrong-name", "tls://127.0.0.1:%d,127.0.0.1:%d" % (t, p), "", ca[0], False,
         ["failed: certificate not accepted: IP address mismatch",
          "127.0.0.1:%d not called in plain text after a TLS failure" % p],
         ["TLS handshake with 127.0.0.1 failed:"]),
        ("untrusted", "tls://localhost:%d" % t, "", other_cert, False,
         ["failed: certificate not accepted: unable to get local issuer certificate"],
         ["TLS handshake with 127.0.0.1 failed:"]),
        ("tls-on-plain-port", "127.0.0.1:%d" % p, "-tls -tls-pin " + good_pin, None, False,
         ["TLS with 127.0.0.1:%d (2:5020/1@fidonet) failed:" % p],
         ["recv: connection closed by foreign host"]),
        ("plain-on-tls-port", "127.0.0.1:%d" % t, "", None, False,
         ["done (to 2:5020/1@fidonet, failed"],
         ["TLS handshake with 127.0.0.1 failed: wrong version number"]),
    ]
    callers = []
    for name, hosts, options, _, _, _, _ in cases:
        c = sc.system("caller-" + name, 5020, 10 + len(callers))
        c.add_node(srv, hosts=hosts, options=options)
        c.write_config()
        srv.add_node(c)
        callers.append(c)
    srv.write_config(extra="listen tls://127.0.0.1:%d tls://[::1]:%d\n"
                     "tls-certificate %s\ntls-key %s\ntimeout 5\n" % (tport, t6, srv_cert, srv_key))
    srv.start("-s")
    srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)

    for c, (name, hosts, options, trusted, delivered, caller_lines, srv_lines) in zip(callers, cases):
        fname = name + ".txt"
        c.queue_file(srv, fname, b"for the server\n" * 200, action="^")
        before = srv.log_text()
        if trusted:
            os.environ["SSL_CERT_FILE"] = trusted
        else:
            os.environ.pop("SSL_CERT_FILE", None)
        rc = c.run("-p")
        check(rc == (0 if delivered else 2), "%s: the poll ends with status %d" % (name, rc))
        log = c.log_text()
        for line in caller_lines:
            check(line in log, "%s: caller logs %r" % (name, line))
        got = fname in srv.received()
        check(got == delivered, "%s: delivered %r, expected %r" % (name, got, delivered))
        if not delivered:
            check(os.path.exists(c.flo_path(srv)), "%s: the mail stays queued" % name)
            check("OK, S/R" not in log, "%s: no session succeeded" % name)
        if not delivered and "TLS with" in " ".join(caller_lines):
            check("outgoing session with" not in log, "%s: no session started" % name)

        def srv_new():
            return srv.log_text()[len(before):]
        for line in srv_lines:
            # The server ends its side within its timeout, and says why once.
            wait_for(lambda: line in srv_new(), 15, "%s: server logs %r" % (name, line))
        if srv_lines and srv_lines[0].startswith("TLS handshake"):
            check(srv_new().count("TLS handshake with") == 1, "%s: one line for the refusal" % name)
            # Unless TLS was tried on the plain port, nothing reached a session.
            if not any("wrong version number" in l for l in caller_lines):
                check("incoming session with" not in srv_new(), "%s: no session on the server" % name)
    check(srv.proc.poll() is None, "the server still runs")
    check(srv.stop() == 0, "the server ends with status 0")
    check(not srv.flags_left(), "no busy flag left")


run_test(test)
