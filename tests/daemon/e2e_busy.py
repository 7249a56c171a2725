"""A node with a busy flag (a session with it runs elsewhere) is not called;
once the flag is gone the next scan calls it; a poll run (-p) that leaves
mail for a busy node says so and ends with status 3."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test, wait_for  # noqa: E402


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a.add_node(b)
    b.add_node(a)
    a.write_config()
    b.write_config()
    a.queue_file(b, "later.txt", b"after the other session\n", action="^")
    flag = a.spool_base(b) + ".bsy"
    with open(flag, "w") as f:
        f.write("12345\n")

    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    a.start("-c")
    a.wait_log("clientmgr started")
    time.sleep(3)  # several rescans (rescan-delay 1) while the flag is there
    check("call to" not in a.log_text(), "a busy node is not called")
    check(os.path.exists(flag), "the other session's flag is left alone")

    os.unlink(flag)
    wait_for(lambda: b.received() == ["later.txt"], 30, "the call after the flag went")
    check(a.stop() == 0 and b.stop() == 0, "both end with status 0")
    check(not a.flags_left() and not b.flags_left(), "no busy flag left")


def test_poll_run(sc):
    """-p against a busy node does not call it, says that its mail still
    waits, and ends with status 3 (nothing failed, but not all went)."""
    a = sc.system("alpha-poll", 5020, 1)
    b = sc.system("beta-poll", 5020, 2)
    a.add_node(b)
    a.write_config()
    a.queue_file(b, "waits.txt", b"for the other session to end\n")
    flag = a.spool_base(b) + ".bsy"
    with open(flag, "w") as f:
        f.write("12345\n")
    status = a.run("-p")
    log = a.log_text()
    check(status == 3, "-p with mail for a busy node ends with status 3: %d" % status)
    check("call to" not in log, "the busy node is not called")
    check(log.count("2:5020/2@fidonet: mail still waiting, the node was busy") == 1,
          "the mail left waiting is named once:\n" + log)
    check(os.path.exists(flag), "the other session's flag is left alone")
    check("quorv ended (poll run, mail still waiting), exit status 3" in log,
          "the last line says why, and that it is no failure")


run_test(test)
run_test(test_poll_run)
