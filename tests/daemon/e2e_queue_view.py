"""quorv -Q shows what waits for each node without a running daemon: mail,
files, polls and requests with sizes and flavours, the busy flag, the hold
and the last try; --json gives the same as JSON. Mail for an address no
node line, passwords entry or defnode covers carries a hint, and a running
daemon logs it."""

import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import QUORV, check, run_test  # noqa: E402


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    c = sc.system("gamma", 5020, 3)
    a.add_node(b)
    a.add_node(c)
    box = os.path.join(a.dir, "boxes")
    a.write_config(extra="filebox %s\n" % box)

    # beta: crash mail, a flow list of two files, a request, a session flag.
    write(os.path.join(a.outbound, "139c0002.cut"), b"x" * 100)
    a.queue_file(b, "one.bin", b"1" * 10)
    a.queue_file(b, "two.bin", b"2" * 20)
    write(os.path.join(a.outbound, "139c0002.req"), b"FILES\r\n")
    write(os.path.join(a.outbound, "139c0002.bsy"), b"")
    # gamma: a poll, a hold, a failed try, a file in its file box.
    write(os.path.join(a.outbound, "139c0003.dlo"), b"")
    until = int(time.time()) + 3600
    write(os.path.join(a.outbound, "139c0003.hld"), str(until).encode())
    reason = b"Connection refused"
    write(os.path.join(a.outbound, "139c0003.try"), struct.pack("<HHB", 0, 2, len(reason)) + reason)
    write(os.path.join(box, "2.5020.3.0", "boxed.txt"), b"b" * 7)
    # 2:5020/9: no node line and no defnode.
    write(os.path.join(a.outbound, "139c0009.out"), b"p" * 5)
    before = sorted(os.listdir(a.outbound))

    text = subprocess.run([QUORV, "-Q", a.conf], capture_output=True, text=True, timeout=30)
    check(text.returncode == 0, "-Q ends with status 0: %r" % text.stderr)
    out = text.stdout
    print(out)
    for want in ("2:5020/2@fidonet", "  mail:     1, 100 bytes (crash)",
                 "  files:    2, 30 bytes (normal)", "  requests: 1, 7 bytes",
                 "  busy:     session running", "2:5020/3@fidonet", "  polls:    1 (direct)",
                 "  files:    1, 7 bytes (normal)", "  hold:     until ",
                 "  last try: ", "Connection refused (2 failed in a row)",
                 "2:5020/9@fidonet", "  hint:     no node line and no defnode"):
        check(want in out, "text listing has %r" % want)
    check(out.count("hint:") == 1, "only the unknown address has the hint")

    js = subprocess.run([QUORV, "-Q", "--json", a.conf], capture_output=True, text=True,
                        timeout=30)
    check(js.returncode == 0, "-Q --json ends with status 0")
    nodes = {n["address"]: n for n in json.loads(js.stdout)["nodes"]}
    check(sorted(nodes) == ["2:5020/2@fidonet", "2:5020/3@fidonet", "2:5020/9@fidonet"],
          "every address with something waiting: %r" % sorted(nodes))
    nb, nc, nu = nodes["2:5020/2@fidonet"], nodes["2:5020/3@fidonet"], nodes["2:5020/9@fidonet"]
    check(nb["mail"] == {"count": 1, "bytes": 100, "flavours": ["crash"]}, "beta mail %r" % nb["mail"])
    check(nb["files"] == {"count": 2, "bytes": 30, "flavours": ["normal"]}, "beta files %r" % nb["files"])
    check(nb["requests"] == {"count": 1, "bytes": 7}, "beta request")
    check(nb["busy"] == "session" and nb["hold_until"] is None and nb["last_try"] is None,
          "beta state")
    check(nb["known"] and "hint" not in nb, "beta is known")
    check(nc["polls"] == {"count": 1, "flavours": ["direct"]}, "gamma poll %r" % nc["polls"])
    check(nc["files"]["count"] == 1 and nc["files"]["bytes"] == 7, "gamma file box")
    check(nc["hold_until"] == until, "gamma hold")
    check(nc["last_try"]["reason"] == "Connection refused" and nc["last_try"]["failures"] == 2,
          "gamma last try %r" % nc["last_try"])
    check(nc["busy"] is None, "gamma not busy")
    kinds = sorted(i["kind"] for i in nc["items"])
    check(kinds == ["filebox", "poll"], "gamma items %r" % kinds)
    check(not nu["known"] and "defnode" in nu["hint"], "unknown address hinted")
    check(nu["mail"]["count"] == 1 and nu["mail"]["flavours"] == ["normal"], "unknown mail")
    check(sorted(os.listdir(a.outbound)) == before, "-Q changed nothing in the outbound")

    # A defnode, or an entry of the passwords file, covers the address: its
    # mail is called for, and no hint says otherwise.
    pw = os.path.join(a.dir, "passwords")
    with open(pw, "w") as f:
        f.write("2:5020/9 secret\n")
    os.chmod(pw, 0o600)
    for cover in ("defnode -", "passwords %s" % pw):
        a.write_config(extra="filebox %s\n%s\n" % (box, cover))
        js = subprocess.run([QUORV, "-Q", "--json", a.conf], capture_output=True, text=True,
                            timeout=30)
        nu = {n["address"]: n for n in json.loads(js.stdout)["nodes"]}["2:5020/9@fidonet"]
        check(js.returncode == 0 and nu["known"] and "hint" not in nu,
              "%s: 2:5020/9 is covered: %r" % (cover, nu))

    # The daemon says once per scan that the mail of 2:5020/9 goes nowhere,
    # at the default levels.
    a.write_config(extra="filebox %s\nloglevel 1\n" % box)
    os.remove(os.path.join(a.outbound, "139c0003.hld"))
    a.start("-c")
    a.wait_log("2:5020/9@fidonet: mail waits in the outbound, but no node line or defnode covers it",
               count=2)
    a.stop()


run_test(test)
