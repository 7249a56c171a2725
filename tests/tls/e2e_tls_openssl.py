"""The real OpenSSL tools as the far end of TLS sessions.  `openssl
s_client` behind a -pipe node (the caller speaks plain to it) calls the
daemon's TLS port and checks the daemon's certificate against a test CA by
host name; `openssl s_server -quiet` in front of `quorv -i` is an
independent TLS server that the daemon calls with a pinned fingerprint.
Files go both ways each time."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test, wait_for  # noqa: E402
import tlslib  # noqa: E402


def exchange(caller, callee, tag):
    """Queues a file each way; returns a check of both arrivals."""
    up = caller.queue_file(callee, tag + "-up.bin", os.urandom(90000), action="^")
    down = callee.queue_file(caller, tag + "-down.bin", os.urandom(60000), action="^")
    del up, down

    def arrived():
        return (tag + "-up.bin") in callee.received() and (tag + "-down.bin") in caller.received()
    return arrived


def test(sc):
    certs = os.path.join(sc.root, "certs")
    os.makedirs(certs)
    ca = tlslib.test_ca(certs)
    cert, key = tlslib.signed(certs, "server", ca)

    # The daemon answers TLS; s_client carries a plain caller to it.
    srv = sc.system("server", 5020, 1)
    caller = sc.system("caller", 5020, 2)
    tport = free_port()
    client = ("openssl s_client -quiet -connect 127.0.0.1:%d -servername localhost "
              "-verify_return_error -verify_hostname localhost -CAfile %s" % (tport, ca[0]))
    caller.add_node(srv, hosts="localhost", options='-pipe "%s"' % client)
    caller.write_config()
    srv.add_node(caller)
    srv.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\n"
                     % (tport, cert, key))
    srv.start("-s")
    srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)
    arrived = exchange(caller, srv, "s_client")
    check(caller.run("-p") == 0, "s_client: the poll ends with status 0")
    check(arrived(), "s_client: a file each way")
    check("TLS session: TLSv1.3" in srv.log_text(), "s_client: the daemon answered over TLS 1.3")
    check("OK, S/R: 1/1" in srv.log_text() and "OK, S/R: 1/1" in caller.log_text(),
          "s_client: both sessions OK")
    # The caller, speaking plain text into s_client, asks for the stream
    # cipher; inside TLS the daemon turns it down.
    check("Remote requests CRYPT mode" in srv.log_text(), "s_client: the caller asked for CRYPT")
    check("session in CRYPT mode" not in srv.log_text() + caller.log_text(),
          "s_client: the stream cipher stays off")
    check(srv.stop() == 0, "the daemon ends with status 0")

    # s_server answers TLS and hands the plain stream to quorv -i.
    ind = sc.system("independent", 5020, 3)
    caller2 = sc.system("caller2", 5020, 4)
    sport = free_port()
    caller2.add_node(ind, hosts="127.0.0.1:%d" % sport,
                     options="-tls-pin " + tlslib.fingerprint(cert))
    caller2.write_config()
    ind.add_node(caller2)
    ind.write_config()
    with tlslib.s_server_in_front(ind, sport, cert, key) as (server, answer):
        wait_for(lambda: tlslib.listening(sport), 30, "s_server to listen")
        arrived = exchange(caller2, ind, "s_server")
        check(caller2.run("-p") == 0, "s_server: the poll ends with status 0")
        check(answer.wait(60) == 0, "s_server: quorv -i ends with status 0")
        server.wait(30)
    check(arrived(), "s_server: a file each way")
    log = caller2.log_text()
    check("TLS session: TLSv1.3, TLS_AES_128_GCM_SHA256, certificate matches the pinned fingerprint"
          in log, "s_server: the daemon called over TLS 1.3 with the pin")
    check("OK, S/R: 1/1" in log and "OK, S/R: 1/1" in ind.log_text(), "s_server: both sessions OK")


run_test(test)
