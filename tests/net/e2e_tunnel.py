"""Real sessions through real tunnels: squid (no authorisation, Basic, NTLM)
and dante (SOCKS 4, SOCKS 5 with user name and password), and squid in
front of dante, all on loopback.  The calling side sets up the tunnel and
runs the calling-side session driver over it; the answering side is
`quorv -i` on the accepted connection.  Each case sends a file and checks
that it arrived and that both sides ended the session well."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402

TUNNEL_BIN = os.path.join(sl.TOOLS, "quorv_tunnel")
A = "2:5020/1"   # answering system
B = "2:5020/2"   # calling system

errors = []


def check(cond, what):
    if not cond:
        errors.append(what)
    return cond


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
        "external: 127.0.0.1",
        "clientmethod: none",
        "socksmethod: %s" % ("username" if username else "none"),
        "user.privileged: root",
        "user.unprivileged: nobody",
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
        "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }",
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


def answering(system):
    """Listens on a free loopback port and runs `quorv -i` on the first
    connection; returns the port and a function giving its exit status."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(sl.WAIT)
    status = {}

    def serve():
        try:
            conn, _ = ls.accept()
        except OSError:
            status["rc"] = "no call"
            return
        finally:
            ls.close()
        env = dict(os.environ)
        env.pop("SSH_CONNECTION", None)
        p = subprocess.Popen(sl.answer_args(system), stdin=conn, stdout=conn,
                             stderr=subprocess.DEVNULL, env=env)
        conn.close()
        try:
            status["rc"] = p.wait(sl.WAIT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            status["rc"] = "hung"

    t = threading.Thread(target=serve)
    t.start()

    def result():
        t.join(sl.WAIT + 5)
        return status.get("rc", "hung")

    return ls.getsockname()[1], result


def session_through(root, name, tunnel_args):
    a = sl.System(os.path.join(root, name), "a", A, ["node %s - -" % B])
    b = sl.System(os.path.join(root, name), "b", B, ["node %s - -" % A])
    data = bytes((i * 13 + 5) & 0xFF for i in range(50000))
    src = os.path.join(b.dir, "out", "files", "mail.zip")
    os.makedirs(os.path.dirname(src), exist_ok=True)
    with open(src, "wb") as f:
        f.write(data)
    with open(os.path.join(b.dir, "out", "139c0001.flo"), "w") as f:
        f.write("^%s\n" % src)

    port, answer_rc = answering(a)
    tlog = os.path.join(root, name, "tunnel.log")
    try:
        call_rc = subprocess.run([TUNNEL_BIN, "-l", tlog] + tunnel_args +
                                 ["127.0.0.1", str(port), "--", sl.CALL_BIN, b.cfg, A],
                                 stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 timeout=sl.WAIT).returncode
    except subprocess.TimeoutExpired:
        call_rc = "hung"
    if call_rc != 0:
        # Nothing reached the answering side: let its accept wait end.
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except OSError:
            pass
    a_rc = answer_rc()
    check(call_rc == 0 and a_rc == 0, "%s: exit statuses caller %r answerer %r" % (name, call_rc, a_rc))
    check("OK, S/R" in a.log_text(), "%s: answering session not OK" % name)
    check("OK, S/R" in b.log_text(), "%s: calling session not OK" % name)
    got = os.path.join(a.dir, "insec", "mail.zip")
    if not os.path.exists(got):
        got = os.path.join(a.dir, "in", "mail.zip")
    try:
        with open(got, "rb") as f:
            check(f.read() == data, "%s: received file differs" % name)
    except FileNotFoundError:
        check(False, "%s: file not received" % name)
    check(not os.path.exists(src), "%s: sent file not removed" % name)
    try:
        with open(tlog, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    check("secret" not in text and "Password" not in text, "%s: credentials in the log" % name)


def main():
    root = tempfile.mkdtemp(prefix="quorv-tunnel-")
    os.chmod(root, 0o777)  # the servers drop privileges and still write here
    servers = []

    def start(server, what):
        servers.append(server)
        if not server.ready():
            with open(server.out, errors="replace") as f:
                errors.append("%s did not start: %s" % (what, f.read()[-2000:]))
            return None
        return server

    try:
        dirs = {}
        for n in ("squid", "squid-basic", "squid-ntlm", "dante", "dante-auth"):
            dirs[n] = os.path.join(root, n)
            os.makedirs(dirs[n])
            os.chmod(dirs[n], 0o777)
        sq = start(squid(dirs["squid"], None), "squid")
        sqb = start(squid(dirs["squid-basic"], "basic"), "squid (basic)")
        sqn = start(squid(dirs["squid-ntlm"], "ntlm"), "squid (ntlm)")
        dt = start(dante(dirs["dante"], False), "dante")
        dta = start(dante(dirs["dante-auth"], True), "dante (user name)")
        hp = lambda s: "127.0.0.1:%d" % s.port  # noqa: E731
        cases = []
        if sq:
            cases.append(("http proxy", ["-p", hp(sq)]))
        if sqb:
            cases.append(("http proxy basic", ["-p", hp(sqb) + "/user/secret"]))
        if sqn:
            cases.append(("http proxy ntlm", ["-p", hp(sqn) + "/User/Password/computer/domain"]))
        if dt:
            cases.append(("socks4", ["-s", hp(dt)]))
            cases.append(("socks5", ["-s", hp(dt) + "/"]))
        if dta:
            cases.append(("socks5 user name", ["-s", hp(dta) + "/quorvtest/secret"]))
        if sqb and dta:
            cases.append(("http proxy to socks5", ["-p", hp(sqb) + "/user/secret",
                                                   "-s", hp(dta) + "/quorvtest/secret"]))
        for name, args in cases:
            session_through(root, name.replace(" ", "-"), args)
    finally:
        for s in servers:
            s.stop()
        if not errors:
            sl.cleanup(root)

    for e in errors:
        print("FAIL:", e)
    if errors:
        print("kept", root)
        return 1
    print("all tunnel sessions passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
