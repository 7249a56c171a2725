"""Helpers for the service commands' end-to-end tests: a state directory of
the test's own, service commands run against it, their console texts, and
the end of every instance a test started."""

import os
import re
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "daemon", "lib"))
from e2e import QUORV, check, fail, wait_for  # noqa: E402,F401

PREFIX = re.compile(r"(.) \d\d:\d\d \[\d+\] ")


def console(stderr):
    """The console lines as (mark, text) pairs.  Standard error is a pipe
    here, so each line is plain: the mark, the time and the thread, then
    the text, with no padding or carriage return."""
    check("\r" not in stderr, "carriage return on a console that is no terminal: %r" % stderr)
    out = []
    for line in stderr.splitlines(keepends=True):
        m = PREFIX.match(line)
        if not m:
            fail("unexpected console text: %r" % line)
        out.append((m.group(1), line[m.end():]))
    return out


def alive(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return "\nState:\tZ" not in f.read()
    except FileNotFoundError:
        return False


def answers(port):
    """True when something listens on the loopback port and speaks first."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.settimeout(10)
            return len(s.recv(2)) > 0
    except OSError:
        return False


class Services:
    def __init__(self, root):
        self.state = os.path.join(root, "state")
        self.env = dict(os.environ, QUORV_STATE_DIR=self.state)
        self.env.pop("QUORV_LOG", None)
        self.binary = os.path.realpath(QUORV)

    def cmd(self, *args, cwd=None):
        """Runs quorv with args; returns the status and the console text."""
        rc, lines = self.cmd_lines(*args, cwd=cwd)
        return rc, "".join(t for _, t in lines)

    def cmd_lines(self, *args, cwd=None):
        p = subprocess.run([QUORV] + list(args), env=self.env, cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return p.returncode, console(p.stderr.decode(errors="replace"))

    def entry(self, name):
        path = os.path.join(self.state, name + ".service")
        with open(path) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def lock(self, name):
        return os.path.join(self.state, name + ".lock")

    def kill_all(self):
        """Ends every instance that registered in this state directory."""
        if not os.path.isdir(self.state):
            return
        for f in os.listdir(self.state):
            if not f.endswith(".lock"):
                continue
            try:
                with open(os.path.join(self.state, f)) as fh:
                    pid = int(fh.read().strip() or 0)
                with open("/proc/%d/cmdline" % pid, "rb") as fh:
                    if b"--service" not in fh.read():
                        continue
                os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0
