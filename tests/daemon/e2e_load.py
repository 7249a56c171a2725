"""Load and bad input: 100 clients at once that send nothing, clients that
send garbage and hang up. The daemon keeps serving a real session in the
meantime, holds no busy flag of a dead session, and its thread and
descriptor counts return to where they started."""

import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, run_test, wait_for  # noqa: E402


def counts(pid):
    return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))


GARBAGE = [
    b"",                                   # connect and hang up
    b"\x00",                               # half a frame header
    b"\xff\xff" + b"A" * 100,              # a command frame longer than sent
    b"\x80\x05\x01" + b"2:1/1",            # M_ADR before anything else
    b"\x80\x01\x63",                       # unknown message id
    b"GET / HTTP/1.0\r\n\r\n",             # not the protocol at all
    os.urandom(5000),
]


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a.add_node(b)
    b.add_node(a)
    a.write_config()
    b.write_config(extra="maxservers 1000\n")
    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    pid = b.proc.pid
    base = counts(pid)

    idle = []
    for _ in range(100):
        s = socket.create_connection(("127.0.0.1", b.port), timeout=10)
        idle.append(s)
    wait_for(lambda: b.log_text().count("incoming from 127.0.0.1") >= 100, 60,
             "all idle clients to be accepted")

    for data in GARBAGE * 3:
        s = socket.create_connection(("127.0.0.1", b.port), timeout=10)
        if data:
            try:
                s.sendall(data)
            except OSError:
                pass
        s.close()

    # A real session goes through while all of that is going on.
    a.queue_file(b, "under-load.txt", b"still served\n", action="^")
    check(a.run("-p") == 0, "a poll under load ends with status 0")
    check(b.received() == ["under-load.txt"], "the session under load delivered its file")

    for s in idle:
        s.close()
    wait_for(lambda: counts(pid) == base, 60,
             "thread and descriptor counts to return to %r" % (base,))
    check(not b.flags_left(), "no busy flag of a dead session")
    check(b.proc.poll() is None, "daemon still running")

    # A stop with 100 sessions running: every one of them is unblocked, so
    # the exit handler never has to give up on a thread.
    idle = [socket.create_connection(("127.0.0.1", b.port), timeout=10) for _ in range(100)]
    wait_for(lambda: b.log_text().count("incoming from 127.0.0.1") >= 200 + len(GARBAGE) * 3, 60,
             "the second round of idle clients to be accepted")
    wait_for(lambda: counts(pid)[0] >= base[0] + 100, 60, "100 session threads to run")
    check(b.stop() == 0, "daemon ends with status 0")
    check("exitfunc(): all threads finished" in b.log_text(), "all session threads ended")
    check("threads exit timeout" not in b.log_text(), "no session outlived the exit handler")
    for s in idle:
        s.close()


run_test(test)
