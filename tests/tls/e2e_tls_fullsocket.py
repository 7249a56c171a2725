"""A TLS call whose socket has a small send buffer, so that the file's
records often meet a full socket in the middle of a batch: what the socket
refuses is offered again, and the file arrives whole, both ways."""

import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "lib"))
sys.path.insert(0, os.path.join(HERE, "lib"))
from e2e import check, free_port, run_test  # noqa: E402
import tlslib  # noqa: E402

CALL = os.path.join(os.environ.get("QUORV_TOOLS_DIR", "."), "quorv_call")


def test(sc):
    certs = os.path.join(sc.root, "certs")
    os.makedirs(certs)
    cert, key = tlslib.self_signed(certs, "server")
    srv = sc.system("server", 5020, 1)
    caller = sc.system("caller", 5020, 2)
    tport = free_port()
    caller.add_node(srv, hosts="127.0.0.1:%d" % tport, options="-tls-pin " + tlslib.fingerprint(cert))
    caller.write_config()
    srv.add_node(caller)
    srv.write_config(extra="listen tls://127.0.0.1:%d\ntls-certificate %s\ntls-key %s\n"
                     % (tport, cert, key))
    up, down = os.urandom(4 << 20), os.urandom(1 << 20)
    caller.queue_file(srv, "up.bin", up, action="^")
    srv.queue_file(caller, "down.bin", down, action="^")
    srv.start("-s")
    srv.wait_log("servmgr listen on tls://127.0.0.1:%d" % tport)

    s = socket.create_connection(("127.0.0.1", tport))
    rc = subprocess.run([CALL, "-t", "-b", "8192", "-a", "127.0.0.1", "-i", str(s.fileno()),
                         "-o", str(s.fileno()), caller.conf, srv.addr],
                        pass_fds=(s.fileno(),), cwd=caller.dir, timeout=120).returncode
    s.close()
    check(rc == 0, "the call ran (status %d)" % rc)
    log = caller.log_text()
    check("OK, S/R: 1/1" in log, "the session is OK")
    check("partially sent" in log, "the socket refused records in the middle of a batch")
    for system, name, data in ((srv, "up.bin", up), (caller, "down.bin", down)):
        with open(os.path.join(system.inbound, name), "rb") as f:
            check(f.read() == data, "%s arrived intact" % name)
    check(srv.stop() == 0, "the server ends with status 0")


run_test(test)
