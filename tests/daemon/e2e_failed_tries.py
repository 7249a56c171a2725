"""Calls that cannot connect: a refused port and a host that cannot be
resolved both record failed tries, and after `try` of them the node is
held; a held node is not called."""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, free_port, run_test  # noqa: E402


def read_try(path):
    with open(path, "rb") as f:
        data = f.read()
    ok, failed, n = struct.unpack("<HHB", data[:5])
    return ok, failed, data[5:].decode(errors="replace")


CASES = [
    # (name, host list, node options, reason in the try file, log line)
    ("refused", "127.0.0.1:%d" % free_port(), "", os.strerror(111), "failed: " + os.strerror(111)),
    # An IPv6 literal for an IPv4-only node fails inside the resolver,
    # without any lookup leaving the machine.
    ("unresolvable", "[::1]:24554", "-4", "Cannot getaddrinfo", "getaddrinfo failed:"),
]


def test(sc):
    for i, (name, hosts, options, reason, line) in enumerate(CASES):
        a = sc.system("alpha-" + name, 5020, 1)
        b = sc.system("beta-" + name, 5020, 2)
        a.add_node(b, hosts=hosts, options=options)
        a.write_config(extra="try 2\nhold 3600\n")
        a.queue_file(b, "waiting.txt", b"cannot be delivered\n")
        base = a.spool_base(b)

        check(a.run("-p") == 2, name + ": a failed poll ends with status 2")
        check(line in a.log_text(), name + ": failure logged (%s)" % line)
        check("quorv ended (poll run, a call or session failed), exit status 2" in a.log_text(),
              name + ": the last line says why")
        check(read_try(base + ".try") == (0, 1, reason), name + ": first failed try recorded")
        check(not os.path.exists(base + ".hld"), name + ": no hold after one failure")

        check(a.run("-p") == 2, name + ": second failed poll ends with status 2")
        check(read_try(base + ".try") == (0, 0, reason), name + ": counts reset by the hold")
        check(os.path.exists(base + ".hld"), name + ": node held after `try` failures")

        calls = a.log_text().count("call to 2:5020/2")
        check(a.run("-p") == 3, name + ": poll of a held node with mail ends with status 3")
        check(a.log_text().count("call to 2:5020/2") == calls, name + ": held node not called")
        check("2:5020/2@fidonet: mail still waiting, the node is on hold" in a.log_text(),
              name + ": the mail left waiting is named")
        check(not a.flags_left(), name + ": no busy flag left")


def test_host_list_walk(sc):
    """Two items, the first on its own port and the second on oport: both
    are tried in order and each failed connect is a failed try."""
    a = sc.system("alpha-walk", 5020, 1)
    b = sc.system("beta-walk", 5020, 2)
    own, oport = free_port(), free_port()
    a.add_node(b, hosts="127.0.0.1:%d,localhost" % own, options="-4")
    a.write_config(extra="oport %d\ntry 3\nhold 3600\n" % oport)
    a.queue_file(b, "waiting.txt", b"cannot be delivered\n")
    check(a.run("-p") == 2, "walk: the failed poll ends with status 2")
    log = a.log_text()
    first = log.find("trying 127.0.0.1 [127.0.0.1]:%d..." % own)
    second = log.find("trying localhost [127.0.0.1]...")
    check(0 <= first < second, "walk: own port first, then the second host on oport")
    check(read_try(a.spool_base(b) + ".try")[:2] == (0, 2), "walk: one failed try per connect")


def test_connect_timeout(sc):
    """connect-timeout bounds an attempt that the remote never answers: a
    listener whose queue is full drops the handshake."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    port = lst.getsockname()[1]
    fillers = []
    for _ in range(8):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(("127.0.0.1", port))
        fillers.append(f)
    a = sc.system("alpha-timeout", 5020, 1)
    b = sc.system("beta-timeout", 5020, 2)
    a.add_node(b, hosts="127.0.0.1:%d" % port)
    a.write_config(extra="connect-timeout 1\ntry 5\n")
    a.queue_file(b, "waiting.txt", b"cannot be delivered\n")
    check(a.run("-p", timeout=120) == 2, "timeout: the failed poll ends with status 2")
    reason = os.strerror(110)
    check("failed: " + reason in a.log_text(), "timeout: the attempt timed out")
    check(read_try(a.spool_base(b) + ".try") == (0, 1, reason), "timeout: failed try recorded")
    for f in fillers:
        f.close()
    lst.close()


run_test(test)
run_test(test_host_list_walk)
run_test(test_connect_timeout)
