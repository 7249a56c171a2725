"""One service through its whole life: install, status, restart, stop,
start and uninstall, with the instance answering on its port and holding a
call flag while it calls a node that never answers."""

import os
import signal
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from svc import Services, alive, answers, check, read_pid, wait_for  # noqa: E402
from e2e import run_test  # noqa: E402

NAME = "quorv-service-mail"


class Peer:
    net, node = 5020, 2


def test(sc):
    a = sc.system("alpha", 5020, 1)
    # A node that accepts the call and then says nothing, so the call (and
    # its flag) stays until the instance ends.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    silent.settimeout(60)
    a.nodes.append("node 2:5020/2@fidonet 127.0.0.1:%d secret" % silent.getsockname()[1])
    a.write_config()
    a.queue_file(Peer, "letter.txt", b"hello\n")
    svc = Services(sc.root)
    held = []
    try:
        # Refused before anything is written.
        rc, out = svc.cmd("-t", "install", "-S", "mail", cwd=a.dir)
        check(rc == 1 and "config name must be specified" in out, "install without config: %r" % out)
        check(not os.path.exists(svc.state), "nothing written")

        # A relative configuration path works: the service runs where it
        # was installed.
        rc, out = svc.cmd("-t", "install", "-S", "mail", "quorv.conf", cwd=a.dir)
        check(rc == 0, "install status %d: %r" % (rc, out))
        check(out == "'%s' installed and started...\n" % NAME, "install text %r" % out)
        e = svc.entry(NAME)
        check(e["command"] == svc.binary + " --service -S mail quorv.conf", "stored %r" % e)
        check(e["path"] == os.path.realpath(a.dir), "working directory %r" % e)

        wait_for(lambda: answers(a.port), 60, "the service to answer on its port")
        rc, out = svc.cmd("-t", "status", "-S", "mail")
        check(rc == 0 and out == "Status of quorv service(s):\n'%s': started\n" % NAME,
              "status %r" % out)
        first = wait_for(lambda: read_pid(a.pidfile), 60, "the pid file")
        held.append(silent.accept()[0])
        wait_for(a.flags_left, 60, "the call flag")

        rc, out = svc.cmd("-t", "install", "-S", "mail", "quorv.conf", cwd=a.dir)
        check(rc == 0 and out == "Service already installed...\n", "second install %r" % out)

        # Restart: the old instance has ended before the new one starts.
        rc, out = svc.cmd("-t", "restart", "-S", "mail")
        check(rc == 0 and out == "Restarting service(s):\n'%s': restarted\n" % NAME,
              "restart %r" % out)
        check("Interrupted by service restart" in a.log_text(), "reason 255 logged")
        wait_for(lambda: not alive(first), 30, "the old instance to be gone")
        second = wait_for(lambda: read_pid(a.pidfile) not in (0, first) and read_pid(a.pidfile),
                          60, "the new instance's pid file")
        check(alive(second), "the new instance runs")
        wait_for(lambda: answers(a.port), 60, "the new instance to answer")
        held.append(silent.accept()[0])
        wait_for(a.flags_left, 60, "the new call flag")

        # A hangup does not end a registered service: the stop request sent
        # after it is the one that ends it.
        os.kill(second, signal.SIGHUP)
        rc, out = svc.cmd("-t", "stop", "-S", "mail")
        check(rc == 0 and out == "Stopping service(s):\n'%s': stopped\n" % NAME, "stop %r" % out)
        log = a.log_text()
        check("Interrupted by service stop" in log and "Interrupted by LogOff" not in log,
              "stopped by the stop request, not by the hangup")
        wait_for(lambda: not alive(second), 30, "the instance to be gone")
        check(not a.flags_left(), "busy flags removed: %r" % a.flags_left())
        check(not os.path.exists(a.pidfile), "pid file removed")
        check(not os.path.exists(svc.lock(NAME)), "the registration is gone")
        check(not answers(a.port), "nothing answers any more")

        for cmd, text in (
                ("status", "Status of quorv service(s):\n'%s': stopped\n"),
                ("stop", "Stopping service(s):\n'%s': already stopped\n"),
                ("restart", "Restarting service(s):\n'%s': already stopped\n"),
                ("status", "Status of quorv service(s):\n'%s': stopped\n"),
                ("start", "Starting service(s):\n'%s': started\n"),
                ("start", "Starting service(s):\n'%s': already started\n")):
            rc, out = svc.cmd("-t", cmd, "-S", "mail")
            # A status of a service that does not run is 3, as init scripts have it.
            rc_want = 3 if cmd == "status" else 0
            check(rc == rc_want and out == text % NAME, "%s: %d %r" % (cmd, rc, out))
        third = wait_for(lambda: read_pid(a.pidfile), 60, "the started instance's pid file")

        # Uninstall stops the service and leaves no empty state directory.
        rc, out = svc.cmd("-t", "uninstall", "-S", "mail")
        check(rc == 0 and out == "'%s' uninstalled...\n" % NAME, "uninstall %r" % out)
        wait_for(lambda: not alive(third), 30, "the uninstalled instance to be gone")
        check(not os.path.exists(svc.state), "state directory removed")
        check(not os.path.exists(a.pidfile), "pid file removed by the uninstall")
        rc, out = svc.cmd("-t", "uninstall", "-S", "mail")
        check(rc == 0 and out == "Service already UNinstalled...\n", "second uninstall %r" % out)
    finally:
        svc.kill_all()
        for c in held:
            c.close()
        silent.close()


run_test(test)
