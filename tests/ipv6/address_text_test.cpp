// Address texts and checks the IPv6 paths share: bracketed hosts, host and
// port joined for log lines, the unspecified address of either family, and
// the feature list of the binary.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "net/resolve.h"

namespace {

sockaddr_storage addr_of(const char *text) {
  sockaddr_storage ss{};
  auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
  } else {
    // EXPECT, since gtest's ASSERT macros need a function returning void; after a bad text the
    // test carries on.
    EXPECT_EQ(inet_pton(AF_INET6, text, &a6->sin6_addr), 1) << text;
    a6->sin6_family = AF_INET6;
  }
  return ss;
}

}  // namespace

TEST(AddressText, BracketsComeOffAndGoOnWhereAPortFollows) {
  // Brackets come off only as a pair: "[" stays as it is, while "[]" gives an empty host yet keeps
  // its brackets before the port.
  const struct {
    const char *host, *bare, *with_port;
  } cases[] = {
      {"[::1]", "::1", "[::1]:24554"},
      {"::1", "::1", "[::1]:24554"},
      {"[2001:db8::1]", "2001:db8::1", "[2001:db8::1]:24554"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:24554"},
      {"node.example", "node.example", "node.example:24554"},
      {"[", "[", "[:24554"},
      {"[]", "", "[]:24554"},
      {"", "", ":24554"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(host_unbracketed(c.host), c.bare) << c.host;
    EXPECT_EQ(host_port_text(c.host, "24554"), c.with_port) << c.host;
  }
}

TEST(AddressText, UnspecifiedAddressOfEitherFamily) {
  const struct {
    const char *addr;
    bool unspecified;
  } cases[] = {
      {"0.0.0.0", true},   {"::", true},     {"::ffff:0.0.0.0", true},
      {"127.0.0.1", false}, {"::1", false},  {"::ffff:127.0.0.1", false},
      {"0.0.0.1", false},  {"fe80::", false},
  };
  for (const auto &c : cases) {
    sockaddr_storage ss = addr_of(c.addr);
    EXPECT_EQ(sockaddr_is_unspecified(reinterpret_cast<sockaddr *>(&ss)), c.unspecified) << c.addr;
    // The text must come back exactly as spelled in the table, with no port.
    EXPECT_EQ(sockaddr_ntoa(reinterpret_cast<sockaddr *>(&ss)), c.addr);
  }
}

TEST(AddressText, FeatureListNamesIPv6) {
  FILE *p = popen((std::string(QUORV_BIN) + " -vv").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // A line over 255 characters arrives in pieces, which the appends rejoin.
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0);
  size_t line = out.find("Compilation flags: ");
  ASSERT_NE(line, std::string::npos) << out;
  // Without a closing newline, find gives npos and substr stops at the end of the output.
  std::string flags = out.substr(line, out.find('\n', line) - line);
  // The leading comma means ipv6 must follow another entry.
  EXPECT_NE(flags.find(", ipv6"), std::string::npos) << flags;
}
