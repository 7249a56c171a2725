// The inotify watch of the outbound spool.  One thread reads the events,
// follows new zone, point and box directories as they appear, and turns
// each burst of relevant writes into one wake-up of the client manager.
//
// Only names a scan would queue count: the busy, call, try, hold and link
// status files that quorv writes itself would otherwise start a scan after
// every session, and a session that fails would start the next call.
#include "daemon/spoolwatch.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/node.h"
#include "core/log.h"
#include "core/util.h"
#include "daemon/daemon.h"
#include "platform/thread.h"

namespace {

// A burst ends after this much quiet, or this long after its first write.
constexpr int quiet_ms = 400;
constexpr int burst_cap_ms = 900;

enum dir_kind {
  DIR_PARENT,  // holds the domain's outbound directories, and other things
  DIR_ZONE,    // an outbound directory (or a domain's, in the 4D layout)
  DIR_POINTS,  // a .pnt directory
  DIR_BOXES,   // filebox or brakebox: one box directory per node
  DIR_BOX,     // one box
};

struct watched {
  std::string path;
  dir_kind kind;
  std::string base;  // DIR_PARENT: the outbound base name
  bool operator<(const watched &o) const {
    return std::tie(path, kind, base) < std::tie(o.path, o.kind, o.base);
  }
  bool operator==(const watched &o) const {
    return path == o.path && kind == o.kind && base == o.base;
  }
};


}  // namespace

struct spool_watch_state {
  std::mutex mtx;
  int fd = -1;
  bool failed = false;
  std::map<int, watched> by_wd;
  std::set<watched> roots;
  std::atomic<unsigned long> generation{0};
  std::atomic<long long> last_change{0};
  std::atomic<bool> active{false};
};

namespace {

bool has_extension(const char *name, const char *ext) {
  const char *dot = std::strrchr(name, '.');
  return dot && nocase_compare(dot + 1, ext) == 0;
}

// The kind of a new subdirectory worth following, or -1.
int child_kind(const watched &parent, const char *name) {
  switch (parent.kind) {
    case DIR_PARENT: {
      size_t n = parent.base.size();
      if (nocase_ncompare(name, parent.base.c_str(), n) != 0) return -1;
      const char *suffix = name + n;
      if (*suffix && !(suffix[0] == '.' && std::isxdigit(static_cast<unsigned char>(suffix[1]))))
        return -1;
      return DIR_ZONE;
    }
    case DIR_ZONE: return has_extension(name, "pnt") ? DIR_POINTS : -1;
    case DIR_BOXES: return DIR_BOX;
    default: return -1;
  }
}

// Whether a file written in the directory is one a scan would queue.
bool relevant_file(const watched &dir, const char *name) {
  if (name[0] == '.') return false;
  switch (dir.kind) {
    case DIR_ZONE:
    case DIR_POINTS: {
      const char *dot = std::strrchr(name, '.');
      if (!dot || std::strlen(dot + 1) != 3) return false;
      char e[4];
      for (int i = 0; i < 3; i++) e[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(dot[1 + i])));
      e[3] = 0;
      if (!std::strcmp(e, "req")) return true;
      if (e[1] == 'u' && e[2] == 't') return std::strchr("icdoh", e[0]) != nullptr;
      if (e[1] == 'l' && e[2] == 'o') return std::strchr("icdfh", e[0]) != nullptr;
      return false;
    }
    case DIR_BOX: return true;
    default: return false;
  }
}

void add_dir_locked(spool_watch_state &ws, const watched &w, int depth);

void add_children_locked(spool_watch_state &ws, const watched &w, int depth) {
  if (depth <= 0) return;
  DIR *d = opendir(w.path.c_str());
  if (!d) return;
  std::vector<watched> subs;
  while (struct dirent *de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    int kind = child_kind(w, de->d_name);
    if (kind < 0) continue;
    if (de->d_type != DT_DIR && de->d_type != DT_UNKNOWN && de->d_type != DT_LNK) continue;
    subs.push_back({w.path + "/" + de->d_name, static_cast<dir_kind>(kind), ""});
  }
  closedir(d);
  for (const watched &s : subs) add_dir_locked(ws, s, depth - 1);
}

void add_dir_locked(spool_watch_state &ws, const watched &w, int depth) {
  int wd = inotify_add_watch(ws.fd, w.path.c_str(),
                             IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_EXCL_UNLINK);
  if (wd < 0) {
    // A directory that does not exist yet is no fault; the periodic scan
    // still covers whatever cannot be watched.
    if (errno != ENOENT && errno != ENOTDIR)
      log_message(2, "cannot watch %s: %s%s", w.path.c_str(), std::strerror(errno),
                  errno == ENOSPC ? " (raise fs.inotify.max_user_watches)" : "");
    return;
  }
  ws.by_wd[wd] = w;
  add_children_locked(ws, w, depth);
}

int depth_of(dir_kind k) {
  switch (k) {
    case DIR_PARENT: return 2;
    case DIR_ZONE: return 1;
    case DIR_BOXES: return 1;
    default: return 0;
  }
}

std::set<watched> roots_of(config_set *cfg) {
  std::set<watched> roots;
  for (const domain_entry &d : cfg->domains) {
    if (d.alias_target) continue;
    roots.insert({d.outbound_parent.empty() ? "." : d.outbound_parent, DIR_PARENT, d.outbound_base});
  }
  if (!cfg->filebox.empty()) roots.insert({cfg->filebox, DIR_BOXES, ""});
  if (!cfg->brakebox.empty()) roots.insert({cfg->brakebox, DIR_BOXES, ""});
  for (const auto &n : cfg->nodes.entries)
    if (!n->obox.empty()) roots.insert({n->obox, DIR_BOX, ""});
  return roots;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads what is there; true when a relevant change was among it.
bool read_events(spool_watch_state &ws) {
  alignas(struct inotify_event) char buf[16384];
  bool changed = false;
  for (;;) {
    ssize_t n = read(ws.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> hold(ws.mtx);
    for (char *p = buf; p < buf + n;) {
      auto *ev = reinterpret_cast<struct inotify_event *>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        changed = true;  // events were lost: let a scan find out
        continue;
      }
      auto it = ws.by_wd.find(ev->wd);
      if (it == ws.by_wd.end()) continue;
      if (ev->mask & IN_IGNORED) {
        ws.by_wd.erase(it);
        continue;
      }
      if (!ev->len) continue;
      const watched parent = it->second;
      if (ev->mask & IN_ISDIR) {
        int kind = child_kind(parent, ev->name);
        if (kind >= 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          watched sub{parent.path + "/" + ev->name, static_cast<dir_kind>(kind), ""};
          add_dir_locked(ws, sub, depth_of(sub.kind));
          changed = true;  // it may have come with files in it
        }
      } else if (relevant_file(parent, ev->name)) {
        changed = true;
      }
    }
  }
  return changed;
}

void watch_thread(spool_watch_state &ws, const std::atomic<int> &stop) {
  long long first = -1, last = -1;
  for (;;) {
    int timeout = -1;
    if (first >= 0) {
      long long now = now_ms();
      long long due = std::min(last + quiet_ms, first + burst_cap_ms);
      timeout = due > now ? static_cast<int>(due - now) : 0;
    }
    struct pollfd pfd = {ws.fd, POLLIN, 0};
    int rc = poll(&pfd, 1, timeout);
    if (stop) return;
    if (rc > 0 && read_events(ws)) {
      last = now_ms();
      ws.last_change = last;
      if (first < 0) first = last;
    }
    if (first >= 0) {
      long long now = now_ms();
      if (now >= last + quiet_ms || now >= first + burst_cap_ms) {
        first = last = -1;
        ws.generation++;
        log_message(5, "outbound changed, rescanning");
        event_set(client_wakeup_event);
      }
    }
  }
}

}  // namespace

spool_watch_state *spool_watch_new() { return new spool_watch_state; }

bool spool_watch_sync(spool_watch_state &ws, config_set *cfg, const std::atomic<int> &stop) {
  std::set<watched> roots = roots_of(cfg);
  std::lock_guard<std::mutex> hold(ws.mtx);
  if (ws.failed) return false;
  if (ws.fd < 0) {
    ws.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ws.fd < 0) {
      log_message(2, "cannot watch the outbound (inotify: %s), scanning every rescan-delay",
                  std::strerror(errno));
      ws.failed = true;
      return false;
    }
    if (branch([&ws, &stop] { watch_thread(ws, stop); }) < 0) {
      close(ws.fd);
      ws.fd = -1;
      ws.failed = true;
      return false;
    }
  } else if (roots == ws.roots) {
    return true;
  }
  for (const auto &[wd, w] : ws.by_wd) inotify_rm_watch(ws.fd, wd);
  ws.by_wd.clear();
  ws.roots = roots;
  for (const watched &w : roots) add_dir_locked(ws, w, depth_of(w.kind));
  ws.active = true;
  log_message(4, "watching %zu outbound directories", ws.by_wd.size());
  return true;
}

unsigned long spool_watch_generation(const spool_watch_state &ws) { return ws.generation.load(); }

bool spool_watch_active(const spool_watch_state &ws) { return ws.active.load(); }

long long spool_watch_last_change_ms(const spool_watch_state &ws) { return ws.last_change.load(); }

long long spool_watch_now_ms() { return now_ms(); }
