"""Which TLS versions the daemon speaks, with the openssl tools as the far
end held to one version: TLS 1.2 still makes a session (AES-GCM, a file
delivered), TLS 1.1 and 1.0 make none, answering or calling, and the
refusal is logged once and leaves the mail queued.  The old versions are
allowed on the tool's side (security level 0), so it is the daemon that
turns them down."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test, wait_for  # noqa: E402
import tlslib  # noqa: E402

# (openssl option, whether a session comes of it)
VERSIONS = [
    ("-tls1_2", True),
    ("-tls1_1", False),
    ("-tls1", False),
]
OLD_ALLOWED = "DEFAULT@SECLEVEL=0"


def answering(sc, cert, key, n, flag, works):
    """s_client held to one version carries a plain caller to the TLS port."""
    srv = sc.system("srv%s" % flag, 5020, n)
    caller = sc.system("caller%s" % flag, 5020, 100 + n)
    tport = free_port()
    client = ("openssl s_client -quiet %s -cipher %s -connect 127.0.0.1:%d -noservername"
              % (flag, OLD_ALLOWED, tport))
    caller.add_node(srv, hosts="localhost", options='-pipe "%s"' % client)
    caller.write_config(extra="timeout 5\n")
    srv.add_node(caller)
    srv.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\ntimeout 5\n"
                     % (tport, cert, key))
    srv.start("-s")
    srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)
    name = "to-server%s.txt" % flag
    caller.queue_file(srv, name, b"over one TLS version\n" * 100, action="^")
    rc = caller.run("-p")
    what = "answering %s" % flag
    check((rc == 0) == works, "%s: the poll ends with status %d" % (what, rc))
    check((name in srv.received()) == works, "%s: delivered is %r" % (what, works))
    if works:
        check("TLS session: TLSv1.2, ECDHE-ECDSA-AES" in srv.log_text() and
              "GCM" in srv.log_text(), "%s: TLS 1.2 with AES-GCM" % what)
    else:
        wait_for(lambda: "TLS handshake with 127.0.0.1 failed" in srv.log_text(), 15,
                 "%s: the refusal is logged" % what)
        log = srv.log_text()
        check(log.count("TLS handshake with 127.0.0.1 failed") == 1, "%s: logged once" % what)
        check("unsupported protocol" in log, "%s: the log says the version is why" % what)
        check("incoming session with" not in log, "%s: no session" % what)
        check(os.path.exists(caller.flo_path(srv)), "%s: the mail stays queued" % what)
    check(srv.proc.poll() is None, "%s: the daemon still runs" % what)
    check(srv.stop() == 0, "%s: the daemon ends with status 0" % what)


def calling(sc, cert, key, n, flag, works):
    """The daemon calls s_server held to one version, with quorv -i behind it."""
    ind = sc.system("ind%s" % flag, 5020, 50 + n)
    caller = sc.system("dialer%s" % flag, 5020, 150 + n)
    sport = free_port()
    caller.add_node(ind, hosts="127.0.0.1:%d" % sport, options="-tls-pin " + tlslib.fingerprint(cert))
    caller.write_config(extra="timeout 5\n")
    ind.add_node(caller)
    ind.write_config()
    what = "calling %s" % flag
    name = "to-ind%s.txt" % flag
    with tlslib.s_server_in_front(ind, sport, cert, key, flag, "-cipher", OLD_ALLOWED) as (server, _):
        wait_for(lambda: tlslib.listening(sport), 30, "s_server to listen")
        caller.queue_file(ind, name, b"over one TLS version\n" * 100, action="^")
        rc = caller.run("-p")
        check((rc == 0) == works, "%s: the poll ends with status %d" % (what, rc))
        if not works:
            # quorv -i sees no stream at all; s_server gives up on its one client.
            server.wait(30)
    check((name in ind.received()) == works, "%s: delivered is %r" % (what, works))
    log = caller.log_text()
    if works:
        check("TLS session: TLSv1.2, ECDHE-ECDSA-AES" in log and "GCM" in log,
              "%s: TLS 1.2 with AES-GCM" % what)
    else:
        lines = [l for l in log.splitlines() if "failed:" in l]
        check(len(lines) == 1 and "TLS with 127.0.0.1:%d" % sport in lines[0],
              "%s: one line says TLS failed: %r" % (what, lines))
        check("outgoing session with" not in log, "%s: no session" % what)
        check(os.path.exists(caller.flo_path(ind)), "%s: the mail stays queued" % what)


def test(sc):
    certs = os.path.join(sc.root, "certs")
    os.makedirs(certs)
    cert, key = tlslib.self_signed(certs, "server")
    for n, (flag, works) in enumerate(VERSIONS, 1):
        answering(sc, cert, key, n, flag, works)
        calling(sc, cert, key, n, flag, works)


run_test(test)
