"""Renewed certificates: the answering daemon picks up new certificate and
key files at the next TLS connection, without a restart or reload.  A
renewal caught half done (the new certificate written, its key not yet)
keeps the pair loaded before in use and is logged once.  A reload that
names other files brings their pair in; one that names a key of another
certificate is refused and the pair in use stays."""

import os
import shutil
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test  # noqa: E402
import tlslib  # noqa: E402


def test(sc):
    certs = os.path.join(sc.root, "certs")
    os.makedirs(certs)
    # The last pair is only ever named by a reload, under its own names.
    pairs = [tlslib.self_signed(certs, "gen%d" % i) for i in range(4)]
    pins = [tlslib.fingerprint(c) for c, _ in pairs]
    cert, key = os.path.join(sc.root, "quorv.crt"), os.path.join(sc.root, "quorv.key")

    def install(path, source):
        shutil.copy(source, path + ".new")
        os.replace(path + ".new", path)

    install(cert, pairs[0][0])
    install(key, pairs[0][1])
    srv = sc.system("server", 5020, 1)
    tport = free_port()
    callers = []
    for i, pin in enumerate(pins):
        c = sc.system("caller%d" % i, 5020, 10 + i)
        c.add_node(srv, hosts="127.0.0.1:%d" % tport, options="-tls-pin " + pin)
        c.write_config()
        srv.add_node(c)
        callers.append(c)

    def configure(cert, key):
        srv.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\n"
                         % (tport, cert, key))
    configure(cert, key)
    srv.start("-s")
    srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)

    calls = 0

    def call(gen, ok, what):
        nonlocal calls
        calls += 1
        c = callers[gen]
        name = "call%d.txt" % calls
        c.queue_file(srv, name, b"renewal\n" * 100, action="^")
        rc = c.run("-p")
        check(rc == (0 if ok else 2), "%s: the poll ends with status %d" % (what, rc))
        check((name in srv.received()) == ok, "%s: delivered %r" % (what, ok))

    call(0, True, "first certificate")
    install(cert, pairs[1][0])
    install(key, pairs[1][1])
    call(1, True, "renewed certificate")
    check("TLS: renewed certificate %s loaded" % cert in srv.log_text(), "the renewal is logged")
    call(0, False, "the old pin after the renewal")

    # Half a renewal: the third certificate is there, its key is not yet.
    install(cert, pairs[2][0])
    call(1, True, "half a renewal, first call")
    call(1, True, "half a renewal, second call")
    log = srv.log_text()
    check(log.count("does not belong to the certificate") == 1, "the half renewal is logged once")
    check("the certificate loaded before stays in use" in log, "the log says what stays in use")
    install(key, pairs[2][1])
    call(2, True, "the renewal completed")

    # Reloads that name other files: first a certificate with a key not its
    # own, then the right pair.
    for n, (c, k) in enumerate(((pairs[3][0], pairs[0][1]), pairs[3]), 1):
        configure(c, k)
        srv.proc.send_signal(signal.SIGHUP)
        srv.wait_log("Reloading configuration...", count=n)
        if n == 1:
            srv.wait_log("error in configuration, using old config")
            check("the key %s does not belong to the certificate %s" % (k, c) in srv.log_text(),
                  "the refused reload says why")
            call(2, True, "after the refused reload")
        else:
            srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport, count=2)
            call(3, True, "after the reload to other files")
            call(2, False, "the pin of the files before the reload")
    check(srv.stop() == 0, "the server ends with status 0")


run_test(test)
