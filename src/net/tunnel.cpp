// HTTP CONNECT and SOCKS 4/5 tunnels over an already connected socket.
//
// Replies are read one byte at a time so that nothing of the session that
// follows is swallowed, and every byte is waited for at most `timeout`
// seconds: a proxy or SOCKS server is outside input like any peer.
#include "net/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "net/base64.h"
#include "net/ntlm.h"
#include "net/resolve.h"

namespace {

// One request, and then its reply, must fit a 1024-byte buffer.
constexpr std::size_t buffer_limit = 1023;
// A 407 body is a short page; a proxy announcing more than this is not
// waited for byte by byte (the rest, if any, spoils the second reply).
constexpr std::uint64_t discard_limit = 1 << 20;

// This relies on the GNU strerror_r, which returns a pointer that need not be buf, so the return
// value has to be used and not the buffer.
std::string errtext(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// Outcome of one wait or read. Only wait_failed and failed come with an errno value in *err;
// timed_out and closed leave it untouched, so callers must tell the cases apart before they print
// an error text.
enum class io { ok, wait_failed, timed_out, closed, failed };

// Converts seconds to the milliseconds of poll. Anything below 1 becomes -1, which poll takes as
// no limit. Large values are capped before the multiplication can overflow: 2147483 still gives
// 2147483000, while 2147484 gives INT_MAX.
int poll_ms(int timeout) {
  if (timeout < 1)
    return -1;
  return timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
}

// Waits until the socket is ready for events. An interrupted poll starts again with the full
// timeout, so signals can stretch the wait.
io wait_for(int fd, short events, int timeout, int *err) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  for (;;) {
    int r = poll(&p, 1, poll_ms(timeout));
    // Error and hang-up events also count as ready here; the recv or send that follows is what
    // reports them.
    if (r > 0)
      return io::ok;
    if (r == 0)
      return io::timed_out;
    if (errno != EINTR) {
      *err = errno;
      return io::wait_failed;
    }
  }
}

// Waits first and then receives, so it works on blocking and non-blocking sockets alike. When the
// byte is not there after all (EAGAIN) or a signal interrupts, it goes back to waiting with a
// fresh timeout.
io read_byte(int fd, int timeout, std::uint8_t *b, int *err) {
  for (;;) {
    io w = wait_for(fd, POLLIN, timeout, err);
    if (w != io::ok)
      return w;
    ssize_t n = recv(fd, b, 1, 0);
    if (n == 1)
      return io::ok;
    if (n == 0)
      return io::closed;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return io::failed;
    }
  }
}

// Sends everything or sets *err.
bool send_all(int fd, const void *data, std::size_t len, int timeout, int *err) {
  auto *p = static_cast<const std::uint8_t *>(data);
  while (len > 0) {
    // Sending is tried before any waiting, and poll is used only once the socket refuses more.
    // MSG_NOSIGNAL turns a connection closed by the other side into EPIPE instead of a SIGPIPE
    // that could end the process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      io w = wait_for(fd, POLLOUT, timeout, err);
      // wait_for sets no error on a timeout, so one is supplied here for the callers, which print
      // *err whatever the reason was.
      if (w == io::timed_out)
        *err = ETIMEDOUT;
      if (w != io::ok)
        return false;
      continue;
    }
    *err = n < 0 ? errno : EPIPE;
    return false;
  }
  return true;
}

// Appends only while the request still fits the buffer; once a piece does
// not fit, nothing more is added.
struct request {
  std::string text;
  // Stays set once a piece was refused. Without it a later, shorter piece could still fit and the
  // text would have a gap in the middle.
  bool full = false;
  void add(std::string_view s) {
    if (full || text.size() + s.size() > buffer_limit) {
      full = true;
      return;
    }
    text.append(s);
  }
  // Room for a C string including its terminating NUL, which is why 1 is added. With 100 bytes in
  // text it returns 924: at most 923 characters and the NUL, and 100 + 923 is exactly the limit of
  // 1023.
  std::size_t space() const { return full ? 0 : buffer_limit + 1 - text.size(); }
};

// A colon is enough to decide, because neither a DNS name nor an IPv4 address contains one. The
// port must therefore already be split off.
bool is_ipv6_literal(std::string_view host) {
  return host.find(':') != std::string_view::npos;
}

// host:port with an IPv6 literal in brackets.
std::string host_port(std::string_view host, std::string_view port) {
  std::string s;
  if (is_ipv6_literal(host) && host.front() != '[') {
    s += '[';
    s += host;
    s += ']';
  } else {
    s += host;
  }
  s += ':';
  s += port;
  return s;
}

// inet_pton and the resolver take an IPv6 literal only without brackets, so the SOCKS stages strip
// them first. A host with just one of the two brackets is returned unchanged.
std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// ---- HTTP proxy ----------------------------------------------------------

bool read_proxy_reply(int fd, int timeout, std::string *reply) {
  // Collects the reply up to and including the blank line that ends its header, accepting bare
  // newlines as well as CR LF. A body is left unread in the socket. A header that reaches 1023
  // bytes without a blank line also returns true, with what has arrived so far.
  reply->clear();
  while (reply->size() < buffer_limit) {
    std::uint8_t b;
    int err = 0;
    switch (read_byte(fd, timeout, &b, &err)) {
    case io::ok:
      break;
    case io::wait_failed:
      log_message(4, "proxy error: %s", errtext(err).c_str());
      return false;
    case io::timed_out:
      log_message(4, "proxy timeout...");
      return false;
    case io::closed:
      log_message(2, "Connection closed by proxy...");
      return false;
    case io::failed:
      log_message(2, "Proxy error: %s", errtext(err).c_str());
      return false;
    }
    reply->push_back(char(b));
    std::string_view r(*reply);
    if (r.ends_with("\r\n\r\n") || r.ends_with("\n\n"))
      break;
  }
  return true;
}

// Reads and drops a reply body, stopping early at any end of the stream.
void discard_body(int fd, int timeout, std::uint64_t length) {
  if (length > discard_limit)
    length = discard_limit;
  char junk[4096];
  while (length > 0) {
    int err = 0;
    if (wait_for(fd, POLLIN, timeout, &err) != io::ok)
      return;
    // Never asks for more than what is left of the body, since the bytes after it belong to the
    // next reply.
    ssize_t n = recv(fd, junk, length < sizeof junk ? std::size_t(length) : sizeof junk, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
      return;
    if (n > 0)
      length -= std::uint64_t(n);
  }
}

// Returns 0 when the header is absent, so that nothing is discarded. The 16 below is the length of
// the searched text, which puts p on the first digit.
std::uint64_t content_length(std::string_view reply) {
  std::size_t p = reply.find("Content-Length: ");
  if (p == std::string_view::npos)
    return 0;
  std::uint64_t v = 0;
  for (p += 16; p < reply.size() && reply[p] >= '0' && reply[p] <= '9'; p++) {
    // Checked before multiplying, so that v * 10 + 9 still fits. A longer number yields the
    // maximum, which discard_body then cuts to its own limit.
    if (v > (UINT64_MAX - 9) / 10)
      return UINT64_MAX;
    v = v * 10 + std::uint64_t(reply[p] - '0');
  }
  return v;
}

// Only the status code decides, not a " 200 " somewhere in the reason text.
bool status_is_200(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos)
    return false;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  return rest.starts_with("200") && (rest.size() == 3 || rest[3] == ' ');
}

// Replaces the encoded user and password in a copy of the request. The search is case-sensitive,
// so the header text here must stay spelled exactly as http_stage writes it.
std::string masked_for_log(std::string_view req) {
  static constexpr std::string_view header = "Proxy-Authorization: basic ";
  std::string out(req);
  std::size_t p = out.find(header);
  if (p != std::string::npos) {
    p += header.size();
    std::size_t e = out.find("\r\n", p);
    out.replace(p, e == std::string::npos ? std::string::npos : e - p, "********");
  }
  return out;
}

// Asks the proxy for a tunnel to the final target, or to the SOCKS server when one is configured,
// and returns 0 only for status 200. With NTLM this can take two requests on the same connection:
// an offer, then the answer to the proxy's challenge.
int http_stage(int fd, const char *host, const char *port, const tunnel_params &p) {
  std::string proxy = p.proxy;
  std::string auth;
  bool has_auth = false;
  // Everything after the first slash is authorisation. It is cut off before the proxy is logged,
  // so the log line shows only host and port.
  if (std::size_t slash = proxy.find('/'); slash != std::string::npos) {
    auth = proxy.substr(slash + 1);
    has_auth = !auth.empty();
    proxy.resize(slash);
  }
  log_message(4, "connected to proxy %s", proxy.c_str());

  bool ntlm = false;
  std::string basic;
  if (has_auth) {
    std::size_t slashes = 0;
    for (char c : auth)
      slashes += c == '/';
    // The number of slashes picks the scheme: two or more, as in "joe/pw/host", mean NTLM, fewer
    // mean Basic. For Basic "joe/pw" becomes "joe:pw" before encoding.
    if (slashes >= 2) {
      ntlm = true;
    } else {
      std::string pair = auth;
      if (std::size_t s = pair.find('/'); s != std::string::npos)
        pair[s] = ':';
      else
        pair += ':';  // a user name alone still needs the separator
      basic = base64_encode(pair);
    }
  }
  // NTLM authorises a connection rather than a single request, so it needs HTTP/1.1 and a
  // connection that stays open between the two requests. Otherwise HTTP/1.0 is enough.
  int minor = ntlm ? 1 : 0;

  std::string target;
  if (!p.socks.empty()) {
    // The hop's default port text is a service name, which the proxy might not know, so the
    // numeric default is sent instead. The split also removes IPv6 brackets, and host_port puts
    // them back.
    tunnel_hop hop = tunnel_split_hop(p.socks.c_str(), true);
    target = host_port(hop.host, hop.port_given ? hop.port : std::to_string(SOCKS_DEFAULT_PORT));
  } else {
    target = host_port(host, port);
  }

  request req;
  req.add("CONNECT " + target + " HTTP/1." + std::to_string(minor) + "\r\n");
  if (ntlm) {
    req.add("Connection: keep-alive\r\n");
    req.add("Proxy-Authorization: NTLM ");
    char b64[buffer_limit + 1];
    if (ntlm_negotiate(auth.c_str(), b64, req.space()) == 0)
      req.add(b64);
    req.add("\r\n");
  } else if (!basic.empty()) {
    req.add("Proxy-Authorization: basic " + basic + "\r\n");
  }
  req.add("\r\n");

  int err = 0;
  if (!send_all(fd, req.text.data(), req.text.size(), p.timeout, &err)) {
    log_message(4, "Send to proxy error: %s", errtext(err).c_str());
    return 1;
  }
  log_message(10, "sent proxy sockfd %d request: %s", fd, masked_for_log(req.text).c_str());

  std::string reply;
  if (!read_proxy_reply(fd, p.timeout, &reply))
    return 1;

  // The first letter is left out so that both "Authenticate" and "authenticate" match.
  static constexpr std::string_view ntlm_header = "uthenticate: NTLM ";
  std::size_t at = ntlm ? reply.find(ntlm_header) : std::string::npos;
  if (at != std::string::npos) {
    std::string challenge = reply.substr(at + ntlm_header.size());
    // The body of the first answer has to be drained before the second request, or
    // read_proxy_reply would take its bytes for the start of the next reply. The challenge is
    // copied out first because reply is reused.
    discard_body(fd, p.timeout, content_length(reply));
    request second;
    second.add("CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: NTLM ");
    char b64[buffer_limit + 1];
    // Keeps four bytes back for the line end and blank line added after the encoded answer, so
    // these still fit when the answer uses all the space it was given.
    std::size_t space = second.space() > 4 ? second.space() - 4 : 0;
    // If no answer can be built, nothing more is sent and reply still holds the first answer; the
    // status check below then decides on that one.
    int rc = ntlm_authenticate(auth.c_str(), challenge.c_str(), b64, space);
    if (rc == NTLM_BAD_CHALLENGE) {
      log_message(2, "Invalid NTLM challenge from proxy");
    } else if (rc != 0) {
      log_message(2, "Invalid username/password/host/domain string (%s) %d",
                  auth.substr(0, auth.find('/')).c_str(), rc);
    } else {
      second.add(b64);
      second.add("\r\n\r\n");
      if (!send_all(fd, second.text.data(), second.text.size(), p.timeout, &err)) {
        log_message(4, "Send to proxy error: %s", errtext(err).c_str());
        return 1;
      }
      if (!read_proxy_reply(fd, p.timeout, &reply))
        return 1;
    }
  }

  std::string line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (!status_is_200(line)) {
    log_message(2, "Connection rejected by proxy (%s)", line.c_str());
    return 1;
  }
  return 0;
}

// ---- SOCKS ---------------------------------------------------------------

bool socks_read(int fd, int timeout, std::uint8_t *b) {
  int err = 0;
  switch (read_byte(fd, timeout, b, &err)) {
  case io::ok:
    return true;
  case io::wait_failed:
    log_message(4, "socks error: %s", errtext(err).c_str());
    return false;
  case io::timed_out:
    log_message(4, "socks timeout...");
    return false;
  case io::failed:
    log_message(2, "socks error: %s", errtext(err).c_str());
    [[fallthrough]];
  case io::closed:
    log_message(2, "connection closed by socks server...");
    return false;
  }
  return false;
}

// Reads up to n bytes; returns how many arrived before a failure.
std::size_t socks_read_n(int fd, int timeout, std::uint8_t *buf, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    if (!socks_read(fd, timeout, buf + i))
      return i;
  return n;
}

bool socks_send(int fd, const std::string &msg, int timeout) {
  int err = 0;
  if (send_all(fd, msg.data(), msg.size(), timeout, &err))
    return true;
  log_message(2, "socks error: %s", errtext(err).c_str());
  return false;
}

const char *socks5_reply_text(int code) {
  switch (code) {
  case 1:
    return "general SOCKS5 server failure";
  case 2:
    return "connection not allowed by ruleset (socks5)";
  case 3:
    return "Network unreachable (socks5)";
  case 4:
    return "Host unreachable (socks5)";
  case 5:
    return "Connection refused (socks5)";
  case 6:
    return "TTL expired (socks5)";
  case 7:
    return "Command not supported by socks5";
  case 8:
    return "Address type not supported";
  default:
    return nullptr;
  }
}

// Port number of a port text (number or service name), IPv4 stream.
int resolve_port(const char *port, unsigned *number) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo_holder list;
  int rc = resolve_addrinfo(nullptr, port, &hints, list.out());
  if (rc == 0)
    *number = sockaddr_port(list.get()->ai_addr);
  return rc;
}

// Runs the SOCKS 5 exchange: greeting, optional user and password, connect request, reply.
// *fail_errno is changed only when the port cannot be resolved; all other failures keep the value
// the caller put there.
int socks5_stage(int fd, const std::string &target_host, const char *port, const std::string &auth,
                 const tunnel_params &p, int *fail_errno) {
  unsigned portnum = 0;
  // Resolved before anything is sent, because the request carries the port as a number while the
  // configuration may hold a service name.
  if (int rc = resolve_port(port, &portnum); rc != 0) {
    log_message(2, "getaddrinfo failed: %s (%d)", resolve_strerror(rc), rc);
    *fail_errno = EINVAL;
    return 1;
  }

  std::size_t slash = auth.find('/');
  // Version, number of methods offered, then the methods: 0 is no authentication, 2 is user and
  // password. An empty auth sends 5 1 0, and "joe/pw" sends 5 2 0 2.
  std::string greeting = {5};
  if (auth.empty()) {
    greeting += {1, 0};
  } else {
    greeting += {2, 0, char(slash != std::string::npos ? 2 : 1)};
  }
  if (!socks_send(fd, greeting, p.timeout))
    return 1;
  std::uint8_t chosen[2] = {0, 0};
  if (socks_read_n(fd, p.timeout, chosen, 2) < 2 || chosen[1] > 2) {
    log_message(1, "Auth. method not supported by socks5 server");
    return 1;
  }
  log_message(6, "Socks5, Auth=%d", chosen[1]);

  if (chosen[1] == 2) {
    // The lengths are single bytes; longer texts cannot be sent.
    std::string user = auth.substr(0, slash);
    std::string pass = slash == std::string::npos ? std::string() : auth.substr(slash + 1);
    if (user.size() > 255 || pass.size() > 255) {
      log_message(1, "socks5 user name or password longer than 255 characters");
      return 1;
    }
    // Version 1 of the sub-negotiation, then each text behind its length byte: "joe/pw" goes out
    // as 1 3 j o e 2 p w.
    std::string msg = {1, char(user.size())};
    msg += user;
    msg += char(pass.size());
    msg += pass;
    bool sent = socks_send(fd, msg, p.timeout);
    // Overwritten before the result is tested, so the copy of the password is cleared after a
    // failed send too.
    std::fill(msg.begin(), msg.end(), '\0');
    if (!sent)
      return 1;
    std::uint8_t status[2] = {0, 0};
    if (socks_read_n(fd, p.timeout, status, 2) < 2 || status[1] != 0) {
      log_message(1, "Authentication failed (socks5 returns %02X%02X)", status[0], status[1]);
      return 1;
    }
  }

  // Version 5, command 1 (connect) and a reserved 0; the address type and the address follow. A
  // host that is no numeric address is passed on as type 3, so the SOCKS server looks up the name
  // and not this system.
  std::string req = {5, 1, 0};
  std::string host = unbracket(target_host);
  struct in_addr a4;
  struct in6_addr a6;
  if (!host.empty() && host[0] >= '0' && host[0] <= '9' && inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req += char(1);
    req.append(reinterpret_cast<const char *>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req += char(4);
    req.append(reinterpret_cast<const char *>(&a6), 16);
  } else {
    if (host.size() > 255) {
      log_message(2, "Host name too long for socks5 (%s)", host.c_str());
      return 1;
    }
    req += char(3);
    req += char(host.size());
    req += host;
  }
  // The port goes out high byte first: 24554 is 0x5FEA and is sent as 5F EA.
  req += char(portnum >> 8);
  req += char(portnum & 0xFF);
  if (!socks_send(fd, req, p.timeout))
    return 1;

  std::uint8_t reply[buffer_limit + 1];
  // The length of the reply depends on its address type, so 7 bytes are read first, the shortest
  // reply possible. The exact length matters: a byte too many would be taken from the session, and
  // one too few would be left in front of it.
  std::size_t need = 7, got = 0;
  while (got < need) {
    if (!socks_read(fd, p.timeout, reply + got))
      return 1;
    got++;
    if (got == 7) {
      if (reply[0] != 5) {
        log_message(2, "Bad reply from socks server");
        return 1;
      }
      switch (reply[3]) {
      // Four header bytes, the address and two port bytes: 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2
      // = 22 for IPv6. A name has its own length byte, giving 7 + length, at most 262, which fits
      // the buffer.
      case 1:
        need = 10;
        break;
      case 3:
        need = 7 + reply[4];
        break;
      case 4:
        need = 22;
        break;
      default:
        need = 7;
      }
    }
  }
  if (reply[1] == 0)
    return 0;
  if (const char *text = socks5_reply_text(reply[1]))
    log_message(2, "%s", text);
  else
    log_message(2, "Unknown reply (0x%02X) from socks5 server", reply[1]);
  return 1;
}

// The SOCKS 4 request has room only for an IPv4 address, so names are resolved on this side and an
// IPv6 literal is refused before any lookup.
int socks4_stage(int fd, const std::string &target_host, const char *port, const tunnel_params &p) {
  std::string host = unbracket(target_host);
  struct in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    log_message(2, "socks4 cannot reach an IPv6 address (%s), use socks5", host.c_str());
    return 1;
  }
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo_holder list;
  if (int rc = resolve_addrinfo(host.c_str(), port, &hints, list.out()); rc != 0) {
    log_message(2, "getaddrinfo failed: %s (%d)", resolve_strerror(rc), rc);
    return 1;
  }
  // Compares the texts and affects only the log: the port is left out of the lines when it is the
  // configured one.
  bool same_port = p.oport == port;
  for (struct addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET)
      continue;
    auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
    unsigned portnum = ntohs(sin->sin_port);
    std::string text = sockaddr_ntoa(ai->ai_addr);
    if (same_port)
      log_message(4, "trying %s...", text.c_str());
    else
      log_message(4, "trying %s:%u...", text.c_str(), portnum);
    // Version 4, command 1 (connect), the port high byte first, the address in network order, and
    // an empty user id that consists of just its terminating NUL.
    std::string req = {4, 1, char(portnum >> 8), char(portnum & 0xFF)};
    req.append(reinterpret_cast<const char *>(&sin->sin_addr), 4);
    req += '\0';
    if (!socks_send(fd, req, p.timeout))
      return 1;
    std::uint8_t reply[8];
    if (socks_read_n(fd, p.timeout, reply, 8) < 8)
      return 1;
    // The first byte of a SOCKS 4 reply is 0, not the version number. In the second byte 90 means
    // granted.
    if (reply[0] != 0) {
      log_message(2, "Bad reply from socks server");
      return 1;
    }
    if (reply[1] == 90)
      return 0;
    log_message(2, "connection rejected by socks4 server (%d)", reply[1]);
  }
  return 1;
}

// The slash alone selects the protocol: "host" speaks SOCKS 4, "host/" SOCKS 5 without
// authentication, and "host/joe/pw" SOCKS 5 with user and password. Only the part before the slash
// is logged.
int socks_stage(int fd, const char *host, const char *port, const tunnel_params &p, int *fail_errno) {
  std::string socks = p.socks;
  std::size_t slash = socks.find('/');
  bool v5 = slash != std::string::npos;
  std::string auth = v5 ? socks.substr(slash + 1) : std::string();
  if (v5)
    socks.resize(slash);
  log_message(4, "connected to socks%c %s", v5 ? '5' : '4', socks.c_str());
  int rc = v5 ? socks5_stage(fd, host, port, auth, p, fail_errno) : socks4_stage(fd, host, port, p);
  std::fill(auth.begin(), auth.end(), '\0');
  return rc;
}

}  // namespace

// "[::1]:1080/joe" gives host "::1" and port "1080". Without brackets the first colon ends the
// host, so an IPv6 literal must be bracketed here. A null text is treated as empty.
tunnel_hop tunnel_split_hop(const char *text, bool socks) {
  tunnel_hop hop;
  std::string_view t(text ? text : "");
  t = t.substr(0, t.find('/'));
  std::size_t colon;
  if (!t.empty() && t.front() == '[') {
    std::size_t close = t.find(']');
    // With no closing bracket, all the rest counts as the host and no port is looked for.
    if (close == std::string_view::npos) {
      hop.host = std::string(t.substr(1));
      colon = std::string_view::npos;
    } else {
      hop.host = std::string(t.substr(1, close - 1));
      // Searching from the closing bracket on skips the colons inside the literal.
      colon = t.find(':', close);
    }
  } else {
    colon = t.find(':');
    hop.host = std::string(t.substr(0, colon));
  }
  if (colon != std::string_view::npos) {
    hop.port = std::string(t.substr(colon + 1));
    hop.port_given = true;
  } else {
    hop.port = socks ? "socks" : "squid";
  }
  return hop;
}

int tunnel_resolve_hop(const char *text, bool socks, int family, addrinfo_holder *list,
                       tunnel_hop *hop) {
  *hop = tunnel_split_hop(text, socks);
  struct addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (resolve_addrinfo(hop->host.c_str(), hop->port.c_str(), &hints, list->out()) == 0)
    return 0;
  // Tried after any failure of the first lookup, since an unknown host is not told apart from an
  // unknown service name. An unknown host therefore logs both messages.
  int fallback = socks ? SOCKS_DEFAULT_PORT : PROXY_DEFAULT_PORT;
  log_message(2, "Port %s not found, try default %d", hop->port.c_str(), fallback);
  hop->port = std::to_string(fallback);
  if (resolve_addrinfo(hop->host.c_str(), hop->port.c_str(), &hints, list->out()) == 0)
    return 0;
  log_message(1, "%s host %s not found", socks ? "Socks" : "Proxy", hop->host.c_str());
  return 1;
}

// The order is fixed: with both configured, the proxy first opens the way to the SOCKS server, and
// the SOCKS exchange then runs through that tunnel on the same socket.
int tunnel_setup(int sock, const char *host, const char *port, const tunnel_params &params) {
  int fail_errno = EACCES;
  int rc = 0;
  if (!params.proxy.empty())
    rc = http_stage(sock, host, port, params);
  if (rc == 0 && !params.socks.empty())
    rc = socks_stage(sock, host, port, params, &fail_errno);
  if (rc != 0) {
    // Set last, because the logging and socket calls before it may have changed errno.
    errno = fail_errno;
    return 1;
  }
  return 0;
}
