"""The SSH set-up of examples/inetd-ssh.conf works as its comments say:
the forced command of its authorized_keys entry, run with SSH_CONNECTION
as sshd sets it, serves the point whose key stands in for its password
("!") as a secure session and takes its mail; the same point calling
through the inetd line (no -f) is refused."""

import os
import re
import shlex
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, os.environ["QUORV_FIXTURES"])
from exampleroot import EXAMPLES, install  # noqa: E402
import sessionlib  # noqa: E402

SRC = os.environ["QUORV_SOURCE_DIR"]
POINT = "2:5020/9999.1"


def fail(msg, *systems):
    for s in systems:
        print("---- %s ----\n%s" % (s.cfg, s.log_text()[-4000:]), file=sys.stderr)
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


class Hub:
    """The example, rebased, as the answering system."""

    def __init__(self, root):
        self.cfg, text = install("inetd-ssh.conf", root)
        self.log = re.search(r"^log\s+(\S+)", text, re.M).group(1)
        self.inbound = re.search(r"^inbound\s+(\S+)", text, re.M).group(1)
        self.root = root

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def argv(self, command):
        """A shipped command line with the binary and configuration of the test."""
        words = shlex.split(command)
        if words[0] != "/usr/sbin/quorv" or words[-1] != "/etc/ftn/quorv.conf":
            fail("unexpected command line %r" % command)
        return words[1:-1] + [self.cfg]


def forced_command(point):
    with open(os.path.join(EXAMPLES, "inetd-ssh.conf")) as f:
        for m in re.finditer(r'command="([^"]+)"', f.read()):
            if " -f %s " % point in m.group(1):
                return m.group(1)
    fail("no authorized_keys entry for %s in the example" % point)


def inetd_command():
    with open(os.path.join(SRC, "dist", "quorv.inetd.in")) as f:
        line = [ln for ln in f if ln.strip() and not ln.startswith("#")][0]
    fields = line.split(None, 6)
    return "/usr/sbin/quorv " + fields[6].split(None, 1)[1].strip()


def run(root, name, command):
    hub = Hub(os.path.join(root, name))
    point = sessionlib.System(os.path.join(root, name), "point", POINT,
                              extra=["node 2:5020/9999 - - c"])
    with open(os.path.join(point.dir, "note.txt"), "w") as f:
        f.write("mail from the point\n")
    # A file for the hub, 2:5020/9999 (net 0x139c, node 0x270f).
    with open(os.path.join(point.dir, "out", "139c270f.flo"), "w") as f:
        f.write(os.path.join(point.dir, "note.txt") + "\n")
    args = hub.argv(command)
    if args[0] != "-i":
        fail("%s: not a session on standard input: %s" % (name, args))
    rcs = sessionlib.run_pair(hub, point, "2:5020/9999",
                              answer_opts=args[1:-1],
                              env={"SSH_CONNECTION": "192.0.2.7 50022 192.0.2.1 22"})
    return hub, point, rcs


with tempfile.TemporaryDirectory(prefix="quorv-ssh-") as root:
    hub, point, rcs = run(root, "ssh", forced_command(POINT))
    log = hub.log_text()
    if rcs != [0, 0]:
        fail("forced command: exit statuses %s" % rcs, hub, point)
    for want in ("Session with %s@fidonet" % POINT, "192.0.2.7", "addr: %s@fidonet" % POINT,
                 "pwd protected session"):
        if want not in log:
            fail("forced command: %r not in the hub's log" % want, hub, point)
    got = os.path.join(hub.inbound, "note.txt")
    if not os.path.isfile(got) or open(got).read() != "mail from the point\n":
        fail("the point's file did not reach the secure inbound", hub, point)

    hub, point, rcs = run(root, "inetd", inetd_command())
    log = hub.log_text()
    if "Password authentication disabled for node %s@fidonet" % POINT not in log:
        fail("inetd: the point was not refused", hub, point)
    if "addr: %s@fidonet" % POINT in log or os.listdir(hub.inbound) != ["insecure"]:
        fail("inetd: the point got in", hub, point)
print("ok")
