"""Shipped example configurations moved under a temporary root: their
absolute /etc and /var paths are rebased, and what the reader insists on
(directories, the passwords file, the parents of log and pid files) is
created there."""

import os
import re
import shlex
import shutil
import subprocess

SRC = os.environ["QUORV_SOURCE_DIR"]
EXAMPLES = os.path.join(SRC, "examples")

DIR_KEYWORDS = {"inbound", "inbound-nonsecure", "temp-inbound", "filebox", "brakebox"}
FILE_KEYWORDS = {"log", "binlog", "fdinhist", "fdouthist", "pid-file"}
ABSOLUTE = re.compile(r'(^|[\s"])/(etc|var)/', re.M)


def rebase(text, root):
    """Moves every absolute /etc and /var path of text under root."""
    return ABSOLUTE.sub(lambda m: m.group(1) + root + "/" + m.group(2) + "/", text)


def prepare(conf_text, root):
    """Creates the directories and files conf_text needs under root."""
    def path(p):
        return p if os.path.isabs(p) else os.path.join(root, p)

    tls = {}
    for line in conf_text.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        kw = words[0].lower()
        if kw in DIR_KEYWORDS:
            os.makedirs(path(words[1]), exist_ok=True)
        elif kw in FILE_KEYWORDS:
            os.makedirs(os.path.dirname(path(words[1])), exist_ok=True)
        elif kw == "domain" and words[2].lower() != "alias-for":
            os.makedirs(path(words[2]), exist_ok=True)
        elif kw == "passwords":
            os.makedirs(os.path.dirname(path(words[1])), exist_ok=True)
            shutil.copy(os.path.join(EXAMPLES, "quorv.passwords"), path(words[1]))
            # Put in place as a sysop does: readable by its owner only.
            os.chmod(path(words[1]), 0o600)
        elif kw in ("tls-certificate", "tls-key"):
            tls[kw] = path(words[1])
        elif kw == "node":
            positional = [w for w in words[1:] if not (w.startswith("-") and len(w) > 1)]
            for box in positional[4:6]:
                if box != "-":
                    os.makedirs(path(box), exist_ok=True)
    if len(tls) == 2:
        # A certificate of its own, as the README makes one.
        for p in tls.values():
            os.makedirs(os.path.dirname(p), exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=hub.example.net", "-keyout", tls["tls-key"],
                        "-out", tls["tls-certificate"]], check=True, capture_output=True, timeout=60)


def install(name, root):
    """Writes example `name` rebased under root, with its directories;
    returns (path of the configuration, its text)."""
    with open(os.path.join(EXAMPLES, name)) as f:
        text = rebase(f.read(), root)
    prepare(text, root)
    path = os.path.join(root, name)
    with open(path, "w") as f:
        f.write(text)
    return path, text
