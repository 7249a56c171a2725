// Reading the distribution nodelist: one system per line, a keyword that
// tells its place in the zone (or that it is private, on hold or down),
// its number, five text fields and its flags.  Only what a TCP mailer
// needs is kept: the address, the status and the hosts of the IBN flags.
#include "nodelist/nodelist.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"

namespace {

// Far beyond any real list: a file this big is not a nodelist, and reading
// it would only eat memory.
constexpr off_t max_nodelist_bytes = 256L * 1024 * 1024;

bool parse_uint(std::string_view s, int max, int *out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool nocase_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A host taken from the list ends up in a host list, in log lines and, for
// a node with a pipe command, in a command line: only the characters of a
// DNS name or of a numeric address get through.
bool valid_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (!std::isalnum(static_cast<unsigned char>(h[0]))) return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool valid_v6(std::string_view h) {
  if (h.size() < 2 || h.size() > 45 || h.find(':') == std::string_view::npos) return false;
  for (char c : h)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return true;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    out.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                     : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The value of an IP flag: nothing, a port, a host, or a host and a port.
// Returns false when it is none of these.
bool parse_flag_value(std::string_view v, std::string *host, int *port) {
  host->clear();
  *port = 0;
  if (v.empty()) return true;
  if (parse_uint(v, 65535, port)) return *port > 0;
  std::string_view h = v, p;
  if (v[0] == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    h = v.substr(1, close - 1);
    if (close + 1 < v.size()) {
      if (v[close + 1] != ':') return false;
      p = v.substr(close + 2);
    }
    if (!valid_v6(h)) return false;
  } else if (v.find(':') != v.rfind(':')) {
    // A bare IPv6 address: its colons leave no room for a port.
    if (!valid_v6(v)) return false;
  } else {
    size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
      h = v.substr(0, colon);
      p = v.substr(colon + 1);
    }
    if (!valid_name(h)) return false;
  }
  if (!p.empty() && (!parse_uint(p, 65535, port) || *port == 0)) return false;
  host->assign(h);
  return true;
}

// "zone:net/node" of a Boss line (a trailing ".0" or "@domain" allowed).
bool parse_boss(std::string_view v, int *zone, int *net, int *node) {
  size_t at = v.find('@');
  if (at != std::string_view::npos) v = v.substr(0, at);
  size_t colon = v.find(':'), slash = v.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon)
    return false;
  std::string_view nd = v.substr(slash + 1);
  size_t dot = nd.find('.');
  if (dot != std::string_view::npos) {
    if (nd.substr(dot + 1) != "0") return false;
    nd = nd.substr(0, dot);
  }
  return parse_uint(v.substr(0, colon), 65535, zone) &&
         parse_uint(v.substr(colon + 1, slash - colon - 1), 65535, net) &&
         parse_uint(nd, 65535, node);
}

// The hosts of a system: each IBN flag in its order; one without a host
// of its own stands for every INA host (or, in lists older than INA, for
// a system name that is a DNS name).
std::vector<nodelist_host> ip_hosts(const std::vector<std::string_view> &fields) {
  std::vector<std::string> inas;
  struct ibn {
    std::string host;
    int port;
  };
  std::vector<ibn> ibns;
  for (size_t i = 7; i < fields.size(); i++) {
    std::string_view f = fields[i];
    size_t colon = f.find(':');
    std::string_view name = f.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : f.substr(colon + 1);
    std::string host;
    int port;
    if (nocase_equal(name, "INA")) {
      if (parse_flag_value(value, &host, &port) && !host.empty()) inas.push_back(host);
    } else if (nocase_equal(name, "IBN")) {
      if (parse_flag_value(value, &host, &port)) ibns.push_back({host, port});
    }
  }
  if (inas.empty() && fields.size() > 2 && fields[2].find('.') != std::string_view::npos &&
      valid_name(fields[2]))
    inas.emplace_back(fields[2]);

  std::vector<nodelist_host> out;
  auto add = [&out](const std::string &h, int port) {
    for (const nodelist_host &o : out)
      if (o.port == port && nocase_equal(o.host, h)) return;
    out.push_back({h, port});
  };
  for (const ibn &b : ibns) {
    if (!b.host.empty())
      add(b.host, b.port);
    else
      for (const std::string &h : inas) add(h, b.port);
  }
  return out;
}

std::string error_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// Every number of an address fits 16 bits (the list's numbers are checked
// on reading), so one integer orders them as the address does.
unsigned long long pack(int zone, int net, int node, int point) {
  return (static_cast<unsigned long long>(zone) << 48) | (static_cast<unsigned long long>(net) << 32) |
         (static_cast<unsigned long long>(node) << 16) | static_cast<unsigned long long>(point);
}

long long monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char *nodelist_status_name(nodelist_status s) {
  switch (s) {
    case NL_ZONE: return "Zone";
    case NL_REGION: return "Region";
    case NL_HOST: return "Host";
    case NL_HUB: return "Hub";
    case NL_PVT: return "Pvt";
    case NL_HOLD: return "Hold";
    case NL_DOWN: return "Down";
    case NL_POINT: return "Point";
    default: return "";
  }
}

nodelist_index::nodelist_index(std::string_view text, int default_zone) {
  int zone = default_zone, net = 0, node = 0;
  bool have_node = false;  // a system that Point lines belong to
  bool boss = false;       // pointlist: plain lines are points of the boss
  int line_no = 0;
  size_t pos = 0;
  // A 3 MB list has some 40000 lines of about 75 characters.
  entries_.reserve(text.size() / 64 + 1);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                                           : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    line_no++;
    // The end-of-file mark of the distribution format.
    size_t eof = line.find('\x1a');
    if (eof != std::string_view::npos) {
      line = line.substr(0, eof);
      pos = text.size();
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;

    std::vector<std::string_view> f = split_fields(line);
    std::string_view kw = f[0];
    while (!kw.empty() && kw.front() == ' ') kw.remove_prefix(1);
    auto bad = [&] {
      if (!bad_lines_++) first_bad_line_ = line_no;
    };
    if (f.size() < 2) {
      bad();
      continue;
    }
    nodelist_entry e;
    e.line = line_no;
    if (nocase_equal(kw, "Boss")) {
      int z, n, d;
      if (!parse_boss(f[1], &z, &n, &d)) {
        bad();
        continue;
      }
      zone = z;
      net = n;
      node = d;
      have_node = boss = true;
      continue;
    }
    int number;
    if (!parse_uint(f[1], 65535, &number)) {
      bad();
      continue;
    }
    if (nocase_equal(kw, "Zone")) {
      zone = net = number;
      node = 0;
      e.status = NL_ZONE;
      boss = false;
    } else if (nocase_equal(kw, "Region") || nocase_equal(kw, "Host")) {
      net = number;
      node = 0;
      e.status = nocase_equal(kw, "Host") ? NL_HOST : NL_REGION;
      boss = false;
    } else if (nocase_equal(kw, "Point") || (boss && (kw.empty() || nocase_equal(kw, "Pvt") ||
                                                      nocase_equal(kw, "Hold") ||
                                                      nocase_equal(kw, "Down")))) {
      if (!have_node || number == 0) {
        bad();
        continue;
      }
      e.status = nocase_equal(kw, "Hold")   ? NL_HOLD
                 : nocase_equal(kw, "Down") ? NL_DOWN
                                            : NL_POINT;
      e.point = number;
    } else if (kw.empty() || nocase_equal(kw, "Hub") || nocase_equal(kw, "Pvt") ||
               nocase_equal(kw, "Hold") || nocase_equal(kw, "Down")) {
      node = number;
      e.status = kw.empty()                 ? NL_NODE
                 : nocase_equal(kw, "Hub")  ? NL_HUB
                 : nocase_equal(kw, "Pvt")  ? NL_PVT
                 : nocase_equal(kw, "Hold") ? NL_HOLD
                                            : NL_DOWN;
    } else {
      bad();
      continue;
    }
    if (e.status != NL_POINT && !(boss && e.point)) have_node = true;
    e.zone = zone;
    e.net = net;
    e.node = node;
    e.hosts = ip_hosts(f);
    entries_.push_back(std::move(e));
  }
  auto key = [](const nodelist_entry &e) { return std::tie(e.zone, e.net, e.node, e.point); };
  std::stable_sort(entries_.begin(), entries_.end(),
                   [&](const nodelist_entry &a, const nodelist_entry &b) { return key(a) < key(b); });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [&](const nodelist_entry &a, const nodelist_entry &b) {
                               return key(a) == key(b);
                             }),
                 entries_.end());
  entries_.shrink_to_fit();
  keys_.reserve(entries_.size());
  for (const nodelist_entry &e : entries_) keys_.push_back(pack(e.zone, e.net, e.node, e.point));
}

const nodelist_entry *nodelist_index::find(int zone, int net, int node, int point) const {
  for (int v : {zone, net, node, point})
    if (v < 0 || v > 65535) return nullptr;
  unsigned long long want = pack(zone, net, node, point);
  auto it = std::lower_bound(keys_.begin(), keys_.end(), want);
  if (it == keys_.end() || *it != want) return nullptr;
  return &entries_[static_cast<size_t>(it - keys_.begin())];
}

std::string nodelist_host_list(const nodelist_entry &e) {
  std::string out;
  for (const nodelist_host &h : e.hosts) {
    if (!out.empty()) out += ',';
    bool v6 = h.host.find(':') != std::string::npos;
    if (v6) out += '[';
    out += h.host;
    if (v6) out += ']';
    if (h.port) out += ':' + std::to_string(h.port);
  }
  return out;
}

// ---- The file behind a configured name -------------------------------------------

namespace {

// The configured path when it is a file, else the newest NAME.nnn in its
// directory. False (errno set) when there is neither.
bool locate(const std::string &path, std::string *file) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    *file = path;
    return true;
  }
  if (errno != ENOENT) return false;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  long long best_mtime = -1;
  std::string best_name;
  while (struct dirent *de = readdir(d)) {
    std::string_view name = de->d_name;
    if (name.size() != base.size() + 4 || name[base.size()] != '.' ||
        !nocase_equal(name.substr(0, base.size()), base))
      continue;
    int day;
    if (!parse_uint(name.substr(base.size() + 1), 999, &day)) continue;
    std::string full = dir + "/" + std::string(name);
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    long long m = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (m > best_mtime || (m == best_mtime && name > std::string_view(best_name))) {
      best_mtime = m;
      best_name = std::string(name);
    }
  }
  closedir(d);
  if (best_name.empty()) {
    errno = ENOENT;
    return false;
  }
  *file = dir + "/" + best_name;
  return true;
}

}  // namespace

nodelist_file::nodelist_file(std::string path, int default_zone, int check_interval)
    : path_(std::move(path)), default_zone_(default_zone), check_interval_(check_interval) {}

int nodelist_file::generation() {
  std::lock_guard<std::mutex> hold(mtx_);
  return generation_;
}

std::shared_ptr<const nodelist_index> nodelist_file::get(std::string *file) {
  std::lock_guard<std::mutex> hold(mtx_);
  long long now = monotonic_seconds();
  if (index_ && checked_at_ >= 0 && now - checked_at_ < check_interval_) {
    if (file) *file = seen_.file;
    return index_;
  }
  checked_at_ = now;

  // While the tools swap files the list may be missing for a moment: the
  // index of the last good list stays in use.
  identity id;
  int fd = -1;
  struct stat st;
  if (!locate(path_, &id.file) || (fd = open(id.file.c_str(), O_RDONLY | O_CLOEXEC)) < 0 ||
      fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    if (!failed_)
      log_message(1, "nodelist %s: cannot be read: %s", path_.c_str(), error_text(err).c_str());
    failed_ = true;
    if (file) *file = seen_.file;
    return index_;
  }
  id.stamp = identity_of(st);
  if (index_ && id == seen_) {
    close(fd);
    failed_ = false;
    if (file) *file = seen_.file;
    return index_;
  }
  if (st.st_size > max_nodelist_bytes) {
    close(fd);
    if (!failed_)
      log_message(1, "nodelist %s: %lld bytes is too big for a nodelist", id.file.c_str(),
                  static_cast<long long>(st.st_size));
    failed_ = true;
    if (file) *file = seen_.file;
    return index_;
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t r = read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  text.resize(got);

  auto fresh = std::make_shared<nodelist_index>(text, default_zone_);
  log_message(3, "nodelist %s: %zu systems indexed", id.file.c_str(), fresh->size());
  if (fresh->bad_lines())
    log_message(2, "nodelist %s: %d line(s) not understood, the first at line %d", id.file.c_str(),
                fresh->bad_lines(), fresh->first_bad_line());
  index_ = std::move(fresh);
  seen_ = id;
  failed_ = false;
  generation_++;
  if (file) *file = seen_.file;
  return index_;
}
