#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/.

Each seed is a small input in the real format a target reads (a header, a
reply, a configuration, a description line), so a replay of the corpus
runs every target over the common cases, and a longer run starts from
them.  Inputs found by fuzzing that showed a fault are kept beside these
under names of their own; this script leaves them alone.
"""
import base64
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def addr():
    put("addr", "list", "2:5020/1 2:5020/1.7@fidonet 99:1/2.3@othernet 2:5020/2@fido\n")
    put("addr", "short-forms", "5020/1 /5 .7 3 1.2 2:5020/0 0:0/0.0@fidonet")
    put("addr", "mask", "2:5020/* 2:5020/1 2:5020/2.1 3:1/0@othernet")
    put("addr", "limits", "2147483647:2147483647/2147483647.2147483647@fidonet 2147483648:1/1")
    put("addr", "bad", "2:5020 2:/1 2:5020/1@ @fidonet 2:5020/1.x 2:5020/1@a.b.c")


def names():
    put("names", "plain", "file.zip")
    put("names", "packet", "0000abcd.pkt")
    put("names", "escaped", "my\\x20file\\20name\\x2f..\\x2e.txt")
    put("names", "dots", "..")
    put("names", "control", "EVIL\x01\x07\x1b[31m.txt")
    put("names", "long", "n" * 300 + ".tic")
    put("names", "arcmail", "0000abcd.su0")


def packet_header(onode, dnode, onet, dnet, ozone, dzone, opoint=0, dpoint=0, point=False):
    h = bytearray(58)
    struct.pack_into("<HHHHHHHHHHHH", h, 0, onode, dnode, 2026, 11, 22, 3, 4, 5, 0, 2, onet, dnet)
    h[24] = 0
    h[26:34] = b"SECRET\0\0"
    struct.pack_into("<HH", h, 34, ozone, dzone)
    if point:
        struct.pack_into("<H", h, 38, onet)  # the real net of a point
        struct.pack_into("<H", h, 20, 0xFFFF)
        h[40], h[41] = 0x00, 0x01  # capability word, byte-swapped copy at 44
        h[44], h[45] = 0x01, 0x00
        struct.pack_into("<HHHH", h, 46, ozone, dzone, opoint, dpoint)
    return bytes(h)


def pkthdr():
    with open(os.path.join(HERE, "..", "fixtures", "type2.pkt"), "rb") as f:
        put("pkthdr", "type2", f.read())
    put("pkthdr", "node", packet_header(1, 999, 5020, 5020, 2, 2))
    put("pkthdr", "point", packet_header(1, 999, 5020, 5020, 2, 2, opoint=7, point=True))
    zone_area = bytearray(packet_header(1, 999, 5020, 5020, 2, 2))
    zone_area[24] = ord(")")
    put("pkthdr", "product-zones", bytes(zone_area))
    put("pkthdr", "short", packet_header(1, 999, 5020, 5020, 2, 2)[:40])


def ntlm_challenge(nonce=b"\x01\x23\x45\x67\x89\xab\xcd\xef"):
    msg = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 40)
    msg += struct.pack("<I", 0x00008201) + nonce + b"\0" * 8
    return base64.b64encode(msg).decode()


def ntlm():
    put("ntlm", "challenge", "\x80user/secret/host/DOMAIN\0" + ntlm_challenge() + "\r\n")
    put("ntlm", "user-with-slash", "\x80dom/user/secret/host/DOMAIN\0" + ntlm_challenge() + "\r\n")
    put("ntlm", "small-room", "\x08user/secret/host/DOMAIN\0" + ntlm_challenge())
    put("ntlm", "short-challenge", "\x80user/secret/host/DOMAIN\0TlRMTVNTUAACAAAA")


def proxy():
    ok = "HTTP/1.0 200 Connection established\r\n\r\n"
    put("proxy", "200", "\x00" + ok)
    put("proxy", "200-basic", "\x01HTTP/1.1 200 OK\r\nProxy-agent: test\r\n\r\n")
    put("proxy", "403", "\x01HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    body = "<html>auth needed</html>"
    put("proxy", "407-ntlm",
        "\x02HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: NTLM " + ntlm_challenge() + "\r\n"
        "Content-Length: %d\r\n\r\n%s" % (len(body), body) + ok)
    put("proxy", "200-then-socks", "\x04" + ok + "\x00\x5a\x00\x00\x00\x00\x00\x00")
    put("proxy", "lf-only", "\x00HTTP/1.0 200 OK\n\n")


def socks():
    put("socks", "v4-granted", "\x00\x00\x5a\x00\x00\x00\x00\x00\x00")
    put("socks", "v4-rejected", "\x00\x00\x5b\x00\x00\x00\x00\x00\x00")
    put("socks", "v5-ipv4", "\x01\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50")
    put("socks", "v5-ipv6", "\x05\x05\x00\x05\x00\x00\x04" + "\x00" * 15 + "\x01\x00\x50")
    put("socks", "v5-name", "\x09\x05\x00\x05\x00\x00\x03\x0bexample.net\x00\x50")
    put("socks", "v5-auth", "\x03\x05\x02\x01\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50")
    put("socks", "v5-refused", "\x01\x05\x00\x05\x05\x00\x01\x7f\x00\x00\x01\x00\x50")


BASE = """domain fidonet out 2
address 2:5020/999
address 2:5020/999.1
sysname "Fuzz Node"
sysop "Jane Doe"
location "Somewhere, Earth"
nodeinfo "TCP,INA,CM"
inbound in
inbound-nonsecure in/insecure
temp-inbound tmp
"""


def config():
    put("config", "minimal", BASE)
    put("config", "hub", BASE + """listen *
maxservers 20
minfree 51200
kill-old-partial-files 2w
kill-old-bsy 6h
rescan-delay 30s
try 3
hold 30m
passwords quorv.passwords
send-if-pwd
node 2:5020/101 node101.example.net:24554 - d box - -md -ip
node 2:5020/102 node102.example.net - d -md -bw 64k
node 2:5020/999.2 - - h box
defnode -
filebox fbox
inboundcase lower
rename-style postfix
overwrite nodediff.* *.nda
check-pkthdr all bad
skip unsecure 51200 *
zdeny *.zip *.rar
zallow *
zlevel 6
limit-rate all 32k *
hide-aka 2:5020/999.1 2:*
share 2:5020/500 2:5020/501 2:5020/502
ftrans "f1.n5020.z2.fidonet.net" "127.0.0.1"
exec "!@toss *F *A0" *.pkt *.su?
flag toss.now *.pkt
""")
    put("config", "includes", BASE + """include nodes.conf
#@ nodes.conf
node 2:5020/1 127.0.0.1:24554 secret c -md
include more.conf
#@ more.conf
node 2:5020/2 [::1] - h -nr
proxy 127.0.0.1:3128/user/secret
socks 127.0.0.1:1080/user/secret
""")
    put("config", "errors", BASE + "node 2:5020/1 - - x\nloglevel nine\n")
    put("config", "missing-include", BASE + "include missing.conf\n")
    put("config", "quoting", BASE + 'sysname "a \\"quoted\\" \\x41 %NOTSET% 100%%"\nlocation "# not a comment" # a comment\n')


def partial():
    line = "file.zip 1234 1000000000 2:5020/1@fidonet\n"
    put("partial", "match", "\x00" + line)
    put("partial", "resume-big", "\x08" + line)
    put("partial", "old", "\x12" + line)
    put("partial", "busy-aka", "\x00file.zip 1234 1000000000 2:5020/2@fidonet\n")
    put("partial", "blanks", "\x00my file  name.zip 1234 1000000000 2:5020/1\n")
    put("partial", "other-file", "\x01other.zip 99 1000000000 2:5020/1@fidonet\n")
    put("partial", "garbage", "\x02\x01\x02garbage without numbers")


def history():
    counters = struct.pack(">QQIII", 123456, 654321, 3, 4, 1766400000)
    put("history", "answered", b"\x00" + counters + b"2:5020/1@fidonet\0Remote BBS\0Somewhere\0")
    put("history", "called-failed", b"\x06" + counters + b"2:5020/1\0Remote\0There\0")
    put("history", "wide", b"\x09" + b"\xff" * 28 + b"\xfe\x20" + b"99:1/2.3@othernet\0" + b"S" * 200 + b"\0" + b"L" * 200)


def tryhold():
    reason = b"connection refused"
    put("tryhold", "counts", bytes([5 + len(reason)]) + struct.pack("<HHB", 1, 2, len(reason)) + reason + b"1999999999")
    put("tryhold", "expired", b"\x05\x00\x00\x02\x00\x00" + b"1000000000")
    put("tryhold", "short", b"\x02\x01\x00" + b"junk")
    put("tryhold", "overflow", b"\x00" + b"99999999999999999999999")


M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP = range(11)
CALLING, CRAM, CIPHER, OUTBOUND, SLOW, PIECES = 1, 2, 4, 32, 64, 128


def cmd(mid, text=""):
    payload = bytes([mid]) + text.encode("latin-1")
    return struct.pack(">H", 0x8000 | len(payload)) + payload


def data(chunk):
    return struct.pack(">H", len(chunk)) + chunk


def opening(opt="OPT NDA EXTCMD GZ BZ2"):
    return (cmd(M_NUL, "SYS Remote BBS") + cmd(M_NUL, "ZYZ John Doe") +
            cmd(M_NUL, "LOC Elsewhere") + cmd(M_NUL, "NDL TCP,INA") +
            cmd(M_NUL, "TIME Tue, 22 Dec 2026 10:00:00 +0000") +
            cmd(M_NUL, "VER peer/1.0 quorx/1.1") + cmd(M_NUL, opt))


def files():
    """What a logged-in peer sends: a file in two frames, a packet, the end."""
    body = b"hello, world\n"
    return (cmd(M_FILE, "hello.txt %d 1766400000 0" % len(body)) + data(body[:5]) + data(body[5:]) +
            cmd(M_FILE, "0000abcd.pkt 60 1766400000 0") + data(b"\0" * 18 + b"\2" + b"\0" * 41) +
            cmd(M_GOT, "hello.txt 13 1766400000") + cmd(M_EOB))


def session():
    def put_mode(name, mode, stream):
        put("session", name, bytes([mode]) + stream)

    login = cmd(M_ADR, "2:5020/1@fidonet") + cmd(M_PWD, "secret")
    put_mode("answer-plain", OUTBOUND, opening() + login + files())
    put_mode("answer-cram", CRAM | OUTBOUND, opening() + login + files())
    put_mode("answer-cipher", CRAM | CIPHER | OUTBOUND,
             opening("OPT NDA EXTCMD CRYPT GZ BZ2") + login + files())
    put_mode("answer-cipher-pieces", CRAM | CIPHER | OUTBOUND | PIECES,
             opening("OPT NDA EXTCMD CRYPT GZ BZ2") + login + files())
    # A peer that repeats its password and hardly reads: the answers pile
    # up to the bound of the queued output.
    put_mode("answer-pwd-flood-slow", SLOW,
             opening() + login + cmd(M_PWD, "secret") * 1200 + cmd(M_EOB))
    put_mode("answer-nonsecure", OUTBOUND,
             opening() + cmd(M_ADR, "2:5020/3@fidonet 2:5020/4") + cmd(M_PWD, "-") + files())
    # Without EXTCMD nothing goes compressed: the files of 2:5020/3 go
    # out in batches of frames.
    put_mode("answer-nonsecure-batch", OUTBOUND,
             opening("OPT NDA") + cmd(M_ADR, "2:5020/3@fidonet") + cmd(M_PWD, "-") + files())
    put_mode("answer-md-required", 0, opening() + cmd(M_ADR, "2:5020/2") + cmd(M_PWD, "secret2"))
    put_mode("answer-before-login", 0,
             opening() + cmd(M_FILE, "early.txt 5 0 0") + data(b"early") +
             cmd(M_ADR, "2:5020/1 2:5020/1 3:1/0 2:5020/999") + cmd(M_ADR, "2:5020/3") +
             cmd(M_PWD, "wrong"))
    put_mode("answer-get-skip", OUTBOUND,
             opening() + login + cmd(M_GET, "hello.txt 13 1766400000 5") +
             cmd(M_GOT, "hello.txt 13 1766400000") + cmd(M_SKIP, "0000abcd.pkt 100 1766400000") + cmd(M_NUL, "MSG hi") + cmd(M_EOB))
    # The packet is offered as 5020a000.pkt: asked for again from an
    # offset, then confirmed, so that the spool gives it up.
    put_mode("answer-packet-get-got", OUTBOUND,
             opening() + login + cmd(M_GET, "5020a000.pkt 100 1766400000 40") +
             cmd(M_GOT, "5020a000.pkt 100 1766400000") + cmd(M_GOT, "hello.txt 13 1766400000") +
             cmd(M_EOB))
    # Everything both ways, confirmed, and both batches closed twice: a
    # session that ends well.
    body = b"hello, world\n"
    put_mode("answer-complete", OUTBOUND,
             opening() + login + cmd(M_FILE, "hello.txt 13 1766400000 0") + data(body) +
             cmd(M_GOT, "5020a000.pkt 100 1766400000") + cmd(M_GOT, "hello.txt 13 1766400000") +
             cmd(M_EOB) + cmd(M_EOB))
    put_mode("answer-gz", OUTBOUND, opening() + login +
             cmd(M_FILE, "z.txt 13 1766400000 0 GZ") + data(zlib.compress(b"hello, world\n")) +
             cmd(M_EOB))

    answer = cmd(M_ADR, "2:5020/1@fidonet")
    put_mode("call-plain", CALLING | OUTBOUND, opening() + answer + cmd(M_OK, "secure") + files())
    put_mode("call-plain-slow", CALLING | OUTBOUND | SLOW,
             opening() + answer + cmd(M_OK, "secure") + files())
    put_mode("call-cram", CALLING | OUTBOUND,
             cmd(M_NUL, "OPT CRAM-MD5-0123456789abcdef0123456789abcdef") + opening() + answer +
             cmd(M_OK, "secure") + files())
    put_mode("call-cipher", CALLING | CIPHER | OUTBOUND,
             cmd(M_NUL, "OPT CRAM-MD5-0123456789abcdef0123456789abcdef") +
             opening("OPT EXTCMD CRYPT GZ") + answer + cmd(M_OK, "secure") + files())
    put_mode("call-md-node", CALLING | (1 << 3),
             opening() + cmd(M_ADR, "2:5020/2@fidonet") + cmd(M_OK, "secure") + cmd(M_EOB))
    put_mode("call-nonsecure", CALLING | (2 << 3) | OUTBOUND,
             opening() + cmd(M_ADR, "2:5020/3@fidonet") + cmd(M_OK, "non-secure") + files())
    put_mode("call-packet-skip", CALLING | OUTBOUND,
             opening() + answer + cmd(M_OK, "secure") + cmd(M_SKIP, "5020a000.pkt 100 1766400000") +
             cmd(M_EOB))
    put_mode("call-refused", CALLING, opening() + cmd(M_BSY, "Too many servers"))


def main():
    for gen in (addr, names, pkthdr, ntlm, proxy, socks, config, partial, history, tryhold,
                session):
        gen()


if __name__ == "__main__":
    sys.exit(main())
