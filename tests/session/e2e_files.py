"""Real sessions that move files both ways at once: every transport, with
and without the cipher, compression and rate limits.  Each received file
must arrive whole and the sender's flow list must be worked off."""

import hashlib
import os
import sys

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402

PW = "Fx3secret"

# name, transport, caller options, extra lines for both systems, node options,
# lines both logs must show
CASES = [
    dict(name="cipher and bzip2 over a socketpair", extra=["zallow *"],
         logs=["session in CRYPT mode", "bzip2 mode is on for", "Compressed "]),
    dict(name="cipher and compression over loopback TCP", transport="tcp", extra=["zallow *"],
         logs=["session in CRYPT mode", "Compressed "]),
    dict(name="plain over a pipe pair", transport="pipes", call_opts=["-m"],
         logs=["pwd protected session (plain text)"]),
    dict(name="gzip preferred by the node over bzip2", extra=["zallow *"], node_opts=" -zpref gz",
         logs=["gzip mode is on for", "Compressed "], never=["bzip2 mode is on for"]),
    dict(name="compression refused by mask", extra=["zdeny *.bin", "zallow *"],
         logs=["session in CRYPT mode"], never=["bzip2 mode is on for fromB.bin"]),
    dict(name="rate limited both ways", node_opts=" -bw 96k", small=True,
         logs=["rate limit for", "Session send rate limit is 96k cps or 0%"]),
    dict(name="small blocks", extra=["oblksize 128", "zallow *"], small=True,
         logs=["session in CRYPT mode"]),
    dict(name="no password: the non-secure inbound", pw="-", small=True,
         logs=[" OK non-secure"], never=["pwd protected session"]),
    dict(name="send-if-pwd keeps mail from an unprotected caller", pw="-", small=True,
         extra=["send-if-pwd"], a_sends=False, logs=[" OK non-secure"]),
]


def put(system, node, name, data):
    p = os.path.join(system.dir, "files", name)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    with open(os.path.join(system.dir, "out", "139c%04x.flo" % node), "a") as f:
        f.write(p + "\n")
    return hashlib.sha256(data).hexdigest()


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_case(c):
    root = sl.tempdir()
    try:
        extra = list(c.get("extra", []))
        opts = c.get("node_opts", "")
        pw = c.get("pw", PW)
        inbox = "in" if pw != "-" else "insec"
        a = sl.System(root, "a", "2:5020/1", extra + ["node 2:5020/2 - %s%s" % (pw, opts)])
        b = sl.System(root, "b", "2:5020/2", extra + ["node 2:5020/1 - %s%s" % (pw, opts)])
        small = c.get("small")
        text = b"a line of mail that compresses well\n" * (3000 if small else 30000)
        blob = os.urandom(50000 if small else 300000)
        want_b = put(a, 2, "fromA.txt", text)
        want_a = put(b, 1, "fromB.bin", blob)
        want_a2 = put(b, 1, "empty.dat", b"")
        rcs = sl.run_pair(a, b, "2:5020/1", (), c.get("call_opts", []), None,
                          c.get("transport", "socketpair"))
        errs = []
        if rcs != [0, 0]:
            errs.append("exit statuses %r" % (rcs,))
        a_sends = c.get("a_sends", True)
        for system, files in ((a, {"fromB.bin": want_a, "empty.dat": want_a2}),
                              (b, {"fromA.txt": want_b} if a_sends else {})):
            for name, want in files.items():
                p = os.path.join(system.dir, inbox, name)
                if not os.path.exists(p):
                    errs.append("%s did not arrive at %s" % (name, system.dir))
                elif digest_of(p) != want:
                    errs.append("%s arrived damaged" % name)
            left = os.listdir(os.path.join(system.dir, "out"))
            if system is a and not a_sends:
                if left != ["139c0002.flo"] or os.listdir(os.path.join(b.dir, inbox)):
                    errs.append("the answerer sent to an unprotected caller: %r" % left)
            elif left:
                errs.append("spool of %s not worked off: %r" % (system.dir, left))
        la, lb = a.log_text(), b.log_text()
        n = 1 if a_sends else 0
        if "done (from 2:5020/2@fidonet, OK, S/R: %d/2" % n not in la:
            errs.append("answerer summary wrong")
        if "done (to 2:5020/1@fidonet, OK, S/R: 2/%d" % n not in lb:
            errs.append("caller summary wrong")
        for line in c.get("logs", []):
            if line not in la or line not in lb:
                errs.append("a log lacks %r" % line)
        for line in c.get("never", []) + [PW]:
            if line in la or line in lb:
                errs.append("%r in a log" % line)
        if errs:
            print("--- answerer ---\n" + la[-4000:])
            print("--- caller ---\n" + lb[-4000:])
        return errs
    finally:
        sl.cleanup(root)


if __name__ == "__main__":
    sys.exit(sl.run_cases(CASES, run_case))
