"""maxclients 1 with three nodes waiting: the nodes are called one after
the other, never two at once, and all get their mail."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test, wait_for  # noqa: E402


def test(sc):
    a = sc.system("alpha", 5020, 1)
    peers = [sc.system("peer%d" % n, 5020, n) for n in (2, 3, 4)]
    for p in peers:
        a.add_node(p)
        p.add_node(a)
        p.write_config()
        a.queue_file(p, "for-%d.txt" % p.node, b"mail for node %d\n" % p.node, action="^")
        p.start("-s")
    a.write_config(extra="maxclients 1\n")
    for p in peers:
        p.wait_log("servmgr listen on 127.0.0.1:%d" % p.port)

    a.start("-c")
    for p in peers:
        wait_for(lambda p=p: p.received() == ["for-%d.txt" % p.node], 60,
                 "node %d to get its mail" % p.node)
    log = a.log_text()
    check(log.count("started client #1 for ") >= 3, "each node called in a call of its own")
    check("started client #2 " not in log, "never two calls at once")
    for s in [a] + peers:
        check(s.stop() == 0, s.name + " ends with status 0")
        check(not s.flags_left(), s.name + ": no busy flag left")


run_test(test)
