"""Crash consistency of delivery: two systems exchange a few dozen files of
mixed sizes, and either side is killed with SIGKILL at random points of
its sessions.  After every kill, and at the end, nothing may be lost:

  - a file gone from the sender's spool lies complete in the receiver's
    inbound (it was confirmed only once it was there);
  - the inbound proper holds only whole files with the right contents,
    each once;
  - sessions run again until the outbound is empty, after which every
    file is there.

Used by the test suite (a few kill points) and by the script beside the
benchmarks (many)."""

import hashlib
import os
import random
import signal
import time

import e2e


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class crash_run:
    def __init__(self, sc, files=36, seed=None):
        self.rng = random.Random(seed)
        self.a = sc.system("alpha", 5020, 1)
        self.b = sc.system("beta", 5020, 2)
        self.a.add_node(self.b)
        self.b.add_node(self.a)
        extra = "loglevel 4\ntimeout 20\noblksize 4096\n"
        self.a.write_config(extra=extra)
        self.b.write_config(extra=extra)
        self.want = {}
        self.files = files
        self.generation = 0
        self.add_files()
        self.kills = 0
        self.during = 0  # kills that hit a running session
        self.estimate = 0.5  # seconds a whole session takes, as seen

    def add_files(self):
        """Queues a new set of files (a new generation of names)."""
        g = self.generation
        self.generation += 1
        for i in range(self.files):
            # Empty, small, a few frames, and up to a few megabytes;
            # packets too, whose partials are never resumed.
            size = self.rng.choice([0, 1, 100, 4095, 4096, 30000, 200000, 1 << 20,
                                    3 << 20]) + self.rng.randrange(0, 64)
            name = "g%dm%02d.%s" % (g, i, "pkt" if i % 6 == 0 else "bin")
            data = os.urandom(size)
            path = self.a.queue_file(self.b, name, data, action="^")
            self.want[name] = (path, hashlib.sha256(data).hexdigest())

    def start_beta(self):
        self.b.start("-s")
        e2e.wait_port(self.b.port)

    def check(self, when):
        """The invariants that hold after any kill."""
        inbound = {}
        for name in os.listdir(self.b.inbound):
            p = os.path.join(self.b.inbound, name)
            if os.path.isfile(p):
                inbound[name] = digest(p)
        for name, got in inbound.items():
            e2e.check(name in self.want, "%s: stray file %s in the inbound" % (when, name))
            e2e.check(got == self.want[name][1], "%s: %s in the inbound is not whole" % (when, name))
        for name, (path, _) in self.want.items():
            if not os.path.exists(path):
                e2e.check(name in inbound,
                          "%s: %s left the outbound but is not in the inbound" % (when, name))
        return inbound

    def session_with_kill(self):
        """One call from alpha; one side is killed after a random delay
        within the time a whole session has been taking (the session may
        still end first)."""
        delay = self.rng.uniform(0, self.estimate)
        victim = self.rng.choice(["alpha", "beta"])
        t0 = time.monotonic()
        self.a.start("-p", "-r")
        deadline = t0 + delay
        while time.monotonic() < deadline and self.a.proc.poll() is None:
            time.sleep(0.002)
        if self.a.proc.poll() is None:
            self.during += 1
        else:
            # Ended before the kill: sessions take this long.
            self.estimate = max(0.05, 0.5 * self.estimate + 0.5 * (time.monotonic() - t0))
        if victim == "beta":
            self.b.proc.send_signal(signal.SIGKILL)
            self.b.proc.wait()
            try:
                self.a.proc.wait(timeout=60)
            except Exception:
                self.a.kill()
            self.start_beta()
        else:
            if self.a.proc.poll() is None:
                self.a.proc.send_signal(signal.SIGKILL)
            self.a.proc.wait()
        self.kills += 1
        self.check("after kill %d (%s at %.3f s)" % (self.kills, victim, delay))

    def outbound_empty(self):
        return not os.path.exists(self.a.flo_path(self.b)) and \
            not any(os.path.exists(p) for p, _ in self.want.values())

    def run(self, kills):
        self.start_beta()
        for _ in range(kills):
            if self.outbound_empty():
                # Everything went through before the kills ran out.
                self.add_files()
            self.session_with_kill()
        for attempt in range(20):
            if self.outbound_empty():
                break
            rc = self.a.run("-p", "-r", timeout=120)
            self.check("after clean session %d (status %s)" % (attempt + 1, rc))
        if not self.outbound_empty():
            flags = []
            for path in self.a.flags_left() + self.b.flags_left():
                with open(path, "rb") as f:
                    flags.append("%s %r" % (path, f.read(100)))
            e2e.fail("the outbound empties after the kills (busy flags left: %s)"
                     % ("; ".join(flags) or "none"))
        inbound = self.check("at the end")
        e2e.check(sorted(inbound) == sorted(self.want),
                  "every file arrived once: missing %r" % sorted(set(self.want) - set(inbound)))
        left = [n for n in os.listdir(self.b.temp) if n.lower().endswith((".dt", ".hr"))]
        self.b.stop()
        return self.kills, left
