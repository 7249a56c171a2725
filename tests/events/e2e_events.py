"""Events between two real systems: `quorv -i` answering the calling-side
driver over a socketpair.  The answerer runs commands and raises flags for
what it receives, and answers a file request within the same session."""

import os
import sys

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402

PW = "Qx7pass9"
A = "2:5020/1"   # answering system, runs the events
B = "2:5020/2"   # calling system, sends the files


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def both_logs(a, b):
    return "--- answerer log ---\n" + a.log_text()[-6000:] + "\n--- caller log ---\n" + b.log_text()[-6000:]


def case_exec_and_flags(root):
    """Immediate commands run during the session, delayed ones after it in
    reverse order and once each; flags are raised; a name that is not safe
    for the shell never reaches a command."""
    errs = []
    adir = os.path.join(root, "a")
    os.makedirs(adir, exist_ok=True)
    rec = os.path.join(adir, "rec.sh")
    events = os.path.join(adir, "events.txt")
    write(rec, 'printf "%%s\\n" "$*" >> %s\n' % events)
    a = sl.System(root, "a", A, [
        "node %s - %s" % (B, PW),
        'exec "!sh %s imm *F *H" *aaaa.pkt' % rec,
        'exec "sh %s once *A0" *.pkt' % rec,
        'exec "sh %s delayed *F" *.pkt' % rec,
        'exec "!sh %s blank *F" "*blank*"' % rec,
        'exec "sh %s delayed-blank *F" "*blank*"' % rec,
        "flag !%s/now.flg *.pkt" % adir,
        "flag %s/later.flg *.pkt" % adir,
    ])
    b = sl.System(root, "b", B, ["node %s - %s" % (A, PW)])
    files = os.path.join(b.dir, "files")
    os.makedirs(files)
    names = ["0001aaaa.pkt", "0001bbbb.pkt", "has blank.txt"]
    for n in names:
        write(os.path.join(files, n), "data of %s\n" % n)
    write(os.path.join(b.dir, "out", "139c0001.flo"),
          "".join(os.path.join(files, n) + "\n" for n in names))
    rcs = sl.run_pair(a, b, A, ["-a", "127.0.0.1"], ["-m"])
    if rcs != [0, 0]:
        errs.append("exit statuses %r" % (rcs,))
    inb = os.path.join(a.dir, "in")
    pa, pb = os.path.join(inb, names[0]), os.path.join(inb, names[1])
    want = ["imm %s 127.0.0.1" % pa,
            "delayed %s" % pb,
            "delayed %s" % pa,
            "once 2:5020/2@fidonet"]
    got = (read(events) or "").splitlines()
    if got != want:
        errs.append("commands ran as %r, expected %r" % (got, want))
    for flag in ("now.flg", "later.flg"):
        if not os.path.exists(os.path.join(adir, flag)):
            errs.append("flag %s missing" % flag)
    la = a.log_text()
    if "Security problem. Execution aborted..." not in la:
        errs.append("no security message for the blank name")
    done = la.find("done (from 2:5020/2@fidonet, OK")
    imm = la.find("executing `sh %s imm" % rec)
    later = la.find("Running sh %s delayed" % rec)
    if done < 0:
        errs.append("the session did not end well")
    elif not (0 <= imm < done < later):
        errs.append("immediate command not before the end, or delayed not after it")
    if errs:
        print(both_logs(a, b))
    return errs


def case_file_request(root):
    """The caller sends a request; the answerer's request processor reads the
    SRIF file and answers; the files go back in the same session and the
    spool actions follow the predictors."""
    errs = []
    a = sl.System(root, "a", A, ["node %s - %s" % (B, PW)])
    shared = os.path.join(a.dir, "shared")
    os.makedirs(shared)
    for n in ("keep.txt", "gone.zip", "killed.lst"):
        write(os.path.join(shared, n), "contents of %s\n" % n)
    srif_copy = os.path.join(a.dir, "srif.copy")
    proc = os.path.join(a.dir, "freq.sh")
    write(proc,
          'cp "$1" %s\n' % srif_copy
          + "rsp=$(sed -n 's/^ResponseList //p' \"$1\")\n"
          + "printf '+%s/keep.txt\\n=%s/gone.zip\\n-%s/killed.lst\\n' > \"$rsp\"\n"
          % (shared, shared, shared))
    with open(a.cfg, "a") as f:
        f.write('exec "sh %s *S" *.req\n' % proc)
    b = sl.System(root, "b", B, ["node %s - %s" % (A, PW)])
    write(os.path.join(b.dir, "out", "139c0001.req"), "keep.txt\n")
    rcs = sl.run_pair(a, b, A, ["-a", "127.0.0.1"], ["-m"])
    if rcs != [0, 0]:
        errs.append("exit statuses %r" % (rcs,))
    srif = (read(srif_copy) or "").splitlines()
    for line in ("Sysop Sysop b", "AKA 2:5020/2@fidonet", "Baud 115200", "Time -1",
                 "RemoteStatus PROTECTED", "SystemStatus LISTED", "SessionType OTHER"):
        if line not in srif:
            errs.append("SRIF lacks %r (has %r)" % (line, srif))
    if not any(l.startswith("RequestList " + os.path.join(a.dir, "in")) for l in srif):
        errs.append("SRIF has no RequestList in the inbound: %r" % srif)
    for n in ("keep.txt", "gone.zip", "killed.lst"):
        got = read(os.path.join(b.dir, "in", n))
        if got != "contents of %s\n" % n:
            errs.append("caller did not receive %s" % n)
    if not os.path.exists(os.path.join(shared, "keep.txt")):
        errs.append("'+' file was removed")
    for n in ("gone.zip", "killed.lst"):
        if os.path.exists(os.path.join(shared, n)):
            errs.append("%s is still there" % n)
    left = [n for n in os.listdir(os.path.join(a.dir, "out")) if n.endswith((".srf", ".rsp"))]
    if left:
        errs.append("SRIF files left behind: %r" % left)
    if errs:
        print(both_logs(a, b))
    return errs


def case_hostile_names(root):
    """Received names made to break out of a command line: none of them may
    run anything beyond the command itself."""
    errs = []
    adir = os.path.join(root, "a")
    os.makedirs(adir, exist_ok=True)
    pwned = os.path.join(root, "pwned")
    ran = os.path.join(adir, "ran.txt")
    a = sl.System(root, "a", A, [
        "node %s - %s" % (B, PW),
        'exec "!sh -c \\"echo ran >> %s\\" *F" *.pkt' % ran,
        'exec "echo *F >> %s" *.pkt' % ran,
    ])
    b = sl.System(root, "b", B, ["node %s - %s" % (A, PW)])
    files = os.path.join(b.dir, "files")
    os.makedirs(files)
    names = ["a;touch %s;.pkt" % pwned, "$(touch %s).pkt" % pwned.replace("/", "_"),
             "`touch x`.pkt", "q'uote.pkt", 'd"quote.pkt', "a|b.pkt", "a&b.pkt"]
    for n in names:
        write(os.path.join(files, n.replace("/", "_")), "x\n")
    write(os.path.join(b.dir, "out", "139c0001.flo"),
          "".join(os.path.join(files, n.replace("/", "_")) + "\n" for n in names))
    rcs = sl.run_pair(a, b, A, ["-a", "127.0.0.1"], ["-m"])
    if rcs != [0, 0]:
        errs.append("exit statuses %r" % (rcs,))
    got = os.listdir(os.path.join(a.dir, "in"))
    if len(got) != len(names):
        errs.append("received %r" % got)
    if os.path.exists(ran):
        errs.append("a command using a hostile name ran: %r" % read(ran))
    for d in (root, a.dir, b.dir, os.path.join(a.dir, "in")):
        for n in os.listdir(d):
            if n in ("pwned", "x"):
                errs.append("%s/%s was created" % (d, n))
    if a.log_text().count("Security problem. Execution aborted...") != 2 * len(names):
        errs.append("not every hostile name was refused")
    if errs:
        print(both_logs(a, b))
    return errs


def main():
    failed = 0
    for name, fn in (("exec and flags", case_exec_and_flags), ("file request", case_file_request),
                     ("hostile names", case_hostile_names)):
        root = sl.tempdir()
        try:
            errs = fn(root)
        finally:
            sl.cleanup(root)
        print("%s: %s" % (name, "ok" if not errs else "FAILED"))
        for e in errs:
            print("    " + e)
        failed += bool(errs)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
