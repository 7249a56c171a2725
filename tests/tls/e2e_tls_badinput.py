"""Bad callers on the TLS port: a stream of garbage, half a ClientHello, a
whole ClientHello and then silence, a connection that says nothing.  Each
is ended by the answering daemon within its timeout and logged once; the
daemon goes on to serve a good call, and serves one while stalled callers
are still held, which the end of the daemon then ends.  Beyond maxservers, where all a
caller can get is the busy answer, a stalled handshake is ended well
before a long timeout, and a good caller still hears why it is turned
away."""

import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test, wait_for  # noqa: E402
import tlslib  # noqa: E402

TIMEOUT = 3
BOUND = TIMEOUT + 20  # generous: the machine is shared; no timing is asserted closely


def bad_caller(port, first, results, name):
    """Connects, sends first, waits for the server to hang up."""
    s = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
    start = time.monotonic()
    try:
        if first:
            s.sendall(first)
        while s.recv(65536):
            pass
        results[name] = time.monotonic() - start
    except (ConnectionResetError, BrokenPipeError):
        results[name] = time.monotonic() - start
    except socket.timeout:
        results[name] = None
    finally:
        s.close()


def answering(sc, tag, node, settings):
    """A daemon answering a TLS port with settings, and a good caller of it
    that pins its certificate; returns (daemon, caller, TLS port)."""
    certs = os.path.join(sc.root, "certs-" + tag)
    os.makedirs(certs)
    cert, key = tlslib.self_signed(certs, tag)
    srv = sc.system(tag + "-server", 5020, node)
    caller = sc.system(tag + "-caller", 5020, node + 1)
    tport = free_port()
    caller.add_node(srv, hosts="127.0.0.1:%d" % tport, options="-tls-pin " + tlslib.fingerprint(cert))
    caller.write_config()
    srv.add_node(caller)
    srv.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\n%s"
                     % (tport, cert, key, settings))
    srv.start("-s")
    srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)
    return srv, caller, tport


def test(sc):
    srv, caller, tport = answering(sc, "bad", 1, "timeout %d\n" % TIMEOUT)

    hello = tlslib.client_hello()
    check(len(hello) > 100 and hello[0] == 0x16, "a ClientHello record was made")
    cases = {
        "garbage": os.urandom(3000),
        "half-hello": hello[:len(hello) // 2],
        "hello-then-silence": hello,
        "silence": b"",
    }
    results = {}
    threads = [threading.Thread(target=bad_caller, args=(tport, data, results, name))
               for name, data in cases.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND + 10)
    for name in cases:
        check(results.get(name) is not None, "%s: the server hung up within %d s" % (name, BOUND))
    wait_for(lambda: srv.log_text().count("TLS handshake with 127.0.0.1 failed") >= len(cases), 15,
             "a refusal line for each bad caller")
    log = srv.log_text()
    check(log.count("TLS handshake with 127.0.0.1 failed") == len(cases),
          "one line for each bad caller")
    check(log.count("failed: handshake not finished within %d seconds" % TIMEOUT) == 3,
          "the three that stopped are ended by the timeout")
    check("incoming session with" not in log, "no bad caller got a session")
    print("\n".join(l for l in log.splitlines() if "TLS handshake with" in l))

    caller.queue_file(srv, "after.txt", b"still served\n" * 100, action="^")
    check(caller.run("-p") == 0, "the good call ends with status 0")
    check(srv.received() == ["after.txt"], "the good call delivered its file")
    check(srv.stop() == 0, "the server ends with status 0")



def test_beyond_maxservers(sc):
    long_timeout = 60
    srv, caller, tport = answering(sc, "busy", 3, "timeout %d\nmaxservers 1\n" % long_timeout)
    # The one place is taken by a caller that says nothing (and keeps it).
    holder = socket.create_connection(("127.0.0.1", tport))
    srv.wait_log("incoming from")
    results = {}
    t = threading.Thread(target=bad_caller, args=(tport, tlslib.client_hello(), results, "stalled"))
    t.start()
    t.join(long_timeout + 30)
    took = results.get("stalled")
    check(took is not None and took < long_timeout - 20,
          "the stalled handshake beyond the limit ended well before the timeout: %r" % took)
    line = "failed: handshake not finished within 10 seconds (too many servers)"
    wait_for(lambda: line in srv.log_text(), 15, "the refusal is logged")
    check(srv.log_text().count(line) == 1, "logged once")

    caller.queue_file(srv, "turned-away.txt", b"later\n", action="^")
    rc = caller.run("-p")
    check(rc != 0, "the good caller beyond the limit gets no session (status %d)" % rc)
    check("got M_BSY: Too many servers" in caller.log_text(), "it hears the busy answer over TLS")
    check(os.path.exists(caller.flo_path(srv)), "its mail stays queued")
    holder.close()
    check(srv.stop() == 0, "the server ends with status 0")


def test_alongside(sc):
    srv, caller, tport = answering(sc, "side", 5, "timeout 60\n")
    hello = tlslib.client_hello()
    stalled = []
    for first in (b"", hello[:len(hello) // 2], hello) * 3:
        s = socket.create_connection(("127.0.0.1", tport))
        s.sendall(first)
        stalled.append(s)
    wait_for(lambda: srv.log_text().count("incoming from") == len(stalled), 15, "the stalled callers")
    caller.queue_file(srv, "alongside.txt", b"not held up\n" * 100, action="^")
    check(caller.run("-p") == 0, "a good call beside stalled handshakes ends with status 0")
    check(srv.received() == ["alongside.txt"], "and delivered its file")
    still = 0
    for s in stalled:
        s.setblocking(False)
        try:
            s.recv(65536)  # the whole hello has its answer waiting: read it
            s.recv(65536)
        except BlockingIOError:
            still += 1
        except OSError:
            pass
    check(still == len(stalled), "the stalled callers are still held (%d of %d)" % (still, len(stalled)))
    check(srv.stop() == 0, "the server ends with status 0 while they are held")
    check("TLS handshake with" not in srv.log_text(), "their end at the daemon's end is not a failure")
    for s in stalled:
        s.close()


def both(sc):
    test(sc)
    test_alongside(sc)
    test_beyond_maxservers(sc)


run_test(both)
