"""Real sessions: `quorv -i` answering the calling-side driver over a
socketpair, one case per way a handshake can go.  Each case lists the log
lines each side must show; no password may reach either log."""

import os
import sys

sys.path.insert(0, os.environ.get("QUORV_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures")))
import sessionlib as sl  # noqa: E402

PW = "Qx7pass9"        # the right password
BAD = "Wr0ngpw5"      # a wrong one
A = "2:5020/1"         # answering system
B = "2:5020/2"         # calling system

# name, answerer node lines, caller node lines, answerer options, caller options,
# lines in the answerer's log, lines in the caller's log, lines in neither,
# environment, answerer extra config, pre-step
CASES = [
    dict(name="no password",
         a_nodes=[], b_nodes=["node %s - -" % A],
         a_log=["done (from 2:5020/2@fidonet, OK", "Remote IP not checked"],
         b_log=["rcvd msg OK non-secure", "done (to 2:5020/1@fidonet, OK"],
         never=["pwd protected session"]),
    dict(name="plain password",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         b_opts=["-m"],
         a_log=["pwd protected session (plain text)", "rcvd msg PWD ********",
                "done (from 2:5020/2@fidonet, OK"],
         b_log=["rcvd msg OK secure", "done (to 2:5020/1@fidonet, OK"]),
    dict(name="cram without cipher",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         b_opts=["-r"],
         a_log=["pwd protected session (MD5)", "done (from 2:5020/2@fidonet, OK"],
         b_log=["Remote requests MD mode", "pwd protected session (MD5)",
                "done (to 2:5020/1@fidonet, OK"],
         never=["session in CRYPT mode"]),
    dict(name="cram with cipher both ways",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         a_log=["Remote requests CRYPT mode", "session in CRYPT mode",
                "rcvd msg EOB", "done (from 2:5020/2@fidonet, OK"],
         b_log=["Remote requests CRYPT mode", "session in CRYPT mode",
                "rcvd msg EOB", "done (to 2:5020/1@fidonet, OK"]),
    dict(name="wrong password",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, BAD)],
         b_opts=["-m"],
         a_log=["incorrect password", "done (from 2:5020/2@fidonet, failed"],
         b_log=["rerror: Bad password", "done (to 2:5020/1@fidonet, failed"]),
    dict(name="wrong cram response",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, BAD)],
         a_log=["incorrect password", "failed"],
         b_log=["rerror: Bad password", "failed"]),
    dict(name="md demanded, caller sends plain text",
         a_nodes=["node %s - %s -md" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         b_opts=["-m"],
         a_log=["Caller does not support MD5", "failed"],
         b_log=["rerror: You must support MD5", "failed"]),
    dict(name="md demanded by caller, answerer offers none",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s -md" % (A, PW)],
         a_opts=["-m"],
         b_log=["CRAM-MD5 is not supported by remote", "failed"]),
    dict(name="password disabled node without -f",
         a_nodes=["node %s - !" % B], b_nodes=["node %s - %s" % (A, PW)],
         b_addr=B + " 2:5020/3", b_opts=["-m"],
         a_log=["Password authentication disabled for node 2:5020/2@fidonet",
                "addr: 2:5020/3@fidonet", "incorrect password", "failed"],
         b_log=["rerror: Bad password"]),
    dict(name="password disabled node, its only address",
         a_nodes=["node %s - !" % B], b_nodes=["node %s - %s" % (A, PW)],
         a_log=["Password authentication disabled for node 2:5020/2@fidonet",
                "no AKAs in common domains or all AKAs are busy", "failed"]),
    dict(name="password disabled node with -f",
         a_nodes=["node %s - !" % B], b_nodes=["node %s - %s" % (A, PW)],
         a_opts=["-f", B],
         a_log=["Session with 2:5020/2@fidonet",
                "Crypt allowed only with password authentication",
                "done (from 2:5020/2@fidonet, OK"],
         b_log=["rcvd msg OK secure", "done (to 2:5020/1@fidonet, OK"],
         never=["session in CRYPT mode"]),
    dict(name="-f with a text that is no address",
         a_nodes=[], b_nodes=["node %s - -" % A],
         a_opts=["-f", "not-an-address"],
         a_log=["`not-an-address' cannot be parsed as a Fido-style address",
                "done (from 2:5020/2@fidonet, OK"]),
    dict(name="busy secure AKA",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         busy=(5020, 2),
         a_log=["Secure AKA 2:5020/2@fidonet busy, drop the session", "failed"],
         b_log=["got M_BSY: Secure AKA 2:5020/2@fidonet busy", "failed"]),
    dict(name="no common AKA",
         a_nodes=[], b_nodes=["node %s - -" % A],
         busy=(5020, 2),
         a_log=["no AKAs in common domains or all AKAs are busy", "failed"],
         b_log=["got M_BSY: No AKAs in common domains or all AKAs are busy", "failed"]),
    dict(name="called AKA missing",
         a_nodes=[], b_nodes=["node 2:5020/9 - -"], call="2:5020/9",
         b_log=["called 2:5020/9@fidonet, but remote has no such AKA", "failed"]),
    dict(name="shared AKA added",
         a_nodes=[], a_extra=["share 2:5020/999 %s" % B], b_nodes=["node %s - -" % A],
         a_log=["shared aka 2:5020/999@fidonet is added", "addr: 2:5020/999@fidonet",
                "done (from 2:5020/2@fidonet, OK"]),
    dict(name="shared AKA presented",
         a_nodes=[], a_extra=["share %s 2:5020/7" % B], b_nodes=["node %s - -" % A],
         a_log=["shared aka `2:5020/2@fidonet' used by node", "all akas was removed as shared",
                "failed"]),
    dict(name="-sip from the listed address",
         a_nodes=["node %s 127.0.0.1 %s -sip" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         a_opts=["-a", "127.0.0.1"],
         a_log=["Remote IP matched", "done (from 2:5020/2@fidonet, OK"]),
    dict(name="-sip from another address",
         a_nodes=["node %s 127.0.0.1 %s -sip" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         a_opts=["-a", "127.0.0.2"],
         a_log=["addr: 2:5020/2@fidonet (not from allowed remote address)", "failed"],
         b_log=["rerror: Bad source IP"]),
    dict(name="-sip address taken from SSH_CONNECTION",
         a_nodes=["node %s 127.0.0.1 %s -sip" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         env={"SSH_CONNECTION": "127.0.0.1 50000 127.0.0.1 22"},
         a_log=["Remote IP matched", "done (from 2:5020/2@fidonet, OK"]),
    dict(name="-ip without password from another address",
         a_nodes=["node %s 127.0.0.1 - -ip" % B], b_nodes=["node %s - -" % A],
         b_addr=B + " 2:5020/3", a_opts=["-a", "127.0.0.2"],
         a_log=["Addr 2:5020/2@fidonet dropped - not from allowed IP", "Remote IP check failed",
                "failed"],
         b_log=["rerror: Bad remote IP"]),
    dict(name="-ip with an unresolvable remote",
         a_nodes=["node %s 127.0.0.1 - -ip" % B], b_nodes=["node %s - -" % A],
         a_log=["done (from 2:5020/2@fidonet, OK"]),
    dict(name="console logging does not reach the peer",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         a_extra=["conlog 12"],
         a_log=["session in CRYPT mode", "done (from 2:5020/2@fidonet, OK"],
         b_log=["done (to 2:5020/1@fidonet, OK"]),
    # the addresses we present, by the remote's addresses
    dict(name="hide-aka for a matching remote", a_addr=A + " 2:5020/11",
         a_nodes=[], a_extra=["hide-aka 2:5020/11 2:5020/2*"], b_nodes=["node %s - -" % A],
         a_log=["hiding aka 2:5020/11@fidonet", "done (from 2:5020/2@fidonet, OK"],
         b_log=["rcvd msg ADR  2:5020/1@fidonet\n"]),
    dict(name="negated hide-aka for a matching remote", a_addr=A + " 2:5020/11",
         a_nodes=[], a_extra=["hide-aka 2:5020/11 !2:5020/2*"], b_nodes=["node %s - -" % A],
         b_log=["rcvd msg ADR  2:5020/1@fidonet 2:5020/11@fidonet\n"],
         never=["hiding aka"]),
    dict(name="present-aka for a matching remote",
         a_nodes=[], a_extra=["present-aka 2:5020/77 2:5020/2.*"], b_nodes=["node %s - -" % A],
         a_log=["presenting aka 2:5020/77@fidonet"],
         b_log=["rcvd msg ADR  2:5020/1@fidonet 2:5020/77@fidonet\n"]),
    # the same handshakes over other transports
    dict(name="cram with cipher over a pipe pair", transport="pipes",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         a_log=["pipe handles are", "session in CRYPT mode", "done (from 2:5020/2@fidonet, OK"],
         b_log=["pipe handles are", "session in CRYPT mode", "done (to 2:5020/1@fidonet, OK"]),
    dict(name="-sip over loopback TCP", transport="tcp",
         a_nodes=["node %s 127.0.0.1 %s -sip" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         a_log=["incoming session with 127.0.0.1", "Remote IP matched",
                "done (from 2:5020/2@fidonet, OK"],
         b_log=["outgoing session with 127.0.0.1", "done (to 2:5020/1@fidonet, OK"]),
    dict(name="-sip over loopback TCP, another host listed", transport="tcp",
         a_nodes=["node %s 127.0.0.2 %s -sip" % (B, PW)], b_nodes=["node %s - %s" % (A, PW)],
         a_log=["addr: 2:5020/2@fidonet (not from allowed remote address)", "failed"],
         b_log=["rerror: Bad source IP"]),
    dict(name="caller checks -sip of the answerer over loopback TCP", transport="tcp",
         a_nodes=["node %s - %s" % (B, PW)], b_nodes=["node %s 127.0.0.2 %s -sip" % (A, PW)],
         b_log=["Addr 2:5020/1@fidonet dropped - not from allowed IP", "failed"]),
]


def run_case(c):
    root = sl.tempdir()
    try:
        a = sl.System(root, "a", c.get("a_addr", A), list(c.get("a_extra", [])) + c["a_nodes"])
        b = sl.System(root, "b", c.get("b_addr", B), c["b_nodes"])
        if "busy" in c:
            a.busy(*c["busy"])
        rcs = sl.run_pair(a, b, c.get("call", A), c.get("a_opts", []), c.get("b_opts", []),
                          c.get("env"), c.get("transport", "socketpair"))
        la, lb = a.log_text(), b.log_text()
        errs = []
        if rcs != [0, 0]:
            errs.append("exit statuses %r" % (rcs,))
        for line in c.get("a_log", []):
            if line not in la:
                errs.append("answerer log lacks %r" % line)
        for line in c.get("b_log", []):
            if line not in lb:
                errs.append("caller log lacks %r" % line)
        for line in c.get("never", []) + [PW, BAD]:
            if line in la or line in lb:
                errs.append("%r appears in a log" % line)
        if errs:
            print("--- answerer log ---\n" + la[-6000:])
            print("--- caller log ---\n" + lb[-6000:])
        return errs
    finally:
        sl.cleanup(root)


if __name__ == "__main__":
    sys.exit(sl.run_cases(CASES, run_case))
