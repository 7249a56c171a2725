"""The console of a verbose poll run (-v: queue display, transfer progress,
conlog 4) while files go both ways. Through a pipe, as journald and
scripts read it, every line is a whole line: no carriage return, no
padding, no progress redraw. On a terminal the same run redraws its
progress, so the pipe's plain lines are the daemon's choice and not the
lack of anything to draw."""

import os
import pty
import re
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import QUORV, check, run_test  # noqa: E402

LOG_LINE = re.compile(r"^[!?+\- ] \d\d:\d\d \[\d+\] \S")
QUEUE_LINE = re.compile(r"^[$ ] [a-z-][a-z-] \d+:\d+/\d+")  # the -v queue display


def pair(sc, tag):
    a = sc.system("alpha-" + tag, 5020, 1)
    b = sc.system("beta-" + tag, 5020, 2)
    a.add_node(b)
    b.add_node(a)
    a.write_config()
    b.write_config()
    a.queue_file(b, "to-beta.bin", os.urandom(300 * 1024), action="^")
    b.queue_file(a, "to-alpha.bin", os.urandom(300 * 1024), action="^")
    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    return a, b


def test_pipe(sc):
    a, b = pair(sc, "pipe")
    r = subprocess.run([QUORV, "-p", "-v", a.conf], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120, cwd=a.dir)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 0, "the poll run went through: %d\n%s" % (r.returncode, err))
    check(a.received() == ["to-alpha.bin"] and b.received() == ["to-beta.bin"],
          "the files went both ways")
    check("\r" not in err, "no carriage return through a pipe: %r" % err[-2000:])
    check(err.endswith("\n"), "the last line is whole")
    lines = err.split("\n")[:-1]
    for line in lines:
        check(LOG_LINE.match(line) or QUEUE_LINE.match(line),
              "a plain console line: %r" % line)
        check(line == line.rstrip(" "), "no padding: %r" % line)
        check(not re.search(r"\d%$", line), "no progress figure: %r" % line)
    check(any("sent: " in l for l in lines) and any("rcvd: " in l for l in lines),
          "the transfers are told in lines:\n" + err)
    check(any(QUEUE_LINE.match(l) for l in lines), "the queue display is there:\n" + err)
    check(b.stop() == 0, "beta ends with status 0")


def test_terminal(sc):
    a, b = pair(sc, "tty")
    master, slave = os.openpty()
    proc = subprocess.Popen([QUORV, "-p", "-v", a.conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave, cwd=a.dir)
    os.close(slave)
    got = []

    def drain():
        # The terminal must be read, or a full one would stop the daemon.
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            got.append(data)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        rc = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        rc = None
    reader.join(timeout=10)
    os.close(master)
    out = b"".join(got).decode(errors="replace")
    check(rc == 0, "the poll run on a terminal went through: %r\n%s" % (rc, out[-2000:]))
    check(" " * 30 + "\r" in out, "a terminal line wipes the progress line first")
    check(re.search(r"to-(alpha|beta)\.bin +\d+%\r", out),
          "a terminal shows the progress of a file: %r" % out[-2000:])
    check(b.stop() == 0, "beta ends with status 0")


run_test(test_pipe)
run_test(test_terminal)
