"""Real sessions moving files: `quorv -i` answering the calling-side driver
over a socketpair.  Every case checks the received bytes and what is left
in both spools afterwards."""

import os
import shutil
import sys

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402

A = "2:5020/1"   # answering system
B = "2:5020/2"   # calling system
T = 1700000000   # file times used throughout
FIXTURES = os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))

errors = []


def check(cond, what):
    if not cond:
        errors.append(what)
    return cond


def put(path, data, mtime=T):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))
    return path


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def body(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def pair(root, a_extra=(), b_extra=(), a_node="node %s - -" % B, b_node="node %s - -" % A):
    a = sl.System(root, "a", A, list(a_extra) + [a_node])
    b = sl.System(root, "b", B, list(b_extra) + [b_node])
    return a, b


def session(a, b, name):
    rcs = sl.run_pair(a, b, A)
    check(rcs == [0, 0], "%s: exit statuses %r" % (name, rcs))
    return a.log_text(), b.log_text()


def ok(log, who, name):
    check("OK, S/R" in log, "%s: %s session not OK" % (name, who))


def case_both_ways(root):
    name = "files both ways"
    a, b = pair(root)
    ao, bo = os.path.join(a.dir, "out"), os.path.join(b.dir, "out")
    files = {
        "del.zip": body(70000, 1),
        "trunc.txt": body(5000, 2),
        "keep.bin": body(12345, 3),
        "my file.txt": body(100, 4),
        "empty.dat": b"",
        'q"uote.txt': body(300, 5),
        "50%#;x.txt": body(200, 6),
    }
    for n, d in files.items():
        put(os.path.join(ao, "files", n), d)
    put(os.path.join(ao, "files", "done.zip"), b"already sent")
    f = lambda n: os.path.join(ao, "files", n)  # noqa: E731
    flo = put(os.path.join(ao, "139c0002.flo"), (
        "^%s\n~%s\n#%s\n%s\n^%s\n\n%s\n%s\n%s\n" % (
            f("del.zip"), f("done.zip"), f("trunc.txt"), f("keep.bin"), f("my file.txt"),
            f("empty.dat"), f('q"uote.txt'), f("50%#;x.txt"))
    ).encode())
    pkt = put(os.path.join(ao, "139c0002.out"), b"\0" * 60)
    back = put(os.path.join(bo, "files", "back.zip"), body(40000, 9))
    bflo = put(os.path.join(bo, "139c0001.flo"), ("^%s\n" % back).encode())

    la, lb = session(a, b, name)
    ok(la, "answerer", name)
    ok(lb, "caller", name)
    got = os.path.join(b.dir, "insec")
    for n, d in files.items():
        check(read(os.path.join(got, n)) == d, "%s: %s not received intact" % (name, n))
    check(read(os.path.join(got, "done.zip")) is None, "%s: ~ line was sent" % name)
    check(not [x for x in os.listdir(got) if x.endswith(".pkt")], "%s: empty packet sent" % name)
    check(read(f("del.zip")) is None, "%s: ^ file not deleted" % name)
    check(read(f("my file.txt")) is None, "%s: ^ file with blank not deleted" % name)
    check(read(f("trunc.txt")) == b"", "%s: # file not truncated" % name)
    check(read(f("keep.bin")) == files["keep.bin"], "%s: plain line touched" % name)
    check(read(f("done.zip")) == b"already sent", "%s: ~ line touched" % name)
    check(not os.path.exists(flo), "%s: finished flow file left" % name)
    check(not os.path.exists(pkt), "%s: empty packet left in the spool" % name)
    check("skip empty pkt" in la, "%s: empty packet not reported" % name)
    check("my\\x20file.txt" in la, "%s: blank not escaped on the wire" % name)
    check(read(os.path.join(a.dir, "insec", "back.zip")) == body(40000, 9),
          "%s: file from the caller not received" % name)
    check(read(back) is None and not os.path.exists(bflo), "%s: caller spool not cleaned" % name)
    check(os.listdir(os.path.join(a.dir, "tmp")) == [] and os.listdir(os.path.join(b.dir, "tmp")) == [],
          "%s: temporary files left" % name)


def case_resume(root):
    name = "resumption"
    a, b = pair(root)
    data = body(300000, 5)
    # A first session breaks off in the middle of the file.
    peer = sl.start_answerer(a)
    peer.send(sl.opening(addrs=" " + B) + sl.frame_cmd(sl.M_PWD, "-"))
    _, okf = peer.until(sl.M_OK, timeout=30)
    check(okf is not None, "%s: no M_OK from the answerer" % name)
    peer.send(sl.frame_cmd(sl.M_FILE, "big.bin %d %d 0" % (len(data), T)))
    for i in range(0, 100000, 10000):
        peer.send(sl.frame_data(data[i:i + 10000]))
    peer.close()
    peer.wait()
    tmp = os.path.join(a.dir, "tmp")
    dts = [x for x in os.listdir(tmp) if x.endswith(".dt")]
    check(len(dts) == 1 and os.path.getsize(os.path.join(tmp, dts[0])) == 100000,
          "%s: partial not kept (%r)" % (name, dts))
    # The next session sends only the rest.
    src = put(os.path.join(b.dir, "out", "files", "big.bin"), data)
    put(os.path.join(b.dir, "out", "139c0001.flo"), ("^%s\n" % src).encode())
    la, lb = session(a, b, name)
    ok(la, "answerer", name)
    check("have 100000 byte(s) of big.bin" in la, "%s: no resume request" % name)
    check("sending big.bin from 100000" in lb, "%s: sender did not resume" % name)
    check(read(os.path.join(a.dir, "insec", "big.bin")) == data, "%s: result differs" % name)
    check(os.listdir(tmp) == [], "%s: pair left" % name)
    check(read(src) is None, "%s: source not deleted" % name)


def case_modes(root, opt, expect_a, expect_b, extra=()):
    name = "mode " + (opt or " ".join(extra))
    a, b = pair(root, b_node="node %s - - %s" % (A, opt), a_node="node %s - - %s" % (B, opt),
                a_extra=extra, b_extra=extra)
    files = {"m%d.zip" % i: body(20000 + i, i) for i in range(3)}
    files["text.txt"] = b"compressible line of text\n" * 5000
    srcs = [put(os.path.join(b.dir, "out", "files", n), d) for n, d in files.items()]
    put(os.path.join(b.dir, "out", "139c0001.flo"), "".join("^%s\n" % s for s in srcs).encode())
    back = put(os.path.join(a.dir, "out", "files", "r.zip"), body(30000, 7))
    put(os.path.join(a.dir, "out", "139c0002.flo"), ("^%s\n" % back).encode())
    la, lb = session(a, b, name)
    ok(la, "answerer", name)
    ok(lb, "caller", name)
    for n, d in files.items():
        check(read(os.path.join(a.dir, "insec", n)) == d, "%s: %s not intact" % (name, n))
    check(read(os.path.join(b.dir, "insec", "r.zip")) == body(30000, 7), "%s: r.zip not intact" % name)
    for line in expect_a:
        check(line in la, "%s: answerer log lacks %r" % (name, line))
    for line in expect_b:
        check(line in lb, "%s: caller log lacks %r" % (name, line))
    for s in (a, b):
        check(not [x for x in os.listdir(os.path.join(s.dir, "out")) if x.endswith(".stc")],
              "%s: link status left after a good session" % name)
    check(all(read(s) is None for s in srcs + [back]), "%s: sources left" % name)


def case_status_left(root, opt, more):
    name = "link status of a broken session (%s%s)" % (opt or "no option", ", more mail" if more else "")
    a, b = pair(root, b_node="node %s - - %s" % (A, opt), a_node="node %s - - %s" % (B, opt))
    # The last session broke off after our M_GOT for m0.zip: the sender
    # still has the status, the receiver has the file.  (Outside ND mode a
    # status is left by an M_GOT for a file still being offered.)  Its
    # answer is waited for before the batch ends or another file goes.
    put(os.path.join(a.dir, "insec", "m0.zip"), body(20000, 0))
    stc = put(os.path.join(b.dir, "out", "139c0001.stc"), b"m0.zip 20000 %d" % T)
    src = None
    if more:
        src = put(os.path.join(b.dir, "out", "files", "m1.zip"), body(3000, 1))
        put(os.path.join(b.dir, "out", "139c0001.flo"), ("^%s\n" % src).encode())
    la, lb = session(a, b, name)
    ok(la, "answerer", name)
    ok(lb, "caller", name)
    check(not os.path.exists(stc), "%s: status file left" % name)
    check(sorted(os.listdir(os.path.join(a.dir, "insec"))) == ["m0.zip", "m1.zip"][:2 if more else 1],
          "%s: inbound %r" % (name, os.listdir(os.path.join(a.dir, "insec"))))
    check(src is None or read(src) is None, "%s: m1.zip not sent" % name)


def case_receiver_rules(root):
    name = "receiver rules"
    a, b = pair(root, a_extra=["skip !0 *.exe", "skip 0 *.later", "overwrite *.lst",
                               "check-pkthdr bad"])
    ins = os.path.join(a.dir, "insec")
    put(os.path.join(ins, "same.zip"), body(1000, 1), T + 1)
    put(os.path.join(ins, "coll.zip"), b"different file")
    put(os.path.join(ins, "nodes.lst"), b"the old list")
    with open(os.path.join(FIXTURES, "type2.pkt"), "rb") as f:
        pkt = f.read() + body(100, 3)   # origin 2:5020/5, not the caller
    sent = {
        "a.exe": body(500, 2),
        "x.later": body(600, 3),
        "same.zip": body(1000, 1),
        "coll.zip": body(700, 4),
        "nodes.lst": b"new list",
        "0000abcd.pkt": pkt,
    }
    bo = os.path.join(b.dir, "out", "files")
    srcs = {n: put(os.path.join(bo, n), d) for n, d in sent.items()}
    flo = put(os.path.join(b.dir, "out", "139c0001.flo"),
              "".join("^%s\n" % srcs[n] for n in sent).encode())
    la, lb = session(a, b, name)
    ok(la, "answerer", name)
    check(read(os.path.join(ins, "a.exe")) is None, "%s: destructive skip received" % name)
    check(read(srcs["a.exe"]) is None, "%s: destructive skip kept by sender" % name)
    check(read(os.path.join(ins, "x.later")) is None, "%s: skipped file received" % name)
    check(read(srcs["x.later"]) == sent["x.later"], "%s: skipped file lost" % name)
    check(os.path.exists(flo) and ("^" + srcs["x.later"]) in open(flo).read(),
          "%s: skipped file's line not live" % name)
    check("already have same.zip" in la and read(srcs["same.zip"]) is None,
          "%s: already-have not answered" % name)
    check(read(os.path.join(ins, "same.zip.1")) is None, "%s: already-had file stored again" % name)
    check(read(os.path.join(ins, "coll.zip")) == b"different file" and
          read(os.path.join(ins, "coll.zip.1")) == sent["coll.zip"], "%s: collision name" % name)
    check(read(os.path.join(ins, "nodes.lst")) == b"new list" and "(overwrited)" in la,
          "%s: overwrite mask" % name)
    check(read(os.path.join(ins, "0000abcd.bad")) == pkt and "bad pkt addr: 2:5020/5.0" in la,
          "%s: packet header check" % name)


def run_pair_as(a, b, uid):
    """run_pair with the answerer running under another user id (to meet a
    permission failure even when the tests run as root)."""
    import socket
    import subprocess

    sa, sb = socket.socketpair()
    env = dict(os.environ)
    env.pop("SSH_CONNECTION", None)

    def drop():
        if uid is not None:
            os.setgid(uid)
            os.setuid(uid)

    pa = subprocess.Popen(sl.answer_args(a), stdin=sa, stdout=sa, stderr=subprocess.DEVNULL,
                          env=env, preexec_fn=drop)
    pb = subprocess.Popen([sl.CALL_BIN, b.cfg, A], stdin=sb, stdout=sb,
                          stderr=subprocess.DEVNULL, env=env)
    sa.close()
    sb.close()
    return [p.wait(sl.WAIT) for p in (pa, pb)]


def case_local_error(root):
    name = "placement failure"
    a, b = pair(root)
    ins = os.path.join(a.dir, "insec")
    uid = None
    if os.geteuid() == 0:
        uid = 65534
        for d, dirs, files in os.walk(a.dir):
            os.chmod(d, 0o777)
            for f in files:
                os.chmod(os.path.join(d, f), 0o666)
        os.chmod(root, 0o755)
    os.chmod(ins, 0o555)   # the inbound cannot take the file
    data = body(50000, 6)
    src = put(os.path.join(b.dir, "out", "files", "kept.zip"), data)
    flo = put(os.path.join(b.dir, "out", "139c0001.flo"), ("^%s\n" % src).encode())
    rcs = run_pair_as(a, b, uid)
    check(rcs == [0, 0], "%s: exit statuses %r" % (name, rcs))
    la, lb = a.log_text(), b.log_text()
    check("Local error saving file" in lb and "failed" in la, "%s: error not reported" % name)
    check(read(src) == data and read(flo) == ("^%s\n" % src).encode(),
          "%s: sender lost the file" % name)
    tmp = os.path.join(a.dir, "tmp")
    dts = [x for x in os.listdir(tmp) if x.endswith(".dt")]
    check(len(dts) == 1 and read(os.path.join(tmp, dts[0])) == data, "%s: data not kept" % name)
    # Once the inbound is usable the next session completes the file
    # without sending its bytes again.
    os.chmod(ins, 0o777)
    rcs = run_pair_as(a, b, uid)
    check(rcs == [0, 0], "%s: exit statuses %r" % (name, rcs))
    la, lb = a.log_text(), b.log_text()
    check(read(os.path.join(ins, "kept.zip")) == data, "%s: not completed later" % name)
    check("sending kept.zip from 50000" in lb, "%s: bytes sent again" % name)
    check(read(src) is None and os.listdir(tmp) == [], "%s: spool or pair left" % name)


def case_hostile_peer(root):
    name = "hostile peer"
    a, _ = pair(root)
    victim = put(os.path.join(a.dir, "out", "files", "victim.zip"), body(3000, 1))
    flo = put(os.path.join(a.dir, "out", "139c0002.flo"), ("^%s\n" % victim).encode())
    peer = sl.start_answerer(a)
    peer.send(sl.opening(addrs=" " + B) + sl.frame_cmd(sl.M_PWD, "-"))
    _, okf = peer.until(sl.M_OK, timeout=30)
    check(okf is not None, "%s: no M_OK" % name)
    offers = [
        ("..\\x2f..\\x2fescape.txt", b"EVIL!"),
        ("\\x2e\\x2e", b"dots"),
        ("ctl\\x01\\x7fname", b"ctl"),
        ("%2fabs\\x2fpath", b"abs"),
        ("x" * 300, b"long"),
    ]
    for n, d in offers:
        peer.send(sl.frame_cmd(sl.M_FILE, "%s %d %d 0" % (n, len(d), T)) + sl.frame_data(d))
    # Sizes that are no sizes, answers for files never offered, a resend
    # request beyond the end of the one file that was.
    peer.send(sl.frame_cmd(sl.M_FILE, "neg.zip -5 %d 0" % T))
    peer.send(sl.frame_cmd(sl.M_GOT, "victim.zip 1 %d" % T))
    peer.send(sl.frame_cmd(sl.M_GOT, "nothere.zip 5 5"))
    seen, f = peer.until(sl.M_FILE, timeout=30)
    check(f is not None and f[2].startswith(b"victim.zip 3000"), "%s: victim not offered" % name)
    peer.send(sl.frame_cmd(sl.M_GET, "victim.zip 3000 %d 99999" % T))
    peer.until(sl.M_ERR, timeout=30)
    peer.close()
    peer.wait()
    ins = os.path.join(a.dir, "insec")
    placed = sorted(os.listdir(ins))
    check(len(placed) == len(offers), "%s: placed %r" % (name, placed))
    check(all("/" not in x and x not in (".", "..") for x in placed), "%s: bad names %r" % (name, placed))
    check(not os.path.exists(os.path.join(root, "escape.txt")) and
          not os.path.exists(os.path.join(a.dir, "escape.txt")), "%s: file escaped" % name)
    got = b"".join(sorted(read(os.path.join(ins, x)) for x in placed))
    check(got == b"".join(sorted(d for _, d in offers)), "%s: contents" % name)
    check(read(victim) == body(3000, 1) and read(flo) == ("^%s\n" % victim).encode(),
          "%s: unconfirmed file touched" % name)


def case_minfree(root):
    name = "minfree"
    a, b = pair(root, a_extra=["minfree-nonsecure 2000000000"])
    src = put(os.path.join(b.dir, "out", "files", "nospace.zip"), body(5000, 8))
    flo = put(os.path.join(b.dir, "out", "139c0001.flo"), ("^%s\n" % src).encode())
    la, lb = session(a, b, name)
    check("no enough free space" in la, "%s: refusal not logged" % name)
    check("nospace.zip skipped by remote" in lb, "%s: no M_SKIP seen by sender" % name)
    check(read(src) == body(5000, 8) and read(flo) == ("^%s\n" % src).encode(),
          "%s: sender did not keep the file" % name)
    check(os.listdir(os.path.join(a.dir, "insec")) == [], "%s: file stored" % name)


CASES = [
    case_both_ways,
    case_resume,
    lambda r: case_modes(r, "-nr", ["remote is in NR mode"], []),
    lambda r: case_modes(r, "-nd", ["waiting for renaming"],
                         ["Set link status for 2:5020/1.0 to 'm0.zip 20000 1700000000'",
                          "Clean link status for 2:5020/1.0"]),
    *[lambda r, o=o, m=m: case_status_left(r, o, m) for o in ("-nd", "") for m in (False, True)],
    lambda r: case_modes(r, "", ["bzip2 mode is on for text.txt"],
                         ["bzip2 mode is on for text.txt", "Compressed 130000 bytes to"],
                         ["zallow *.txt"]),
    lambda r: case_modes(r, "-nr", ["bzip2 mode is on for text.txt"],
                         ["sending text.txt from 0"], ["zallow *.txt", "zdeny *.zip"]),
    case_receiver_rules,
    case_minfree,
    case_local_error,
    case_hostile_peer,
]


def main():
    for c in CASES:
        root = sl.tempdir()
        before = len(errors)
        try:
            c(root)
        except Exception as e:  # a crash of the test itself is a failure too
            errors.append("%s: %r" % (getattr(c, "__name__", "case"), e))
        if len(errors) == before:
            sl.cleanup(root)
        else:
            print("kept %s for inspection" % root)
    for e in errors:
        print("FAIL:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
