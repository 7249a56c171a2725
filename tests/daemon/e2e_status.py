"""The status file parses as JSON while a file is being sent and shows it in
progress, and afterwards counts the session; the metrics file is valid text
exposition format (checked by promtool where it is installed, and always by
the strict reading below)."""

import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import check, fail, run_test, wait_for  # noqa: E402

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\["\\n])*"'
SAMPLE = re.compile(r"^(%s)(\{(?:%s(?:,%s)*,?)?\})? (\S+)( -?\d+)?$" % (NAME, LABEL, LABEL))
VALUE = re.compile(r"^(?:[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)|[+-]?Inf|NaN)$")


def check_exposition(text):
    """The text format, read strictly: every line is a HELP, a TYPE or a
    sample; a family's TYPE comes before its samples and only once; its
    samples stand together; counters are not negative; the text ends in a
    line feed. Returns {metric name: [(labels, value)]}."""
    check(text.endswith("\n"), "metrics end with a line feed")
    types, seen_help, samples, done = {}, set(), {}, set()
    current = None
    for n, line in enumerate(text[:-1].split("\n"), 1):
        where = "metrics line %d: %r" % (n, line)
        check(line != "", where + ": empty line")
        if line.startswith("#"):
            parts = line.split(" ", 3)
            check(len(parts) >= 3 and parts[0] == "#" and parts[1] in ("HELP", "TYPE"), where)
            name = parts[2]
            check(re.fullmatch(NAME, name), where + ": bad name")
            if parts[1] == "TYPE":
                check(len(parts) == 4 and parts[3] in ("counter", "gauge", "untyped", "summary",
                                                       "histogram"), where)
                check(name not in types and name not in samples, where + ": late or second TYPE")
                types[name] = parts[3]
            else:
                check(name not in seen_help and len(parts) == 4 and parts[3], where)
                seen_help.add(name)
            if current != name:
                check(name not in done, where + ": family split")
                if current:
                    done.add(current)
                current = name
            continue
        m = SAMPLE.match(line)
        check(m, where + ": not a sample")
        name, labels, value = m.group(1), m.group(2) or "", m.group(3)
        check(VALUE.match(value), where + ": bad value")
        family = name
        if current != family:
            check(family not in done, where + ": family split")
            if current:
                done.add(current)
            current = family
        check(labels not in [l for l, _ in samples.get(name, [])], where + ": duplicate series")
        if types.get(family) == "counter":
            check(float(value) >= 0, where + ": negative counter")
            check(name.endswith("_total"), where + ": counter without _total")
        samples.setdefault(name, []).append((labels, float(value)))
    for name in samples:
        check(name in types, "metric %s has a TYPE" % name)
    return samples


def read_json(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    try:
        return json.loads(text)
    except ValueError as e:
        fail("status file is not JSON (%s):\n%s" % (e, text))


def test(sc):
    a = sc.system("alpha", 5020, 1)
    b = sc.system("beta", 5020, 2)
    a.add_node(b, options="-bw 128k")
    b.add_node(a)
    status = os.path.join(a.dir, "status.json")
    metrics = os.path.join(a.dir, "quorv.prom")
    a.write_config(extra="status-file %s\nmetrics-file %s\n" % (status, metrics))
    b.write_config()
    size = 768 * 1024
    a.queue_file(b, "big.bin", os.urandom(size), action="^")
    b.start("-s")
    b.wait_log("servmgr listen on 127.0.0.1:%d" % b.port)
    a.start()

    def in_progress():
        doc = read_json(status)
        if not doc:
            return None
        for s in doc["sessions"]:
            tx = s["sending"]
            if s["direction"] == "out" and tx and tx["name"] == "big.bin" and 0 < tx["offset"] < size:
                return doc, s
        return None

    doc, s = wait_for(in_progress, 30, "the status file showing big.bin in progress")
    check(s["remote"] == b.addr + "@fidonet", "remote address shown: %r" % s["remote"])
    check(s["peer_ip"] == "127.0.0.1", "peer IP shown")
    check(s["sending"]["size"] == size, "size of the file in transfer")
    check(0 <= s["sending"]["percent"] <= 100, "progress in percent")
    check(s["receiving"] is None, "nothing being received")
    check(s["bytes_sent"] > 0, "bytes so far include the file in transfer")
    queued = [n for n in doc["queue"]["nodes"] if n["address"] == b.addr + "@fidonet"]
    check(queued and queued[0]["files"]["count"] == 1, "the queue shows beta's file: %r" % doc["queue"])
    for key in ("sessions_ok", "bytes_sent", "files_received"):
        check(key in doc["counters"], "counter %s" % key)

    a.wait_log("done (", 60)
    def counted():
        doc = read_json(status)
        return doc if doc and doc["counters"]["sessions_ok"] == 1 and not doc["sessions"] else None
    doc = wait_for(counted, 10, "the status file counting the ended session")
    check(doc["counters"]["files_sent"] == 1, "one file sent")
    check(doc["counters"]["bytes_sent"] == size, "its bytes counted")
    check(doc["counters"]["sessions_outgoing"] == 1, "an outgoing session")

    def metric_count():
        try:
            text = open(metrics).read()
        except FileNotFoundError:
            return None
        return text if 'quorv_sessions_total{outcome="ok"} 1\n' in text else None
    text = wait_for(metric_count, 10, "the metrics file counting the session")
    samples = check_exposition(text)
    check(('{direction="sent"}', float(size)) in samples["quorv_bytes_total"], "bytes in metrics")
    promtool = shutil.which("promtool")
    if promtool:
        r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
        check(r.returncode == 0, "promtool check metrics: %s%s" % (r.stdout, r.stderr))
    a.stop()
    b.stop()


run_test(test)
