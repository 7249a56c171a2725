"""A node reached through a pipe command: the other side runs as quorv -i
on the command's standard input and output, and mail goes both ways."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import QUORV, check, run_test, wait_for  # noqa: E402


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


def process_gone(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return "\nState:\tZ" in f.read()
    except FileNotFoundError:
        return True


def test_deaf_command(sc):
    """A stop while the pipe command ignores the end of its input: the
    command is asked to stop, so the session ends and nothing waits."""
    a = sc.system("alpha-deaf", 5020, 1)
    b = sc.system("beta-deaf", 5020, 2)
    a.add_node(b, hosts="127.0.0.1", options='-pipe "sleep 600"')
    a.write_config()
    a.queue_file(b, "never.txt", b"nobody reads this\n")
    a.start("-c")
    a.wait_log("External command 'sleep 600' started, pid ")
    pid = int(re.search(r"External command 'sleep 600' started, pid (\d+)", a.log_text()).group(1))
    check(a.stop() == 0, "deaf: daemon ends with status 0")
    check("exitfunc(): all threads finished" in a.log_text(), "deaf: the call thread ended")
    check("threads exit timeout" not in a.log_text(), "deaf: nothing outlived the exit handler")
    wait_for(lambda: process_gone(pid), 10, "the pipe command to end")
    check(not a.flags_left(), "deaf: no busy flag left")


run_test(test)
run_test(test_deaf_command)
