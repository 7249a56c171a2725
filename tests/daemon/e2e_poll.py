"""Poll mode: -p -P calls the node and quits; -p with nothing waiting quits
at once; client-only runs write no pid file; a call that connects but whose
session fails (the passwords differ) ends the run with status 2."""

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


def test_waits_for_their_call(sc):
    """Mail a poll run never calls for: a node without a host to call, and
    mail of hold flavour. Both wait for the remote's call, so the run
    calls nobody and ends as one that left nothing undone."""
    a = sc.system("alpha-theirs", 5020, 1)
    b = sc.system("beta-theirs", 5020, 2)
    c = sc.system("gamma-theirs", 5020, 3)
    a.add_node(b, hosts="-")
    a.add_node(c)
    a.write_config()
    a.queue_file(b, "for-b.txt", b"b calls us\n")
    a.queue_file(c, "for-c.txt", b"held for c\n", flavour="h")
    check(a.run("-p") == 0, "the run ends with status 0")
    log = a.log_text()
    check("call to" not in log, "nobody is called")
    check("mail still waiting" not in log, "no mail is reported as left undone")
    check(os.path.exists(a.flo_path(b)) and os.path.exists(a.flo_path(c, "h")),
          "the mail stays for their calls")


def test_failed_session(sc):
    a = sc.system("alpha-pw", 5020, 1)
    b = sc.system("beta-pw", 5020, 2)
    a.add_node(b, password="ours")
    b.add_node(a, password="theirs")
    a.write_config()
    b.write_config()
    a.queue_file(b, "stays.txt", b"not for a stranger\n")
    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    check(a.run("-p") == 2, "a poll whose session failed ends with status 2")
    log = a.log_text()
    check("outgoing session with 127.0.0.1" in log and "rerror: Bad password" in log,
          "the call connected and the remote refused the password")
    check("quorv ended (poll run, a call or session failed), exit status 2" in log,
          "the last line says why")
    check(os.path.exists(a.flo_path(b)), "the mail stays queued")
    check(b.received() == [], "nothing was taken")
    check(b.stop() == 0, "beta ends with status 0")


run_test(test)
run_test(test_waits_for_their_call)
run_test(test_failed_session)
