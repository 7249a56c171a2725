"""A node reached through a pipe command: the other side runs as quorv -i
on the command's standard input and output, and mail goes both ways."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import QUORV, check, run_test  # noqa: E402


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    # *H and *I reach the command as host and port (checked through a
    # wrapper that records them).
    wrapper = os.path.join(sc.root, "dial.sh")
    args_seen = os.path.join(sc.root, "dial-args")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\necho "$1 $2" > %s\nshift 2\nexec "$@"\n' % args_seen)
    os.chmod(wrapper, 0o755)
    a.add_node(b, hosts="pipehost.example:7777",
               options='-pipe "%s *h *I %s -i %s"' % (wrapper, QUORV, b.conf))
    b.add_node(a)
    # A pipe node is never proxied.
    a.write_config(extra="proxy 127.0.0.1:1\n")
    b.write_config()
    a.queue_file(b, "via-pipe.txt", b"through the pipe\n" * 1000, action="^")
    b.queue_file(a, "back.txt", b"and back\n", action="^")

    check(a.run("-p") == 0, "poll over the pipe ends with status 0")
    with open(args_seen) as f:
        check(f.read().strip() == "pipehost.example 7777", "*H and *I replaced")
    check(b.received() == ["via-pipe.txt"], "beta received through the pipe")
    check(a.received() == ["back.txt"], "alpha received through the pipe")
    check("External command" in a.log_text(), "the command start is logged")
    check("via proxy" not in a.log_text(), "the pipe node was not proxied")
    check(not a.flags_left() and not b.flags_left(), "no busy flag left")


run_test(test)
