"""With -C a changed listen moves the listener: the old port closes, the
new one answers, and the daemon goes on."""

import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, free_port, run_test, wait_for  # noqa: E402


def can_connect(port):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def test(sc):
    b = sc.system("beta", 5020, 2)
    b.write_config()
    old = b.port
    # Detached from any terminal, as a service manager runs it.
    b.start("-s", "-C", start_new_session=True)
    b.wait_log("servmgr listen on 127.0.0.1:%d" % old)
    check(can_connect(old), "old port answers")

    new = free_port()
    b.port = new
    b.write_config()
    # The reload check compares modification times; make the change visible
    # even within the same second.
    future = time.time() + 5
    os.utime(b.conf, (future, future))
    b.wait_log("servmgr listen on 127.0.0.1:%d" % new, timeout=30)
    wait_for(lambda: can_connect(new), 10, "new port to answer")
    wait_for(lambda: not can_connect(old), 10, "old port to close")
    check(b.proc.poll() is None, "daemon still running after the reload")
    check(b.stop(signal.SIGTERM) == 0, "daemon ends with status 0 on SIGTERM")
    check(not os.path.exists(b.pidfile), "pid file removed")


run_test(test)
