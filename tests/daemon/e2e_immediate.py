"""Immediate calls: with an hour between rescans, a file attach written into
the outbound of a running daemon is delivered at once, and fifty packets
written in a burst go out in one session. Files that quorv writes itself
(busy flags, try files) start no call."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test, wait_for  # noqa: E402


def calls_to(sysm, peer):
    return sysm.log_text().count("call to %s" % peer.addr)


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a.add_node(b)
    b.add_node(a)
    # The scan at start finds nothing; the next periodic one is an hour away.
    a.write_config(extra="rescan-delay 3600\ncall-delay 60\n")
    b.write_config()
    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    a.start()
    a.wait_log("watching ")
    a.wait_log("clientmgr started")

    a.queue_file(b, "attach.txt", b"a file attach\n", action="^")
    wait_for(lambda: "attach.txt" in b.received(), 30, "the attach delivered without a rescan")
    a.wait_log("done (", 30)
    check(calls_to(a, b) == 1, "one call for the attach")

    # Our own files in the outbound are no reason to call.
    open(os.path.join(a.outbound, "00000000.try"), "w").write("x")
    open(os.path.join(a.outbound, "%04x%04x.bsy" % (b.net, b.node + 7)), "w").write("x")
    # A tosser writing fifty packets one after another.
    files = []
    for i in range(50):
        name = "%08x.pkt" % (0x1000 + i)
        files.append(name)
        a.queue_file(b, name, b"packet %d\n" % i, action="^")
    wait_for(lambda: all(f in b.received() for f in files), 60, "all fifty packets delivered")
    a.wait_log("done (", 30, count=2)
    check(calls_to(a, b) == 2, "one session for the whole burst, %d calls" % calls_to(a, b))
    check(not os.path.exists(a.flo_path(b)), "the flow list is done")
    a.stop()
    b.stop()


run_test(test)
