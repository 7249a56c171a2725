"""Helpers for the daemon's end-to-end tests: systems in temporary
directories, configuration files, free loopback ports, running quorv
processes and bounded waits on their logs and spools."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

QUORV = os.environ.get("QUORV_BIN", "quorv")


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def free_port():
    """A loopback port nobody listens on right now."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def wait_port(port, timeout=30.0):
    """Waits until a connection to the loopback port is taken."""
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(up, timeout, "port %d" % port)


def net_node_hex(net, node):
    return "%04x%04x" % (net, node)


class System:
    """One FidoNet system: its directories, configuration and process."""

    def __init__(self, root, name, net, node, port, extra=""):
        self.name = name
        self.net = net
        self.node = node
        self.port = port
        self.dir = os.path.join(root, name)
        self.outbound = os.path.join(self.dir, "out")
        self.inbound = os.path.join(self.dir, "in")
        self.temp = os.path.join(self.dir, "tmp")
        self.log = os.path.join(self.dir, "quorv.log")
        self.pidfile = os.path.join(self.dir, "quorv.pid")
        self.conf = os.path.join(self.dir, "quorv.conf")
        self.files = os.path.join(self.dir, "files")
        for d in (self.outbound, self.inbound, self.temp, self.files):
            os.makedirs(d, exist_ok=True)
        self.extra = extra
        self.nodes = []
        self.proc = None
        self.stdout = None

    @property
    def addr(self):
        return "2:%d/%d" % (self.net, self.node)

    def add_node(self, other, hosts=None, password="secret", options=""):
        if hosts is None:
            hosts = "127.0.0.1:%d" % other.port
        self.nodes.append("node %s@fidonet %s %s %s" % (other.addr, hosts, password, options))

    def write_config(self, extra=None):
        if extra is not None:
            self.extra = extra
        lines = [
            "domain fidonet %s 2" % self.outbound,
            "address %s@fidonet" % self.addr,
            "sysname %s" % self.name,
            "sysop \"Test Sysop\"",
            "location Loopback",
            "nodeinfo TCP",
            "inbound %s" % self.inbound,
            "inbound-nonsecure %s" % self.inbound,
            "temp-inbound %s" % self.temp,
            "listen 127.0.0.1:%d" % self.port,
            "log %s" % self.log,
            "loglevel 10",
            "conlog 0",
            "pid-file %s" % self.pidfile,
            "rescan-delay 1",
            "call-delay 1",
            "timeout 20",
        ]
        lines += self.nodes
        if self.extra:
            lines += self.extra.strip().split("\n")
        with open(self.conf + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(self.conf + ".new", self.conf)

    def flo_path(self, peer, flavour="f"):
        return os.path.join(self.outbound, net_node_hex(peer.net, peer.node) + "." + flavour + "lo")

    def spool_base(self, peer):
        return os.path.join(self.outbound, net_node_hex(peer.net, peer.node))

    def queue_file(self, peer, name, data, flavour="f", action=""):
        """A file for peer in a flow list; action '^' deletes it once sent."""
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        with open(self.flo_path(peer, flavour), "a") as f:
            f.write(action + path + "\n")
        return path

    def start(self, *flags, **popen):
        """Starts quorv in the background; popen adds or replaces arguments
        of subprocess.Popen (a new session, another stdin)."""
        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "ab")
        args = dict(stdout=self.stdout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    cwd=self.dir)
        args.update(popen)
        self.proc = subprocess.Popen([QUORV] + list(flags) + [self.conf], **args)
        return self.proc

    def run(self, *flags, timeout=60):
        """Runs quorv to its end; returns the exit status."""
        self.start(*flags)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail("%s: quorv %s did not end" % (self.name, " ".join(flags)))

    def log_text(self):
        try:
            with open(self.log, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=30.0, count=1):
        wait_for(lambda: self.log_text().count(text) >= count, timeout,
                 "%s log: %r" % (self.name, text))

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail("%s: quorv did not stop after signal %d" % (self.name, sig))

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def received(self):
        return sorted(f for f in os.listdir(self.inbound)
                      if os.path.isfile(os.path.join(self.inbound, f)))

    def flags_left(self):
        """Busy flags left anywhere in the outbound tree."""
        left = []
        for d, _, files in os.walk(self.outbound):
            left += [os.path.join(d, f) for f in files if f.endswith((".bsy", ".csy"))]
        return left

    def sanitizer_reports(self):
        """Sanitizer reports the process wrote (sanitized builds)."""
        try:
            with open(os.path.join(self.dir, "stdout.txt"), "r", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return ""
        marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
        return text if any(m in text for m in marks) else ""

    def dump_on_failure(self):
        print("---- %s log ----" % self.name, file=sys.stderr)
        print(self.log_text()[-6000:], file=sys.stderr)


class Scenario:
    """A temporary directory with systems; kills leftovers at the end."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quorv-e2e-")
        self.systems = []

    def system(self, name, net, node, port=None, extra=""):
        s = System(self.root, name, net, node, port or free_port(), extra)
        self.systems.append(s)
        return s

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        for s in self.systems:
            s.kill()
        if exc_type is not None or getattr(self, "failed", False):
            for s in self.systems:
                s.dump_on_failure()
        shutil.rmtree(self.root, ignore_errors=True)
        return False


def run_test(fn):
    """Runs fn(scenario), dumping the logs when it fails."""
    sc = Scenario()
    try:
        with sc:
            try:
                fn(sc)
                for s in sc.systems:
                    s.kill()
                    report = s.sanitizer_reports()
                    check(not report, "%s: sanitizer report:\n%s" % (s.name, report[-4000:]))
            except SystemExit as e:
                if e.code:
                    sc.failed = True
                raise
    except SystemExit as e:
        sys.exit(e.code)
    print("ok")


class ConnectProxy:
    """A minimal HTTP CONNECT proxy on a loopback address that records the
    request lines it got and the addresses that called it."""

    def __init__(self, address="127.0.0.1"):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((address, 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.peers = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer[0])
            threading.Thread(target=self.handle, args=(c,), daemon=True).start()

    def handle(self, c):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(1)
            if not chunk:
                c.close()
                return
            head += chunk
        line = head.split(b"\r\n")[0].decode()
        self.requests.append(line)
        host, port = line.split()[1].rsplit(":", 1)
        try:
            up = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            c.sendall(b"HTTP/1.0 502 Bad Gateway\r\n\r\n")
            c.close()
            return
        up.settimeout(None)
        c.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(up, c), daemon=True).start()
        pump(c, up)
