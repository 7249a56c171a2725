"""A node whose host resolves to both ::1 and 127.0.0.1: -6 calls over IPv6
only, -4 over IPv4 only, -64 and -46 try IPv6 or IPv4 first, and a bracketed
IPv6 bindaddr skips the IPv4 addresses.  The answering daemon has a
listener on [::1] and one on 127.0.0.1 in the same configuration, on the
same port, and both answer.  The unspecified address of either family is
never called."""

import os
import re
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from v6 import DUAL_HOST, system6  # noqa: E402
from e2e import check, run_test  # noqa: E402

CASES = [
    # node options, extra lines, addresses tried in order, address that answered
    dict(opts="-6", extra="", tried=["::1"], peer="::1"),
    dict(opts="-4", extra="", tried=["127.0.0.1"], peer="127.0.0.1"),
    dict(opts="-64", extra="", tried=["::1"], peer="::1"),
    dict(opts="-46", extra="", tried=["127.0.0.1"], peer="127.0.0.1"),
    dict(opts="-46", extra="bindaddr [::1]", tried=["127.0.0.1", "::1"], peer="::1"),
    dict(opts="-4", extra="bindaddr 127.0.0.1", tried=["127.0.0.1"], peer="127.0.0.1"),
]


def test(sc):
    b = system6(sc, "beta", 5020, 2)
    b.listen = "[::1]:%d 127.0.0.1:%d" % (b.port, b.port)
    a = system6(sc, "alpha", 5020, 1, dual_hosts=True)
    b.add_node(a)
    b.write_config()
    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    check("servmgr listen on [::1]:%d" % b.port in b.log_text(), "IPv6 listener opened")

    for c in CASES:
        what = "%s %s" % (c["opts"], c["extra"])
        a.nodes = []
        a.add_node(b, hosts="%s:%d" % (DUAL_HOST, b.port), options=c["opts"])
        a.write_config(extra=c["extra"])
        a_from, b_from = len(a.log_text()), len(b.log_text())
        name = "mail-%d.txt" % CASES.index(c)
        a.queue_file(b, name, b"over " + what.encode() + b"\n", action="^")
        check(a.run("-p") == 0, what + ": the poll ends with status 0")
        check(name in b.received(), what + ": the mail arrived")
        log = a.log_text()[a_from:]
        tried = re.findall(re.escape("trying %s [" % DUAL_HOST) + r"([^\]]*)\]", log)
        check(tried == c["tried"], "%s: tried %r, want %r" % (what, tried, c["tried"]))
        b.wait_log("done (from %s@fidonet" % a.addr, count=CASES.index(c) + 1)
        blog = b.log_text()[b_from:]
        check("incoming from %s (" % c["peer"] in blog, what + ": answered from " + c["peer"])
        for bad in ("bind -- getaddrinfo", "bind:", "getaddrinfo failed"):
            check(bad not in log, "%s: no %r" % (what, bad))

    # The unspecified address of either family would reach this very host:
    # it is refused and the next item is tried.
    a.nodes = []
    a.add_node(b, hosts="[::]:%d,0.0.0.0:%d,[::1]:%d" % (b.port, b.port, b.port))
    a.write_config(extra="")
    a_from = len(a.log_text())
    a.queue_file(b, "after-unspecified.txt", b"x\n", action="^")
    check(a.run("-p") == 0, "unspecified addresses: the poll ends with status 0")
    check("after-unspecified.txt" in b.received(), "the mail went by [::1]")
    log = a.log_text()[a_from:]
    for text in ("Invalid address: ::", "Invalid address: 0.0.0.0", "trying ::1 [::1]:%d" % b.port):
        check(text in log, "unspecified addresses: %r logged" % text)
    check("trying :: [" not in log and "trying 0.0.0.0 [" not in log,
          "no attempt on an unspecified address")
    check(b.stop(signal.SIGTERM) == 0, "beta ends with status 0")


run_test(test)
