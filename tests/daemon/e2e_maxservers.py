"""An incoming session beyond maxservers is answered with M_BSY; the caller
records it as a failed try and the server keeps serving."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test  # noqa: E402


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a.add_node(b)
    b.add_node(a)
    a.write_config(extra="try 5\n")
    b.write_config(extra="maxservers 0\n")
    a.queue_file(b, "refused.txt", b"not now\n")

    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    check(a.run("-p") == 2, "the refused session makes the poll end with status 2")
    b.wait_log("too many servers")
    check("got M_BSY: Too many servers" in a.log_text(), "caller got M_BSY")
    check(b.received() == [], "nothing received beyond the limit")
    check(os.path.exists(os.path.join(a.files, "refused.txt")), "the file stays queued")
    b.wait_log("downing server...")
    check(b.proc.poll() is None, "server still running")
    check(b.stop() == 0, "server ends with status 0")
    check(not a.flags_left() and not b.flags_left(), "no busy flag left")


run_test(test)
