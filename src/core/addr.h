// Fido addresses (zone:net/node.point@domain) and the configured domains.
#pragma once

#include <list>
#include <string>

// Longest text fido_addr_format writes, without the terminator.
constexpr int FIDO_ADDR_TEXT_MAX = 80;
// Longest host name fido_addr_dns_name writes, without the terminator.
constexpr int FIDO_DNS_NAME_MAX = 254;
constexpr int FIDO_DOMAIN_MAX = 32;

// Default DNS zone under which nodes publish their f/n/z host names, used when
// neither the configuration (root-domain) nor the domain entry names one.
#define QUORV_DEFAULT_ROOT_DOMAIN "fidonet.net"

// One address, copied by value.  -1 in a number field means "not given"
// (and "any" in an outbound scan mask); point is 0 for a node itself.
struct fido_addr {
  char domain[FIDO_DOMAIN_MAX + 1] = "";
  int zone = -1;
  int net = -1;
  int node = -1;
  int point = -1;
};

// One configured domain.  An alias entry only renames: it has no outbound,
// zone or root of its own.
struct domain_entry {
  std::string name;               // at most 32 characters, unique (nocase)
  std::string outbound_parent;    // "." when the outbound path had no directory
  std::string outbound_base;      // default-zone outbound directory name
  int default_zone = 0;
  std::string root_domain;        // DNS suffix; empty = none configured
  const domain_entry *alias_target = nullptr;
};

// In order of the domain lines; std::list keeps alias_target pointers valid
// while entries are appended.
using domain_list = std::list<domain_entry>;

void fido_addr_reset(fido_addr *a);
// 1 on success, 0 on failure; logs nothing.  domains may be null.
int fido_addr_parse(const char *text, fido_addr *out, const domain_list *domains);
// Fills in what is missing from the main addresses (first = primary).
// No main address at all is fatal.
void fido_addr_complete(fido_addr *a, const fido_addr *main_addrs, int n_main,
                        const domain_list *domains);
// out must hold FIDO_ADDR_TEXT_MAX + 1 bytes.  Returns out.
char *fido_addr_format(char *out, const fido_addr *a, int force_point = 0);
std::string fido_addr_to_string(const fido_addr &a, int force_point = 0);
// Either may be null.  Negative, zero or positive.
int fido_addr_compare(const fido_addr *a, const fido_addr *b);
// 0 when at least one address (point always shown) matches the mask
// case-insensitively, -1 when none does.
int fido_addr_list_match(const char *mask, int n, const fido_addr *addrs);
// out must hold FIDO_DNS_NAME_MAX + 1 bytes.  Returns out.
char *fido_addr_dns_name(char *out, const fido_addr *a, const domain_list *domains,
                         const char *default_root);
// First entry named so (nocase, aliases included), or null.
const domain_entry *domain_find(const char *name, const domain_list *domains);
// Name of the domain owning a zone; never fails (a fallback is logged).
const char *domain_for_zone(int zone, const fido_addr *main_addrs, int n_main,
                            const domain_list *domains);
