// Received names: whatever a peer puts in a file name must become one plain
// entry of the inbound (no separator, no "." or "..", no control byte,
// short enough for a collision suffix), in every letter-case mode, and the
// collision names derived from it must stay in the same directory.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"
#include "config/config.h"
#include "core/util.h"
#include "inbound/inbound.h"

namespace {

void check(bool ok, const char *what, const std::string &name) {
  if (!ok) {
    fprintf(stderr, "fuzz_names: %s: `%s'\n", what, name.c_str());
    abort();
  }
}

void check_entry(const std::string &entry) {
  check(!entry.empty() && entry != "." && entry != "..", "names the directory", entry);
  check(entry.size() <= 249, "longer than a placed name may be", entry);
  for (unsigned char c : entry)
    check(c != '/' && c != '\\' && c != ':' && !(c < 128 && iscntrl(c)), "unsafe byte", entry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The wire name is one NUL-free word.
  std::string wire(reinterpret_cast<const char *>(data), size);
  wire = wire.substr(0, wire.find('\0'));

  std::string name = unescape_name(wire);
  check(name.size() <= wire.size(), "unescaping grew the name", wire);
  sanitize_name(name);
  check_entry(name);

  const std::string dir = "/inbound";
  for (int mode : {INBOUNDCASE_SAVE, INBOUNDCASE_UPPER, INBOUNDCASE_LOWER, INBOUNDCASE_MIXED}) {
    std::string path = inbound_name(wire.c_str(), dir.c_str(), mode);
    check(path.compare(0, dir.size() + 1, dir + "/") == 0, "left the inbound", path);
    check_entry(path.substr(dir.size() + 1));
  }

  // The styles and the counter position as placing a file chooses them.
  const char *w = wire.c_str();
  bool mail = is_packet(w) || is_tic(w) || is_arcmail(w) || is_request(w);
  for (int style : {NEXT_NAME_POSTFIX, NEXT_NAME_EXTENSION, NEXT_NAME_MAIL}) {
    if (mail != (style == NEXT_NAME_MAIL))
      continue;
    std::string path = inbound_name(w, dir.c_str(), INBOUNDCASE_SAVE);
    size_t cursor = path.size();
    if (mail && path.size() >= 4)
      cursor = path.size() - 4;
    for (int i = 0; i < 64 && next_name(path, cursor, style); i++) {
      check(path.compare(0, dir.size() + 1, dir + "/") == 0, "collision name left the inbound", path);
      check(path.find('/', dir.size() + 1) == std::string::npos, "collision name has a separator",
            path);
    }
  }
  return 0;
}
