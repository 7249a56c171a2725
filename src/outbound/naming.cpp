// Names of spool files: base paths in both layouts, flavours, polls.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "outbound/outbound.h"
#include "outbound/spool.h"

// Turns addresses into spool and file-box names, and flavour letters into ranks of urgency. A base
// path starts from the outbound of the address's domain and gets either a dotted decimal name or a
// hexadecimal one; callers add the extension. An empty base path means that the domain was not
// found, so callers test for it before appending. outbound_create_poll does this, makes the
// directories and then creates an empty flow file.
const flavour_name_entry flavour_names[5] = {
    {"Immediate", 'i'}, {"Crash", 'c'}, {"Direct", 'd'}, {"Normal", 'f'}, {"Hold", 'h'},
};

int flavour_rank(int letter) {
  // strchr converts its argument to char, so without the range test a value such as 256 + 'c'
  // would rank as crash.
  if (letter <= 0 || letter > 255)
    return 12;
  const char *p = std::strchr(FLAVOUR_ORDER, letter);
  return p ? int(p - FLAVOUR_ORDER) : 12;
}

int flavour_more_urgent(int a, int b) { return flavour_rank(a) < flavour_rank(b); }

static void put_bounded(char *out, const std::string &text) {
  size_t n = std::min(text.size(), size_t(OUTBOUND_PATH_MAX));
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

void outbound_base_path(char *out, const fido_addr *addr, const domain_list *domains, int aso) {
  out[0] = 0;
  const domain_entry *d = domains ? domain_find(addr->domain, domains) : nullptr;
  if (!d)
    return;
  // An alias only renames; its target owns the outbound.
  while (d->alias_target)
    d = d->alias_target;
  char tail[96];
  std::string path = d->outbound_parent;
  path += '/';
  path += d->outbound_base;
  if (aso) {
    std::snprintf(tail, sizeof tail, "/%u.%u.%u.%u", unsigned(addr->zone), unsigned(addr->net),
                  unsigned(addr->node), unsigned(addr->point));
    path += tail;
  } else {
    // With default zone 1, the address 2:5020/1042.5 adds ".002", "/139c0412" and ".pnt/00000005".
    // An address in the default zone gets no zone suffix on the directory.
    if (addr->zone != d->default_zone) {
      std::snprintf(tail, sizeof tail, ".%03x", unsigned(addr->zone));
      path += tail;
    }
    std::snprintf(tail, sizeof tail, "/%04x%04x", unsigned(addr->net), unsigned(addr->node));
    path += tail;
    if (addr->point != 0) {
      std::snprintf(tail, sizeof tail, ".pnt/%08x", unsigned(addr->point));
      path += tail;
    }
  }
  put_bounded(out, path);
}

std::string outbound_base_path(const fido_addr *addr, const config_set *config) {
  char buf[OUTBOUND_PATH_MAX + 1];
  outbound_base_path(buf, addr, spool_domains(config), spool_aso(config));
  return buf;
}

int outbound_create_poll(const fido_addr *addr, int flavour, config_set *config) {
  char ext[] = ".flo";
  // Other letters leave the name at .flo. Zero has to be kept out, since strchr would find the
  // terminator and ext would be cut to a single dot.
  if (flavour > 0 && flavour < 256 && std::strchr("icdfhICDFH", flavour))
    ext[1] = char(std::tolower(flavour));
  std::string path = outbound_base_path(addr, config);
  if (path.empty()) {
    log_message(1, "%s: unknown domain", addr->domain);
    return 0;
  }
  path += ext;
  if (path.size() > OUTBOUND_PATH_MAX)
    path.resize(OUTBOUND_PATH_MAX);
  mkpath(path.c_str());
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
    return 1;  // an existing flow file keeps its contents
  // O_EXCL makes the check and the creation one step, so a file that appeared after the stat is
  // never opened or changed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Someone else created it meanwhile: the poll exists, which is all we want.
    if (errno == EEXIST)
      return 1;
    log_message(1, "cannot create %s: %s", path.c_str(), std::strerror(errno));
    return 0;
  }
  ::close(fd);
  return 1;
}

// Zone and point take two base-32 digits, net and node three: 2:5020/1042 gives "024SS10I.00". Net
// 5020 is 4, 28, 28, hence "4SS".
std::string filebox_short_name(const fido_addr *addr) {
  auto digit = [](unsigned v) -> char {
    if (v < 10)
      return char('0' + v);
    if (v < 32)
      return char('A' + v - 10);
    // Only a leading digit can get here, as the others are taken modulo 32. A zone of 1024 or more
    // therefore starts with Z, which no value below 32 gives.
    return 'Z';
  };
  unsigned z = unsigned(addr->zone), n = unsigned(addr->net), f = unsigned(addr->node),
           p = unsigned(addr->point);
  std::string s;
  s += digit(z / 32);
  s += digit(z % 32);
  s += digit(n / 1024);
  s += digit((n / 32) % 32);
  s += digit(n % 32);
  s += digit(f / 1024);
  s += digit((f / 32) % 32);
  s += digit(f % 32);
  s += '.';
  s += digit(p / 32);
  s += digit(p % 32);
  return s;
}
