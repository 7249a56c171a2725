"""Two daemons that listen on ::1 only exchange mail both ways over IPv6;
the log lines show the IPv6 addresses in their usual text form, with
brackets wherever a port follows."""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from v6 import system6  # noqa: E402
from e2e import check, run_test, wait_for  # noqa: E402


def test(sc):
    a = system6(sc, "alpha", 5020, 1)
    b = system6(sc, "beta", 5020, 2)
    for s in (a, b):
        s.listen = "[::1]:%d" % s.port
    a.add_node(b, hosts="[::1]:%d" % b.port)
    b.add_node(a, hosts="[::1]:%d" % a.port)
    a.write_config()
    b.write_config()
    a_files = {"a-to-b.txt": os.urandom(70000)}
    b_files = {"b-to-a.bin": os.urandom(90000)}
    sent = [a.queue_file(b, n, d, action="^") for n, d in a_files.items()]
    sent += [b.queue_file(a, n, d, action="^") for n, d in b_files.items()]

    a.start()
    b.start()
    wait_for(lambda: set(a_files) <= set(b.received()), 60, "beta to receive alpha's files")
    wait_for(lambda: set(b_files) <= set(a.received()), 60, "alpha to receive beta's files")
    for dst, files in ((b, a_files), (a, b_files)):
        for name, data in files.items():
            with open(os.path.join(dst.inbound, name), "rb") as f:
                check(f.read() == data, "%s got %s intact" % (dst.name, name))
    wait_for(lambda: not any(os.path.exists(p) for p in sent), 30, "sent files to be removed")
    wait_for(lambda: not a.flags_left() and not b.flags_left(), 30, "busy flags to go")

    # One session may carry the mail both ways, and a call made before the
    # peer listens fails, so only the sides whose calls got through count.
    callers = [(s, peer) for s, peer in ((a, b), (b, a))
               if "outgoing session with [::1]:%d" % peer.port in s.log_text()]
    check(callers, "a call got through")
    for s, peer in callers:
        for who, want in ((s, "servmgr listen on [::1]:%d" % s.port),
                          (s, "trying ::1 [::1]:%d..." % peer.port),
                          (peer, "incoming from ::1 ("),
                          (peer, "incoming session with ::1")):
            check(want in who.log_text(), "%s logs %r" % (who.name, want))
    for s in (a, b):
        check("getaddrinfo" not in s.log_text(), s.name + ": every IPv6 text resolved")
    for s in (a, b):
        check(s.stop(signal.SIGTERM) == 0, s.name + " ends with status 0")


run_test(test)
