// Name resolution and ports: the only way the daemon turns host and port
// texts into socket addresses and back.  Every lookup goes through these
// wrappers so that the process-wide resolver and address-text locks are
// honoured in one place.  IPv4 and IPv6 are both handled; socket addresses
// are kept in sockaddr_storage by callers that need to hold one.
//
// The net layer (src/README.md) owns name resolution, tunnels through
// proxies and SOCKS servers, base64 and NTLM. It may use core and platform
// only; a tunnel is handed its settings and never reads a configuration.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>

// Service name under which the service database may list our TCP port, and
// the port used when it does not.
inline constexpr const char *QUORX_SERVICE = "quorx";
inline constexpr const char *QUORX_DEFAULT_PORT = "24554";

// Buffer sizes for resolve_nameinfo.
inline constexpr std::size_t RESOLVE_HOST_LEN = 256;
inline constexpr std::size_t RESOLVE_SERV_LEN = 81;

// Resolver result list: walk it in order, free it with resolve_free (or hold
// it in an addrinfo_holder).  Returns 0 or a negative resolver error code
// (EAI_FAMILY is the unsupported-family code callers may act on).
int resolve_addrinfo(const char *host, const char *port, const struct addrinfo *hints,
                     struct addrinfo **result);
void resolve_free(struct addrinfo *list);

// Error text for a resolver code; codes outside the resolver's range give
// one generic text.
const char *resolve_strerror(int code);

// Socket address to host and service text (getnameinfo flags: NI_NUMERICHOST,
// NI_NUMERICSERV, NI_NAMEREQD...).  host/serv may be null.  Returns 0 or a
// resolver error code.
int resolve_nameinfo(const struct sockaddr *sa, socklen_t salen, char *host, std::size_t hostlen,
                     char *serv, std::size_t servlen, int flags);

// Numeric host text of an address ("10.0.0.1", "::1"), or "" when it cannot
// be converted.
std::string sockaddr_ntoa(const struct sockaddr *sa);
// Port of an IPv4 or IPv6 address in host order, 0 for other families.
unsigned sockaddr_port(const struct sockaddr *sa);
// Length of the address structure for its family (0 for unknown families).
socklen_t sockaddr_length(const struct sockaddr *sa);

// Port text to use for a configured port: the text itself when it is a
// decimal number or a service the database lists for TCP, "quorx" (or
// "24554" when the database lacks it) for an empty or absent text, and
// nothing (after logging "incorrect port") when the text is not a port.
std::optional<std::string> port_lookup(const char *port);

// 0 when both addresses are equal (ports ignored).  Different families give
// the difference of the family numbers; unsupported families give -1.  An
// IPv4-mapped IPv6 address equals the IPv4 address it carries.
int sockaddr_compare(const struct sockaddr *a, const struct sockaddr *b);

// A host as the resolver wants it: the brackets around an IPv6 literal
// ("[::1]") removed, any other text unchanged.
std::string host_unbracketed(const std::string &host);
// Host and port joined for a log line: "h:p", or "[h]:p" when the host is an
// IPv6 literal, so the port stays apart from the address.
std::string host_port_text(const std::string &host, const std::string &port);
// True for the unspecified address of either family (0.0.0.0, ::, and the
// IPv4-mapped 0.0.0.0), which a call must not connect to.
bool sockaddr_is_unspecified(const struct sockaddr *sa);

// Owner of a resolver result list.
class addrinfo_holder {
public:
  addrinfo_holder() = default;
  explicit addrinfo_holder(struct addrinfo *list) : list_(list) {}
  addrinfo_holder(const addrinfo_holder &) = delete;
  addrinfo_holder &operator=(const addrinfo_holder &) = delete;
  addrinfo_holder(addrinfo_holder &&o) noexcept : list_(o.list_) { o.list_ = nullptr; }
  addrinfo_holder &operator=(addrinfo_holder &&o) noexcept {
    if (this != &o) {
      reset();
      list_ = o.list_;
      o.list_ = nullptr;
    }
    return *this;
  }
  ~addrinfo_holder() { reset(); }
  void reset(struct addrinfo *list = nullptr) {
    if (list_)
      resolve_free(list_);
    list_ = list;
  }
  struct addrinfo *get() const { return list_; }
  struct addrinfo **out() {
    reset();
    return &list_;
  }

private:
  struct addrinfo *list_ = nullptr;
};
