// Fido addresses and address lists: every word of the input is parsed
// against a configured domain list; what parses must format within its
// buffer and read back as the same address, complete and order sanely, and
// the first word is also tried as a mask over the whole list.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "config/config.h"
#include "core/addr.h"

namespace {

config_set *config;

// abort() is what makes the fuzzer record the input as a failure; the text goes to stderr first.
void check(bool ok, const char *what, const std::string &text) {
  if (!ok) {
    fprintf(stderr, "fuzz_addr: %s: `%s'\n", what, text.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  // Two domains with different default zones, an alias and an own address in each, so that names,
  // zones and completion have more than one possible answer.
  config = fuzz_config(
      "domain fidonet @DIR@/out 2\n"
      "domain fido alias-for fidonet\n"
      "domain othernet @DIR@/out/othernet 99 othernet.example\n"
      "address 2:5020/999\n"
      "address 99:1/2.3@othernet\n"
      "sysname s\nsysop s\nlocation l\nnodeinfo n\n"
      "inbound @DIR@/in\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> words;
  size_t p = 0;
  while (p < text.size()) {
    size_t b = text.find_first_not_of(" \t\r\n", p);
    if (b == std::string::npos)
      break;
    size_t e = text.find_first_of(" \t\r\n", b);
    if (e == std::string::npos)
      e = text.size();
    words.push_back(text.substr(b, e - b));
    p = e;
  }
  const fido_addr *mains = config->address.data();
  int n_main = int(config->address.size());
  std::vector<fido_addr> list;
  for (const std::string &w : words) {
    fido_addr a;
    // Words that are not addresses are skipped; the checks below hold only for what parses.
    if (!fido_addr_parse(w.c_str(), &a, &config->domains))
      continue;
    char buf[FIDO_ADDR_TEXT_MAX + 1];
    fido_addr_format(buf, &a, 0);
    fido_addr again;
    check(fido_addr_parse(buf, &again, &config->domains) == 1, "formatted text does not parse", w);
    check(fido_addr_compare(&a, &again) == 0, "formatted text reads as another address", w);
    check(fido_addr_to_string(a, 1).size() <= size_t(FIDO_ADDR_TEXT_MAX), "text too long", w);

    // Completion works on a copy, filling gaps from our own addresses. Afterwards no number may be
    // negative and the domain may not be empty.
    fido_addr full = a;
    fido_addr_complete(&full, mains, n_main, &config->domains);
    check(full.zone >= 0 && full.net >= 0 && full.node >= 0 && full.point >= 0 && full.domain[0],
          "completed address has a gap", w);
    char dns[FIDO_DNS_NAME_MAX + 1];
    // The results here and of domain_for_zone are not checked; the calls only have to survive the
    // input.
    fido_addr_dns_name(dns, &full, &config->domains, config->root_domain.c_str());
    domain_for_zone(full.zone, mains, n_main, &config->domains);
    for (const fido_addr &b : list) {
      int ab = fido_addr_compare(&full, &b), ba = fido_addr_compare(&b, &full);
      // Only the signs count: 5 one way and -1 the other is fine, while 1 both ways would break
      // sorting.
      check((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0),
            "comparison is not antisymmetric", w);
    }
    list.push_back(full);
  }
  // The mask need not parse as an address itself, and the list may be empty.
  if (!words.empty())
    fido_addr_list_match(words[0].c_str(), int(list.size()), list.data());
  return 0;
}
