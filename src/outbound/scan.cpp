// Reading the outbound: one add step that either marks a node (marking
// scan of the client manager) or queues an item (a session's queue), the
// directory scans of both layouts and the file-box scans.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "config/node.h"
#include "core/log.h"
#include "core/util.h"
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"
#include "outbound/spool.h"

outbound_item queue_marking_item;

namespace {

struct dir_closer {
  void operator()(DIR *d) const { ::closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool is_full(const fido_addr &a) {
  return a.domain[0] != 0 && a.zone != -1 && a.net != -1 && a.node != -1 && a.point != -1;
}

void mark_flavour(int &mark, int flavour) {
  if (flavour_more_urgent(flavour, mark))
    mark = flavour;
}

std::string addr_text(const fido_addr &a) {
  char buf[128];
  fido_addr_format(buf, &a, 0);
  return buf;
}

// Reads the link-status record of a queued status file into the item;
// false (after the message) when the file gives no usable record.
bool read_status(const char *path, outbound_item *item) {
  file_ptr f(std::fopen(path, "re"));
  if (!f) {
    log_message(1, "Can't open %s: %s", path, std::strerror(errno));
    return false;
  }
  char line[261];
  if (!std::fgets(line, sizeof line, f.get())) {
    log_message(1, "Incorrect status (can't fgets), ignored");
    return false;
  }
  if (std::isspace((unsigned char)line[0])) {
    log_message(1, "Incorrect status (space first), ignored");
    return false;
  }
  size_t len = std::strlen(line);
  while (len > 0 && std::isspace((unsigned char)line[len - 1]))
    line[--len] = 0;
  log_message(2, "Status is '%s'", line);
  char *w[3];
  if (!split_args(3, w, line, "Status")) {
    log_message(1, "Incorrect status, ignored");
    return false;
  }
  item->path.assign(w[0], std::min(std::strlen(w[0]), size_t(OUTBOUND_PATH_MAX)));
  item->size = std::strtoull(w[1], nullptr, 10);
  const char *err = nullptr;
  item->mtime = time_t(parse_file_time(w[2], &err));
  return true;
}

outbound_item *make_item(const char *path, const fido_addr *addr, int flavour, int action,
                         int kind) {
  auto *item = new outbound_item;
  if (addr)
    item->addr = *addr;
  else
    fido_addr_reset(&item->addr);
  item->flavour = char(flavour);
  item->action = char(action);
  item->kind = char(kind);
  if (kind == 's') {
    if (!read_status(path, item)) {
      delete item;
      return nullptr;
    }
  } else {
    item->path = path;
  }
  return item;
}

void mark_entry(node_entry *n, int flavour, int kind) {
  if (n)
    mark_flavour(kind == 'm' ? n->mail_flavour : n->file_flavour, flavour);
}

void mark_node(const fido_addr *addr, int flavour, int kind, config_set *config) {
  if (addr)
    mark_entry(find_node(addr, config), flavour, kind);
}

// The members of every shared address addr is, marked as addr is.
void mark_sharers(const std::vector<spool_share> &shares, const fido_addr *addr, int flavour,
                  int kind, config_set *config) {
  for (const spool_share &sh : shares)
    if (fido_addr_compare(sh.shared, addr) == 0)
      for (int i = 0; i < sh.n_members; i++)
        mark_node(&sh.members[i], flavour, kind, config);
}

}  // namespace

outbound_item *queue_add_file(outbound_item *queue, const char *path, const fido_addr *addr,
                              int flavour, int action, int kind, config_set *config) {
  if (queue != QUEUE_MARKING && std::strlen(path) > size_t(OUTBOUND_PATH_MAX) && kind != 's') {
    // A cut path would name some other file, which the sender would then
    // send and delete.
    log_message(1, "%s: path too long, ignored", path);
    return queue;
  }
  if (queue == QUEUE_MARKING) {
    if (addr)
      mark_sharers(spool_shares(config), addr, flavour, kind, config);
    mark_node(addr, flavour, kind, config);
    return queue;
  }
  outbound_item *item = make_item(path, addr, flavour, action, kind);
  if (!item)
    return queue;
  item->next = queue;
  if (queue)
    queue->prev = item;
  return item;
}

outbound_item *queue_append_file(outbound_item *queue, const char *path, const fido_addr *addr,
                                 int flavour, int action, int kind, config_set *config) {
  if (queue == QUEUE_MARKING)
    return queue_add_file(queue, path, addr, flavour, action, kind, config);
  if (std::strlen(path) > size_t(OUTBOUND_PATH_MAX) && kind != 's') {
    log_message(1, "%s: path too long, ignored", path);
    return queue;
  }
  outbound_item *item = make_item(path, addr, flavour, action, kind);
  if (!item)
    return queue;
  if (!queue)
    return item;
  outbound_item *last = queue;
  while (last->next)
    last = last->next;
  last->next = item;
  item->prev = last;
  return queue;
}

namespace {

// Spool names are ASCII: folded without the locale's tables, once per
// character of every name of a large outbound.
int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// want in lower case.
bool ext_is(const char *ext, const char *want) {
  for (; *want; ext++, want++)
    if (ascii_lower((unsigned char)*ext) != *want)
      return false;
  return *ext == 0;
}

// One spool name met by a directory scan.  Its node is looked up when a
// step first needs it, and only once however many steps do: on a hub the
// lookups are most of what a scan adds to the listing itself.
struct spool_entry {
  fido_addr addr;
  config_set *config;
  bool looked_up = false;
  node_entry *found = nullptr;

  node_entry *node() {
    if (!looked_up) {
      found = find_node(&addr, config);
      looked_up = true;
    }
    return found;
  }
};

// An old flag (of a crashed run or another program) is removed when the
// configuration allows; otherwise it marks the node busy.
void busy_file_check(const std::string &path, const char *name, const char *ext,
                     spool_entry &e, config_set *config) {
  const fido_addr &addr = e.addr;
  if (bsy_clear_if_dead(path.c_str(), config))
    return;
  long kill_old = spool_kill_old_bsy(config);
  if (kill_old > 0) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && st.st_mtime + kill_old < std::time(nullptr)) {
      size_t len = std::strlen(name);
      log_message(2, "found old %s file for %s", name + (len >= 4 ? len - 4 : 0),
                  addr_text(addr).c_str());
      delete_file(path.c_str());
      return;
    }
  }
  node_entry *n = e.node();
  if (!n)
    return;
  // Several scans may meet flags of the same node at once; b still wins.
  const int mark = ascii_lower((unsigned char)ext[0]);
  int seen = n->busy_mark.load();
  while (seen != 'b' && !n->busy_mark.compare_exchange_weak(seen, mark)) {
  }
}

void hold_file_read(const std::string &path, spool_entry &e) {
  node_entry *n = e.node();
  if (!n)
    return;
  time_t until = hold_file_until(path.c_str());
  n->hold_until = until;
  if (until <= corrected_time()) {
    n->hold_until = 0;
    delete_file(path.c_str());
  }
}

// The shared addresses, read once per directory rather than once per name.
struct scan_context {
  config_set *config;
  std::vector<spool_share> shares;
  std::vector<fido_addr> *unknown;
  bool any_entry = false;  // the directory held something besides "." and ".."
};

bool is_dot_entry(const char *name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

outbound_item *add_entry(outbound_item *queue, const std::string &path, spool_entry &e,
                         int flavour, int action, int kind, const scan_context &ctx) {
  if (queue != QUEUE_MARKING)
    return queue_add_file(queue, path.c_str(), &e.addr, flavour, action, kind, ctx.config);
  mark_sharers(ctx.shares, &e.addr, flavour, kind, ctx.config);
  mark_entry(e.node(), flavour, kind);
  return queue;
}

outbound_item *classify(outbound_item *queue, const std::string &path, const char *ext,
                        spool_entry &e, const scan_context &ctx) {
  int c0 = (unsigned char)ext[0], c1 = ascii_lower((unsigned char)ext[1]),
      c2 = ascii_lower((unsigned char)ext[2]);
  if (c0 && std::strchr("icdohICDOH", c0) && c1 == 'u' && c2 == 't')
    return add_entry(queue, path, e, c0, 'd', 'm', ctx);
  if (ext_is(ext, "req"))
    return add_entry(queue, path, e, 'h', 's', 'r', ctx);
  if (ext_is(ext, "hld")) {
    hold_file_read(path, e);
    return queue;
  }
  if (c0 && std::strchr("icdfhICDFH", c0) && c1 == 'l' && c2 == 'o')
    return add_entry(queue, path, e, c0, 'd', 'l', ctx);
  if (ext_is(ext, "stc"))
    return add_entry(queue, path, e, 'h', '0', 's', ctx);
  return queue;
}

// The type the directory gives, so that a name costs no stat; a link is
// followed, and a file system that gives no type is asked.
bool is_directory(int dfd, const char *name, unsigned char type) {
  if (type == DT_DIR)
    return true;
  if (type != DT_UNKNOWN && type != DT_LNK)
    return false;
  struct stat st;
  return ::fstatat(dfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// A directory below one that is open, opened through the open one's
// descriptor; path names it for messages.
DIR *open_below(DIR *parent, const char *name, const char *path) {
  int fd = ::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    int err = errno;
    if (fd >= 0)
      ::close(fd);
    if (err != ENOENT)
      log_message(1, "cannot opendir %s: %s", path, std::strerror(err));
  }
  return d;
}

// Reads a decimal number of digits only; false on anything else or overflow.
bool read_decimal(const char *&p, int &out) {
  if (!std::isdigit((unsigned char)*p))
    return false;
  long long v = 0;
  while (std::isdigit((unsigned char)*p)) {
    v = v * 10 + (*p++ - '0');
    if (v > INT_MAX)
      return false;
  }
  out = int(v);
  return true;
}

// zone.net.node.point.ext of the four-dimensional layout.
bool parse_aso_name(const char *name, int num[4], const char *&ext) {
  for (const char *p = name; *p; p++)
    if (!std::isalnum((unsigned char)*p) && !std::ispunct((unsigned char)*p))
      return false;
  const char *p = name;
  for (int i = 0; i < 4; i++) {
    if (!read_decimal(p, num[i]) || *p != '.')
      return false;
    p++;
  }
  ext = p;
  return std::strlen(p) == 3;
}

unsigned hex_value(const char *p, int digits) {
  unsigned v = 0;
  for (int i = 0; i < digits; i++) {
    int c = ascii_lower((unsigned char)p[i]);
    v = v * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

bool parse_hex_name(const char *name) {
  if (std::strlen(name) != 12 || name[8] != '.')
    return false;
  for (int i = 0; i < 8; i++)
    if (!hex_digit((unsigned char)name[i]))
      return false;
  return !std::strchr(name + 9, '.');
}

}  // namespace

namespace {

enum name_kind { NAME_SKIP, NAME_FILE, NAME_POINTS };

// The address a spool name stands for inside a directory scanned with mask,
// and its extension. NAME_POINTS: a point directory of the hex layout (the
// caller checks that it is a directory).
name_kind spool_name(const char *name, const fido_addr *mask, bool aso, fido_addr *addr,
                     const char **ext) {
  *addr = *mask;
  if (aso) {
    int num[4];
    if (!parse_aso_name(name, num, *ext))
      return NAME_SKIP;
    if ((mask->zone != -1 && mask->zone != num[0]) || (mask->net != -1 && mask->net != num[1]) ||
        (mask->node != -1 && mask->node != num[2]) || (mask->point != -1 && mask->point != num[3]))
      return NAME_SKIP;
    addr->zone = num[0];
    addr->net = num[1];
    addr->node = num[2];
    addr->point = num[3];
    return NAME_FILE;
  }
  if (!parse_hex_name(name))
    return NAME_SKIP;
  *ext = name + 9;
  if (mask->node != -1 && mask->point != 0) {
    addr->point = int(hex_value(name, 8));
  } else {
    addr->net = int(hex_value(name, 4));
    addr->node = int(hex_value(name + 4, 4));
  }
  if (mask->node != -1 && mask->point != -1 && fido_addr_compare(addr, mask) != 0)
    return NAME_SKIP;
  if (addr->point == -1 && ext_is(*ext, "pnt"))
    return NAME_POINTS;
  if (addr->point == -1)
    addr->point = 0;
  return NAME_FILE;
}

// Something a remote is waiting to get (as opposed to flags and side files).
bool is_waiting_entry(const char *ext) {
  int c0 = (unsigned char)ext[0], c1 = ascii_lower((unsigned char)ext[1]),
      c2 = ascii_lower((unsigned char)ext[2]);
  if (c0 && std::strchr("icdohICDOH", c0) && c1 == 'u' && c2 == 't')
    return true;
  if (c0 && std::strchr("icdfhICDFH", c0) && c1 == 'l' && c2 == 'o')
    return true;
  return ext_is(ext, "req");
}

// A spool name of a directory, kept while the rest of its batch is read.
struct listed_name {
  spool_entry e;
  name_kind kind;
  unsigned char type;
  size_t name_at;  // in the batch's text
  size_t ext_at;
};

// Names are read in batches, and the lookups every name of a batch makes
// anyway are made together: the node index and the entries are then read
// ahead, which on a hub's table, larger than the cache, is most of what a
// lookup costs.
constexpr size_t kScanBatch = 32;

// Whether the handling of a name looks its node up whatever the files say
// (a busy flag looks up only when it stays, and is left to do so itself).
bool looked_up_anyway(const char *ext, bool every_name, bool marking) {
  if (every_name)
    return true;
  if (ext_is(ext, "hld"))
    return true;
  return marking && (is_waiting_entry(ext) || ext_is(ext, "stc"));
}

// Reads the open directory d, whose path path holds; path is the buffer
// every name's path is built in, so a name costs no allocation of its own.
outbound_item *scan_open_dir(outbound_item *queue, DIR *d, std::string &path,
                             const fido_addr *mask, scan_context &ctx) {
  config_set *config = ctx.config;
  const bool aso = spool_aso(config);
  const bool full_mask = is_full(*mask);
  const bool defnode = spool_has_defnode(config);
  // Unknown nodes are told of, and their names passed over, only where
  // the scan does not make entries for them from a defnode.
  const bool every_name = (aso || !defnode) && !full_mask;
  const size_t dir_len = path.size() + 1;
  path += '/';
  listed_name batch[kScanBatch];
  std::string text;
  bool more = true;
  while (more) {
    size_t n = 0;
    text.clear();
    while (n < kScanBatch) {
      struct dirent *de = ::readdir(d);
      if (!de) {
        more = false;
        break;
      }
      if (!is_dot_entry(de->d_name))
        ctx.any_entry = true;
      listed_name &l = batch[n];
      const char *ext = nullptr;
      l.kind = spool_name(de->d_name, mask, aso, &l.e.addr, &ext);
      if (l.kind == NAME_SKIP)
        continue;
      l.e.config = config;
      l.e.looked_up = false;
      l.type = de->d_type;
      l.name_at = text.size();
      l.ext_at = l.name_at + size_t(ext - de->d_name);
      text.append(de->d_name, std::strlen(de->d_name) + 1);
      n++;
    }
    const fido_addr *wanted[kScanBatch];
    node_entry *found[kScanBatch];
    size_t asked = 0;
    for (size_t i = 0; i < n; i++)
      if (batch[i].kind == NAME_FILE &&
          looked_up_anyway(text.data() + batch[i].ext_at, every_name, queue == QUEUE_MARKING))
        wanted[asked++] = &batch[i].e.addr;
    if (asked)
      find_nodes(wanted, asked, found, config);
    for (size_t i = 0, j = 0; i < n && j < asked; i++)
      if (wanted[j] == &batch[i].e.addr) {
        batch[i].e.found = found[j++];
        batch[i].e.looked_up = true;
      }
    for (size_t i = 0; i < n; i++) {
      listed_name &l = batch[i];
      spool_entry &e = l.e;
      const char *name = text.data() + l.name_at, *ext = text.data() + l.ext_at;
      path.resize(dir_len);
      path += name;
      if (l.kind == NAME_POINTS) {
        if (is_directory(::dirfd(d), name, l.type)) {
          if (dir_ptr sub{open_below(d, name, path.c_str())})
            queue = scan_open_dir(queue, sub.get(), path, &e.addr, ctx);
        }
        continue;
      }
      if (ext_is(ext, "bsy") || ext_is(ext, "csy"))
        busy_file_check(path, name, ext, e, config);
      if (every_name && !e.node()) {
        if (ctx.unknown && is_waiting_entry(ext))
          ctx.unknown->push_back(e.addr);
        continue;
      }
      queue = classify(queue, path, ext, e, ctx);
    }
  }
  path.resize(dir_len - 1);
  return queue;
}

outbound_item *scan_dir(outbound_item *queue, const char *dir, const fido_addr *mask,
                        config_set *config, std::vector<fido_addr> *unknown) {
  // An outbound found empty and not changed since (a session reads the
  // remote's directory twice) has nothing to give.
  std::string path = dir;
  if (dir_known_empty(path)) return queue;
  dir_ptr d(::opendir(dir));
  if (!d) {
    // No directory yet: nothing has ever been queued there.
    if (errno != ENOENT) log_message(1, "cannot opendir %s: %s", dir, std::strerror(errno));
    return queue;
  }
  struct stat before;
  bool known = ::fstat(::dirfd(d.get()), &before) == 0;
  scan_context ctx{config, {}, unknown};
  if (queue == QUEUE_MARKING)
    ctx.shares = spool_shares(config);
  queue = scan_open_dir(queue, d.get(), path, mask, ctx);
  if (known) dir_listed(path, before, !ctx.any_entry);
  return queue;
}

// Calls f for every file of dir whose name is a spool name, with its address.
void walk_dir(const char *dir, const fido_addr *mask, bool aso, const outbound_visitor &f) {
  dir_ptr d(::opendir(dir));
  if (!d)
    return;
  while (struct dirent *de = ::readdir(d.get())) {
    const char *name = de->d_name;
    std::string path = std::string(dir) + '/' + name;
    fido_addr addr;
    const char *ext = nullptr;
    name_kind k = spool_name(name, mask, aso, &addr, &ext);
    if (k == NAME_POINTS && is_directory(::dirfd(d.get()), name, de->d_type))
      walk_dir(path.c_str(), &addr, aso, f);
    else if (k == NAME_FILE)
      f(path, ext, addr);
  }
}

// Calls f for every outbound directory of every domain with the address mask
// its files are read with.
void each_outbound_dir(const config_set *config,
                       const std::function<void(const std::string &, const fido_addr &)> &f) {
  const bool aso = spool_aso(config);
  const domain_list *domains = spool_domains(config);
  if (!domains)
    return;
  for (const domain_entry &dom : *domains) {
    if (dom.alias_target)
      continue;
    std::string parent = dom.outbound_parent;
    if (!parent.empty() && parent.back() == ':')
      parent += '/';
    dir_ptr d(::opendir(parent.c_str()));
    if (!d) {
      log_message(1, "cannot opendir %s: %s", parent.c_str(), std::strerror(errno));
      continue;
    }
    const std::string &base = dom.outbound_base;
    while (struct dirent *de = ::readdir(d.get())) {
      const char *name = de->d_name;
      if (strncasecmp(name, base.c_str(), base.size()) != 0)
        continue;
      const char *suffix = name + base.size();
      if (*suffix && !(suffix[0] == '.' && hex_digit((unsigned char)suffix[1])))
        continue;
      fido_addr mask;
      fido_addr_reset(&mask);
      std::snprintf(mask.domain, sizeof mask.domain, "%s", dom.name.c_str());
      if (aso) {
        mask.zone = -1;
      } else if (*suffix) {
        unsigned long long zone = 0;
        for (const char *p = suffix + 1; hex_digit((unsigned char)*p); p++) {
          zone = zone * 16 + hex_value(p, 1);
          if (zone > INT_MAX)
            break;
        }
        if (zone > INT_MAX || int(zone) == dom.default_zone)
          continue;
        mask.zone = int(zone);
      } else {
        mask.zone = dom.default_zone;
      }
      std::string sep = !parent.empty() && parent.back() == '/' ? "" : "/";
      f(parent + sep + name, mask);
    }
  }
}

}  // namespace

outbound_item *outbound_scan_dir(outbound_item *queue, const char *dir, const fido_addr *mask,
                                 config_set *config) {
  return scan_dir(queue, dir, mask, config, nullptr);
}

void outbound_walk(const config_set *config, const outbound_visitor &f) {
  const bool aso = spool_aso(config);
  each_outbound_dir(config, [&](const std::string &dir, const fido_addr &mask) {
    walk_dir(dir.c_str(), &mask, aso, f);
  });
}

outbound_item *outbound_scan_box(outbound_item *queue, const fido_addr *addr, const char *box,
                                 int flavour, int delete_empty, config_set *config) {
  dir_ptr d(::opendir(box));
  if (!d)
    return queue;
  int added = 0;
  while (struct dirent *de = ::readdir(d.get())) {
    if (de->d_name[0] == '.')
      continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), de->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode))
      continue;
    std::string path = box;
    path += '/';
    path += de->d_name;
    queue = queue_add_file(queue, path.c_str(), addr, flavour, 'd', 0, config);
    added++;
  }
  d.reset();
  if (!added && delete_empty) {
    if (::rmdir(box) == 0)
      log_message(3, "Empty filebox %s deleted", box);
    else
      log_message(1, "Cannot delete empty filebox %s: %s", box, std::strerror(errno));
  }
  return queue;
}

namespace {

bool skip_unprotected(const fido_addr *addr, int called, config_set *config) {
  if (called || !spool_send_if_pwd(config))
    return false;
  node_entry *n = find_node(addr, config);
  return !n || spool_node_no_pwd(n);
}

struct box_roots {
  const char *filebox;   // nullptr: none
  const char *brakebox;  // nullptr: none
  int deletebox;

  box_roots(config_set *config, bool keep_empty)
      : filebox(spool_filebox(config)), brakebox(spool_brakebox(config)),
        deletebox(keep_empty ? 0 : spool_deletebox(config)) {
    if (!*filebox)
      filebox = nullptr;
    if (!*brakebox)
      brakebox = nullptr;
  }
};

// The boxes of one address, whose entry (or nullptr) the caller has.
outbound_item *scan_boxes_of(outbound_item *queue, const fido_addr *a, node_entry *node,
                             const box_roots &roots, config_set *config) {
  const char *filebox = roots.filebox, *brakebox = roots.brakebox;
  const int deletebox = roots.deletebox;
  const char *obox = node ? spool_node_obox(node) : nullptr;
  if (!obox && !filebox && !brakebox)
    return queue;
  if (obox)
    queue = outbound_scan_box(queue, a, obox, node->flavour, 0, config);
  char tail[160];
  if (brakebox) {
    std::snprintf(tail, sizeof tail, "/%s.%u.%u.%u.%u.", a->domain, unsigned(a->zone),
                  unsigned(a->net), unsigned(a->node), unsigned(a->point));
    std::string base = std::string(brakebox) + tail;
    for (const flavour_name_entry &row : flavour_names)
      queue = outbound_scan_box(queue, a, (base + row.name).c_str(), row.letter, deletebox,
                                config);
  }
  if (filebox) {
    std::snprintf(tail, sizeof tail, "/%u.%u.%u.%u", unsigned(a->zone), unsigned(a->net),
                  unsigned(a->node), unsigned(a->point));
    std::string longname = std::string(filebox) + tail;
    std::string shortname = std::string(filebox) + "/" + filebox_short_name(a);
    queue = outbound_scan_box(queue, a, longname.c_str(), 'f', deletebox, config);
    queue = outbound_scan_box(queue, a, (longname + ".H").c_str(), 'h', deletebox, config);
    queue = outbound_scan_box(queue, a, shortname.c_str(), 'f', deletebox, config);
    queue = outbound_scan_box(queue, a, (shortname + "H").c_str(), 'h', deletebox, config);
  }
  return queue;
}

}  // namespace

outbound_item *outbound_scan_boxes(outbound_item *queue, const fido_addr *addrs, int n,
                                   int called, config_set *config, bool keep_empty) {
  const box_roots roots(config, keep_empty);
  for (int i = 0; i < n; i++) {
    const fido_addr *a = &addrs[i];
    node_entry *node = find_node(a, config);
    if (!called && spool_send_if_pwd(config) && (!node || spool_node_no_pwd(node)))
      continue;
    queue = scan_boxes_of(queue, a, node, roots, config);
  }
  return queue;
}

outbound_item *outbound_scan_addrs(outbound_item *queue, const fido_addr *addrs, int n,
                                   int called, config_set *config) {
  for (int i = 0; i < n; i++) {
    if (skip_unprotected(&addrs[i], called, config))
      continue;
    std::string dir = outbound_base_path(&addrs[i], config);
    if (dir.empty())
      continue;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
      continue;
    dir.resize(slash);
    queue = outbound_scan_dir(queue, dir.c_str(), &addrs[i], config);
  }
  return outbound_scan_boxes(queue, addrs, n, called, config);
}

std::vector<char> outbound_waiting(const fido_addr *addrs, int n, int called, config_set *config) {
  std::vector<char> waiting(n > 0 ? size_t(n) : 0, 0);
  const bool aso = spool_aso(config);
  // The addresses by the directory their spool names are in.
  std::vector<std::pair<std::string, std::vector<int>>> dirs;
  for (int i = 0; i < n; i++) {
    if (skip_unprotected(&addrs[i], called, config))
      continue;
    std::string dir = outbound_base_path(&addrs[i], config);
    size_t slash = dir.rfind('/');
    if (dir.empty() || slash == std::string::npos)
      continue;
    dir.resize(slash);
    auto at = std::find_if(dirs.begin(), dirs.end(), [&](const auto &d) { return d.first == dir; });
    if (at == dirs.end())
      dirs.push_back({dir, {i}});
    else
      at->second.push_back(i);
  }
  for (const auto &[dir, members] : dirs) {
    // What the directory leaves open, its names give.
    fido_addr mask = addrs[members[0]];
    if (aso)
      mask.zone = mask.net = mask.node = mask.point = -1;
    else if (mask.point == 0)
      mask.net = mask.node = mask.point = -1;
    else
      mask.point = -1;
    if (dir_known_empty(dir))
      continue;
    dir_ptr d(::opendir(dir.c_str()));
    if (!d)
      continue;
    struct stat before;
    bool known = ::fstat(::dirfd(d.get()), &before) == 0;
    bool any_entry = false;
    while (struct dirent *de = ::readdir(d.get())) {
      if (!is_dot_entry(de->d_name)) any_entry = true;
      fido_addr addr;
      const char *ext = nullptr;
      if (spool_name(de->d_name, &mask, aso, &addr, &ext) != NAME_FILE ||
          !(is_waiting_entry(ext) || ext_is(ext, "stc")))
        continue;
      for (int i : members)
        if (fido_addr_compare(&addr, &addrs[i]) == 0)
          waiting[size_t(i)] = 1;
    }
    if (known) dir_listed(dir, before, !any_entry);
  }
  for (int i = 0; i < n; i++) {
    if (waiting[size_t(i)])
      continue;
    outbound_item *q = outbound_scan_boxes(nullptr, &addrs[i], 1, called, config, true);
    waiting[size_t(i)] = q != nullptr;
    queue_free(q, config);
  }
  return waiting;
}

void outbound_scan_all(outbound_item *marking, config_set *config) {
  std::vector<fido_addr> unknown;
  each_outbound_dir(config, [&](const std::string &dir, const fido_addr &mask) {
    scan_dir(marking, dir.c_str(), &mask, config, &unknown);
  });
  // Mail that no node line or defnode covers is never called for: say so
  // once per scan, where a sysop looks, instead of letting it rot.
  // Collected with repeats (a node has several files) and made unique
  // here: a search per name would make a hub's scan quadratic.
  std::sort(unknown.begin(), unknown.end(),
            [](const fido_addr &a, const fido_addr &b) { return fido_addr_compare(&a, &b) < 0; });
  unknown.erase(std::unique(unknown.begin(), unknown.end(),
                            [](const fido_addr &a, const fido_addr &b) {
                              return fido_addr_compare(&a, &b) == 0;
                            }),
                unknown.end());
  for (const fido_addr &a : unknown)
    log_message(1, "%s: mail waits in the outbound, but no node line or defnode covers it",
                addr_text(a).c_str());
  // Without a file box or brake box, only a node's own box can hold
  // anything: when no entry has one, the walk over every entry is skipped.
  const box_roots roots(config, false);
  if (!roots.filebox && !roots.brakebox && !spool_any_obox(config))
    return;
  spool_each_node(config, [&](node_entry *n) {
    fido_addr a = n->addr;
    scan_boxes_of(marking, &a, n, roots, config);
  });
}
