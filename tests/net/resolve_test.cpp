// Port lookup and socket address comparison.
#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "log_capture.h"

namespace {

// Runs the port lookup, the address comparison and the resolver wrappers over tables of inputs and
// checks results, log lines and error codes. Address text is turned into zeroed socket storage by
// one helper and passed through a cast helper to the comparison, so a row needs only text and a
// port. Where a log line is checked, the capture object is created before the call that should
// write it. Some expectations depend on the host's services database, for instance that "socks" is
// port 1080.
sockaddr_storage make_addr(const char *text, unsigned port) {
  sockaddr_storage ss{};
  auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, text, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
  } else {
    ADD_FAILURE() << "bad test address " << text;
  }
  return ss;
}

const sockaddr *sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

TEST(PortLookup, ValidPortsKeepTheirText) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"24554", "24554"}, {"1", "1"}, {"65535", "65535"}, {"socks", "socks"}, {"http", "http"},
  };
  for (auto &c : cases) {
    auto r = port_lookup(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(PortLookup, EmptyOrAbsentGivesServiceNameOrDefault) {
  // The result depends on the machine: the service name is kept if the services database lists it
  // for tcp, otherwise the number is expected.
  const char *expected = getservbyname("quorx", "tcp") ? "quorx" : "24554";
  // The cast gives both list elements the type const char *; without it the element type could not
  // be deduced from nullptr and "".
  for (const char *in : {static_cast<const char *>(nullptr), ""}) {
    auto r = port_lookup(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected);
  }
}

TEST(PortLookup, InvalidPortsGiveNothing) {
  // 70000 and 65536 would wrap to another port in the resolver.
  for (const char *in : {"no-such-service-xyz", "80x", "-1", "70000", "65536", "0x50",
                         "99999999999999999999"}) {
    // A new capture for each input keeps a message about an earlier one from satisfying the check.
    log_capture log;
    EXPECT_FALSE(port_lookup(in).has_value()) << in;
    EXPECT_TRUE(log.has(std::string(in) + ": incorrect port (getaddrinfo: ")) << log.text();
  }
}

TEST(SockaddrCompare, Table) {
  struct {
    const char *a;
    unsigned pa;
    const char *b;
    unsigned pb;
    int sign;  // -1, 0, 1
  } cases[] = {
      {"10.0.0.1", 1, "10.0.0.1", 2, 0},
      {"10.0.0.1", 1, "10.0.0.2", 1, -1},
      {"10.0.0.2", 1, "10.0.0.1", 1, 1},
      // Unsigned order: a high first byte must not turn negative.
      {"200.0.0.1", 0, "10.0.0.1", 0, 1},
      {"0.0.0.0", 0, "0.0.0.0", 24554, 0},
      {"::1", 1, "::1", 2, 0},
      {"::1", 0, "::2", 0, -1},
      {"2001:db8::1", 0, "2001:db8::1", 0, 0},
      {"2001:db8::1", 0, "2001:db8:0:0:1::1", 0, -1},
      {"::ffff:10.0.0.1", 5, "10.0.0.1", 6, 0},
      {"10.0.0.1", 0, "::ffff:10.0.0.1", 0, 0},
      {"::ffff:10.0.0.2", 0, "10.0.0.1", 0, 1},
  };
  for (auto &c : cases) {
    auto x = make_addr(c.a, c.pa), y = make_addr(c.b, c.pb);
    int r = sockaddr_compare(sa(x), sa(y));
    // Only the sign is compared, so the size of the result is left open. Read as a signed byte,
    // 200 would be -56 and sort below 10.
    int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
  }
}

TEST(SockaddrCompare, FamiliesDiffer) {
  auto v4 = make_addr("127.0.0.1", 0), v6 = make_addr("::1", 0);
  EXPECT_EQ(sockaddr_compare(sa(v4), sa(v6)), AF_INET - AF_INET6);
  EXPECT_EQ(sockaddr_compare(sa(v6), sa(v4)), AF_INET6 - AF_INET);

  sockaddr_storage un{};
  un.ss_family = AF_UNIX;
  log_capture log;
  // An unsupported family is not equal even to itself: the result is -1 and not 0.
  EXPECT_EQ(sockaddr_compare(sa(un), sa(un)), -1);
  EXPECT_TRUE(log.has("Unsupported address family: 1")) << log.text();
}

TEST(SockaddrCompare, LinkLocalNeedsSameInterface) {
  auto x = make_addr("fe80::1", 0), y = make_addr("fe80::1", 0);
  reinterpret_cast<sockaddr_in6 *>(&x)->sin6_scope_id = 1;
  reinterpret_cast<sockaddr_in6 *>(&y)->sin6_scope_id = 2;
  // The address bytes are identical, so the scope id alone must make the difference. Which side
  // sorts first is not fixed here.
  EXPECT_NE(sockaddr_compare(sa(x), sa(y)), 0);
  reinterpret_cast<sockaddr_in6 *>(&y)->sin6_scope_id = 1;
  EXPECT_EQ(sockaddr_compare(sa(x), sa(y)), 0);
}

TEST(Resolve, NumericTextAndPort) {
  struct {
    const char *host;
    const char *port;
    const char *text;
    unsigned num;
  } cases[] = {
      {"127.0.0.1", "24554", "127.0.0.1", 24554},
      {"::1", "1080", "::1", 1080},
      {"localhost", "socks", nullptr, 1080},
  };
  for (auto &c : cases) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo_holder list;
    ASSERT_EQ(resolve_addrinfo(c.host, c.port, &hints, list.out()), 0) << c.host;
    ASSERT_NE(list.get(), nullptr);
    if (c.text) {
      EXPECT_EQ(sockaddr_ntoa(list.get()->ai_addr), c.text);
    }
    EXPECT_EQ(sockaddr_port(list.get()->ai_addr), c.num);
    char host[RESOLVE_HOST_LEN], serv[RESOLVE_SERV_LEN];
    // The numeric flags keep 1080 from coming back as "socks", which would not match the number in
    // the row.
    ASSERT_EQ(resolve_nameinfo(list.get()->ai_addr, list.get()->ai_addrlen, host, sizeof host, serv,
                               sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_EQ(std::string(serv), std::to_string(c.num));
  }
}

TEST(Resolve, ErrorsAreReportedNotFatal) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo_holder list;
  // An IPv6 literal cannot satisfy the AF_INET hint, so this fails without depending on a name
  // server.
  int rc = resolve_addrinfo("::1", "1", &hints, list.out());
  EXPECT_NE(rc, 0);
  EXPECT_EQ(list.get(), nullptr);
  EXPECT_STRNE(resolve_strerror(rc), "");
  EXPECT_STRNE(resolve_strerror(-12345), "");
}

}  // namespace
