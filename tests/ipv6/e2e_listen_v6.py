"""listen entries with IPv6 hosts: each address gets a socket of its own, so
an IPv6 and an IPv4 listener (also both wildcards) can share a port, and a
listener answers only on the family and address it names."""

import os
import signal
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from v6 import answers, free_port_both, system6  # noqa: E402
from e2e import Scenario, check  # noqa: E402

V6, V4 = (socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")

CASES = [
    # listen line ({p}, {q}: two ports), logged hosts, (address, port) that answer / do not
    dict(listen="*:{p}", logged=["*:{p}"], yes=[(V6, "p"), (V4, "p")], no=[]),
    dict(listen="[::]:{p} 0.0.0.0:{p}", logged=["[::]:{p}", "0.0.0.0:{p}"],
         yes=[(V6, "p"), (V4, "p")], no=[]),
    dict(listen="[::1]:{p} 127.0.0.1:{p}", logged=["[::1]:{p}", "127.0.0.1:{p}"],
         yes=[(V6, "p"), (V4, "p")], no=[]),
    dict(listen="[::1]:{p}", logged=["[::1]:{p}"], yes=[(V6, "p")], no=[(V4, "p")]),
    dict(listen="127.0.0.1:{p}", logged=["127.0.0.1:{p}"], yes=[(V4, "p")], no=[(V6, "p")]),
    dict(listen="[::1] 127.0.0.1:{q}", logged=["[::1]:{p}", "127.0.0.1:{q}"],
         yes=[(V6, "p"), (V4, "q")], no=[(V4, "p"), (V6, "q")]),
]


def run_case(c):
    ports = {"p": free_port_both(), "q": free_port_both()}
    fill = lambda t: t.format(**ports)  # noqa: E731
    what = "listen " + fill(c["listen"])
    with Scenario() as sc:
        try:
            s = system6(sc, "alpha", 5020, 1, port=ports["p"])
            s.listen = fill(c["listen"])
            s.write_config(extra="iport %d" % ports["p"])
            s.start("-s")
            for entry in c["logged"]:
                s.wait_log("servmgr listen on " + fill(entry))
            for (family, host), p in c["yes"]:
                check(answers(family, host, ports[p]), "%s: %s:%d answers" % (what, host, ports[p]))
            for (family, host), p in c["no"]:
                check(not answers(family, host, ports[p]),
                      "%s: nothing on %s:%d" % (what, host, ports[p]))
            check(s.stop(signal.SIGTERM) == 0, what + ": ends with status 0")
            report = s.sanitizer_reports()
            check(not report, "sanitizer report:\n" + report[-4000:])
        except SystemExit as e:
            if e.code:
                sc.failed = True
                print("case: " + what, file=sys.stderr)
            raise


for case in CASES:
    run_case(case)
print("ok")
