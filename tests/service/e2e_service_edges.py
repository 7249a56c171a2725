"""Service commands at their edges: nothing installed, names that are
refused, services that are not there or cannot start, quiet mode, and a
second instance of a running service."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from svc import Services, alive, answers, check, read_pid, wait_for  # noqa: E402
from e2e import run_test  # noqa: E402

GHOST = "quorv-service-ghost"


def test(sc):
    svc = Services(sc.root)
    a = sc.system("alpha", 5020, 1)
    a.write_config()
    try:
        # Nothing installed (and nothing created by looking).
        for args, rc_want, text in (
                (("-t", "status", "-S", "all"), 3, "Status of quorv service(s):\n"),
                (("-t", "start", "-S", "all"), 0, "Starting service(s):\n"),
                (("-q", "-t", "status", "-S", "all"), 3, ""),
                (("-t", "uninstall", "-S", "all"), 0, "No installed services.\n"),
                (("-t", "uninstall", "-S", "ghost"), 0, "Service already UNinstalled...\n"),
                (("-t", "stop", "-S", "ghost"), 0,
                 "Stopping service(s):\n'%s': already stopped\n" % GHOST),
                (("-t", "restart", "-S", "ghost"), 0,
                 "Restarting service(s):\n'%s': already stopped\n" % GHOST),
                (("-t", "start", "-S", "ghost"), 1,
                 "Starting service(s):\n'%s': starting failed!\n" % GHOST),
                (("-t", "install", "-S", "all", a.conf), 1, "Invalid service name!\n"),
                # A name must not lead out of the state directory.
                (("-t", "install", "-S", "../../x", a.conf), 1, "Invalid service name!\n"),
                (("-t", "status", "-S", "a/b"), 1, "Invalid service name!\n")):
            rc, out = svc.cmd(*args, cwd=sc.root)
            check(rc == rc_want and out == text, "%s: %d %r" % (" ".join(args), rc, out))
        check(not os.path.exists(svc.state), "no state directory made")

        # Quiet: the failure is a fatal line and nothing else is said.
        rc, lines = svc.cmd_lines("-q", "-t", "start", "-S", "ghost")
        check(rc == 1 and lines == [("!", "'%s': starting failed!\n" % GHOST)], "quiet %r" % lines)
        rc, lines = svc.cmd_lines("-q", "-t", "install", "-S", "ALL", a.conf)
        check(rc == 1 and lines == [("!", "Invalid service name!\n")], "quiet name %r" % lines)

        # An instance that ends before it registers has not started; the
        # entry stays for the operator to fix.
        bad = os.path.join(sc.root, "bad.conf")
        with open(bad, "w") as f:
            f.write("no-such-keyword here\n")
        rc, out = svc.cmd("-t", "install", "-S", "bad", bad, cwd=sc.root)
        check(rc == 1 and out == "'quorv-service-bad' installed...\nUnable to start service!\n",
              "broken install: %d %r" % (rc, out))
        check(svc.entry("quorv-service-bad")["command"].endswith(" --service -S bad " + bad),
              "the entry stays")
        rc, out = svc.cmd("-t", "restart", "-S", "bad")
        check(rc == 0 and out == "Restarting service(s):\n'quorv-service-bad': already stopped\n",
              "restart of a stopped service %r" % out)

        # A second instance of a running service is refused and the first
        # one goes on.
        rc, out = svc.cmd("-t", "install", "-S", "one", a.conf, cwd=sc.root)
        check(rc == 0, "install one: %r" % out)
        wait_for(lambda: answers(a.port), 60, "the service to answer")
        pid = wait_for(lambda: read_pid(a.pidfile), 60, "the pid file")
        words = [svc.binary, "--service", "-S", "one", a.conf]
        p = subprocess.run(words, env=svc.env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        check(p.returncode == 1, "second instance status %d" % p.returncode)
        check("Service 'quorv-service-one' is already running" in a.log_text(), "refusal logged")
        check(alive(pid) and read_pid(a.pidfile) == pid, "the first instance still runs")

        rc, out = svc.cmd("-t", "uninstall", "-S", "all")
        check(rc == 0 and out == "'quorv-service-bad' uninstalled...\n"
              "'quorv-service-one' uninstalled...\n", "uninstall all %r" % out)
        wait_for(lambda: not alive(pid), 30, "the instance to end")
        check(not os.path.exists(svc.state), "state directory removed")
    finally:
        svc.kill_all()


run_test(test)
