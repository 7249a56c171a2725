// Resolver wrappers, port lookup and socket address comparison.
//
// The lookups run under resolver_lock and the numeric conversions under
// ntoa_lock: the daemon must behave the same on resolver libraries that are
// not reentrant, and each result is copied out before the lock goes.
#include "net/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/thread.h"

namespace {

// A decimal text above 65535 would silently wrap in the resolver (70000
// becomes 4464), so such a port is refused instead of calling elsewhere.
bool decimal_out_of_range(const char *port) {
  const char *p = port;
  while (*p == ' ' || *p == '\t')
    p++;
  if (!*p)
    return false;
  for (const char *q = p; *q; q++)
    if (!std::isdigit(static_cast<unsigned char>(*q)))
      return false;
  while (*p == '0' && p[1])
    p++;
  return std::strlen(p) > 5 || std::strtoul(p, nullptr, 10) > 65535;
}

bool is_v4_mapped(const struct sockaddr *sa) {
  if (sa->sa_family != AF_INET6)
    return false;
  auto *a6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
  return IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr);
}

// IPv4 address in host order from an IPv4 or IPv4-mapped IPv6 address.
uint32_t v4_of(const struct sockaddr *sa) {
  if (sa->sa_family == AF_INET)
    return ntohl(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr);
  auto *a6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
  uint32_t v;
  std::memcpy(&v, a6->sin6_addr.s6_addr + 12, 4);
  return ntohl(v);
}

}  // namespace

int resolve_addrinfo(const char *host, const char *port, const struct addrinfo *hints,
                     struct addrinfo **result) {
  *result = nullptr;
  if (port && decimal_out_of_range(port))
    return EAI_SERVICE;
  lock_scope hold(resolver_lock);
  return getaddrinfo(host, port, hints, result);
}

void resolve_free(struct addrinfo *list) {
  if (list)
    freeaddrinfo(list);
}

const char *resolve_strerror(int code) {
  // gai_strerror returns static texts in glibc; codes it does not know get
  // its "Unknown error", which is the one generic text.
  return gai_strerror(code);
}

int resolve_nameinfo(const struct sockaddr *sa, socklen_t salen, char *host, std::size_t hostlen,
                     char *serv, std::size_t servlen, int flags) {
  if (host && hostlen)
    host[0] = '\0';
  if (serv && servlen)
    serv[0] = '\0';
  bool numeric = (flags & NI_NUMERICHOST) && (!serv || (flags & NI_NUMERICSERV));
  if (numeric) {
    lock_scope hold(ntoa_lock);
    return getnameinfo(sa, salen, host, host ? hostlen : 0, serv, serv ? servlen : 0, flags);
  }
  lock_scope hold(resolver_lock);
  return getnameinfo(sa, salen, host, host ? hostlen : 0, serv, serv ? servlen : 0, flags);
}

socklen_t sockaddr_length(const struct sockaddr *sa) {
  switch (sa->sa_family) {
  case AF_INET:
    return sizeof(struct sockaddr_in);
  case AF_INET6:
    return sizeof(struct sockaddr_in6);
  default:
    return 0;
  }
}

std::string sockaddr_ntoa(const struct sockaddr *sa) {
  char host[RESOLVE_HOST_LEN];
  socklen_t len = sockaddr_length(sa);
  if (!len || resolve_nameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return std::string();
  return host;
}

unsigned sockaddr_port(const struct sockaddr *sa) {
  if (sa->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port);
  if (sa->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_port);
  return 0;
}

std::optional<std::string> port_lookup(const char *port) {
  bool empty = !port || !*port;
  const char *service = empty ? QUORX_SERVICE : port;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo_holder list;
  int rc = resolve_addrinfo(nullptr, service, &hints, list.out());
  if (rc == 0)
    return std::string(service);
  if (empty)
    return std::string(QUORX_DEFAULT_PORT);
  log_message(1, "%s: incorrect port (getaddrinfo: %s)", port, resolve_strerror(rc));
  return std::nullopt;
}

int sockaddr_compare(const struct sockaddr *a, const struct sockaddr *b) {
  bool a4 = a->sa_family == AF_INET || is_v4_mapped(a);
  bool b4 = b->sa_family == AF_INET || is_v4_mapped(b);
  if (a4 && b4) {
    uint32_t x = v4_of(a), y = v4_of(b);
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  if (a4 != b4 || a->sa_family != b->sa_family) {
    int fa = a4 ? AF_INET : a->sa_family;
    int fb = b4 ? AF_INET : b->sa_family;
    return fa - fb;
  }
  if (a->sa_family == AF_INET6) {
    auto *x = reinterpret_cast<const struct sockaddr_in6 *>(a);
    auto *y = reinterpret_cast<const struct sockaddr_in6 *>(b);
    int d = std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr);
    if (d)
      return d < 0 ? -1 : 1;
    // Link-local addresses are only the same host on the same interface.
    if (IN6_IS_ADDR_LINKLOCAL(&x->sin6_addr) && x->sin6_scope_id != y->sin6_scope_id)
      return x->sin6_scope_id < y->sin6_scope_id ? -1 : 1;
    return 0;
  }
  log_message(2, "Unsupported address family: %d", a->sa_family);
  return -1;
}

std::string host_unbracketed(const std::string &host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string host_port_text(const std::string &host, const std::string &port) {
  if (host.find(':') != std::string::npos && host.front() != '[')
    return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool sockaddr_is_unspecified(const struct sockaddr *sa) {
  if (sa->sa_family == AF_INET || is_v4_mapped(sa))
    return v4_of(sa) == 0;
  if (sa->sa_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr);
  return false;
}
