"""-sip with a peer calling from ::1: the answering side accepts it when the
node's host list names ::1 (as a literal or as a name that resolves to it)
and refuses it with "Bad source IP" when the list names only 127.0.0.1."""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from v6 import DUAL_HOST, system6  # noqa: E402
from e2e import Scenario, check  # noqa: E402

CASES = [
    dict(hosts="[::1]", accepted=True),
    dict(hosts="127.0.0.1,[::1]:1", accepted=True),
    dict(hosts=DUAL_HOST, accepted=True),
    dict(hosts="127.0.0.1", accepted=False),
    dict(hosts="[::2]", accepted=False),
]


def run_case(c):
    what = "-sip with host list %r" % c["hosts"]
    with Scenario() as sc:
        try:
            b = system6(sc, "beta", 5020, 2, dual_hosts=True)
            b.listen = "[::1]:%d" % b.port
            a = system6(sc, "alpha", 5020, 1)
            b.add_node(a, hosts=c["hosts"], options="-sip")
            a.add_node(b, hosts="[::1]:%d" % b.port)
            a.write_config()
            b.write_config()
            a.queue_file(b, "mail.txt", b"from ::1\n", action="^")
            b.start("-s")
            b.wait_log("servmgr listen on [::1]:%d" % b.port)
            a.run("-p")
            alog, blog = a.log_text(), b.log_text()
            check("incoming from ::1 (" in blog, what + ": the call came from ::1")
            if c["accepted"]:
                b.wait_log("Remote IP matched")
                check(b.received() == ["mail.txt"], what + ": the mail was taken")
            else:
                b.wait_log("addr: %s@fidonet (not from allowed remote address)" % a.addr)
                check("rerror: Bad source IP" in alog, what + ": the caller was told why")
                check(b.received() == [], what + ": nothing was taken")
            check(b.stop(signal.SIGTERM) == 0, what + ": beta ends with status 0")
            for s in (a, b):
                report = s.sanitizer_reports()
                check(not report, "%s: sanitizer report:\n%s" % (s.name, report[-4000:]))
        except SystemExit as e:
            if e.code:
                sc.failed = True
                print("case: " + what, file=sys.stderr)
            raise


for case in CASES:
    run_case(case)
print("ok")
