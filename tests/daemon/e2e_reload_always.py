"""Reloads that always happen: with -C the check runs once per
rescan-delay even while sessions arrive without a pause; a SIGHUP to a
daemon without a controlling terminal reloads it (an error keeps the old
configuration, a listen address it cannot bind keeps the previous one),
while with a terminal it still stops the daemon, unless it was started with
SIGHUP ignored (nohup)."""

import fcntl
import os
import signal
import socket
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test, wait_for  # noqa: E402


def touch_later(path):
    # The check compares modification times; make the change visible even
    # within the same second.
    later = time.time() + 5
    os.utime(path, (later, later))


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def test_under_load(sc):
    b = sc.system("beta-load", 5020, 2)
    b.write_config(extra="maxservers 1000\n")
    b.start("-s", "-C", start_new_session=True)
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)

    stop = threading.Event()

    def knock():
        # A connection every few milliseconds: the wait for connections
        # never times out while this runs.
        while not stop.is_set():
            try:
                socket.create_connection(("127.0.0.1", b.port), timeout=5).close()
            except OSError:
                pass
            time.sleep(0.005)

    loaders = [threading.Thread(target=knock, daemon=True) for _ in range(4)]
    for t in loaders:
        t.start()
    try:
        b.wait_log("incoming from", count=50)
        # Every rewrite is taken while the load goes on, not one reload for
        # many rewrites once the load ends.
        for n in range(1, 4):
            b.write_config(extra="maxservers %d\n" % (1000 - n))
            touch_later(b.conf)
            # rescan-delay is 1 second; the bound is only there to end the test.
            b.wait_log("Reloading configuration...", timeout=20, count=n)
            seen = b.log_text().count("incoming from")
            b.wait_log("incoming from", count=seen + 20)
        check(not stop.is_set(), "reloaded while the load went on")
    finally:
        stop.set()
        for t in loaders:
            t.join()
    check(b.stop() == 0, "daemon ends with status 0")


def test_sighup_reloads(sc):
    b = sc.system("beta-hup", 5020, 2)
    b.write_config()
    b.start("-s", start_new_session=True)  # no -C: only the signal reloads
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    b.proc.send_signal(signal.SIGHUP)
    b.wait_log("Reloading configuration...")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port, count=2)
    check(b.proc.poll() is None and answers(b.port), "daemon runs on after the reload")

    b.write_config(extra="no-such-keyword\n")
    b.proc.send_signal(signal.SIGHUP)
    b.wait_log("error in configuration, using old config")
    check("no-such-keyword: unknown keyword" in b.log_text(), "the reason is logged")
    check(b.proc.poll() is None and answers(b.port), "the old configuration stays in use")
    check(b.stop() == 0, "daemon ends with status 0 on SIGTERM")
    check("Interrupted by LogOff" not in b.log_text(), "SIGHUP never stopped it")


def test_reload_to_a_taken_port(sc):
    """A reload whose listen address another program holds keeps the
    daemon answering on its previous one; the next reload that can bind
    moves it."""
    b = sc.system("beta-taken", 5020, 2)
    b.write_config()
    old_port = b.port
    b.start("-s", start_new_session=True)
    b.wait_log("servmgr listen on 127.0.0.1:%d" % old_port)
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    b.port = taken.getsockname()[1]
    b.write_config()
    b.proc.send_signal(signal.SIGHUP)
    b.wait_log("servmgr: the listen addresses of the new configuration cannot be opened, "
               "listening on the previous ones")
    check("servmgr bind(): 127.0.0.1:%d: Address already in use" % b.port in b.log_text(),
          "the address that cannot be bound is named")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % old_port, count=2)
    check(b.proc.poll() is None and answers(old_port), "the daemon answers on its old port")
    taken.close()
    b.proc.send_signal(signal.SIGHUP)
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    check(answers(b.port) and not answers(old_port), "the next reload moved it")
    check(b.stop() == 0, "daemon ends with status 0")


def test_sighup_with_terminal(sc):
    # (SIGHUP ignored by whoever started it, as nohup does; it stops)
    for ignored, stops in ((False, True), (True, False)):
        tag = "nohup" if ignored else "tty"
        b = sc.system("beta-" + tag, 5020, 2)
        b.write_config()
        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            if ignored:
                signal.signal(signal.SIGHUP, signal.SIG_IGN)

        b.start("-s", stdin=slave, preexec_fn=take_terminal)
        os.close(slave)
        try:
            b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
            if stops:
                check(b.stop(signal.SIGHUP) == 0,
                      "SIGHUP with a terminal ends the daemon with status 0")
                check("Interrupted by LogOff" in b.log_text(), "logged as a logoff")
                check("quorv ended (Interrupted by LogOff), exit status 0" in b.log_text(),
                      "the last line says why")
                check(not os.path.exists(b.pidfile), "pid file removed")
            else:
                b.proc.send_signal(signal.SIGHUP)
                time.sleep(1.5)
                check(b.proc.poll() is None and answers(b.port),
                      "under nohup the hang-up leaves the daemon running")
                log = b.log_text()
                check("Interrupted by LogOff" not in log and "Reloading" not in log,
                      "neither a stop nor a reload: %s" % log)
                check(b.stop() == 0, "SIGTERM still ends it with status 0")
        finally:
            os.close(master)


run_test(test_under_load)
run_test(test_sighup_reloads)
run_test(test_reload_to_a_taken_port)
run_test(test_sighup_with_terminal)
