"""Poll mode: -p -P calls the node and quits; -p with nothing waiting quits
at once; client-only runs write no pid file."""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test  # noqa: E402


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a.add_node(b)
    b.add_node(a)
    a.write_config(extra="bindaddr 127.0.0.1\n")
    b.write_config()
    b.queue_file(a, "for-alpha.txt", b"waiting at beta\n", action="^")

    # Nothing waits: the first scan finds nothing and the run ends.
    check(a.run("-p") == 0, "-p with an empty outbound ends with status 0")
    check("quorv ended (poll run, everything went through), exit status 0" in a.log_text(),
          "the last line of a poll run that left nothing")
    check("the queue is empty, quitting..." in a.log_text(), "empty queue reported")
    check("call to" not in a.log_text(), "no call without anything waiting")
    check(not os.path.exists(a.pidfile), "no pid file in client-only mode")

    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    check(a.run("-p", "-P", b.addr + "@fidonet") == 0, "-p -P ends with status 0")
    log = a.log_text()
    check("call to %s" % b.addr in log, "the polled node was called")
    check(log.rfind("the queue is empty, quitting...") > log.find("call to"),
          "the run quits after the call")
    check(a.received() == ["for-alpha.txt"], "the poll picked up beta's mail")
    check(not os.path.exists(a.flo_path(b, "d")), "the poll flow file is gone after the session")
    check(not os.path.exists(a.pidfile), "no pid file after -p")
    check(not a.flags_left(), "no busy flag left by the poller")
    check("bind:" not in log, "the call was bound to bindaddr")
    check(b.stop(signal.SIGUSR2) == 0, "server ends with status 0 on a restart request")
    check("Interrupted by service restart" in b.log_text(), "restart request logged")
    check(not b.flags_left(), "no busy flag left by the server")


run_test(test)
