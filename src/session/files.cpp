// The files of a session on the real file system: the inbound's temporary
// pairs and placement, the outbound's scans and flow lists, and the events
// and try files a session leaves behind.
#include "session/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "events/events.h"
#include "events/history.h"
#include "inbound/inbound.h"
#include "outbound/flowlist.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"
#include "session/engine.h"
#include "session/send.h"
#include "session/session.h"

namespace {

constexpr size_t FLOW_LINE_MAX = 259;
constexpr size_t FLOW_LINE_BOUND = 65536;

// Read by offset, so that nothing but the session record says where the
// transfer stands.
class fd_sent_file : public sent_file {
 public:
  explicit fd_sent_file(int fd) : fd_(fd) {}
  ~fd_sent_file() override { close(fd_); }
  ssize_t read_at(const struct iovec *pieces, int count, int64_t at) override {
    ssize_t got;
    do {
      got = preadv(fd_, pieces, count, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    return got;
  }

 private:
  int fd_;
};

// The data file of a temporary pair, opened unbuffered for appending: each
// write goes to the file as it comes.  A new pair gets its description only
// when the file is to stay (inbound/tmpfiles.cpp); one received whole stays
// open, and locked, until it is placed.
class pair_received_file : public received_file {
 public:
  pair_received_file(int fd, session_state *s) : fd_(fd), s_(s) {}
  ~pair_received_file() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // What the file holds, however it got there: appending puts every write
  // at its end, wherever that is now.
  int64_t held() override {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  bool append(const void *data, size_t n) override {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
      ssize_t w = write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void write_back(int64_t from, int64_t n) override {
    (void)sync_file_range(fd_, from, n, SYNC_FILE_RANGE_WRITE);
  }
  bool close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // The data itself is synced by keep_partial.
  bool keep(bool durable) override { return describe_rx_pair(s_, &s_->rx, durable); }
  bool finish(xfer_file *x) override {
    x->open_fd = fd_;
    fd_ = -1;
    return true;
  }

 private:
  int fd_;
  session_state *s_;
};

// 0, or the error of opening or syncing path.
int sync_path(const std::string &path, bool dir) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (dir ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

bool synced(const std::string &path, bool dir) {
  int err = sync_path(path, dir);
  if (err == 0) return true;
  log_message(1, "fsync %s: %s", path.c_str(), strerror(err));
  return false;
}

// The data files of a batch on disk.  Syncs issued together share the
// file system's journal commits, so a few threads sync the batch in about
// the time of one.
constexpr size_t SYNC_THREADS = 16;

// Still, each file's sync writes its own inode back, one block write at a
// time, while a sync of the whole volume writes each block once: for many
// small files that is much cheaper.  But it also waits for whatever else
// is waiting to be written, so it is chosen only for a batch of many files
// of one directory, and only while the system has little else to write.
constexpr size_t VOLUME_SYNC_FILES = 16;
constexpr uint64_t VOLUME_SYNC_OTHER_BYTES = 64 << 20;

// Bytes of the system's dirty and writeback pages; none when unknown.
std::optional<uint64_t> pending_writes() {
  FILE *fp = fopen("/proc/meminfo", "re");
  if (!fp) return std::nullopt;
  char line[128];
  uint64_t total = 0;
  int seen = 0;
  while (seen < 2 && fgets(line, sizeof line, fp)) {
    unsigned long long kb;
    if (sscanf(line, "Dirty: %llu kB", &kb) == 1 || sscanf(line, "Writeback: %llu kB", &kb) == 1) {
      total += static_cast<uint64_t>(kb) * 1024;
      seen++;
    }
  }
  fclose(fp);
  if (seen < 2) return std::nullopt;
  return total;
}

bool whole_volume_cheaper(const std::vector<xfer_file> &batch) {
  if (batch.size() < VOLUME_SYNC_FILES) return false;
  std::string dir = dir_of(batch[0].path);
  uint64_t bytes = 0;
  for (const xfer_file &x : batch) {
    if (x.open_fd < 0 || x.path.size() <= dir.size() || x.path.compare(0, dir.size(), dir) != 0 ||
        x.path.find('/', dir.size() + 1) != std::string::npos)
      return false;
    bytes += static_cast<uint64_t>(x.size);
  }
  std::optional<uint64_t> pending = pending_writes();
  return pending && *pending <= bytes + VOLUME_SYNC_OTHER_BYTES;
}

// Through the descriptor the file was written with, when it is kept open.
int sync_data(const xfer_file &x) {
  if (x.open_fd < 0) return sync_path(x.path, false);
  return fsync(x.open_fd) == 0 ? 0 : errno;
}

bool data_synced(const std::vector<xfer_file> &batch) {
  if (batch.empty()) return true;
  if (whole_volume_cheaper(batch)) {
    if (syncfs(batch[0].open_fd) == 0) return true;
    log_message(1, "syncfs %s: %s", dir_of(batch[0].path).c_str(), strerror(errno));
    return false;
  }
  std::vector<int> errs(batch.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < batch.size();) errs[i] = sync_data(batch[i]);
  };
  std::vector<std::thread> pool;
  for (size_t k = 1; k < std::min(SYNC_THREADS, batch.size()); k++) pool.emplace_back(work);
  work();
  for (std::thread &th : pool) th.join();
  for (size_t i = 0; i < batch.size(); i++)
    if (errs[i]) {
      log_message(1, "fsync %s: %s", batch[i].path.c_str(), strerror(errs[i]));
      return false;
    }
  return true;
}

void strip_trailing_space(std::string &line) {
  while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
}

// Reads one line of a flow file (without its line end).  False at the end.
// Only for a list the session has not read itself (see spool_done).
bool read_flow_line(FILE *fp, std::string &line) {
  line.clear();
  int c;
  bool any = false, overlong = false;
  while ((c = getc(fp)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < FLOW_LINE_BOUND) line.push_back(static_cast<char>(c));
    else overlong = true;
  }
  if (!any) return false;
  strip_trailing_space(line);
  // Beyond the bound only the length matters: such a line is refused.
  if (overlong) line.assign(FLOW_LINE_MAX + 1, '?');
  return true;
}

void apply_action(session_state *s, const std::string &path, char action) {
  struct stat st;
  // A flow line may name a directory; it is never ours to remove or chmod.
  // A missing file has nothing left to remove.
  if (action == 'd' || action == 't') {
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
    } else if (S_ISDIR(st.st_mode)) {
      return;
    }
  }
  switch (action) {
    case 'd':
      if (delete_file(path.c_str()) != 0) {
        if (chmod(path.c_str(), 0600) == 0 && delete_file(path.c_str()) == 0) break;
        log_message(5, "adding file `%s' to not-to-send list", path.c_str());
        s->no_send_list.push_back(path);
      }
      break;
    case 't':
      truncate_file(path.c_str());
      break;
    case 's':
      s->kill_list.push_back(kill_entry{path.substr(0, 260), 's', {}});
      break;
    default:
      break;
  }
}

int spool_action(session_state *s, const char *flo_path, const char *path, char action,
                 config_set *cfg) {
  std::string mapped;
  bool has_mapped = false;
  // A sent file to delete goes before its line is marked done: a process
  // killed in between then leaves a live line naming a file that is gone
  // (dropped when next read), not a done line for a file that nobody will
  // send or delete.  A file to truncate is cut after its line is marked,
  // or a live line would offer the emptied file.
  bool acted = false;
  if (path && action == 'd') {
    bool flow = flo_path && *flo_path;
    has_mapped = flow && ftrans_map(path, cfg, &mapped);
    apply_action(s, has_mapped ? mapped : std::string(path), action);
    acted = true;
  }
  // A list this session read knows where its lines are; any other list (or
  // one changed under the session) is read through once.
  flow_list *list = flo_path && *flo_path ? flow_find(&s->flow_book, flo_path) : nullptr;
  int marked = !list || list->stale ? -1 : path ? flow_mark_done(list, path) : 0;
  if (marked >= 0) {
    if (marked > 0) {
      has_mapped = ftrans_map(path, cfg, &mapped);
      if (has_mapped) log_message(5, "%s mapped to %s", path, mapped.c_str());
    }
    if (!flow_has_work(list)) {
      delete_file(flo_path);
      flow_forget(&s->flow_book, list);
    }
  } else if (flo_path && *flo_path) {
    // The list being read keeps its own place, so reading it through here
    // disturbs nothing; it is not deleted while it is read.
    bool is_open = s->flow_reading && s->flow.path == flo_path;
    FILE *fp = fopen(flo_path, "r+be");
    if (!fp) {
      log_message(5, "remove_from_spool: %s: %s", flo_path, strerror(errno));
      return 0;
    }
    bool work = false, first = true;
    std::string line;
    for (;;) {
      off_t start = ftello(fp);
      if (!read_flow_line(fp, line)) break;
      off_t next = ftello(fp);
      bool match = false;
      if (path) {
        if (line == path)
          match = true;
        else if (!line.empty() && (line[0] == '#' || line[0] == '^') &&
                 line.compare(1, std::string::npos, path) == 0)
          match = true;
      }
      if (match) {
        clearerr(fp);
        if (fseeko(fp, start, SEEK_SET) != 0)
          log_message(1, "remove_from_spool: fseek(%s): %s", flo_path, strerror(errno));
        else if (fputc('~', fp) == EOF)
          log_message(1, "remove_from_spool: fputc(%s): %s", flo_path, strerror(errno));
        fflush(fp);
        if (fseeko(fp, next, SEEK_SET) != 0)
          log_message(1, "remove_from_spool: fgets(%s): %s", flo_path, strerror(errno));
        if (first) {
          first = false;
          has_mapped = ftrans_map(path, cfg, &mapped);
          if (has_mapped) log_message(5, "%s mapped to %s", path, mapped.c_str());
        }
      } else if (!line.empty() && line[0] != '~') {
        work = true;
      }
    }
    fclose(fp);
    if (!work && !is_open) delete_file(flo_path);
  }
  if (!acted && has_mapped)
    apply_action(s, mapped, action);
  else if (!acted && path)
    apply_action(s, path, action);
  return 1;
}

// A descriptor of the file at path, never of a directory (EISDIR); -1
// with errno set.
int open_file(const std::string &path, int flags, struct stat *st) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode)) {
    int e = S_ISDIR(st->st_mode) ? EISDIR : errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

class real_files : public session_files {
  static void let_go(xfer_file *x) {
    if (x->open_fd >= 0) close(x->open_fd);
    x->open_fd = -1;
  }

 public:
  std::unique_ptr<sent_file> open_to_send(const std::string &path, sent_facts *facts) override {
    struct stat st;
    int fd = open_file(path, O_RDONLY, &st);
    if (fd < 0) return nullptr;
    facts->size = st.st_size;
    facts->mtime = st.st_mtime;
    facts->id = identity_of(st);
    return std::make_unique<fd_sent_file>(fd);
  }

  // A flow line may name a symbolic link; what was opened, and sent, is
  // the file it points to.
  bool still_names(const std::string &path, const file_identity &id) override {
    if (!id.known) return true;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return identity_of(st) == id;
  }

  void renew_time(const std::string &path) override {
    utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  }

  bool in_inbound(session_state *s, std::string *found, config_set *cfg) override {
    return already_have(s->rx.net_name.c_str(), s->rx.size, s->rx.mtime, s->inbound_dir.c_str(),
                        found, cfg->rename_style, cfg->inboundcase) != 0;
  }

  std::unique_ptr<received_file> receive(session_state *s, config_set *cfg) override {
    int fd = open_tmp_data(s, cfg);
    if (fd < 0) return nullptr;
    return std::make_unique<pair_received_file>(fd, s);
  }

  void discard(session_state *s, config_set *cfg) override { remove_rx_tmp(s, cfg); }

  bool sync_data(const std::vector<xfer_file> &files) override { return data_synced(files); }

  bool sync_names(session_state *s, const std::string &data_path) override {
    std::string tmp = dir_of(data_path);
    return synced(s->inbound_dir, true) && (tmp == s->inbound_dir || synced(tmp, true));
  }

  bool keep_partial(const std::string &data_path) override {
    return synced(data_path, false) && synced(dir_of(data_path), true);
  }

  bool place(xfer_file *x, session_state *s, config_set *cfg) override {
    bool placed = complete_received_file(x, s, cfg, [s, cfg](const char *path) {
                    services_of(s)->file_placed(s, path, cfg);
                  }) != 0;
    let_go(x);
    return placed;
  }

  void unplaced(xfer_file *x, session_state *s) override {
    describe_rx_pair(s, x, true);
    let_go(x);
  }

  outbound_item *queue_of(outbound_item *queue, const fido_addr *addrs, int n, int called,
                          config_set *cfg) override {
    return outbound_scan_addrs(queue, addrs, n, called, cfg);
  }

  outbound_item *boxes_of(outbound_item *queue, const fido_addr *addrs, int n, int called,
                          config_set *cfg) override {
    return outbound_scan_boxes(queue, addrs, n, called, cfg);
  }

  std::vector<char> waiting(const fido_addr *addrs, int n, int called, config_set *cfg) override {
    return outbound_waiting(addrs, n, called, cfg);
  }

  void sizes(outbound_item *queue, uint64_t *mail, uint64_t *files) override {
    queue_sizes(queue, mail, files);
  }

  bool list_open(session_state *s, const std::string &path) override {
    struct stat st;
    int fd = open_file(path, O_RDWR, &st);
    if (fd < 0) return false;
    list_close(s);
    s->flow_fd = fd;
    flow_start(&s->flow_book, path, fd);
    return true;
  }

  bool list_next(session_state *s, std::string *line) override {
    flow_list *list = flow_find(&s->flow_book, s->flow.path);
    if (list && flow_next(list, line)) return true;
    if (list) flow_end_reading(list);
    list_close(s);
    return false;
  }

  void list_close(session_state *s) override {
    if (s->flow_fd >= 0) close(s->flow_fd);
    s->flow_fd = -1;
  }

  int spool_done(session_state *s, const char *flo_path, const char *path, char action,
                 config_set *cfg) override {
    return spool_action(s, flo_path, path, action, cfg);
  }

  bool link_status(const fido_addr *addr, const char *text, config_set *cfg) override {
    std::string base = outbound_base_path(addr, cfg);
    // No outbound for the address: no status can have been written there.
    if (base.empty()) return !(text && *text);
    std::string path = base + ".stc";
    if (text && *text) {
      log_message(5, "Set link status for %u:%u/%u.%u to '%s'", addr->zone, addr->net, addr->node,
                  addr->point, text);
      FILE *fp = fopen(path.c_str(), "we");
      if (!fp) {
        log_message(1, "Can't write to %s: %s", path.c_str(), strerror(errno));
        return false;
      }
      size_t n = strlen(text);
      bool ok = fwrite(text, 1, n, fp) == n;
      if (fclose(fp) != 0) ok = false;
      return ok;
    }
    if (unlink(path.c_str()) == 0) {
      log_message(5, "Clean link status for %u:%u/%u.%u", addr->zone, addr->net, addr->node,
                  addr->point);
      return true;
    }
    if (errno == ENOENT) return true;
    log_message(1, "Can't unlink %s: %s!", path.c_str(), strerror(errno));
    return false;
  }

  outbound_item *responses(outbound_item *queue, const char *path, session_state *s,
                           config_set *cfg) override {
    return parse_response(queue, path, 1, s, cfg);
  }

  void remove_sent(const std::string &path) override { delete_file(path.c_str()); }

  void sweep_partials(session_state *s, config_set *cfg) override { ::sweep_partials(s, cfg); }

  void call_failed(const fido_addr *addr, const char *text, int reason, config_set *cfg) override {
    try_record_failure(addr, text, reason, cfg);
  }

  void call_succeeded(const fido_addr *addr, const char *text, config_set *cfg) override {
    try_record_success(addr, text, cfg);
  }

  void restore_poll(const fido_addr *addr, char flavour, config_set *cfg) override {
    outbound_create_poll(addr, flavour, cfg);
  }

  void hold(const fido_addr *addr, time_t until, config_set *cfg) override {
    outbound_hold_node(addr, until, cfg);
  }

  void histories(session_state *s, bool ok, config_set *cfg) override {
    write_histories(ok ? 0 : 1, s, cfg);
  }

  void run_delayed(std::vector<std::string> *commands) override { evt_run_delayed(commands); }
};

}  // namespace

std::unique_ptr<session_files> real_session_files() { return std::make_unique<real_files>(); }
