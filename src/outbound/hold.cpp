// Hold, try and poll files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "config/node.h"
#include "core/log.h"
#include "core/util.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"
#include "outbound/spool.h"

namespace {

// Keeps call control for each node in small side files and creates polls from address text.
// side_path names the files, and its empty result, for an address whose domain is not configured,
// makes the readers and writers return without touching a file. Failures lead to holds:
// try_record_failure reads the stored counts, raises one, and at the configured limit calls
// outbound_hold_node. A .hld file is one decimal time; a .try file is two 16-bit counts, low byte
// first, then a length byte and the text.
struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

std::string side_path(const fido_addr *addr, const char *ext, const config_set *config) {
  std::string path = outbound_base_path(addr, config);
  if (path.empty())
    return path;
  path += ext;
  if (path.size() > OUTBOUND_PATH_MAX)
    path.resize(OUTBOUND_PATH_MAX);
  return path;
}

}  // namespace

void outbound_hold_node(const fido_addr *addr, time_t until, config_set *config) {
  struct tm tm;
  local_time_of(until, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  char text[128];
  fido_addr_format(text, addr, 0);
  log_message(2, "holding %s (%s)", text, when);
  std::string path = side_path(addr, ".hld", config);
  if (path.empty())
    return;
  FILE *f = std::fopen(path.c_str(), "we");
  if (!f) {
    log_message(1, "%s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  bool ok = std::fprintf(f, "%lu", (unsigned long)until) > 0;
  // Buffered text may reach the disk only in fclose, so its result counts as well. It stands first
  // in the expression so that the file is closed even after a failed fprintf.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    // Not on disk: the node is not held, or the scan would lift it anyway.
    log_message(1, "%s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  // An address without a node entry still gets its file; there is just no mark in memory to set.
  if (node_entry *n = find_node(addr, config))
    n->hold_until = until;
}

time_t hold_file_until(const char *path) {
  file_ptr f{std::fopen(path, "re")};
  if (!f)
    return 0;
  // One byte is kept back for the terminator that strtol needs.
  char buf[64];
  size_t got = std::fread(buf, 1, sizeof buf - 1, f.get());
  buf[got] = 0;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(buf, &end, 10);
  // No digits (an empty file included) leaves end at buf, and overflow sets errno; both give 0.
  // Text after the number is ignored, so "1700000000\n" is accepted.
  return end != buf && errno == 0 ? time_t(v) : 0;
}

bool try_file_parse(const char *path, int *success, int *failure, std::string *text) {
  *success = 0;
  *failure = 0;
  if (text)
    text->clear();
  file_ptr f(std::fopen(path, "rbe"));
  if (!f)
    return false;
  unsigned char b[5];
  size_t got = std::fread(b, 1, sizeof b, f.get());
  // Four bytes are enough for the counts, and the text is optional. The bytes 2c 01 03 00 give 300
  // successes (44 + 256) and 3 failures.
  if (got < 4)
    return false;
  *success = b[0] + 256 * b[1];
  *failure = b[2] + 256 * b[3];
  if (text && got == 5) {
    std::string t(b[4], '\0');
    // A file that ends early gives just the bytes that were there.
    t.resize(std::fread(t.data(), 1, t.size(), f.get()));
    *text = t;
  }
  return true;
}

void try_file_read(const fido_addr *addr, int *success, int *failure, config_set *config) {
  *success = 0;
  *failure = 0;
  std::string path = side_path(addr, ".try", config);
  if (path.empty())
    return;
  try_file_parse(path.c_str(), success, failure, nullptr);
}

void try_file_write(const fido_addr *addr, int success, int failure, const char *text,
                    config_set *config) {
  // A limit of zero or less turns the counting off and leaves an existing file as it is.
  if (spool_try(config) <= 0)
    return;
  std::string path = side_path(addr, ".try", config);
  if (path.empty())
    return;
  file_ptr f(std::fopen(path.c_str(), "wbe"));
  if (!f)
    return;
  if (!text)
    text = "";
  size_t len = std::strlen(text);
  unsigned char head[5] = {(unsigned char)(success & 0xff), (unsigned char)((success >> 8) & 0xff),
                           (unsigned char)(failure & 0xff), (unsigned char)((failure >> 8) & 0xff),
                           (unsigned char)(len & 0xff)};
  std::fwrite(head, 1, sizeof head, f.get());
  std::fwrite(text, 1, len, f.get());
}

void try_record_failure(const fido_addr *addr, const char *text, int reason, config_set *config) {
  (void)reason;  // accepted for the callers' sake; the file has no room for it
  int tries = spool_try(config);
  if (tries <= 0)
    return;
  int success, failure;
  try_file_read(addr, &success, &failure, config);
  // With a limit of 3 and 2 failures stored, this one starts the hold. The counts return to zero,
  // or the first failure after the hold would start another at once.
  if (++failure >= tries) {
    success = failure = 0;
    outbound_hold_node(addr, corrected_time() + spool_hold(config), config);
  }
  try_file_write(addr, success, failure, text, config);
}

void try_record_success(const fido_addr *addr, const char *text, config_set *config) {
  if (spool_try(config) <= 0)
    return;
  int success, failure;
  try_file_read(addr, &success, &failure, config);
  // Storing 0 failures means that only failures in a row can reach the limit.
  try_file_write(addr, success + 1, 0, text, config);
}

int outbound_poll_node(const char *text, config_set *config) {
  fido_addr addr;
  if (!text || !fido_addr_parse(text, &addr, spool_domains(config))) {
    log_message(1, "`%s' cannot be parsed as a Fido-style address", text ? text : "");
    return 0;
  }
  // The address is completed before it is logged, looked up or turned into a file name, so all
  // three use the same one.
  spool_complete_addr(&addr, config);
  char buf[128];
  fido_addr_format(buf, &addr, 0);
  log_message(4, "creating a poll for %s (`%c' flavour)", buf, 'd');
  spool_ensure_node(&addr, config);
  return outbound_create_poll(&addr, 'd', config);
}
