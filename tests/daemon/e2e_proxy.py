"""Calls through an HTTP proxy: the call connects to the proxy, asks it for
a tunnel to the node and runs the session through it; a -noproxy node is
called directly."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import ConnectProxy, check, run_test  # noqa: E402


def test(sc):
    proxy = ConnectProxy()
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    d = sc.system("delta", 5020, 4)
    a.add_node(b)
    a.add_node(d, options="-noproxy")
    b.add_node(a)
    d.add_node(a)
    a.write_config(extra="proxy 127.0.0.1:%d\n" % proxy.port)
    b.write_config()
    d.write_config()
    a.queue_file(b, "proxied.txt", b"through the proxy\n" * 500, action="^")
    a.queue_file(d, "direct.txt", b"not through the proxy\n", action="^")
    b.start("-s")
    d.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    d.wait_log("servmgr listen on 127.0.0.1:%d" % d.port)

    check(a.run("-p") == 0, "the poll ends with status 0")
    log = a.log_text()
    check("trying 127.0.0.1:%d via proxy 127.0.0.1:%d..." % (b.port, proxy.port) in log,
          "the call went to the proxy")
    check(proxy.requests == ["CONNECT 127.0.0.1:%d HTTP/1.0" % b.port],
          "one tunnel asked for, to the node: %r" % proxy.requests)
    check(b.received() == ["proxied.txt"], "the node got its file through the tunnel")
    check("trying 127.0.0.1 [127.0.0.1]:%d..." % d.port in log, "-noproxy node called directly")
    check(d.received() == ["direct.txt"], "the -noproxy node got its file")
    for s in (b, d):
        check(s.stop() == 0, s.name + " ends with status 0")
    check(not a.flags_left() and not b.flags_left() and not d.flags_left(), "no busy flag left")


run_test(test)
