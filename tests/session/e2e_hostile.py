"""A hostile remote against `quorv -i`: a second address list after a
non-secure login, an address list of thousands, and a password flood from
a remote that never reads.  Each must leave the daemon bounded and the
spool of other nodes untouched."""

import os
import resource
import sys
import time

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402
from sessionlib import frame_cmd, M_ADR, M_PWD, M_FILE, M_ERR  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_peer import login, finish  # noqa: E402

PROTECTED = "2:5020/9999"
FD_BOUND = 32               # descriptors the answerer may hold in all
RSS_GROWTH_KB = 16 * 1024   # growth of the answerer's peak resident size past the login


def proc_status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


def case_second_adr(root):
    """Logged in without a password, the remote names a protected node:
    refused, and nothing of that node's spool moves."""
    box = os.path.join(root, "box9999")
    os.makedirs(box)
    secret = os.path.join(box, "secret.zip")
    with open(secret, "wb") as f:
        f.write(b"s" * 2000)
    a = sl.System(root, "a", "2:5020/1", ["node %s - Secret9 - %s" % (PROTECTED, box)])
    listed = os.path.join(a.dir, "listed.zip")
    with open(listed, "wb") as f:
        f.write(b"l" * 1000)
    flo = os.path.join(a.dir, "out", "139c270f.flo")
    with open(flo, "w") as f:
        f.write("^%s\n" % listed)
    peer = sl.start_answerer(a)
    seen, ok = login(peer)
    errs = [] if ok else ["no M_OK"]
    peer.send(frame_cmd(M_ADR, " %s@fidonet" % PROTECTED))
    seen += finish(peer)
    peer.close()
    rc = peer.wait()
    if rc != 0:
        errs.append("exit status %r" % (rc,))
    if not any(f[0] and f[1] == M_ERR and f[2] == b"Bad address" for f in seen):
        errs.append("no M_ERR Bad address")
    offers = [f[2] for f in seen if f[0] and f[1] == M_FILE]
    if offers:
        errs.append("files offered: %r" % offers)
    if not os.path.exists(secret) or not os.path.exists(listed) or not os.path.exists(flo):
        errs.append("the protected node's spool was touched")
    log = a.log_text()
    for w in ("second address list from the remote refused", "done (from 2:5020/2@fidonet, failed"):
        if w not in log:
            errs.append("log lacks %r" % w)
    if "addr: %s" % PROTECTED in log:
        errs.append("the protected address was taken")
    return errs, log


def case_address_flood(root):
    """One list of 2,700 addresses in a zone with no outbound yet: a few
    descriptors, no flag, no directory."""
    a = sl.System(root, "a", "2:5020/1")
    before = sorted(os.listdir(a.dir))
    addrs = "".join(" 3:1/%d" % i for i in range(2700))
    peer = sl.start_answerer(a)
    _, ok = login(peer, addrs=addrs)
    errs = [] if ok else ["no M_OK"]
    fds = open_fds(peer.proc.pid)
    finish(peer)
    peer.close()
    rc = peer.wait()
    if rc != 0:
        errs.append("exit status %r" % (rc,))
    if fds is None or fds > FD_BOUND:
        errs.append("%r descriptors open after the login" % (fds,))
    after = sorted(x for x in os.listdir(a.dir) if not x.startswith("log"))
    if after != [x for x in before if not x.startswith("log")]:
        errs.append("directories left: %r" % after)
    if os.listdir(os.path.join(a.dir, "out")):
        errs.append("outbound not empty: %r" % os.listdir(os.path.join(a.dir, "out")))
    log = a.log_text()
    for w in ("remote presented 2700 addresses, only the first 64 are taken",
              "done (from 3:1/0@fidonet, OK"):
        if w not in log:
            errs.append("log lacks %r" % w)
    if "addr: 3:1/64@" in log:
        errs.append("an address past the cap was taken")
    return errs, log


def case_password_flood(root):
    """Logged in, the remote sends password after password and reads
    nothing: the daemon stops reading, stays small and gives up."""
    a = sl.System(root, "a", "2:5020/1", timeout=4)
    # A sanitizer build keeps freed memory back for a while; it must not
    # pass for memory the daemon holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    peer = sl.start_answerer(a, env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=1"})
    _, ok = login(peer)
    errs = [] if ok else ["no M_OK"]
    pid = peer.proc.pid
    base = proc_status(pid, "VmRSS") or 0
    peer.sock.setblocking(False)
    chunk = frame_cmd(M_PWD, "-") * 4096
    sent = 0
    peak = 0
    blocked_since = None
    deadline = time.monotonic() + 30
    pending = b""
    while time.monotonic() < deadline and sent < 2000000:
        if not pending:
            pending = chunk
        try:
            n = peer.sock.send(pending)
            pending = pending[n:]
            sent += n // 3
            blocked_since = None
        except BlockingIOError:
            if blocked_since is None:
                blocked_since = time.monotonic()
            elif time.monotonic() - blocked_since > 2:
                break
            time.sleep(0.01)
        except OSError:
            break
        hwm = proc_status(pid, "VmHWM")
        if hwm:
            peak = max(peak, hwm)
    # still reading nothing: wait for the daemon to give up on us
    end = time.monotonic() + sl.WAIT
    while peer.proc.poll() is None and time.monotonic() < end:
        hwm = proc_status(pid, "VmHWM")
        if hwm:
            peak = max(peak, hwm)
        time.sleep(0.05)
    peer.close()
    rc = peer.wait()
    if rc != 0:
        errs.append("exit status %r" % (rc,))
    if sent >= 2000000:
        errs.append("the daemon took all %d frames" % sent)
    print("password flood: %d frames taken, resident %d kB after the login, peak %d kB"
          % (sent, base, peak))
    if not peak or peak - base > RSS_GROWTH_KB:
        errs.append("peak resident size %r kB, %r kB after the login" % (peak, base))
    log = a.log_text()
    if "reading paused" not in log:
        errs.append("log lacks 'reading paused'")
    if "done (from 2:5020/2@fidonet, failed" not in log:
        errs.append("log lacks the failed summary")
    if log.count("Double M_PWD from remote! Ignored.") > 25:
        errs.append("every password logged")
    return errs, log


def case_descriptor_limit(root):
    """Started with a soft descriptor limit below the hard one, the daemon
    takes the hard one: a full house of sessions, each with the busy flags of
    its address list, needs more than the 1,024 a daemon is usually given."""
    a = sl.System(root, "a", "2:5020/1")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 512:
        return [], ""
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        peer = sl.start_answerer(a)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    _, ok = login(peer)
    errs = [] if ok else ["no M_OK"]
    limits = ""
    try:
        with open("/proc/%d/limits" % peer.proc.pid) as f:
            limits = [l for l in f if l.startswith("Max open files")][0]
    except (OSError, IndexError):
        errs.append("no descriptor limit to read")
    want = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    if limits and limits.split()[3] != want:
        errs.append("soft descriptor limit not raised: %r" % limits.strip())
    finish(peer)
    peer.close()
    peer.wait()
    return errs, a.log_text()


CASES = [
    ("second address list after a non-secure login", case_second_adr),
    ("address flood", case_address_flood),
    ("password flood from a remote that never reads", case_password_flood),
    ("descriptor limit", case_descriptor_limit),
]


def main():
    failed = 0
    for name, fn in CASES:
        root = sl.tempdir()
        try:
            errs, log = fn(root)
        finally:
            sl.cleanup(root)
        print("%s: %s" % (name, "ok" if not errs else "FAILED"))
        for e in errs:
            print("    " + e)
        if errs:
            print(log[-4000:])
        failed += bool(errs)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
