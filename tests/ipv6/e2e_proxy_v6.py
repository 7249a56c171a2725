"""A call through an HTTP proxy written as a bracketed IPv6 literal
("proxy [::1]:port") to a node on ::1: the proxy is reached over IPv6, the
CONNECT line brackets the IPv6 target, and the mail arrives."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from v6 import system6  # noqa: E402
from e2e import ConnectProxy, check, run_test, wait_for  # noqa: E402


def test(sc):
    proxy = ConnectProxy("::1")
    a = system6(sc, "alpha", 5020, 1)
    b = system6(sc, "beta", 5020, 2)
    b.listen = "[::1]:%d" % b.port
    a.add_node(b, hosts="[::1]:%d" % b.port)
    b.add_node(a)
    a.write_config(extra="proxy [::1]:%d" % proxy.port)
    b.write_config()
    a.queue_file(b, "via-proxy.txt", b"through the IPv6 proxy\n", action="^")
    b.start("-s")
    b.wait_log("servmgr listen on [::1]:%d" % b.port)
    check(a.run("-p") == 0, "the poll ends with status 0")
    wait_for(lambda: "via-proxy.txt" in b.received(), 30, "beta to receive the mail")
    check(proxy.peers and proxy.peers[0] == "::1", "the proxy was reached over IPv6")
    check(proxy.requests and proxy.requests[0].startswith("CONNECT [::1]:%d " % b.port),
          "CONNECT line brackets the IPv6 target: %r" % proxy.requests)
    log = a.log_text()
    want = "trying [::1]:%d via proxy [::1]:%d..." % (b.port, proxy.port)
    check(want in log, "the attempt is logged as %r" % want)
    check("not found" not in log, "the bracketed proxy host resolved")


run_test(test)
