// Tunnels for outgoing calls: an HTTP proxy (CONNECT, with Basic or NTLM
// authorisation), a SOCKS 4 or 5 server, or an HTTP proxy tunnel to the
// SOCKS server with SOCKS from there on.  The caller connects to the first
// hop and hands over the socket; when the set-up succeeds the socket
// carries the session like a direct connection.
#pragma once

#include <string>

#include "net/resolve.h"

// Default ports of the first hop when its text names none and the service
// database does not know "squid" or "socks".
inline constexpr int PROXY_DEFAULT_PORT = 3128;
inline constexpr int SOCKS_DEFAULT_PORT = 1080;

// Everything a tunnel set-up reads from the configuration.
struct tunnel_params {
  std::string proxy;  // host[:port][/auth], empty when not used
  std::string socks;  // host[:port][/[user[/password]]], empty when not used
  int timeout = 0;    // seconds to wait for each reply byte; below 1 no limit
  std::string oport;  // configured outgoing port text, to shorten log lines
};

// 0 when the tunnel stands, 1 on failure.  On failure errno is EACCES (the
// text the caller records as a failed try), except when the target port
// cannot be resolved for SOCKS 5, which leaves EINVAL.  The caller closes
// the socket.  host may be an IPv6 literal (with or without brackets).
int tunnel_setup(int sock, const char *host, const char *port, const tunnel_params &params);

// First hop of a proxy or socks text: the host (brackets of an IPv6 literal
// removed) and the port text, or "squid"/"socks" when the text names no
// port.  The authorisation part after "/" is not returned.
struct tunnel_hop {
  std::string host;
  std::string port;
  bool port_given = false;
};
tunnel_hop tunnel_split_hop(const char *text, bool socks);

// Resolves the first hop of a call: the proxy (or socks) host and port for a
// TCP stream of the given family (0 any).  When that fails the default port
// (3128 or 1080) is tried after "Port %s not found, try default %d"; when
// that fails too, "%s host %s not found" is logged and 1 returned.  0 with
// the list and the hop (its port the one that resolved) otherwise.
int tunnel_resolve_hop(const char *text, bool socks, int family, addrinfo_holder *list,
                       tunnel_hop *hop);
