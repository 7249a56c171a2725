// Final names of received files: decoding the network name, letter case,
// characters that cannot stand in a file name, and collision names.
//
// The remote chooses the network name, so whatever it sends must end up as
// one plain entry of the inbound directory: no separators, no "." or "..",
// no control bytes, and short enough that a collision suffix still fits.
#include <cctype>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/log.h"
#include "config/config.h"
#include "core/util.h"
#include "inbound/inbound.h"

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Longest final name we build; leaves room for the ".10001" of the longest
// collision suffix inside the usual 255-byte limit of a directory entry.
constexpr size_t MAX_PLACED_NAME = 249;

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string unescape_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (i + 3 < text.size() && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0 &&
          hex_value(text[i + 3]) >= 0) {
        out.push_back(static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3])));
        i += 3;
        continue;
      }
      if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void sanitize_name(std::string &text) {
  for (char &ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 128 && (iscntrl(c) || c == '/' || c == ':' || c == '\\')) ch = '_';
  }
  // "." and ".." (and nothing at all) would name the inbound itself or its
  // parent; make them ordinary names.
  if (text.empty()) text = "_";
  if (text.find_first_not_of('.') == std::string::npos)
    for (char &ch : text) ch = '_';
  if (text.size() > MAX_PLACED_NAME) text.resize(MAX_PLACED_NAME);
}

static void apply_case(std::string &name, int inbound_case) {
  switch (inbound_case) {
    case INBOUNDCASE_UPPER:
      log_message(8, "uppercase filename");
      for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      break;
    case INBOUNDCASE_LOWER:
      log_message(8, "lowercase filename");
      for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      break;
    case INBOUNDCASE_MIXED:
      log_message(8, "mixing filename case");
      for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool after_alnum = i > 0 && isalnum(static_cast<unsigned char>(name[i - 1]));
        name[i] = static_cast<char>(after_alnum ? tolower(c) : toupper(c));
      }
      break;
    default:
      log_message(8, "nothing to do with filename case");
      break;
  }
}

std::string inbound_name(const char *net_name, const char *dir, int inbound_case) {
  std::string name = unescape_name(net_name ? net_name : "");
  apply_case(name, inbound_case);
  sanitize_name(name);
  std::string path = dir ? dir : "";
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

int next_name(std::string &path, size_t &cursor, int style) {
  if (cursor > path.size()) cursor = path.size();
  if (style == NEXT_NAME_POSTFIX) {
    if (cursor == path.size()) {
      path += ".1";
      return 1;
    }
    if (path[cursor] != '.') return 0;
    std::string digits = path.substr(cursor + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return 0;
    long n = std::stol(digits);
    if (n < 1 || n > 10000) return 0;
    path.replace(cursor + 1, std::string::npos, std::to_string(n + 1));
    return 1;
  }
  char top = style == NEXT_NAME_EXTENSION ? 'z' : 'f';
  if ((style == NEXT_NAME_EXTENSION && cursor == path.size()) ||
      (style == NEXT_NAME_MAIL && cursor < path.size() && path[cursor] == '.')) {
    if (cursor == 0 || is_separator(path[cursor - 1]) || path[cursor - 1] == '.') return 0;
    cursor--;
    path[cursor] = '0';
    return 1;
  }
  size_t pos = cursor;
  while (pos + 1 < path.size() && isalnum(static_cast<unsigned char>(path[pos + 1]))) pos++;
  for (;;) {
    char c = path[pos];
    if (c != top) {
      path[pos] = c == '9' ? 'a' : static_cast<char>(c + 1);
      return 1;
    }
    path[pos] = '0';
    if (pos > cursor) {
      pos--;
      continue;
    }
    // The counter grows by one digit to the left.
    if (cursor == 0 || is_separator(path[cursor - 1]) || path[cursor - 1] == '.') return 0;
    cursor--;
    path[cursor] = '0';
    return 1;
  }
}

static bool is_mail_name(const char *name) {
  return is_packet(name) || is_tic(name) || is_arcmail(name) || is_request(name);
}

collision_names::collision_names(std::string first, int style, bool mail)
    : path_(first), first_(std::move(first)), cursor_(path_.size()),
      style_(mail ? NEXT_NAME_MAIL : style) {
  if (style_ == NEXT_NAME_MAIL && path_.size() >= 4) cursor_ = path_.size() - 4;
}

bool collision_names::advance() {
  if (next_name(path_, cursor_, style_)) return true;
  if (style_ == NEXT_NAME_POSTFIX) return false;
  // Exhausted counter: numbered suffixes from the plain name.
  path_ = first_;
  cursor_ = path_.size();
  style_ = NEXT_NAME_POSTFIX;
  return true;
}

int already_have(const char *net_name, int64_t size, time_t mtime, const char *dir,
                 std::string *found, int rename_style, int inbound_case) {
  const char *name = net_name ? net_name : "";
  collision_names names(inbound_name(name, dir, inbound_case), rename_style, is_mail_name(name));
  struct stat st;
  while (stat(names.path().c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size == size && (st.st_mtime & ~static_cast<time_t>(1)) ==
                                                         (mtime & ~static_cast<time_t>(1))) {
      if (found) *found = names.path();
      return 1;
    }
    if (!names.advance()) return 0;
  }
  return 0;
}
