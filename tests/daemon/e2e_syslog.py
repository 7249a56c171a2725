"""Log lines in the system log: the daemon pointed at a datagram socket
the test binds sends each line as a syslog datagram with its facility,
ident and a priority from its level, beside the log file or without one;
a requested stop is a notice and the last line says the daemon ended; a
reload switches the ident, a syslog daemon that comes back is found again,
and a socket nobody listens on is reported in the log file."""

import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, fail, run_test  # noqa: E402

LOCAL3 = 19 << 3
ERR, NOTICE, INFO, DEBUG = 3, 5, 6, 7
LINE = re.compile(r"^<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) ([^\[\]: ]+)\[(\d+)\]: (.*)$")


class SyslogSocket:
    """A datagram socket at a path, as /dev/log is; collects parsed lines."""

    def __init__(self, path):
        self.path = path
        self.lines = []  # (priority, ident, pid, text)
        self.open()

    def open(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)

    def close(self):
        self.sock.close()
        os.unlink(self.path)

    def drain(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, BlockingIOError):
                return
            m = LINE.match(data.decode("utf-8", "replace"))
            check(m is not None, "a syslog datagram as syslog(3) sends it: %r" % data)
            self.lines.append((int(m.group(1)), m.group(3), int(m.group(4)), m.group(5)))

    def wait(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.drain()
            for line in self.lines:
                if text in line[3]:
                    return line
        fail("timed out waiting for syslog line %r; got %r" % (text, self.lines[-10:]))


def test_beside_the_log_file(sc):
    a = sc.system("alpha-syslog", 5020, 1)
    rx = SyslogSocket(os.path.join(a.dir, "log.sock"))
    a.write_config(extra="syslog local3 qtest %s\nloglevel 4\n" % rx.path)
    a.start("-s", start_new_session=True)
    pid = a.proc.pid

    prio, ident, got_pid, _ = rx.wait("servmgr listen on 127.0.0.1:%d" % a.port)
    check((prio, ident, got_pid) == (LOCAL3 | INFO, "qtest", pid),
          "a level 3 line: local3 info from qtest[pid]: %r" % ((prio, ident, got_pid),))
    prio = rx.wait("BEGIN standalone")[0]
    check(prio == LOCAL3 | DEBUG, "a level 4 line is debug: %d" % prio)
    check("servmgr listen on 127.0.0.1:%d" % a.port in a.log_text(), "the log file has it too")
    check(all(l[3] != "servmgr started" or l[0] == LOCAL3 | DEBUG for l in rx.lines),
          "levels above 3 are debug")

    # A reload takes the new ident; a syslog daemon that restarted (a new
    # socket at the same path) gets the lines again.
    a.write_config(extra="syslog local3 qtest2 %s\nloglevel 4\n" % rx.path)
    rx.close()
    rx.open()
    rx.lines = []
    a.proc.send_signal(signal.SIGHUP)
    a.wait_log("Reloading configuration...")
    prio, ident, _, _ = rx.wait("servmgr listen on 127.0.0.1:%d" % a.port)
    check(ident == "qtest2", "the reloaded configuration's ident: %r" % ident)

    check(a.stop() == 0, "SIGTERM ends the daemon with status 0")
    stop = rx.wait("Interrupted by Close")
    check(stop[0] == LOCAL3 | NOTICE, "a requested stop is no error: priority %d" % stop[0])
    end = rx.wait("quorv ended (Interrupted by Close), exit status 0")
    check(end[0] == LOCAL3 | NOTICE, "the last line (level 2) is a notice: %d" % end[0])
    check(rx.lines[-1][3] == end[3], "and it is the last one: %r" % (rx.lines[-1],))
    marks = [l[:1] for l in a.log_text().splitlines() if l.endswith("] Interrupted by Close")]
    check(marks == ["?"], "the log file keeps the stop line as it was: %r" % marks)
    rx.close()


def test_instead_of_the_log_file(sc):
    a = sc.system("alpha-onlysyslog", 5020, 1)
    rx = SyslogSocket(os.path.join(a.dir, "log.sock"))
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    a.port = busy.getsockname()[1]
    a.write_config(extra="syslog local3 %s %s\n" % ('""', rx.path))
    with open(a.conf) as f:
        text = f.read().replace("log %s\n" % a.log, "")
    with open(a.conf, "w") as f:
        f.write(text)
    check(a.run("-s") == 1, "a port already bound ends the daemon with status 1")
    bind = rx.wait("servmgr bind(): 127.0.0.1:%d: Address already in use" % a.port)
    check(bind[0] == LOCAL3 | ERR and bind[1] == "quorv",
          "an error line is err, the ident defaults to quorv: %r" % (bind,))
    end = rx.wait("quorv ended (")
    check("exit status 1" in end[3], "the last line tells the failure: %r" % end[3])
    check(not os.path.exists(a.log), "no log file was written")
    busy.close()
    rx.close()


def test_nobody_listens(sc):
    a = sc.system("alpha-nosyslog", 5020, 1)
    missing = os.path.join(a.dir, "missing.sock")
    a.write_config(extra="syslog daemon q %s\n" % missing)
    a.start("-s", start_new_session=True)
    a.wait_log("servmgr listen on 127.0.0.1:%d" % a.port)
    check("syslog: cannot send to %s: No such file or directory" % missing in a.log_text(),
          "the log file says the system log cannot be reached")
    check(a.stop() == 0, "the daemon ran and stops normally")


run_test(test_beside_the_log_file)
run_test(test_instead_of_the_log_file)
run_test(test_nobody_listens)
