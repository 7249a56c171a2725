// Fido addresses: parsing, formatting back, completion, ordering, host names.
#include <gtest/gtest.h>

#include "core/addr.h"

namespace {

domain_list sample_domains() {
  domain_list d;
  domain_entry dom;
  dom.name = "dom";
  dom.outbound_parent = "/var/spool";
  dom.outbound_base = "out";
  dom.default_zone = 2;
  d.push_back(dom);
  domain_entry other;
  other.name = "othernet";
  other.outbound_parent = ".";
  other.outbound_base = "other";
  other.default_zone = 7;
  other.root_domain = "nodes.example.org";
  d.push_back(other);
  domain_entry alias;
  alias.name = "fidonet";
  alias.alias_target = &d.front();
  d.push_back(alias);
  return d;
}

struct parse_case {
  const char *text;
  bool ok;
  int zone, net, node, point;
  const char *domain;
  const char *formatted;  // formatted back (no forced point)
};

class AddrParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(AddrParse, ParsesAndFormatsBack) {
  const parse_case &c = GetParam();
  domain_list d = sample_domains();
  fido_addr a;
  ASSERT_EQ(fido_addr_parse(c.text, &a, &d), c.ok ? 1 : 0) << c.text;
  if (!c.ok)
    return;
  EXPECT_EQ(a.zone, c.zone);
  EXPECT_EQ(a.net, c.net);
  EXPECT_EQ(a.node, c.node);
  EXPECT_EQ(a.point, c.point);
  EXPECT_STREQ(a.domain, c.domain);
  EXPECT_EQ(fido_addr_to_string(a), c.formatted);
  // The text form parses back to the same record.
  fido_addr b;
  ASSERT_EQ(fido_addr_parse(c.formatted, &b, &d), 1) << c.formatted;
  EXPECT_EQ(fido_addr_compare(&a, &b), 0);
}

const char *const kLongWord = "a123456789012345678901234567890123";  // 34 chars

INSTANTIATE_TEST_SUITE_P(
    Table, AddrParse,
    ::testing::Values(
        parse_case{"2:5020/128.4@dom", true, 2, 5020, 128, 4, "dom", "2:5020/128.4@dom"},
        parse_case{"2:5020/128", true, 2, 5020, 128, 0, "", "2:5020/128"},
        parse_case{"5020/128", true, -1, 5020, 128, 0, "", "5020/128"},
        parse_case{"128", true, -1, -1, 128, 0, "", "/128"},
        parse_case{"/128", true, -1, -1, 128, 0, "", "/128"},
        parse_case{"128.4", true, -1, -1, 128, 4, "", "/128.4"},
        parse_case{".4", true, -1, -1, -1, 4, "", ".4"},
        parse_case{".0", true, -1, -1, -1, 0, "", ".0"},
        parse_case{"2:5020/128@DOM", true, 2, 5020, 128, 0, "dom", "2:5020/128@dom"},
        parse_case{"2:5020/128@FidoNet", true, 2, 5020, 128, 0, "dom", "2:5020/128@dom"},
        parse_case{"2:5020/128@my-net.example", true, 2, 5020, 128, 0, "my-net.example",
                   "2:5020/128@my-net.example"},
        parse_case{"2:5020/128@a_b", true, 2, 5020, 128, 0, "a_b", "2:5020/128@a_b"},
        parse_case{"2:128", false, 0, 0, 0, 0, "", ""},
        parse_case{"5020/128@dom", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128x", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128 ", false, 0, 0, 0, 0, "", ""},
        parse_case{" 2:5020/128", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020 /128", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128@5", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128@", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128.", false, 0, 0, 0, 0, "", ""},
        parse_case{"", false, 0, 0, 0, 0, "", ""},
        parse_case{"@dom", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128.4.5", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128@dom@dom", false, 0, 0, 0, 0, "", ""},
        parse_case{"1:2:3/4", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/2147483647", true, 2, 5020, 2147483647, 0, "", "2:5020/2147483647"},
        parse_case{"2:5020/2147483648", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:99999999999999999999/1", false, 0, 0, 0, 0, "", ""},
        parse_case{"4294967298:1/1", false, 0, 0, 0, 0, "", ""},
        parse_case{"2:5020/128@a123456789012345678901234567890123", false, 0, 0, 0, 0, "",
                   ""}));

TEST(Addr, LongDomainWordIsRejectedAndExactly32Accepted) {
  std::string ok = std::string("2:1/1@") + std::string(kLongWord).substr(0, 32);
  fido_addr a;
  EXPECT_EQ(fido_addr_parse(ok.c_str(), &a, nullptr), 1);
  EXPECT_EQ(std::string(a.domain), std::string(kLongWord).substr(0, 32));
  std::string bad = std::string("2:1/1@") + std::string(kLongWord).substr(0, 33);
  EXPECT_EQ(fido_addr_parse(bad.c_str(), &a, nullptr), 0);
  EXPECT_EQ(fido_addr_parse(nullptr, &a, nullptr), 0);
}

TEST(Addr, FormatForcedPointAndLongest) {
  fido_addr a;
  ASSERT_EQ(fido_addr_parse("2:5020/128@dom", &a, nullptr), 1);
  EXPECT_EQ(fido_addr_to_string(a, 1), "2:5020/128.0@dom");
  // Every field at its widest still fits the documented buffer.
  a.zone = a.net = a.node = a.point = -2147483647 - 1;
  std::string dom(32, 'x');
  snprintf(a.domain, sizeof a.domain, "%s", dom.c_str());
  char buf[FIDO_ADDR_TEXT_MAX + 1];
  fido_addr_format(buf, &a, 1);
  EXPECT_LE(strlen(buf), (size_t)FIDO_ADDR_TEXT_MAX);
}

TEST(Addr, Compare) {
  fido_addr a, b;
  ASSERT_TRUE(fido_addr_parse("2:5020/128@dom", &a, nullptr));
  ASSERT_TRUE(fido_addr_parse("2:5020/128.0@DOM", &b, nullptr));
  EXPECT_EQ(fido_addr_compare(&a, &b), 0);
  EXPECT_EQ(fido_addr_compare(nullptr, nullptr), 0);
  EXPECT_LT(fido_addr_compare(nullptr, &a), 0);
  EXPECT_GT(fido_addr_compare(&a, nullptr), 0);
  struct {
    const char *lo, *hi;
  } order[] = {{"2:5020/128@abc", "2:5020/128@abd"}, {"1:9999/9999@dom", "2:1/1@dom"},
               {"2:5020/128@dom", "2:5021/1@dom"},   {"2:5020/1@dom", "2:5020/128@dom"},
               {"2:5020/128@dom", "2:5020/128.1@dom"}, {"2:1/1@dom", "2:1/1@dom2"}};
  for (auto &o : order) {
    ASSERT_TRUE(fido_addr_parse(o.lo, &a, nullptr)) << o.lo;
    ASSERT_TRUE(fido_addr_parse(o.hi, &b, nullptr)) << o.hi;
    EXPECT_LT(fido_addr_compare(&a, &b), 0) << o.lo << " < " << o.hi;
    EXPECT_GT(fido_addr_compare(&b, &a), 0) << o.hi << " > " << o.lo;
  }
}

TEST(Addr, Complete) {
  domain_list d = sample_domains();
  fido_addr main_addrs[2];
  ASSERT_TRUE(fido_addr_parse("2:5000/1@dom", &main_addrs[0], &d));
  ASSERT_TRUE(fido_addr_parse("7:100/5@othernet", &main_addrs[1], &d));
  struct {
    const char *text, *completed;
  } cases[] = {
      {"5020/128", "2:5020/128@dom"},
      {".4", "2:5000/1.4@dom"},
      {"128", "2:5000/128@dom"},
      {"7:1/2", "7:1/2@othernet"},
      {"2:5020/128@fidonet", "2:5020/128@dom"},
      {"3:1/1", "3:1/1@dom"},  // unknown zone: the primary's domain
  };
  for (auto &c : cases) {
    fido_addr a;
    ASSERT_TRUE(fido_addr_parse(c.text, &a, &d)) << c.text;
    fido_addr_complete(&a, main_addrs, 2, &d);
    EXPECT_EQ(fido_addr_to_string(a), c.completed) << c.text;
  }
}

TEST(Addr, CompleteWithoutAddressesIsFatal) {
  domain_list d = sample_domains();
  EXPECT_EXIT(
      {
        fido_addr a;
        fido_addr_parse("5020/128", &a, &d);
        fido_addr_complete(&a, nullptr, 0, &d);
      },
      ::testing::ExitedWithCode(1), "you should define your address right after domains");
}

TEST(Addr, DomainForZone) {
  domain_list d = sample_domains();
  fido_addr m;
  ASSERT_TRUE(fido_addr_parse("9:1/1@private", &m, &d));
  EXPECT_STREQ(domain_for_zone(2, &m, 1, &d), "dom");
  EXPECT_STREQ(domain_for_zone(7, &m, 1, &d), "othernet");
  EXPECT_STREQ(domain_for_zone(9, &m, 1, &d), "private");
  EXPECT_STREQ(domain_for_zone(5, &m, 1, &d), "private");
  EXPECT_STREQ(domain_for_zone(5, nullptr, 0, &d), "dom");
}

TEST(Addr, DomainFind) {
  domain_list d = sample_domains();
  ASSERT_NE(domain_find("DOM", &d), nullptr);
  EXPECT_EQ(domain_find("DOM", &d)->name, "dom");
  EXPECT_EQ(domain_find("FIDONET", &d)->alias_target, &d.front());
  EXPECT_EQ(domain_find("nosuch", &d), nullptr);
  EXPECT_EQ(domain_find("dom", nullptr), nullptr);
}

TEST(Addr, DnsNames) {
  domain_list d = sample_domains();
  struct {
    const char *addr, *root, *name;
  } cases[] = {
      {"2:5020/128.4@dom", "fidonet.net", "p4.f128.n5020.z2.fidonet.net"},
      {"2:5020/128@dom", "fidonet.net", "f128.n5020.z2.fidonet.net"},
      {"7:1/2.3@othernet", "fidonet.net", "p3.f2.n1.z7.nodes.example.org"},
      {"2:5020/128", "", "f128.n5020.z2."},
  };
  for (auto &c : cases) {
    fido_addr a;
    ASSERT_TRUE(fido_addr_parse(c.addr, &a, &d)) << c.addr;
    char buf[FIDO_DNS_NAME_MAX + 1];
    EXPECT_STREQ(fido_addr_dns_name(buf, &a, &d, c.root), c.name);
  }
  fido_addr a;
  ASSERT_TRUE(fido_addr_parse("2:5020/128", &a, &d));
  std::string root(400, 'r');
  char buf[FIDO_DNS_NAME_MAX + 1];
  EXPECT_EQ(strlen(fido_addr_dns_name(buf, &a, &d, root.c_str())), (size_t)FIDO_DNS_NAME_MAX);
}

TEST(Addr, ListMatch) {
  fido_addr a[2];
  ASSERT_TRUE(fido_addr_parse("2:5020/128@dom", &a[0], nullptr));
  ASSERT_TRUE(fido_addr_parse("2:5020/128.4@dom", &a[1], nullptr));
  EXPECT_EQ(fido_addr_list_match("2:5020/128.0@DOM", 2, a), 0);
  EXPECT_EQ(fido_addr_list_match("*.4@*", 2, a), 0);
  EXPECT_EQ(fido_addr_list_match("2:5020/128@dom", 2, a), -1);  // point is always shown
  EXPECT_EQ(fido_addr_list_match("*", 0, a), -1);
}

}  // namespace
