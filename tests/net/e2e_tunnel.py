"""Real sessions through real tunnels: squid (no authorisation, Basic, NTLM)
and dante (SOCKS 4, SOCKS 5 with user name and password), and squid in
front of dante, all on loopback.  The calling side sets up the tunnel and
runs the calling-side session driver over it; the answering side is
`quorv -i` on the accepted connection.  Each case sends a file and checks
that it arrived and that both sides ended the session well."""

import os
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import sessionlib as sl  # noqa: E402
from proxies import dante, squid  # noqa: E402

TUNNEL_BIN = os.path.join(sl.TOOLS, "quorv_tunnel")
A = "2:5020/1"   # answering system
B = "2:5020/2"   # calling system

errors = []


def check(cond, what):
    if not cond:
        errors.append(what)
    return cond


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
