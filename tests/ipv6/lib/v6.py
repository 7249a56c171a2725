"""Helpers for the IPv6 end-to-end tests: ports free on both loopback
families, systems whose listen line is given by the test, and daemons that
see a private hosts file (bound over the system's in a mount namespace of
their own) so one name resolves to both ::1 and 127.0.0.1."""

import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "daemon", "lib"))
import e2e  # noqa: E402

DUAL_HOST = "dual.quorv.test"


def free_port_both():
    """A port nobody listens on right now on ::1 nor on 127.0.0.1."""
    for _ in range(50):
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s6.bind(("::1", 0))
        port = s6.getsockname()[1]
        s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s4.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s4.close()
            s6.close()
    e2e.fail("no port free on both loopback families")


def answers(family, host, port, timeout=10.0):
    """True when a listener on host:port accepts and starts talking."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect((host, port))
        return len(s.recv(1)) == 1
    except OSError:
        return False
    finally:
        s.close()


class System6(e2e.System):
    """A system whose listen line is the test's (IPv6 hosts, several items)."""

    listen = None
    hosts_file = None

    def write_config(self, extra=None):
        super().write_config(extra)
        if self.listen is None:
            return
        with open(self.conf) as f:
            lines = f.read().split("\n")
        lines = ["listen " + self.listen if l.startswith("listen ") else l for l in lines]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines))

    def start(self, *flags):
        if not self.hosts_file:
            return super().start(*flags)
        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "ab")
        cmd = 'mount --bind "$0" /etc/hosts && exec "$@"'
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "/bin/sh", "-c", cmd, self.hosts_file, e2e.QUORV]
            + list(flags) + [self.conf],
            stdout=self.stdout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)
        return self.proc


def system6(sc, name, net, node, port=None, listen=None, dual_hosts=False):
    """A System6 in the scenario; dual_hosts makes DUAL_HOST resolve to
    ::1 and 127.0.0.1 for its process."""
    s = System6(sc.root, name, net, node, port or free_port_both())
    s.listen = listen
    if dual_hosts:
        s.hosts_file = os.path.join(s.dir, "hosts")
        with open(s.hosts_file, "w") as f:
            f.write("::1 %s\n127.0.0.1 %s\n" % (DUAL_HOST, DUAL_HOST))
    sc.systems.append(s)
    return s
