"""SIGTERM in the middle of a transfer: the process ends within five
seconds, leaves no busy flag and no pid file, and the next session resumes
the partial file instead of starting it again."""

import os
import signal
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test, wait_for  # noqa: E402


def partial_bytes(sys_):
    total = 0
    for f in os.listdir(sys_.temp):
        p = os.path.join(sys_.temp, f)
        if os.path.isfile(p):
            total = max(total, os.path.getsize(p))
    return total


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    # A slow sender, so the signal finds the transfer running.
    a.add_node(b, options="-bw 32k")
    b.add_node(a)
    a.write_config()
    b.write_config()
    data = os.urandom(3 * 1024 * 1024)
    a.queue_file(b, "big.bin", data, action="^")

    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    a.start()
    wait_for(lambda: partial_bytes(b) > 64 * 1024, 60, "the transfer to be under way")

    a.proc.send_signal(signal.SIGTERM)
    rc = a.proc.wait(timeout=60)
    check(rc == 0, "SIGTERM ends the daemon with status 0 (got %r)" % rc)
    # Every thread ended when its socket was broken: the exit handler did
    # not have to give up on one (it would after four idle seconds).
    check("exitfunc(): all threads finished" in a.log_text(), "all threads ended")
    check("threads exit timeout" not in a.log_text(), "no thread outlived the exit handler")
    check(not a.flags_left(), "no .bsy/.csy left: %r" % a.flags_left())
    check(not os.path.exists(a.pidfile), "pid file removed")
    check(os.path.exists(os.path.join(a.files, "big.bin")), "the unsent file is kept")

    # The receiver notices the end of the session and keeps the partial.
    b.wait_log("receiving of big.bin interrupted at")
    wait_for(lambda: not b.flags_left(), 30, "beta to drop its busy flag")
    kept = partial_bytes(b)
    check(kept > 0, "the partial file is kept for resumption")

    # Full speed now: the next session resumes where the first one stopped.
    a.nodes = []
    a.add_node(b)
    a.write_config()
    check(a.run("-p") == 0, "the resuming poll ends with status 0")
    resumed = [int(n) for n in re.findall(r"have (\d+) byte\(s\) of big\.bin", b.log_text())]
    check(resumed and resumed[-1] > 0, "beta resumed from its partial: %r" % resumed)
    check(b.received() == ["big.bin"], "the file arrived")
    with open(os.path.join(b.inbound, "big.bin"), "rb") as f:
        check(f.read() == data, "the resumed file is intact")
    check(b.stop() == 0, "beta ends with status 0")
    check(not b.flags_left(), "beta leaves no busy flag")


run_test(test)
