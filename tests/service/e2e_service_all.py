"""-S all over two installed services: status, stop, start and uninstall
act on each of them, in name order; the status of all is 0 only while
every one of them runs."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from svc import Services, alive, answers, check, read_pid, wait_for  # noqa: E402
from e2e import run_test  # noqa: E402

A, B = "quorv-service-a", "quorv-service-b"


def test(sc):
    # Installed in the reverse order, so the listing has to sort.
    b = sc.system("beta", 5020, 2)
    a = sc.system("alpha", 5020, 1)
    svc = Services(sc.root)
    try:
        for sysm, name in ((b, "b"), (a, "a")):
            sysm.write_config()
            rc, out = svc.cmd("-t", "install", "-S", name, sysm.conf, cwd=sc.root)
            check(rc == 0, "install %s: %d %r" % (name, rc, out))
        for sysm in (a, b):
            wait_for(lambda: answers(sysm.port), 60, "%s to answer" % sysm.name)

        def run(cmd, *lines, rc_want=0):
            rc, out = svc.cmd("-t", cmd, "-S", "all")
            check(rc == rc_want and out == "".join(lines), "%s all: %d %r" % (cmd, rc, out))

        run("status", "Status of quorv service(s):\n", "'%s': started\n" % A,
            "'%s': started\n" % B)
        pids = [wait_for(lambda: read_pid(s.pidfile), 60, "pid file") for s in (a, b)]

        rc, out = svc.cmd("-t", "stop", "-S", "ALL")
        check(rc == 0 and out == "Stopping service(s):\n'%s': stopped\n'%s': stopped\n" % (A, B),
              "stop ALL: %r" % out)
        for pid in pids:
            wait_for(lambda: not alive(pid), 30, "instance %d to end" % pid)
        check(not os.path.exists(a.pidfile) and not os.path.exists(b.pidfile), "pid files gone")
        run("status", "Status of quorv service(s):\n", "'%s': stopped\n" % A,
            "'%s': stopped\n" % B, rc_want=3)

        run("start", "Starting service(s):\n", "'%s': started\n" % A, "'%s': started\n" % B)
        for sysm in (a, b):
            wait_for(lambda: answers(sysm.port), 60, "%s to answer again" % sysm.name)
        pids = [wait_for(lambda: read_pid(s.pidfile), 60, "pid file") for s in (a, b)]

        # One of them stopped: the status of all is not "running".
        rc, out = svc.cmd("-t", "stop", "-S", "a")
        check(rc == 0, "stop a: %d %r" % (rc, out))
        wait_for(lambda: not alive(pids[0]), 30, "instance a to end")
        run("status", "Status of quorv service(s):\n", "'%s': stopped\n" % A,
            "'%s': started\n" % B, rc_want=3)

        run("uninstall", "'%s' uninstalled...\n" % A, "'%s' uninstalled...\n" % B)
        for pid in pids:
            wait_for(lambda: not alive(pid), 30, "uninstalled instance %d to end" % pid)
        check(not os.path.exists(svc.state), "state directory removed")
        run("uninstall", "No installed services.\n")
        run("status", "Status of quorv service(s):\n", rc_want=3)
    finally:
        svc.kill_all()


run_test(test)
