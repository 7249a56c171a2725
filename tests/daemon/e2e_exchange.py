"""Two daemons with mail for each other exchange it both ways over loopback
TCP, then stop on a signal with nothing left behind."""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test, wait_for  # noqa: E402


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a.add_node(b)
    b.add_node(a)
    a.write_config()
    b.write_config()
    a_files = {"a-to-b.txt": os.urandom(70000), "small.zip": b"x" * 10}
    b_files = {"b-to-a.bin": os.urandom(150000)}
    sent_a = [a.queue_file(b, n, d, action="^") for n, d in a_files.items()]
    sent_b = [b.queue_file(a, n, d, action="^") for n, d in b_files.items()]
    # A pid file an earlier run left behind is replaced.
    with open(a.pidfile, "w") as f:
        f.write("99999\n")

    a.start()
    b.start()
    wait_for(lambda: set(a_files) <= set(b.received()), 60, "beta to receive alpha's files")
    wait_for(lambda: set(b_files) <= set(a.received()), 60, "alpha to receive beta's files")
    for name, data in a_files.items():
        with open(os.path.join(b.inbound, name), "rb") as f:
            check(f.read() == data, "beta got %s intact" % name)
    for name, data in b_files.items():
        with open(os.path.join(a.inbound, name), "rb") as f:
            check(f.read() == data, "alpha got %s intact" % name)
    # Sent files go once the remote confirmed them; so does the flow list.
    wait_for(lambda: not any(os.path.exists(p) for p in sent_a + sent_b), 30,
             "sent files to be removed")
    wait_for(lambda: not os.path.exists(a.flo_path(b)) and not os.path.exists(b.flo_path(a)),
             30, "flow lists to be removed")

    a.wait_log("unexpected pid_file: %s: left by pid" % a.pidfile)
    with open(a.pidfile) as f:
        check(f.read().strip() == str(a.proc.pid), "pid file holds the daemon's pid")
    # Every call ends in time; no session may hold a flag of a dead call.
    wait_for(lambda: not a.flags_left() and not b.flags_left(), 30, "busy flags to go")

    check(a.stop(signal.SIGINT) == 0, "alpha ends with status 0 on SIGINT")
    check(b.stop(signal.SIGTERM) == 0, "beta ends with status 0 on SIGTERM")
    check("Interrupted by keyboard" in a.log_text(), "SIGINT logged as keyboard interrupt")
    check("Interrupted by Close" in b.log_text(), "SIGTERM logged as close")
    for s in (a, b):
        check("exitfunc(): all threads finished" in s.log_text(), s.name + ": exit handler ran")
        check(not os.path.exists(s.pidfile), s.name + ": pid file removed")
        check(not s.flags_left(), s.name + ": no busy flag left")


run_test(test)
