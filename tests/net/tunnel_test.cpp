// Tunnel set-up against scripted HTTP proxies and SOCKS servers on loopback.
#include "net/tunnel.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "fake_peer.h"
#include "log_capture.h"
#include "net/base64.h"
#include "net/ntlm.h"

namespace {

using fake::bytes;

// Plays proxy and SOCKS servers from short scripts and checks what tunnel_setup sends them,
// returns, logs and leaves unread. A test builds a fake::peer with a script and parameters
// pointing at it, then run connects, sets up the tunnel, collects the bytes that follow, closes
// and finishes the peer. Scripts store requests in strings captured by reference, and the tests
// read these after finish has been called. Successful scripts send "SESSION" directly behind the
// last reply, so a set-up that reads too much or too little shows up as a changed session text.
struct outcome {
  int rc;
  int err;
  // Stays empty when the set-up fails, because nothing is read then.
  std::string after;  // what the far side sent once the tunnel stood
};

outcome run(fake::peer &srv, const char *host, const char *port, const tunnel_params &p) {
  int fd = srv.connect_client();
  // Cleared so that a value left from connecting cannot pass for the error of the set-up.
  errno = 0;
  int rc = tunnel_setup(fd, host, port, p);
  // Saved at once, since the read and the close below may change errno.
  int err = errno;
  std::string after;
  if (rc == 0)
    after = fake::read_to_close(fd);
  // Some scripts read until the client closes, so the descriptor has to be closed before finish is
  // called.
  close(fd);
  srv.finish();
  return {rc, err, after};
}

// The authorisation text is appended to the address as it stands: "/user/secret" gives
// host:port/user/secret. The tests use no part or one part for plain or basic requests, and four
// parts for a full NTLM exchange.
tunnel_params via_proxy(const fake::peer &srv, const std::string &auth = "") {
  tunnel_params p;
  p.proxy = srv.hostport() + auth;
  p.timeout = 5;
  p.oport = "24554";
  return p;
}

// The tail selects the protocol: an empty one gives SOCKS 4, while one starting with "/" gives
// SOCKS 5, with a user name and password if they follow as in "/user/pass".
tunnel_params via_socks(const fake::peer &srv, const std::string &tail) {
  tunnel_params p;
  p.socks = srv.hostport() + tail;
  p.timeout = 5;
  p.oport = "24554";
  return p;
}

// ---- HTTP proxy ------------------------------------------------------------

TEST(HttpProxy, RequestLines) {
  // The port is passed on as text, so a service name reaches the proxy unresolved. A bare IPv6
  // address gains brackets, since its colons would otherwise run into the port; one that already
  // has them is not wrapped twice.
  struct {
    const char *auth, *host, *port, *request;
  } cases[] = {
      {"", "node.example", "24554", "CONNECT node.example:24554 HTTP/1.0\r\n\r\n"},
      {"", "node.example", "quorx", "CONNECT node.example:quorx HTTP/1.0\r\n\r\n"},
      {"", "::1", "24554", "CONNECT [::1]:24554 HTTP/1.0\r\n\r\n"},
      {"", "[2001:db8::1]", "1", "CONNECT [2001:db8::1]:1 HTTP/1.0\r\n\r\n"},
      {"/user/secret", "n", "24554",
       "CONNECT n:24554 HTTP/1.0\r\nProxy-Authorization: basic dXNlcjpzZWNyZXQ=\r\n\r\n"},
      // A user name alone still gets the separator Basic needs.
      {"/user", "n", "24554", "CONNECT n:24554 HTTP/1.0\r\nProxy-Authorization: basic dXNlcjo=\r\n\r\n"},
      // An empty authorisation part sends no header at all.
      {"/", "n", "24554", "CONNECT n:24554 HTTP/1.0\r\n\r\n"},
  };
  for (auto &c : cases) {
    log_capture log;
    std::string request;
    fake::peer srv([&](int fd) {
      request = fake::read_until(fd, "\r\n\r\n");
      // The session text goes out in the same write as the reply, so the set-up must stop exactly
      // behind the blank line.
      fake::write_all(fd, "HTTP/1.0 200 Connection established\r\n\r\nSESSION");
    });
    auto r = run(srv, c.host, c.port, via_proxy(srv, c.auth));
    EXPECT_TRUE(log.has("connected to proxy " + srv.hostport() + "\n")) << log.text();
    EXPECT_TRUE(log.has("request: CONNECT ")) << log.text();
    // The request is logged, but neither the password nor its encoded form may be. The second
    // string is the common start of both encoded credentials in the table.
    EXPECT_FALSE(log.has("secret") || log.has("dXNlcj")) << log.text();
    EXPECT_EQ(request, c.request) << c.auth << " " << c.host;
    EXPECT_EQ(r.rc, 0) << c.request;
    EXPECT_EQ(r.after, "SESSION") << c.request;
  }
}

TEST(HttpProxy, ReplyJudgedByFirstLine) {
  // Longer than the reply buffer. The expected messages hold only the first 900 of these
  // characters, because the log line is cut as well.
  std::string longline(2000, 'A');
  const std::string rejected = "Connection rejected by proxy (";
  struct {
    // Only a status of exactly 200 in its proper place succeeds: 2000 fails, and so does a 403
    // whose text mentions 200. Bare line feeds are accepted as line ends. The last reply is built
    // with its length, 12 + 1 + 5 + 4 = 22 bytes, so the zero byte stays inside; the 200 behind it
    // must not count.
    std::string reply;
    int rc;
    std::string message;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\nSESSION", 0, ""},
      {"HTTP/1.1 200 OK\nVia: x\n\nSESSION", 0, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", 1,
       rejected + "HTTP/1.1 407 Proxy Authentication Required)"},
      {"HTTP/1.1 403 Not 200 here\r\n\r\n", 1, rejected + "HTTP/1.1 403 Not 200 here)"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 1, rejected + "HTTP/1.1 2000 OK)"},
      {"HTTP/1.0 200 OK", 1, "Connection closed by proxy..."},  // closed before the header ends
      {"", 1, "Connection closed by proxy..."},
      // No line end at all: the buffer fills and is judged (the log line is
      // cut to its own limit).
      {longline, 1, rejected + longline.substr(0, 900)},
      {"HTTP/1.1 407 " + longline + "\r\n\r\n", 1, rejected + "HTTP/1.1 407 " + longline.substr(0, 900)},
      {std::string("HTTP/1.1 407\0 200 \r\n\r\n", 22), 1, rejected + "HTTP/1.1 407)"},
  };
  for (auto &c : cases) {
    log_capture log;
    fake::peer srv([&](int fd) {
      fake::read_until(fd, "\r\n\r\n");
      fake::write_all(fd, c.reply);
    });
    auto r = run(srv, "node.example", "24554", via_proxy(srv));
    EXPECT_EQ(r.rc, c.rc) << c.reply.substr(0, 60);
    if (c.rc) {
      // Each refusal, early close or overlong line is reported to the caller as the same errno;
      // only the log tells them apart.
      EXPECT_EQ(r.err, EACCES) << c.reply.substr(0, 60);
      EXPECT_TRUE(log.has(c.message)) << c.message.substr(0, 60) << "\n" << log.text().substr(0, 400);
    } else {
      EXPECT_EQ(r.after, "SESSION");
      EXPECT_FALSE(log.has("rejected")) << log.text();
    }
  }
}

TEST(HttpProxy, SilentProxyTimesOut) {
  log_capture log;
  // The script writes nothing and keeps the connection open until the client closes, so the
  // timeout is the only way out.
  fake::peer srv([](int fd) { fake::read_to_close(fd); });
  auto p = via_proxy(srv);
  p.timeout = 1;
  auto r = run(srv, "node.example", "24554", p);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, EACCES);
  EXPECT_TRUE(log.has("proxy timeout...")) << log.text();
}

// A fixed challenge makes the client's answers to it fixed too, so they can be compared with
// constant hex strings further down.
const std::uint8_t server_challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Builds the smallest challenge the tests need: 56 zero bytes, then the signature at 0, the
// message type 2 at byte 8 and the server challenge at bytes 24 to 31. The type is a little-endian
// number, so setting its lowest byte is enough.
std::string challenge_b64() {
  std::string m(56, '\0');
  // Eight bytes are copied from seven letters, because the terminating zero is part of the
  // signature.
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 2;
  std::memcpy(m.data() + 24, server_challenge, 8);
  return base64_encode(m);
}

// Returns the text between the header name and the end of its line, or an empty string if the
// header is absent. If the line end is missing, the count becomes very large and substr cuts it to
// the rest of the request.
std::string token_of(const std::string &request) {
  static const std::string h = "Proxy-Authorization: NTLM ";
  auto p = request.find(h);
  if (p == std::string::npos)
    return "";
  p += h.size();
  return request.substr(p, request.find("\r\n", p) - p);
}

std::string hex(const std::uint8_t *p, std::size_t n) {
  std::string s;
  // Two digits and the terminating zero that snprintf writes.
  char b[3];
  for (std::size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

struct ntlm_case {
  std::string challenge_headers;  // the 407's headers after its status line
  // Sent directly behind the headers. The set-up has to skip it, or its bytes would be taken for
  // the start of the second reply.
  std::string body;
  std::string second_reply;  // empty: the second request is not expected
  int rc;
  std::string message;
};

// Both requests travel over one connection: the first carries the NEGOTIATE message, the 407
// brings the challenge, and the second carries the AUTHENTICATE message computed from it. That is
// why the first request asks for keep-alive.
TEST(HttpProxy, NtlmExchange) {
  const std::string ch = challenge_b64();
  std::vector<ntlm_case> cases = {
      {"Proxy-Authenticate: NTLM " + ch + "\r\nContent-Length: 10\r\n\r\n", "0123456789",
       "HTTP/1.1 200 Connection established\r\n\r\nSESSION", 0, ""},
      // A body announced as 2^40 bytes that never comes: waited for at most
      // `timeout`, then the exchange goes on.
      {"Content-Length: 1099511627776\r\nProxy-Authenticate: NTLM " + ch + "\r\n\r\n", "short",
       "HTTP/1.1 200 Connection established\r\n\r\nSESSION", 0, ""},
      // Wrong credentials: the proxy refuses the AUTHENTICATE.
      {"Proxy-Authenticate: NTLM " + ch + "\r\n\r\n", "", "HTTP/1.1 407 Denied\r\n\r\n", 1,
       "Connection rejected by proxy (HTTP/1.1 407 Denied)"},
      // Challenges that carry no server challenge end the set-up at once.
      {"Proxy-Authenticate: NTLM %%%%\r\n\r\n", "", "", 1, "Invalid NTLM challenge from proxy"},
      {"Proxy-Authenticate: NTLM TlRMTVNTUAAC\r\n\r\n", "", "", 1, "Invalid NTLM challenge from proxy"},
      {"Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n", "", "", 1,
       "Connection rejected by proxy (HTTP/1.1 407 Proxy Authentication Required)"},
  };
  for (auto &c : cases) {
    log_capture log;
    std::string first, second, rest;
    fake::peer srv([&](int fd) {
      first = fake::read_until(fd, "\r\n\r\n");
      fake::write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n" + c.challenge_headers + c.body);
      if (c.second_reply.empty()) {
        // Collects whatever the client still sends after an unusable challenge; the check below
        // expects nothing.
        rest = fake::read_to_close(fd);
        return;
      }
      second = fake::read_until(fd, "\r\n\r\n");
      fake::write_all(fd, c.second_reply);
    });
    auto p = via_proxy(srv, "/User/Password/computer/domain");
    // Also bounds the wait for the announced body that stops after five bytes, so that row takes
    // about a second and not five.
    p.timeout = 1;
    auto r = run(srv, "node.example", "24554", p);
    const std::string &what = c.challenge_headers;
    EXPECT_EQ(r.rc, c.rc) << what;
    EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
    EXPECT_FALSE(log.has("Password")) << log.text();
    if (c.rc == 0) {
      EXPECT_EQ(r.after, "SESSION");
    }

    EXPECT_TRUE(first.starts_with("CONNECT node.example:24554 HTTP/1.1\r\nConnection: keep-alive\r\n"))
        << first;
    auto neg = base64_decode(token_of(first));
    // The last two of the four parts, the host and the domain, go into this message. User and
    // password are not needed until the challenge has come.
    EXPECT_EQ(neg, ntlm_negotiate_message("computer", "domain")) << what;

    // No second request exists in these rows, so the checks of the AUTHENTICATE message would fail
    // on an empty string.
    if (c.second_reply.empty()) {
      EXPECT_EQ(rest, "") << what;
      continue;
    }
    EXPECT_TRUE(second.starts_with("CONNECT node.example:24554 HTTP/1.1\r\nProxy-Authorization: NTLM "))
        << second;
    EXPECT_TRUE(second.ends_with("\r\n\r\n"));
    auto auth = base64_decode(token_of(second));
    // user "User", host "computer", domain "domain": names take 36 bytes.
    ASSERT_EQ(auth.size(), 112u + 36) << what;
    // The names are 18 characters at two bytes each, 36 in all. Behind a 64-byte header they end
    // at offset 100, where the first of two 24-byte responses starts; the second starts at 124 and
    // ends the message at 148, which is 112 + 36.
    EXPECT_EQ(hex(&auth[100], 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(&auth[124], 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  }
}

TEST(HttpProxy, NtlmWithoutAllFourParts) {
  // Two "/" select NTLM, but the AUTHENTICATE needs user, password, host
  // and domain.
  log_capture log;
  fake::peer srv([&](int fd) {
    fake::read_until(fd, "\r\n\r\n");
    // The challenge itself is well formed, so the missing fourth part is the only reason to stop.
    fake::write_all(fd, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + challenge_b64() + "\r\n\r\n");
    // Keeps the connection open, so that the failure comes from the client and not from a closed
    // peer.
    fake::read_to_close(fd);
  });
  auto r = run(srv, "node.example", "24554", via_proxy(srv, "/user/secret/host"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(log.has("Invalid username/password/host/domain string (user) 3")) << log.text();
  // The specific reason is followed by the general rejection, which quotes the status line of the
  // 407.
  EXPECT_TRUE(log.has("Connection rejected by proxy (HTTP/1.1 407 Auth)")) << log.text();
  EXPECT_FALSE(log.has("secret")) << log.text();
}

// With both hops set, the proxy is asked for the SOCKS server and not for the node. The SOCKS
// request for the node then runs through the tunnel that the proxy opened. A missing SOCKS port
// becomes 1080 in the CONNECT line, and a host name is handed to the proxy as it is.
TEST(HttpProxy, ChainedToSocks) {
  struct {
    const char *socks;
    const char *connect;
  } cases[] = {
      {"127.0.0.1", "CONNECT 127.0.0.1:1080 HTTP/1.0\r\n\r\n"},
      {"socks.example:1081", "CONNECT socks.example:1081 HTTP/1.0\r\n\r\n"},
      {"[::1]", "CONNECT [::1]:1080 HTTP/1.0\r\n\r\n"},
  };
  for (auto &c : cases) {
    std::string request, socks_request;
    fake::peer srv([&](int fd) {
      request = fake::read_until(fd, "\r\n\r\n");
      fake::write_all(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
      // A SOCKS 4 request with an empty user name is 9 bytes: version, command, two for the port,
      // four for the address and a closing zero.
      socks_request = fake::read_n(fd, 9);
      fake::write_all(fd, bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "SESSION");
    });
    auto p = via_proxy(srv);
    p.socks = c.socks;
    auto r = run(srv, "127.0.0.1", "24554", p);
    EXPECT_EQ(request, c.connect);
    // The port is sent high byte first: 0x5f * 256 + 0xea = 24320 + 234 = 24554.
    EXPECT_EQ(socks_request, bytes({4, 1, 0x5f, 0xea, 127, 0, 0, 1, 0}));
    EXPECT_EQ(r.rc, 0) << c.socks;
    EXPECT_EQ(r.after, "SESSION");
  }
}

TEST(HttpProxy, NtlmChainedToSocksAuthenticatesTheSameTarget) {
  const std::string ch = challenge_b64();
  std::string first, second;
  fake::peer srv([&](int fd) {
    first = fake::read_until(fd, "\r\n\r\n");
    fake::write_all(fd, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + ch + "\r\n\r\n");
    second = fake::read_until(fd, "\r\n\r\n");
    fake::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    fake::read_n(fd, 9);
    fake::write_all(fd, bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "SESSION");
  });
  auto p = via_proxy(srv, "/u/p/h/d");
  p.socks = "socks.example:1081";
  auto r = run(srv, "127.0.0.1", "24554", p);
  EXPECT_TRUE(first.starts_with("CONNECT socks.example:1081 HTTP/1.1\r\n")) << first;
  // The second CONNECT is built again after the challenge and must name the SOCKS server too; the
  // node's address would open a tunnel to the wrong place.
  EXPECT_TRUE(second.starts_with("CONNECT socks.example:1081 HTTP/1.1\r\n")) << second;
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.after, "SESSION");
}

// ---- SOCKS 5 -------------------------------------------------------------------

const std::string ok5 = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// The address type follows from the host text: 1 for IPv4, 3 for a name with its length in front,
// 4 for IPv6, where brackets are dropped. "1node.example" starts with a digit but must still go
// out as a name of 13 bytes. Unlike the HTTP request, a service name is turned into a number here:
// "socks" becomes 0x0438, which is 1080.
TEST(Socks5, ConnectRequests) {
  struct {
    const char *host, *port;
    std::string request;
  } cases[] = {
      {"10.1.2.3", "24554", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x5f, 0xea})},
      {"node.example", "24554", bytes({5, 1, 0, 3, 12}) + "node.example" + bytes({0x5f, 0xea})},
      {"1node.example", "1", bytes({5, 1, 0, 3, 13}) + "1node.example" + bytes({0, 1})},
      {"10.1.2.3", "socks", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x04, 0x38})},
      {"::1", "24554", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x5f, 0xea})},
      {"[::1]", "24554", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x5f, 0xea})},
  };
  for (auto &c : cases) {
    std::string greeting, request;
    fake::peer srv([&](int fd) {
      greeting = fake::read_n(fd, 3);
      fake::write_all(fd, bytes({5, 0}));
      // Reads as many bytes as the row expects before answering, so the reply follows a whole
      // request.
      request = fake::read_n(fd, c.request.size());
      fake::write_all(fd, ok5 + "SESSION");
    });
    auto r = run(srv, c.host, c.port, via_socks(srv, "/"));
    EXPECT_EQ(greeting, bytes({5, 1, 0})) << c.host;
    EXPECT_EQ(request, c.request) << c.host;
    EXPECT_EQ(r.rc, 0) << c.host;
    EXPECT_EQ(r.after, "SESSION") << c.host;
  }
}

// The greeting lists the methods that the settings allow: "/" offers 0 alone, a user with a
// password adds 2, and a user without one adds 1. The server's choice then decides whether the
// user name and password are sent at all; with choice 0 they are not, even if they are configured.
TEST(Socks5, Authentication) {
  struct {
    const char *tail;
    std::string greeting;
    int method;
    // Version 1, then user and password, each with its length in front. The tail "/user/" gives a
    // password of length 0, which is different from the tail "/user" that has none.
    std::string userpass;  // expected sub-negotiation, empty for none
    // Success takes both bytes, 1 and 0. The row that sends just the first byte must fail,
    // although its message shows the missing one as 00.
    std::string status;
    int rc;
    const char *message;
  } cases[] = {
      {"/user/pass", bytes({5, 2, 0, 2}), 2, bytes({1, 4}) + "user" + bytes({4}) + "pass", bytes({1, 0}), 0,
       "Socks5, Auth=2"},
      {"/user/pass", bytes({5, 2, 0, 2}), 2, bytes({1, 4}) + "user" + bytes({4}) + "pass", bytes({1, 1}), 1,
       "Authentication failed (socks5 returns 0101)"},
      {"/user/pass", bytes({5, 2, 0, 2}), 2, bytes({1, 4}) + "user" + bytes({4}) + "pass", bytes({1}), 1,
       "Authentication failed (socks5 returns 0100)"},
      {"/user/", bytes({5, 2, 0, 2}), 2, bytes({1, 4}) + "user" + bytes({0}), bytes({1, 0}), 0, "Socks5, Auth=2"},
      {"/user/pass", bytes({5, 2, 0, 2}), 0, "", "", 0, "Socks5, Auth=0"},
      {"/user", bytes({5, 2, 0, 1}), 0, "", "", 0, "Socks5, Auth=0"},
      {"/", bytes({5, 1, 0}), 0xff, "", "", 1, "Auth. method not supported by socks5 server"},
      {"/", bytes({5, 1, 0}), 3, "", "", 1, "Auth. method not supported by socks5 server"},
  };
  for (auto &c : cases) {
    log_capture log;
    std::string greeting, userpass;
    fake::peer srv([&](int fd) {
      greeting = fake::read_n(fd, c.greeting.size());
      fake::write_all(fd, bytes({5, c.method}));
      // The choices 0xff and 3 were not offered, so the client gives up here and no further
      // request is awaited.
      if (c.method > 2)
        return;
      if (!c.userpass.empty()) {
        userpass = fake::read_n(fd, c.userpass.size());
        fake::write_all(fd, c.status);
        // After a refused or cut status no connect request follows, so the script ends.
        if (c.status != bytes({1, 0}))
          return;
      }
      fake::read_n(fd, 10);
      fake::write_all(fd, ok5 + "SESSION");
    });
    auto r = run(srv, "10.1.2.3", "24554", via_socks(srv, c.tail));
    EXPECT_EQ(greeting, c.greeting) << c.tail;
    EXPECT_EQ(userpass, c.userpass) << c.tail;
    EXPECT_EQ(r.rc, c.rc) << c.tail << " method " << c.method;
    EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
    EXPECT_TRUE(log.has("connected to socks5 " + srv.hostport() + "\n")) << log.text();
    // Checked in each row, so a log message that merely contains these four letters, such as one
    // with the word "password", would fail it too.
    EXPECT_FALSE(log.has("pass")) << log.text();
    if (c.rc) {
      EXPECT_EQ(r.err, EACCES);
    } else {
      EXPECT_EQ(r.after, "SESSION");
    }
  }
}

TEST(Socks5, Replies) {
  // The longest name a one-byte length can announce. The whole reply is then 5 + 255 + 2 = 262
  // bytes, and all of it must be consumed before the session starts.
  std::string name255(255, 'n');
  struct {
    // The bound address in a success reply is of no use to the caller, but its length depends on
    // the type and has to be skipped exactly. The reply with type 9 shows that an unknown type
    // does not fail the set-up: its seven bytes are consumed and the session text follows. In a
    // refusal the status decides the message, and a wrong version byte is reported even though the
    // status is 0.
    std::string reply;
    int rc;
    const char *message;
  } cases[] = {
      {ok5, 0, ""},
      {bytes({5, 0, 0, 3, 255}) + name255 + bytes({0, 1}), 0, ""},
      {bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), 0, ""},
      {bytes({5, 0, 0, 9, 0, 0, 0}), 0, ""},
      {bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "general SOCKS5 server failure"},
      {bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "connection not allowed by ruleset (socks5)"},
      {bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Network unreachable (socks5)"},
      {bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Host unreachable (socks5)"},
      {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Connection refused (socks5)"},
      {bytes({5, 6, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "TTL expired (socks5)"},
      {bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Command not supported by socks5"},
      {bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Address type not supported"},
      {bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Unknown reply (0x09) from socks5 server"},
      {bytes({5, 0xff, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Unknown reply (0xFF) from socks5 server"},
      {bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 1, "Bad reply from socks server"},
      {bytes({5, 0, 0, 1, 0}), 1, "connection closed by socks server..."},  // closed in the middle
      {bytes({5, 0, 0, 3, 255}) + "short", 1, "connection closed by socks server..."},
  };
  for (auto &c : cases) {
    log_capture log;
    fake::peer srv([&](int fd) {
      fake::read_n(fd, 3);
      fake::write_all(fd, bytes({5, 0}));
      // The connect request for an IPv4 target: four leading bytes, four for the address and two
      // for the port.
      fake::read_n(fd, 10);
      // Whatever follows a complete reply belongs to the session.
      fake::write_all(fd, c.rc ? c.reply : c.reply + "SESSION");
    });
    auto r = run(srv, "10.1.2.3", "24554", via_socks(srv, "/"));
    EXPECT_EQ(r.rc, c.rc) << int(c.reply[1]) << " type " << int(c.reply.size() > 3 ? c.reply[3] : -1);
    EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
    if (c.rc) {
      EXPECT_EQ(r.err, EACCES);
    } else {
      EXPECT_EQ(r.after, "SESSION");
    }
  }
}

TEST(Socks5, SilentServerTimesOut) {
  log_capture log;
  fake::peer srv([](int fd) { fake::read_to_close(fd); });
  auto p = via_socks(srv, "/");
  // Shortens the wait, which here covers the answer to the greeting, the first thing the client
  // needs.
  p.timeout = 1;
  auto r = run(srv, "10.1.2.3", "24554", p);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, EACCES);
  EXPECT_TRUE(log.has("socks timeout...")) << log.text();
}

// ---- SOCKS 4 -------------------------------------------------------------------

TEST(Socks4, Replies) {
  // A reply has 8 bytes: the first must be 0 and the second 90 for success. The log line names the
  // port only if it differs from the default in the parameters, so 24554 is left out and 24555 is
  // shown.
  struct {
    const char *port;
    std::string reply;
    int rc;
    const char *message;
  } cases[] = {
      {"24554", bytes({0, 90, 0, 0, 0, 0, 0, 0}), 0, "trying 127.0.0.1...\n"},
      {"24555", bytes({0, 90, 0, 0, 0, 0, 0, 0}), 0, "trying 127.0.0.1:24555...\n"},
      {"24554", bytes({0, 91, 0, 0, 0, 0, 0, 0}), 1, "connection rejected by socks4 server (91)"},
      {"24554", bytes({0, 92, 0, 0, 0, 0, 0, 0}), 1, "connection rejected by socks4 server (92)"},
      {"24554", bytes({4, 90, 0, 0, 0, 0, 0, 0}), 1, "Bad reply from socks server"},
      {"24554", bytes({0, 90, 0}), 1, "connection closed by socks server..."},
  };
  for (auto &c : cases) {
    log_capture log;
    std::string request;
    fake::peer srv([&](int fd) {
      request = fake::read_n(fd, 9);
      fake::write_all(fd, c.rc ? c.reply : c.reply + "SESSION");
    });
    auto r = run(srv, "127.0.0.1", c.port, via_socks(srv, ""));
    unsigned port = std::stoul(c.port);
    // Splits the port into high and low byte: 24555 gives 0x5f and 0xeb.
    EXPECT_EQ(request, bytes({4, 1, int(port >> 8), int(port & 0xff), 127, 0, 0, 1, 0}));
    EXPECT_EQ(r.rc, c.rc) << int(c.reply[1]);
    EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
    EXPECT_TRUE(log.has("connected to socks4 " + srv.hostport() + "\n")) << log.text();
    if (c.rc) {
      EXPECT_EQ(r.err, EACCES);
    } else {
      EXPECT_EQ(r.after, "SESSION");
    }
  }
}

TEST(Socks4, EachResolvedAddressInTurn) {
  // The name resolves to two addresses through a hosts file bound over the
  // system's in a private mount namespace of a child process.
  std::string first, second;
  // The script has a single connection, so after the refusal with 91 the next address must be
  // tried on the same descriptor.
  fake::peer srv([&](int fd) {
    first = fake::read_n(fd, 9);
    fake::write_all(fd, bytes({0, 91, 0, 0, 0, 0, 0, 0}));
    second = fake::read_n(fd, 9);
    fake::write_all(fd, bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "SESSION");
  });
  char hosts[] = "/tmp/quorv-hosts-XXXXXX";
  int hfd = mkstemp(hosts);
  ASSERT_GE(hfd, 0);
  const std::string text = "127.0.0.2 multi.quorv.test\n127.0.0.3 multi.quorv.test\n";
  ASSERT_EQ(write(hfd, text.data(), text.size()), ssize_t(text.size()));
  close(hfd);
  auto params = via_socks(srv, "");
  // A child does the set-up because the changed hosts file must be seen by that process alone. The
  // script and the strings it fills stay in the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: the mounts are made private before the hosts file is bound, or the bind
    // could spread to the namespace of the parent. These calls need mount privileges; without them
    // the child exits with 3 and the test fails.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(3);
    int fd = srv.connect_client();
    int rc = tunnel_setup(fd, "multi.quorv.test", "24554", params);
    // Reads just the 7 bytes of the marker. _exit leaves out the exit handlers and destructors
    // that belong to the parent.
    _exit(rc == 0 && fake::read_n(fd, 7) == "SESSION" ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  srv.finish();
  // Not before the child has ended, since the child needs the path for its bind mount.
  unlink(hosts);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string a2 = bytes({4, 1, 0x5f, 0xea, 127, 0, 0, 2, 0}), a3 = bytes({4, 1, 0x5f, 0xea, 127, 0, 0, 3, 0});
  // The resolver may return the two addresses in either order, but each must have been asked for
  // once.
  EXPECT_TRUE((first == a2 && second == a3) || (first == a3 && second == a2));
}

// A SOCKS 4 request has room for a four-byte address only, so an IPv6 target is refused on the
// client's side, with or without brackets.
TEST(Socks4, Ipv6TargetRefusedWithoutSending) {
  for (const char *host : {"::1", "[2001:db8::1]"}) {
    std::string request;
    // Reads to the end of the connection, so a single byte sent before the refusal would be seen.
    fake::peer srv([&](int fd) { request = fake::read_to_close(fd); });
    auto r = run(srv, host, "24554", via_socks(srv, ""));
    EXPECT_EQ(r.rc, 1) << host;
    EXPECT_EQ(r.err, EACCES);
    EXPECT_EQ(request, "");
  }
}

TEST(Tunnel, ArbitraryRepliesEndCleanly) {
  // Whatever a broken or hostile server sends, the set-up ends with a
  // result and reads nothing outside its buffers.
  std::mt19937 rng(20240601);
  // The kind of hop and its tail: an HTTP proxy without and with NTLM, SOCKS 5 without and with a
  // password, and SOCKS 4.
  const char *settings[][2] = {
      {"proxy", ""}, {"proxy", "/u/p/h/d"}, {"socks", "/"}, {"socks", "/u/p"}, {"socks", ""}};
  for (auto &setting : settings) {
    for (int round = 0; round < 12; round++) {
      // From 0 to 1399 bytes, so an empty reply is possible. The generator starts from a constant,
      // which makes a failing round repeatable.
      std::string reply(rng() % 1400, '\0');
      for (auto &ch : reply)
        ch = char(rng());
      // Rounds 1, 4, 7 and 10. The SOCKS beginning accepts method 0 and then reports success with
      // a name, so the first random byte becomes the length of that name.
      if (round % 3 == 1)  // plausible beginnings go deeper into the parsers
        reply = (setting[0][0] == 'p' ? std::string("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM ")
                                      : bytes({5, 0, 5, 0, 0, 3})) + reply;
      fake::peer srv([&](int fd) {
        fake::write_all(fd, reply);
        // Ends the reply without closing the connection: the client sees the end at once and need
        // not wait for its timeout, while its own writes are still read.
        shutdown(fd, SHUT_WR);
        fake::read_to_close(fd);
      });
      tunnel_params p = setting[0][0] == 'p' ? via_proxy(srv, setting[1]) : via_socks(srv, setting[1]);
      p.timeout = 2;
      auto r = run(srv, "10.1.2.3", "24554", p);
      // Random bytes may happen to form an accepted reply, so both results are allowed.
      EXPECT_TRUE(r.rc == 0 || r.rc == 1) << setting[0] << setting[1] << " round " << round;
    }
  }
}

TEST(Tunnel, SettingsFromConfiguration) {
  // oport decides the short "trying" line; timeout bounds the silent wait.
  log_capture log;
  fake::peer srv([](int fd) {
    // Takes the whole SOCKS 4 request and then stays silent, so the wait for the reply has to time
    // out.
    fake::read_n(fd, 9);
    fake::read_to_close(fd);
  });
  auto cfg = std::make_unique<config_set>();
  cfg->oport = "24555";
  cfg->timeout = 1;
  std::string socks = srv.hostport();
  int fd = srv.connect_client();
  errno = 0;
  EXPECT_EQ(tunnel_setup(fd, "127.0.0.1", "24555", *cfg, "", socks.c_str()), 1);
  // Checked before close, which could overwrite it.
  EXPECT_EQ(errno, EACCES);
  close(fd);
  srv.finish();
  EXPECT_TRUE(log.has("trying 127.0.0.1...\n")) << log.text();
  EXPECT_TRUE(log.has("socks timeout...")) << log.text();
}

TEST(TunnelHop, Resolve) {
  // The default proxy port is looked up by service name, and not every machine lists it. Where it
  // is listed its number is not fixed here, so the row sets the port to 0 and the port check is
  // skipped.
  const bool squid_listed = getservbyname("squid", "tcp") != nullptr;
  struct {
    const char *text;
    // Selects the fallback port, 1080 for SOCKS or 3128 for a proxy, and the wording of the
    // message for a host that is not found.
    bool socks;
    int family;
    // A port name that cannot be found is not an error: the default is used and logged, and the
    // result stays 0. A host that does not fit the family gives 1.
    int rc;
    const char *addr;
    unsigned port;
    const char *message;
  } cases[] = {
      {"127.0.0.1:8080/u/p", false, 0, 0, "127.0.0.1", 8080, nullptr},
      {"[::1]:1081/", true, 0, 0, "::1", 1081, nullptr},
      {"127.0.0.1:nosuchservice", false, 0, 0, "127.0.0.1", 3128,
       "Port nosuchservice not found, try default 3128"},
      {"127.0.0.1:nosuchservice/", true, 0, 0, "127.0.0.1", 1080,
       "Port nosuchservice not found, try default 1080"},
      {"127.0.0.1", false, 0, 0, "127.0.0.1", squid_listed ? 0u : 3128u,
       squid_listed ? nullptr : "Port squid not found, try default 3128"},
      // The node's family restricts the hop too.
      {"[::1]:1080", true, AF_INET, 1, nullptr, 0, "Socks host ::1 not found"},
      {"127.0.0.1:3128", false, AF_INET6, 1, nullptr, 0, "Proxy host 127.0.0.1 not found"},
  };
  for (auto &c : cases) {
    log_capture log;
    addrinfo_holder list;
    tunnel_hop hop;
    EXPECT_EQ(tunnel_resolve_hop(c.text, c.socks, c.family, &list, &hop), c.rc) << c.text;
    if (c.message) {
      EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
    }
    if (c.rc == 0) {
      ASSERT_NE(list.get(), nullptr);
      EXPECT_EQ(sockaddr_ntoa(list.get()->ai_addr), c.addr) << c.text;
      if (c.port) {
        EXPECT_EQ(sockaddr_port(list.get()->ai_addr), c.port) << c.text;
      }
    }
  }
}

// Splitting works on the text alone. Everything from the first "/" on is left out, brackets are
// removed, and colons inside them do not start a port.
TEST(TunnelHop, Split) {
  struct {
    const char *text;
    bool socks;
    const char *host, *port;
    // Tells a port written in the text from the default service name, which is filled in when
    // there is none.
    bool given;
  } cases[] = {
      {"proxy.example", false, "proxy.example", "squid", false},
      {"proxy.example:8080", false, "proxy.example", "8080", true},
      {"proxy.example/u/p", false, "proxy.example", "squid", false},
      {"proxy.example:8080/u/p/h/d", false, "proxy.example", "8080", true},
      {"socks.example/", true, "socks.example", "socks", false},
      {"[::1]:1080/u", true, "::1", "1080", true},
      {"[2001:db8::1]", false, "2001:db8::1", "squid", false},
  };
  for (auto &c : cases) {
    auto hop = tunnel_split_hop(c.text, c.socks);
    EXPECT_EQ(hop.host, c.host) << c.text;
    EXPECT_EQ(hop.port, c.port) << c.text;
    EXPECT_EQ(hop.port_given, c.given) << c.text;
  }
}

}  // namespace
