"""Exit statuses a supervisor or a script can trust: a listener that
cannot be bound ends the daemon with status 1 and names the address; a
second daemon on the same configuration refuses to start and leaves the
first one's pid file alone, while a pid file nobody holds (a killed
daemon's, or one whose pid another process now has) is taken over; --check is quiet and 0 on a good
configuration and 1 on a bad one, and warns of a readable passwords file
and of a directory it cannot write to; a stop ends with a line saying so."""

import os
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import QUORV, check, run_test  # noqa: E402


def quorv(*args, env=None, cwd=None):
    return subprocess.run([QUORV] + list(args), capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, env=env, cwd=cwd)


def test_bound_port(sc):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    a = sc.system("alpha-bound", 5020, 1, port=taken.getsockname()[1])
    a.write_config()
    check(a.run("-s") == 1, "a port already bound ends the daemon with status 1")
    check("servmgr bind(): 127.0.0.1:%d: Address already in use" % a.port in a.log_text(),
          "the bind failure names address and port")
    check(not os.path.exists(a.pidfile), "no pid file left behind")
    taken.close()


def test_second_instance(sc):
    a = sc.system("alpha-twice", 5020, 1)
    a.write_config()
    first = a.start("-s")
    a.wait_log("servmgr listen on 127.0.0.1:%d" % a.port)
    with open(a.pidfile) as f:
        check(f.read().strip() == str(first.pid), "the first daemon's pid file")
    second = quorv("-s", a.conf)
    check(second.returncode == 1, "a second daemon exits with status 1: %d" % second.returncode)
    check("already running, pid %d" % first.pid in a.log_text(), "refusal names the pid")
    check(first.poll() is None, "the first daemon runs on")
    with open(a.pidfile) as f:
        check(f.read().strip() == str(first.pid), "the first daemon's pid file is untouched")
    check(a.stop() == 0, "the first daemon stops with status 0")
    check("quorv ended (Interrupted by Close), exit status 0" in a.log_text(),
          "the last line says the stop was a normal one")
    check(not os.path.exists(a.pidfile), "pid file removed by its owner")


def test_stale_pid_file(sc):
    a = sc.system("alpha-stale", 5020, 1)
    a.write_config()
    killed = a.start("-s")
    a.wait_log("servmgr listen on 127.0.0.1:%d" % a.port)
    a.kill()
    check(os.path.exists(a.pidfile), "a killed daemon leaves its pid file")
    CASES = [
        # (what the pid file holds, None: what the killed daemon left;
        #  the log line of the takeover or None)
        (None, "left by pid %d, which no longer holds it; replaced" % killed.pid),
        # A live process that is no daemon of this configuration: this test.
        ("%d\n" % os.getpid(), "left by pid %d, which no longer holds it; replaced" % os.getpid()),
        ("", None),
    ]
    for text, line in CASES:
        if text is not None:
            with open(a.pidfile, "w") as f:
                f.write(text)
        listening = "servmgr listen on 127.0.0.1:%d" % a.port
        before = a.log_text().count("unexpected pid_file")
        seen = a.log_text().count(listening)
        p = a.start("-s")
        a.wait_log(listening, count=seen + 1)
        with open(a.pidfile) as f:
            check(f.read() == "%d\n" % p.pid, "%r: the new daemon's pid file" % text)
        log = a.log_text()
        if line:
            check("unexpected pid_file: %s: %s" % (a.pidfile, line) in log,
                  "%r: the takeover is logged" % text)
        else:
            check(log.count("unexpected pid_file") == before, "an empty file is taken silently")
        check(a.stop() == 0, "%r: the daemon stops with status 0" % text)
        check(not os.path.exists(a.pidfile), "%r: pid file removed by its owner" % text)


def test_check(sc):
    a = sc.system("alpha-check", 5020, 1)
    a.write_config()
    os.chmod(a.conf, 0o644)
    r = quorv("--check", a.conf)
    check(r.returncode == 0 and r.stdout == "" and r.stderr == "",
          "--check of a good configuration: %d %r %r" % (r.returncode, r.stdout, r.stderr))
    check(quorv("-n", a.conf).returncode == 1, "-n keeps its status 1")

    a.write_config(extra="no-such-keyword 1\n")
    r = quorv("--check", a.conf)
    check(r.returncode == 1 and "no-such-keyword: unknown keyword" in r.stderr,
          "--check of a bad configuration: %d %r" % (r.returncode, r.stderr))
    # Standard error is a pipe: plain lines, as journald wants them.
    check("\r" not in r.stderr and " " * 30 not in r.stderr,
          "no carriage return or padding in a pipe: %r" % r.stderr)

    # A log file under a plain file can be opened by nobody, root included.
    blocker = os.path.join(a.dir, "not-a-dir")
    open(blocker, "w").close()
    a.write_config(extra="")
    with open(a.conf) as f:
        text = f.read().replace("log %s" % a.log, "log %s/quorv.log" % blocker)
    with open(a.conf, "w") as f:
        f.write(text)
    r = quorv("--check", a.conf)
    check(r.returncode == 1 and "log file %s/quorv.log cannot be" % blocker in r.stderr,
          "--check reports the log file: %d %r" % (r.returncode, r.stderr))
    r = quorv("-n", a.conf)
    check("log file %s/quorv.log cannot be" % blocker in r.stderr, "-n reports it too")

    pw = os.path.join(a.dir, "passwords")
    with open(pw, "w") as f:
        f.write("2:5020/7 secret\n")
    os.chmod(pw, 0o644)
    a.write_config(extra="passwords %s\n" % pw)
    r = quorv("--check", a.conf)
    check(r.returncode == 0 and "passwords file %s is readable by group or others" % pw in r.stderr,
          "a readable passwords file is a warning: %d %r" % (r.returncode, r.stderr))
    os.chmod(pw, 0o600)
    r = quorv("--check", a.conf)
    check(r.returncode == 0 and r.stderr == "", "a private passwords file: %r" % r.stderr)

    # A directory the daemon cannot write to is a warning that names it; as
    # root every directory is writable, so this step runs as nobody.
    if os.geteuid() == 0:
        a.write_config(extra="")
        os.chmod(sc.root, 0o755)
        os.chown(a.dir, 65534, 65534)  # the log file is nobody's to write
        if os.path.exists(a.log):
            os.unlink(a.log)
        os.chmod(a.conf, 0o644)
        os.chmod(a.inbound, 0o755)

        def nobody():
            os.setgid(65534)
            os.setuid(65534)

        r = subprocess.run([QUORV, "--check", a.conf], capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL, preexec_fn=nobody)
        line = [l for l in r.stderr.splitlines() if "directory not writable" in l]
        check(r.returncode == 0 and len(line) >= 1
              and "%s: line " % a.conf in line[0]
              and "warning: %s: directory not writable: Permission denied" % a.inbound in line[0],
              "a directory nobody may write is a warning with file and line: %d %r"
              % (r.returncode, r.stderr))


run_test(test_bound_port)
run_test(test_second_instance)
run_test(test_stale_pid_file)
run_test(test_check)
