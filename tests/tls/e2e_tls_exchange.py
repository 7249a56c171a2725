"""Two daemons exchange mail over TLS both ways (megabytes each way at once,
more than the sockets hold): alpha answers a plain and a
TLS port and calls beta by host name, checked against a test CA; beta
answers TLS only and calls alpha with a pinned fingerprint.  Neither side
switches the stream cipher on inside TLS, though the same two switch it on
when they meet in plain text."""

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
    a_cert, a_key = tlslib.self_signed(certs, "alpha")
    ca = tlslib.test_ca(certs)
    b_cert, b_key = tlslib.signed(certs, "beta", ca)
    # The calling side's trust store: the test CA in place of the system's.
    os.environ["SSL_CERT_FILE"] = ca[0]

    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a_tls, b_tls = free_port(), free_port()
    a.add_node(b, hosts="tls://localhost:%d" % b_tls)
    b.add_node(a, hosts="127.0.0.1:%d" % a_tls, options="-tls-pin %s" % tlslib.fingerprint(a_cert))
    a.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\n"
                   % (a_tls, a_cert, a_key))
    # beta's only listen address is its TLS one: no plain port at all.
    b.write_config(extra="tls-certificate %s\ntls-key %s\n" % (b_cert, b_key))
    with open(b.conf) as f:
        text = f.read().replace("listen 127.0.0.1:%d" % b.port, "listen tls://127.0.0.1:%d" % b_tls)
    with open(b.conf, "w") as f:
        f.write(text)
    # alpha calls beta by name, with a file each way; then beta calls alpha
    # by its pin, with a file each way again.
    for caller, callee, tag in ((a, b, "first"), (b, a, "second")):
        files = {caller: "%s-from-%s.bin" % (tag, caller.name), callee: "%s-from-%s.bin" % (tag, callee.name)}
        data = {}
        for s, other in ((caller, callee), (callee, caller)):
            data[s] = os.urandom(3000000 if s is caller else 1500000)
            s.queue_file(other, files[s], data[s], action="^")
        callee.start("-s")
        callee.wait_log("servmgr listen on tls://")
        check(caller.run("-p") == 0, "%s: the poll ends with status 0" % caller.name)
        for s, other in ((caller, callee), (callee, caller)):
            with open(os.path.join(other.inbound, files[s]), "rb") as f:
                check(f.read() == data[s], "%s got %s intact" % (other.name, files[s]))
        check(callee.stop() == 0, "%s ends with status 0" % callee.name)
        check(not a.flags_left() and not b.flags_left(), "no busy flag left")

    alog, blog = a.log_text(), b.log_text()
    check("servmgr listen on tls://127.0.0.1:%d" % a_tls in alog, "alpha listens on its TLS port")
    check("servmgr listen on 127.0.0.1:%d" % a.port in alog, "alpha listens on its plain port too")
    check("servmgr listen on 127.0.0.1:" not in blog, "beta has no plain port")
    check("certificate verified for localhost" in alog, "alpha checked beta by host name")
    check("certificate matches the pinned fingerprint" in blog, "beta checked alpha's pin")
    for s, log in ((a, alog), (b, blog)):
        # Each side: its own call and the other's, both over TLS 1.3 with AES-GCM.
        check(log.count("TLS session: TLSv1.3, TLS_AES_128_GCM_SHA256") >= 2,
              "%s: both sessions over TLS 1.3" % s.name)
        check(log.count("OK, S/R") >= 2, "%s: both sessions OK" % s.name)
        opts = [l for l in log.splitlines() if "message NUL OPT" in l or "msg NUL OPT" in l]
        check(opts and not any("CRYPT" in l for l in opts), "%s: no CRYPT offered: %r" % (s.name, opts))
        check("session in CRYPT mode" not in log, "%s: the stream cipher stays off" % s.name)

    # The same two with the same password, in plain text: the cipher is on,
    # so it was TLS that kept it off above.
    b.nodes = [l for l in b.nodes if a.addr not in l]
    b.add_node(a, hosts="127.0.0.1:%d" % a.port)
    b.write_config(extra="")
    b.queue_file(a, "plain.bin", os.urandom(20000), action="^")
    a.start("-s")
    a.wait_log("servmgr listen on 127.0.0.1:%d" % a.port, count=2)
    check(b.run("-p") == 0, "plain: the poll ends with status 0")
    check("plain.bin" in a.received(), "plain: the file arrived")
    check(a.stop() == 0, "alpha ends with status 0")
    for s, before in ((a, alog), (b, blog)):
        later = s.log_text()[len(before):]
        check("session in CRYPT mode" in later and "TLS session" not in later,
              "%s: the plain session runs the stream cipher" % s.name)


run_test(test)
