"""Every shipped example configuration is accepted by `quorv -n` once
the directories it names exist: its absolute paths are moved under a
temporary root, the directories the reader checks are created there,
and the passwords file is put in place.  Nothing may be logged as an
error, and the dump must not show a password."""

import glob
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from exampleroot import EXAMPLES, install  # noqa: E402

QUORV = os.environ["QUORV_BIN"]


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


with open(os.path.join(EXAMPLES, "quorv.passwords")) as f:
    entries = [line.split() for line in f if line.strip() and not line.startswith("#")]
secrets = [e[1] for e in entries]
secret_addrs = {e[0] for e in entries}

confs = sorted(glob.glob(os.path.join(EXAMPLES, "*.conf")))
expected = ["hub.conf", "inetd-ssh.conf", "node.conf", "point-proxy.conf", "quorv.conf", "tosser.conf"]
if [os.path.basename(c) for c in confs] != expected:
    fail("examples: %s" % [os.path.basename(c) for c in confs])

env = {k: v for k, v in os.environ.items() if k not in ("QUORV_LOG", "SSH_CONNECTION")}
for conf in confs:
    name = os.path.basename(conf)
    with tempfile.TemporaryDirectory(prefix="quorv-example-") as root:
        path, text = install(name, root)
        env["QUORV_LOG"] = os.path.join(root, "console-fallback.log")

        r = subprocess.run([QUORV, "-n", path], capture_output=True, text=True, cwd=root,
                           env=env, timeout=60)
        if r.returncode != 1 or "Exit on option '-n'" not in r.stderr:
            fail("%s: -n rc %d:\n%s" % (name, r.returncode, r.stderr))
        # Every line the run logged: warnings (?) and fatal lines (!) other
        # than the -n exit itself are faults of the example.
        logs = [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(".log")]
        logged = "".join(open(p, errors="replace").read() for p in logs)
        if "Exit on option '-n'" not in logged:
            fail("%s: no log file got the exit line" % name)
        bad = [line for line in logged.splitlines()
               if line[:1] in ("?", "!") and "Exit on option '-n'" not in line]
        if bad:
            fail("%s: logged problems:\n%s" % (name, "\n".join(bad)))

        r = subprocess.run([QUORV, "-d", path], capture_output=True, text=True, cwd=root,
                           env=env, timeout=60)
        if r.returncode != 0:
            fail("%s: -d rc %d:\n%s" % (name, r.returncode, r.stderr))
        shown = [s for s in secrets if s in r.stdout]
        if shown:
            fail("%s: the dump shows passwords %s" % (name, shown))
        # The passwords file reached every node it names, masked.
        if re.search(r"^passwords\s", text, re.M):
            nodes = r.stdout.split("\nnode ", 1)[1].split("\ndefnode", 1)[0]
            for line in nodes.splitlines()[1:]:
                cols = line.split()
                if cols[0].split("@")[0] in secret_addrs and cols[2] == "-":
                    fail("%s: no password for %s:\n%s" % (name, cols[0], nodes))
print("ok")
