"""The manual pages render without a single groff or mandoc warning (a
title date mandoc cannot read among them), quorv.conf(5) has an entry for
every keyword the daemon knows (taken from its own configuration dump),
quorv(8) one for every option of its usage text, and the synopsis of -h,
the README and quorv(8) are the same lines."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

QUORV = os.environ["QUORV_BIN"]
SRC = os.environ["QUORV_SOURCE_DIR"]
DOC = os.path.join(SRC, "doc")


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def roff_text(path):
    with open(path) as f:
        return f.read()


def entry_words(roff):
    """The words of every tagged paragraph (.TP/.TQ) heading, with roff
    escapes for the hyphen removed."""
    words = set()
    lines = roff.split("\n")
    for i, line in enumerate(lines[:-1]):
        if line.startswith((".TP", ".TQ")):
            head = lines[i + 1]
            if re.match(r"\.(?:B|BI|BR|I|IR|IB)\s", head):
                for w in re.split(r'[\s",]+', head.split(None, 1)[1]):
                    if w:
                        words.add(w.replace("\\-", "-"))
    return words


pages = sorted(glob.glob(os.path.join(DOC, "*.[1-8]")))
names = sorted(os.path.basename(p) for p in pages)
if names != ["quorv.8", "quorv.conf.5"]:
    fail("manual pages: %s" % names)

for page in pages:
    r = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z", page],
                       capture_output=True, text=True)
    if r.returncode != 0 or r.stderr.strip():
        fail("%s: groff: rc %d\n%s" % (page, r.returncode, r.stderr))
    # The date of the title line in a form mandoc reads (it warns about
    # "December 2026"): an ISO date.
    # mandoc reads the date itself where it is installed (the test command
    # installs it).
    if shutil.which("mandoc"):
        r = subprocess.run(["mandoc", "-Tlint", "-W", "warning", page], capture_output=True,
                           text=True)
        if r.returncode != 0 or r.stdout.strip() or r.stderr.strip():
            fail("%s: mandoc: rc %d\n%s%s" % (page, r.returncode, r.stdout, r.stderr))
    th = roff_text(page).splitlines()[0]
    m = re.match(r'\.TH \S+ \d "([^"]*)"', th)
    if not m or not re.fullmatch(r"\d{4}-\d{2}-\d{2}", m.group(1)):
        fail("%s: title line date is not YYYY-MM-DD: %r" % (page, th))
    for n, line in enumerate(roff_text(page).splitlines(), 1):
        # A blank line or a line opening with a quote is a paragraph or a
        # control line in roff, never the text the author meant.
        if line.strip() == "" or line.startswith("'"):
            fail("%s: line %d: stray blank or quote line" % (page, n))

# Every keyword, in the daemon's own table order, from the dump of a
# minimal configuration.
with tempfile.TemporaryDirectory(prefix="quorv-man-") as d:
    conf = os.path.join(d, "q.conf")
    with open(conf, "w") as f:
        f.write("domain fidonet %s/out 2\naddress 2:5020/1\nsysname s\nsysop o\n"
                "location l\nnodeinfo n\ninbound %s\n" % (d, d))
    r = subprocess.run([QUORV, "-d", conf], capture_output=True, text=True, cwd=d)
    if r.returncode != 0:
        fail("quorv -d: rc %d %s" % (r.returncode, r.stderr))
keywords = [line.split()[0] for line in r.stdout.split("\n")
            if line and not line.startswith(" ")]
if "include" not in keywords or "limit-rate" not in keywords:
    fail("unexpected dump: %s" % r.stdout[:500])
documented = entry_words(roff_text(os.path.join(DOC, "quorv.conf.5")))
missing = [k for k in keywords if k not in documented]
if missing:
    fail("quorv.conf.5 lacks entries for: %s" % " ".join(missing))

# Node options, as the node keyword reads them.
node_options = ["-md", "-nomd", "-nr", "-nd", "-ip", "-sip", "-crypt", "-hc", "-nohc",
                "-noproxy", "-bw", "-4", "-6", "-64", "-46", "-pipe", "-zpref"]
missing = [o for o in node_options if o not in documented]
if missing:
    fail("quorv.conf.5 lacks node options: %s" % " ".join(missing))

# Every option letter of the usage text, and the long ones.
r = subprocess.run([QUORV, "-h"], capture_output=True, text=True)
options = re.findall(r"^  (-\w+)", r.stdout, re.M)
if len(options) < 2:
    fail("no usage text: %r" % r.stdout)
documented = entry_words(roff_text(os.path.join(DOC, "quorv.8")))
missing = [o for o in options + ["--help"] if o not in documented]
if missing:
    fail("quorv.8 lacks entries for: %s" % " ".join(missing))


def words(line):
    return " ".join(line.split())


# The synopsis three ways: the usage text's first lines, the README's block
# under "Running it", and quorv(8) as a reader sees it.
usage = []
for line in r.stdout.split("\n"):
    if line.startswith("usage: "):
        line = line[len("usage: "):]
    elif not line.startswith("       quorv"):
        break
    usage.append(words(line))
with open(os.path.join(SRC, "README.md")) as f:
    readme = f.read()
block = readme.split("## Running it", 1)[-1].split("\n\n")[1]
readme_synopsis = [words(line) for line in block.split("\n")]
r = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=300n",
                    os.path.join(DOC, "quorv.8")], capture_output=True, text=True)
page = r.stdout.replace("\u2010", "-").replace("\u2212", "-")
man_synopsis = [words(line) for line in page.split("SYNOPSIS\n", 1)[-1].split("\n\n")[0]
                .split("\n")]
if len(usage) < 2 or not (usage == readme_synopsis == man_synopsis):
    fail("synopses differ:\n-h:     %r\nREADME: %r\nquorv.8: %r"
         % (usage, readme_synopsis, man_synopsis))
print("ok")
