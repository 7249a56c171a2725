"""Three configuration faults, through the real binary's -d and --check: a
'%' that ends a word is text (-bw 10k/50% is half the remote's rate, and
dumps as it was written), proxy and socks passwords are masked in the
dump, and a rate too large for its unit is refused as out of range before
it is multiplied (a sanitized build would catch the overflow); --check
fails on an error even where the reading goes on after it."""

import os
import subprocess
import sys
import tempfile

QUORV = os.environ["QUORV_BIN"]


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def run(d, extra, *flags):
    conf = os.path.join(d, "q.conf")
    with open(conf, "w") as f:
        f.write("domain fidonet %s/out 2\naddress 2:5020/1\nsysname s\nsysop o\n"
                "location l\nnodeinfo n\ninbound %s\n%s\n" % (d, d, extra))
    return subprocess.run([QUORV] + list(flags) + [conf], capture_output=True, text=True,
                          timeout=30, cwd=d, stdin=subprocess.DEVNULL)


CASES = [
    # (configuration line, text the dump holds, text it must not hold)
    ("node 2:5020/2 - pw c -bw 10k/50%", " -bw 10k/50%", None),
    ("node 2:5020/2 - pw c -bw 2m/25%", " -bw 2M/25%", None),
    ("sysname 100%", 'sysname                  "100%"', None),
    ("sysname 5%x", 'sysname                  "5%x"', None),
    ('proxy "127.0.0.1:3128/alice/Pr0xyPw"', '"127.0.0.1:3128/alice/********"', "Pr0xyPw"),
    ("socks 127.0.0.1:1080/bob/S0cksPw", '"127.0.0.1:1080/bob/********"', "S0cksPw"),
    ("limit-rate 50% *.pkt", '    all 50% "*.pkt"', None),
]

REFUSED = [
    # (configuration line, message; the reading fails)
    ("limit-rate 9999999999999M *", "9999999999999M: incorrect value"),
    ("limit-rate all 2147483648% *", "2147483648%: incorrect value"),
]

with tempfile.TemporaryDirectory(prefix="quorv-faults-") as d:
    for line, want, never in CASES:
        r = run(d, line, "-d")
        if r.returncode != 0 or want not in r.stdout:
            fail("%s: -d rc %d lacks %r:\n%s%s" % (line, r.returncode, want, r.stdout, r.stderr))
        if never and (never in r.stdout or never in r.stderr):
            fail("%s: -d shows the password" % line)
    for line, message in REFUSED:
        for flag in ("-d", "--check"):
            r = run(d, line, flag)
            if r.returncode != 1 or message not in r.stderr or "runtime error" in r.stderr:
                fail("%s: %s rc %d, %r" % (line, flag, r.returncode, r.stderr))
    # On a node the rate is reported and the reading goes on without it.
    r = run(d, "node 2:5020/2 - pw c -bw 9999999999999M/1k", "-d")
    if ("9999999999999M: incorrect value" not in r.stderr or " -bw -/1k" not in r.stdout
            or "runtime error" in r.stderr):
        fail("-bw out of range: %r\n%s" % (r.stderr, r.stdout))
    # The daemon would run without that limit, but --check says the
    # configuration is not as written.
    r = run(d, "node 2:5020/2 - pw c -bw 9999999999999M/1k", "--check")
    if r.returncode != 1 or "9999999999999M: incorrect value" not in r.stderr:
        fail("--check of a dropped -bw: rc %d %r" % (r.returncode, r.stderr))
    r = run(d, "node 2:5020/2 - pw c -bw 10k/50%", "--check")
    if r.returncode != 0 or r.stderr:
        fail("--check of a good -bw: rc %d %r" % (r.returncode, r.stderr))
print("ok")
