"""Calls to nodes found only in the nodelist: one with a node line that
names no host (and a password), one known only through defnode; a node the
list has Down is not called although mail waits for it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test  # noqa: E402


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    g = sc.system("gamma", 5020, 3)
    d = sc.system("delta", 5020, 4)
    nodelist = os.path.join(a.dir, "nodelist")
    with open(nodelist + ".352", "w", newline="") as f:
        f.write(";A nodelist of the test\r\n"
                "Zone,2,Zone_Two,Loopback,Coordinator,-Unpublished-,300,CM\r\n"
                "Host,5020,Net,Loopback,Coordinator,-Unpublished-,300,CM\r\n"
                ",1,Alpha,Loopback,Sysop,-Unpublished-,300,CM,INA:127.0.0.1,IBN:%d\r\n"
                ",2,Beta,Loopback,Sysop,-Unpublished-,300,CM,INA:127.0.0.1,IBN:%d\r\n"
                "Pvt,3,Gamma,Loopback,Sysop,-Unpublished-,300,CM,IBN:127.0.0.1:%d\r\n"
                "Down,4,Delta,Loopback,Sysop,-Unpublished-,300,CM,INA:127.0.0.1,IBN:%d\r\n"
                "\x1a" % (a.port, b.port, g.port, d.port))
    # Beta checks alpha's password; gamma and delta know nothing of alpha.
    a.nodes.append("node %s@fidonet - secret" % b.addr)
    a.write_config(extra="nodelist %s fidonet\ndefnode -\n" % nodelist)
    b.add_node(a)
    for s in (b, g, d):
        s.write_config()
    a.queue_file(b, "for-beta.txt", b"to beta by the nodelist\n", action="^")
    a.queue_file(g, "for-gamma.txt", b"to gamma by defnode and the nodelist\n", action="^")
    a.queue_file(d, "for-delta.txt", b"delta is down\n", action="^")

    for s in (b, g, d):
        s.start("-s")
        s.wait_log("servmgr listen on 127.0.0.1:%d" % s.port)

    # -d tells where each host list comes from.
    a.run("-d")
    with open(os.path.join(a.dir, "stdout.txt"), errors="replace") as f:
        dump = f.read()
    check("[hosts 127.0.0.1:%d from nodelist %s.352 line 5]" % (b.port, nodelist) in dump,
          "the dump names the nodelist line of beta:\n" + dump)

    check(a.run("-p") == 0, "-p ends with status 0")
    log = a.log_text()
    check("call to %s" % b.addr in log, "beta called")
    check("call to %s" % g.addr in log, "gamma called")
    check("call to %s" % d.addr not in log, "delta, Down in the nodelist, not called")
    check(b.received() == ["for-beta.txt"], "beta got its file")
    check(g.received() == ["for-gamma.txt"], "gamma got its file")
    check(d.received() == [], "nothing reached delta")
    check("trying 127.0.0.1 [127.0.0.1]:%d" % b.port in log, "beta called on its IBN port")
    check(os.path.exists(a.flo_path(d)), "delta's mail still waits")


run_test(test)
