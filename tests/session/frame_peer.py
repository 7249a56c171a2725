"""A scripted peer against `quorv -i` (and against the calling driver) for
what a second instance never sends: old protocol versions, malformed and
unexpected frames, peers that close or fall silent, and hostile input."""

import hashlib
import hmac
import os
import re
import sys

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402
from sessionlib import frame_cmd, frame_data, M_NUL, M_ADR, M_PWD, M_OK, M_EOB, M_ERR, M_BSY  # noqa: E402

PW = "Zz9secret"


def login(peer, version="quorv/1.1 quorx/1.1", addrs=" 2:5020/2", pwd="-", extra=()):
    peer.send(sl.opening(version, addrs, extra) + frame_cmd(M_PWD, pwd))
    return peer.until(M_OK)


def finish(peer):
    """Ends our batch, answers every M_EOB of the answerer with one of ours
    (it may start further batches), until it closes."""
    peer.send(frame_cmd(M_EOB))
    seen = []
    while True:
        f = peer.frame()
        if f is None:
            return seen
        seen.append(f)
        if f[0] and f[1] == M_EOB:
            peer.send(frame_cmd(M_EOB))


# Each case: name, answerer config extras, script(peer) -> list of errors,
# lines the answerer's log must show, lines it must not show.
def s_v10_single_batch(p):
    _, ok = login(p, version="quorv/1.0 quorx/1.0", extra=[frame_cmd(M_NUL, "FREQ")])
    errs = [] if ok else ["no M_OK"]
    # A 1.0 remote that announced FREQ gets our M_EOB only after its own.
    # Give the answerer a moment in which a wrong M_EOB would go out.
    seen = []
    while True:
        f = p.frame(timeout=0.3)
        if f is None:
            break
        seen.append(f)
    if any(f[0] and f[1] == M_EOB for f in seen):
        errs.append("M_EOB before the remote's own")
    p.send(frame_cmd(M_EOB))
    _, eob = p.until(M_EOB)
    if eob is None:
        errs.append("no M_EOB after the remote's")
    # a 1.0 remote gets no further batch: the answerer ends the session
    if p.frame() is not None:
        errs.append("frames after the batch")
    return errs


def s_zero_len(p):
    p.send(b"\x80\x00")
    _, ok = login(p)
    finish(p)
    return [] if ok else ["no M_OK after a zero-length frame"]


def s_unknown_id(p):
    p.send(frame_cmd(11, "what") + frame_cmd(200))
    _, ok = login(p)
    finish(p)
    return [] if ok else ["no M_OK after unknown ids"]


def s_data_no_file(p):
    p.send(frame_data(b"hello") + frame_data(b""))
    _, ok = login(p)
    p.send(frame_data(b"x" * 32767))
    finish(p)
    return [] if ok else ["no M_OK after stray data frames"]


def s_double_pwd(p):
    _, ok = login(p)
    p.send(frame_cmd(M_PWD, "-"))
    warned = False
    while not warned:
        f = p.frame(timeout=10)
        if f is None:
            break
        warned = f[0] and f[1] == M_NUL and f[2] == b"MSG Warning: double of password is received (M_PWD more one)!"
    finish(p)
    errs = []
    if not ok:
        errs.append("no M_OK")
    if not warned:
        errs.append("no warning frame for the second M_PWD")
    return errs


def s_lower_opts(p):
    _, ok = login(p, extra=[frame_cmd(M_NUL, "OPT nr nd cram-md5-00 crypt gz")])
    finish(p)
    return [] if ok else ["no M_OK"]


def s_close_early(p):
    p.send(sl.opening())
    p.until(M_ADR)
    p.close()
    return []


def s_silent(p):
    # take what it says, say nothing, until it gives up on us
    while p.frame() is not None:
        pass
    return []


def s_truncated(p):
    p.send(sl.opening() + b"\x80\x64\x00abc")
    p.shutdown()
    while p.frame() is not None:
        pass
    return []


def s_long_nul(p):
    _, ok = login(p, extra=[frame_cmd(M_NUL, "SYS " + "y" * 32762)])
    finish(p)
    return [] if ok else ["no M_OK after a 32767-byte frame"]


# 5,000 words in one frame: the caller's own address and its repeats,
# which it already holds (so they count as busy).
def s_many_addrs(p):
    addrs = " 2:5020/2" + " 2:1/1" * 4999
    _, ok = login(p, addrs=addrs)
    finish(p)
    return [] if ok else ["no M_OK for 5,000 addresses"]


def s_bad_addr_tail(p):
    addrs = " 2:1/1" * 4999 + " 2:junk"
    p.send(sl.opening(addrs=addrs))
    _, err = p.until(M_ERR)
    return [] if err and err[2] == b"Bad address" else ["no M_ERR Bad address"]


def s_overflow(p):
    # a number past the 32-bit range is a bad address, not some other node
    p.send(sl.opening(addrs=" 2:5020/2 2:99999999999999999999/1"))
    _, err = p.until(M_ERR)
    return [] if err and err[2] == b"Bad address" else ["no M_ERR Bad address"]


def s_nul_in_text(p):
    _, ok = login(p, addrs=" 2:5020/2\x00 junk:junk")
    finish(p)
    return [] if ok else ["no M_OK when a NUL cuts the address text"]


def opt_reply_case(offer, reply):
    """Our OPT words and the OPT frame the answerer sends with its M_OK."""
    def script(p):
        seen, ok = login(p, extra=[frame_cmd(M_NUL, "OPT " + offer)] if offer else [])
        opts = [f[2].decode() for f in seen if f[0] and f[1] == M_NUL and f[2].startswith(b"OPT ")
                and not f[2].startswith(b"OPT CRAM")]
        finish(p)
        errs = [] if ok else ["no M_OK"]
        if opts != ["OPT " + reply]:
            errs.append("OPT frames %r, expected %r" % (opts, ["OPT " + reply]))
        return errs
    return script


def s_prescan_v10(p):
    # a 1.0 remote gets the traffic figures and one FREQ per waiting request
    seen, ok = login(p, version="quorv/1.0 quorx/1.0")
    nuls = [f[2] for f in seen if f[0] and f[1] == M_NUL]
    trf = [t for t in nuls if t.startswith(b"TRF ")]
    errs = [] if ok else ["no M_OK"]
    if len(trf) != 1 or len(trf[0].split()) != 3:
        errs.append("TRF frames %r" % trf)
    if nuls.count(b"FREQ") != 1:
        errs.append("FREQ frames %r" % nuls)
    p.send(frame_cmd(M_EOB))
    while True:  # confirm the request file it now offers
        f = p.frame()
        if f is None:
            break
        if f[0] and f[1] == 3:
            p.send(frame_cmd(6, b" ".join(f[2].split()[:3])))
    return errs


def empty_key_response(addrs):
    """Presents addresses that empty the session password, then answers the
    challenge with a digest keyed by the empty text."""
    def script(p):
        seen, _ = p.until(M_ADR)
        chal = [f[2] for f in seen if f[0] and f[1] == M_NUL and f[2].startswith(b"OPT CRAM-MD5-")]
        if not chal:
            return ["no challenge offered"]
        c = bytes.fromhex(chal[0][len(b"OPT CRAM-MD5-"):].decode())
        resp = "CRAM-MD5-" + hmac.new(b"", c, hashlib.md5).hexdigest()
        p.send(sl.opening(addrs=addrs) + frame_cmd(M_PWD, resp))
        _, err = p.until(M_ERR)
        return [] if err and err[2] == b"Bad password" else ["no M_ERR Bad password"]
    return script


def time_zone_case(suffix):
    """The TIME text carries the configured offset from UTC."""
    def script(p):
        seen, _ = p.until(M_ADR)
        times = [f[2].decode() for f in seen if f[0] and f[1] == M_NUL and f[2].startswith(b"TIME ")]
        p.close()
        if len(times) != 1 or not re.fullmatch(r"TIME (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [ 1-3][0-9] "
                                               r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                               r"[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] " + re.escape(suffix),
                                               times[0]):
            return ["TIME frames %r, expected the offset %s" % (times, suffix)]
        return []
    return script


def s_file_before_login(p):
    p.send(frame_cmd(M_NUL, "SYS early") + frame_cmd(3, "early.txt 5 1700000000 0") + frame_data(b"early"))
    _, ok = login(p)
    finish(p)
    return [] if ok else ["no M_OK"]


PACKED = [("packed1.bin", [1, 2, 32767, 3, 0, 4096, 32767, 32767, 7, 32766, 5000, 1]),
          ("packed2.bin", [32767, 1, 1, 1, 20000, 32767, 2])]


def packed_content(sizes, seed):
    return bytes((i * 7 + seed + (i >> 9)) & 0xFF for i in range(sum(sizes)))


def s_packed_frames(p):
    """Whole files, many frames of odd sizes each, reach the answerer in
    one write behind their offers; every byte must land in its file."""
    _, ok = login(p)
    if not ok:
        return ["no M_OK"]
    out = b""
    for seed, (name, sizes) in enumerate(PACKED):
        data = packed_content(sizes, seed)
        out += frame_cmd(3, "%s %d 1700000000 0" % (name, len(data)))
        off = 0
        for n in sizes:
            out += frame_data(data[off:off + n])
            off += n
    p.send(out + frame_cmd(M_EOB))
    seen = finish(p)
    got = [f[2].split()[0] for f in seen if f[0] and f[1] == 6]
    return [] if got == [n.encode() for n, _ in PACKED] else ["M_GOT for %r" % got]


def check_packed(system):
    errs = []
    for seed, (name, sizes) in enumerate(PACKED):
        try:
            with open(os.path.join(system.dir, "insec", name), "rb") as f:
                if f.read() != packed_content(sizes, seed):
                    errs.append("%s differs" % name)
        except FileNotFoundError:
            errs.append("%s missing" % name)
    return errs


def make_request(system):
    with open(os.path.join(system.dir, "out", "139c0002.req"), "w") as f:
        f.write("FILES\r\n")


CASES = [
    ("version 1.0 remote with FREQ", [], s_v10_single_batch,
     ["remote uses quorx v.1.0", "Remote claims to have a FREQ for us",
      "done (from 2:5020/2@fidonet, OK"], []),
    ("zero-length command frame", [], s_zero_len,
     ["zero length command from remote (must be at least 1)", "done (from 2:5020/2@fidonet, OK"], []),
    ("unknown message ids", [], s_unknown_id,
     ["unknown msg type from remote: 11", "unknown msg type from remote: 200",
      "done (from 2:5020/2@fidonet, OK"], []),
    ("data frames with no file", [], s_data_no_file,
     ["ignoring data block (5 byte(s))", "ignoring data block (32767 byte(s))",
      "done (from 2:5020/2@fidonet, OK"], []),
    ("second M_PWD", [], s_double_pwd,
     ["Double M_PWD from remote! Ignored.", "done (from 2:5020/2@fidonet, OK"], []),
    ("lower-case option words", [], s_lower_opts,
     ["done (from 2:5020/2@fidonet, OK"],
     ["Remote requests NR mode", "Remote requests ND mode", "Remote requests CRYPT mode",
      "Remote supports GZ mode"]),
    ("frames packed together", [], s_packed_frames,
     ["rcvd: packed1.bin", "rcvd: packed2.bin", "done (from 2:5020/2@fidonet, OK"], []),
    ("peer closes", [], s_close_early,
     ["recv: connection closed by foreign host", "done (from 2:5020/2@fidonet, failed"], []),
    ("peer falls silent", ["timeout 2"], s_silent,
     ["timeout!", "failed"], []),
    ("truncated frame", [], s_truncated,
     ["recv: connection closed by foreign host", "failed"], []),
    ("32767-byte command frame", [], s_long_nul,
     ["done (from 2:5020/2@fidonet, OK"], []),
    ("5,000 addresses", [], s_many_addrs,
     ["addr: 2:1/1@fidonet", "addr: 2:1/1@fidonet (n/a or busy)",
      "done (from 2:5020/2@fidonet, OK"], []),
    ("5,000 addresses, the last one bad", [], s_bad_addr_tail,
     ["remote passed bad address", "failed"], []),
    ("overflowing address numbers", [], s_overflow,
     ["remote passed bad address", "failed"], []),
    ("NUL inside a text", [], s_nul_in_text,
     ["done (from 2:5020/2@fidonet, OK"], ["junk:junk"]),
    ("remote asks for ND without asymmetric ND", [], opt_reply_case("ND", "EXTCMD ND GZ BZ2"),
     ["Remote requests ND mode", "we are in ND mode", "remote is in ND mode"], []),
    ("remote asks for ND with asymmetric ND", [], opt_reply_case("ND NDA", "EXTCMD NDA GZ BZ2"),
     ["Remote requests ND mode", "Remote supports asymmetric ND mode", "we are in ND mode"],
     ["remote is in ND mode"]),
    ("remote offers the rest", [], opt_reply_case("NR EXTCMD GZ BZ2 CRYPT", "EXTCMD GZ BZ2"),
     ["Remote requests NR mode", "Remote supports EXTCMD mode", "Remote supports GZ mode",
      "Remote supports BZ2 mode", "Remote requests CRYPT mode"],
     ["session in CRYPT mode"]),
    ("remote with the NR bug", [], lambda p: (login(p, version="quorv/0.9.3b/Linux quorx/1.0"), finish(p), [])[-1],
     ["remote has NR bug, use workaround"], []),
    ("remote without the NR bug", [], lambda p: (login(p, version="quorv/0.9.5/Linux quorx/1.0"), finish(p), [])[-1],
     ["remote uses quorx v.1.0"], ["remote has NR bug"]),
    ("digest of the empty text after a password-disabled address",
     ["node 2:5020/2 - !"], empty_key_response(" 2:5020/2 2:5020/3"),
     ["Password authentication disabled for node 2:5020/2@fidonet", "incorrect password",
      "failed"], ["pwd protected session"]),
    ("digest of the empty text after inconsistent passwords",
     ["node 2:5020/2 - Pw1one", "node 2:5020/3 - Pw2two"], empty_key_response(" 2:5020/2 2:5020/3"),
     ["inconsistent pwd settings for this node", "incorrect password", "failed"],
     ["pwd protected session", "Pw1one", "Pw2two"]),
    ("file offered before the login", [], s_file_before_login,
     ["M_FILE before login ignored: early.txt 5 1700000000 0", "ignoring data block (5 byte(s))",
      "done (from 2:5020/2@fidonet, OK, S/R: 0/0"], ["early.txt ->"]),
    ("local time east of UTC", ["tzoff 5400"], time_zone_case("+0130"), [], []),
    ("local time west of UTC", ["tzoff -19800"], time_zone_case("-0530"), [], []),
    ("local time at UTC", ["tzoff 0"], time_zone_case("+0000"), [], []),
    ("prescan to a 1.0 remote", ["prescan"], s_prescan_v10,
     ["done (from 2:5020/2@fidonet, OK, S/R: 1/0"], []),
]

SETUP = {"prescan to a 1.0 remote": make_request}
CHECK = {"frames packed together": check_packed}


def run_answer_case(name, extra, script, want, never):
    root = sl.tempdir()
    try:
        a = sl.System(root, "a", "2:5020/1", extra)
        if name in SETUP:
            SETUP[name](a)
        peer = sl.start_answerer(a)
        errs = script(peer)
        peer.close()
        rc = peer.wait()
        log = a.log_text()
        if rc != 0:
            errs.append("exit status %r" % (rc,))
        if name in CHECK:
            errs += CHECK[name](a)
        errs += ["log lacks %r" % w for w in want if w not in log]
        errs += ["log shows %r" % w for w in never if w in log]
        if errs:
            print(log[-5000:])
        return errs
    finally:
        sl.cleanup(root)


def run_long_challenge():
    """The calling side answers a challenge of 200 hex digits with a
    digest over its first 64 bytes."""
    root = sl.tempdir()
    try:
        b = sl.System(root, "b", "2:5020/2", ["node 2:5020/1 - %s" % PW])
        peer = sl.start_caller(b, "2:5020/1")
        hexes = "".join("%02x" % (i % 256) for i in range(100))  # 200 digits
        peer.send(frame_cmd(M_NUL, "OPT CRAM-MD5-" + hexes) + frame_cmd(M_NUL, "VER quorv/1.1 quorx/1.1")
                  + frame_cmd(M_ADR, " 2:5020/1"))
        _, pwd = peer.until(M_PWD)
        errs = []
        want = "CRAM-MD5-" + hmac.new(PW.encode(), bytes.fromhex(hexes[:128]), hashlib.md5).hexdigest()
        if pwd is None or pwd[2].decode() != want:
            errs.append("response %r, expected %r" % (pwd and pwd[2], want))
        peer.send(frame_cmd(M_OK, "secure"))
        peer.send(frame_cmd(M_EOB))
        peer.until(M_EOB)
        peer.close()
        rc = peer.wait()
        if rc != 0:
            errs.append("exit status %r" % (rc,))
        log = b.log_text()
        if PW in log:
            errs.append("password in the log")
        if errs:
            print(log[-5000:])
        return errs
    finally:
        sl.cleanup(root)


def run_unsecure_answer():
    """A calling session whose node has a password stays secure when the
    answerer says non-secure, but the cipher stays off."""
    root = sl.tempdir()
    try:
        b = sl.System(root, "b", "2:5020/2", ["node 2:5020/1 - %s" % PW])
        peer = sl.start_caller(b, "2:5020/1", ["-m"])
        peer.send(frame_cmd(M_NUL, "VER quorv/1.1 quorx/1.1") + frame_cmd(M_ADR, " 2:5020/1"))
        _, pwd = peer.until(M_PWD)
        errs = []
        if pwd is None or pwd[2] != PW.encode():
            errs.append("plain password expected, got %r" % (pwd,))
        peer.send(frame_cmd(M_NUL, "OPT EXTCMD CRYPT") + frame_cmd(M_OK, "non-secure"))
        peer.send(frame_cmd(M_EOB))
        peer.until(M_EOB)
        peer.close()
        if peer.wait() != 0:
            errs.append("exit status")
        log = b.log_text()
        for w in ["Warning: remote set UNSECURE session", "pwd protected session (plain text)",
                  "done (to 2:5020/1@fidonet, OK"]:
            if w not in log:
                errs.append("log lacks %r" % w)
        if "session in CRYPT mode" in log or PW in log:
            errs.append("cipher on or password in the log")
        if errs:
            print(log[-5000:])
        return errs
    finally:
        sl.cleanup(root)


def run_caller_end(name, on_file, want_log, want_files):
    """The calling driver sends a crash-flavoured file; the scripted
    answerer ends the session its own way once the file is offered."""
    root = sl.tempdir()
    try:
        b = sl.System(root, "b", "2:5020/2", ["node 2:5020/1 - -"])
        src = os.path.join(b.dir, "mail.zip")
        with open(src, "wb") as f:
            f.write(b"z" * 5000)
        with open(os.path.join(b.dir, "out", "139c0001.clo"), "w") as f:
            f.write(src + "\n")
        peer = sl.start_caller(b, "2:5020/1")
        peer.send(frame_cmd(M_NUL, "VER quorv/1.1 quorx/1.1") + frame_cmd(M_ADR, " 2:5020/1"))
        peer.until(M_PWD)
        peer.send(frame_cmd(M_NUL, "OPT EXTCMD") + frame_cmd(M_OK, "non-secure"))
        _, offer = peer.until(3)
        errs = [] if offer else ["no M_FILE"]
        if offer:
            on_file(peer, offer[2])
        peer.close()
        if peer.wait() != 0:
            errs.append("exit status")
        log = b.log_text()
        errs += ["log lacks %r" % w for w in want_log if w not in log]
        out = os.listdir(os.path.join(b.dir, "out"))
        errs += ["no %s in the outbound (%r)" % (w, out) for w in want_files if w not in out]
        if errs:
            print(log[-4000:])
        return errs
    finally:
        sl.cleanup(root)


def run_reason_then_gone(frame, want_log):
    """The scripted answerer greets, says why it will not go on and
    closes without reading a byte, while the calling driver still writes:
    the reason it left behind is what the driver reports."""
    root = sl.tempdir()
    try:
        b = sl.System(root, "b", "2:5020/2", ["node 2:5020/1 - -"])
        peer = sl.start_caller(b, "2:5020/1")
        peer.send(frame_cmd(M_NUL, "VER quorv/1.1 quorx/1.1") + frame_cmd(M_ADR, " 2:5020/1") + frame)
        peer.close()
        rc = peer.wait()
        errs = [] if rc == 0 else ["exit status %r" % (rc,)]
        log = b.log_text()
        errs += ["log lacks %r" % w for w in want_log + ["done (to 2:5020/1@fidonet, failed"]
                 if w not in log]
        errs += ["log shows %r" % w for w in ("send: ", "recv: ") if w in log]
        if errs:
            print(log[-4000:])
        return errs
    finally:
        sl.cleanup(root)


REASONS_LEFT_BEHIND = [
    ("M_BSY left behind by a closed answerer", frame_cmd(M_BSY, "Too many servers"),
     ["got M_BSY: Too many servers"]),
    ("M_ERR left behind by a closed answerer", frame_cmd(M_ERR, "Bad password"),
     ["rerror: Bad password"]),
]


def close_at_once(peer, offer):
    pass


def skip_and_end(peer, offer):
    peer.send(frame_cmd(10, b" ".join(offer.split()[:3])) + frame_cmd(M_EOB))
    while True:
        f = peer.frame()
        if f is None:
            return
        if f[0] and f[1] == M_EOB:
            peer.send(frame_cmd(M_EOB))


CALLER_ENDS = [
    ("call broken off during a file", close_at_once,
     ["done (to 2:5020/1@fidonet, failed", "restoring poll with `c' flavour"], ["139c0001.clo"]),
    ("remote skips the file", skip_and_end,
     ["done (to 2:5020/1@fidonet, OK", "holding skipped mail for 3600 sec"],
     ["139c0001.clo", "139c0001.hld"]),
]


def main():
    failed = 0
    for name, extra, script, want, never in CASES:
        errs = run_answer_case(name, extra, script, want, never)
        print("%s: %s" % (name, "ok" if not errs else "FAILED"))
        for e in errs:
            print("    " + e)
        failed += bool(errs)
    for name, on_file, want_log, want_files in CALLER_ENDS:
        errs = run_caller_end(name, on_file, want_log, want_files)
        print("%s: %s" % (name, "ok" if not errs else "FAILED"))
        for e in errs:
            print("    " + e)
        failed += bool(errs)
    for name, frame, want_log in REASONS_LEFT_BEHIND:
        errs = run_reason_then_gone(frame, want_log)
        print("%s: %s" % (name, "ok" if not errs else "FAILED"))
        for e in errs:
            print("    " + e)
        failed += bool(errs)
    for name, fn in (("200-digit challenge", run_long_challenge),
                     ("non-secure answer to a secure call", run_unsecure_answer)):
        errs = fn()
        print("%s: %s" % (name, "ok" if not errs else "FAILED"))
        for e in errs:
            print("    " + e)
        failed += bool(errs)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
