"""Real proxy servers for tunnel tests: squid and dante from the
distribution, each started on a free loopback port with its own
configuration in a directory of the test, in its own process group."""

import os
import signal
import socket
import subprocess
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    """A server program in its own process group, stopped with its helpers."""

    def __init__(self, argv, port, out):
        self.port = port
        self.out = out
        with open(out, "ab") as f:
            self.proc = subprocess.Popen(argv, stdout=f, stderr=f, stdin=subprocess.DEVNULL,
                                         start_new_session=True)

    def ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def squid(d, auth):
    port = free_port()
    conf = [
        "http_port 127.0.0.1:%d" % port,
        "pid_filename %s/squid.pid" % d,
        "cache_log %s/cache.log" % d,
        "access_log stdio:%s/access.log" % d,
        "coredump_dir %s" % d,
        "cache deny all",
        "cache_mem 8 MB",
        "shutdown_lifetime 0 seconds",
        "dns_nameservers 127.0.0.1",
        "icp_port 0",
        "htcp_port 0",
        "pinger_enable off",
        "netdb_filename none",
        "visible_hostname quorv-test",
        "acl local src 127.0.0.1/32",
    ]
    if auth == "basic":
        # Test account "user", password "secret".
        with open(os.path.join(d, "passwd"), "w") as f:
            f.write("user:$1$quorvtst$cBg7wqHnT583/o0cTWp7r.\n")
        conf += ["auth_param basic program /usr/lib/squid/basic_ncsa_auth %s/passwd" % d,
                 "auth_param basic children 1", "auth_param basic realm quorv"]
    elif auth == "ntlm":
        conf += ["auth_param ntlm program /usr/lib/squid/ntlm_fake_auth", "auth_param ntlm children 1"]
    if auth:
        conf += ["acl authed proxy_auth REQUIRED", "http_access allow local authed"]
    else:
        conf += ["http_access allow local"]
    conf += ["http_access deny all"]
    with open(os.path.join(d, "squid.conf"), "w") as f:
        f.write("\n".join(conf) + "\n")
    return Server(["/usr/sbin/squid", "-N", "-f", os.path.join(d, "squid.conf")], port,
                  os.path.join(d, "squid.out"))


def dante(d, username):
    """With a user name, "quorvtest"/"secret" is checked against password
    files bound over the system's in a private mount namespace."""
    port = free_port()
    conf = [
        "logoutput: %s/danted.log" % d,
        "internal: 127.0.0.1 port = %d" % port,
        "external: lo",
        "clientmethod: none",
        "socksmethod: %s" % ("username" if username else "none"),
        "user.privileged: root",
        "user.unprivileged: nobody",
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
        "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }",
        "socks pass { from: 127.0.0.0/8 to: ::1/128 }",
        "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }",
    ]
    with open(os.path.join(d, "danted.conf"), "w") as f:
        f.write("\n".join(conf) + "\n")
    run = "exec /usr/sbin/danted -f %s/danted.conf -p %s/danted.pid" % (d, d)
    argv = ["/bin/sh", "-c", run]
    if username:
        with open(os.path.join(d, "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n"
                    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                    "quorvtest:x:64999:65534::/nonexistent:/usr/sbin/nologin\n")
        shadow = os.path.join(d, "shadow")
        with open(shadow, "w") as f:
            f.write("root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                    "quorvtest:$6$quorvtst$apMbxmF9l81mcKc/FZhwfej5qQW/u6jNoWDUt4aP3.MAMSyOTuRji3JbdN2iUxff4uyi31WHEO7ij3.CJbghP1"
                    ":19000:0:99999:7:::\n")
        os.chmod(shadow, 0o600)
        run = "mount --bind %s/passwd /etc/passwd && mount --bind %s/shadow /etc/shadow && %s" % (d, d, run)
        argv = ["/usr/bin/unshare", "--mount", "/bin/sh", "-c", run]
    return Server(argv, port, os.path.join(d, "danted.out"))


class Silent:
    """A server that accepts connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
                self.conns.append(conn)
            except OSError:
                pass

    def stop(self):
        self.stopped = True
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.sock.close()
