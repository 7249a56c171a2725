// Temporary pairs of files being received.
//
// A file in transfer lives in the temporary directory as NNNNNNNN.dt (the
// bytes received so far) beside NNNNNNNN.hr, one line naming the remote
// file (network name, size, time, the remote's address).  The pair outlives
// a broken session so that the next offer of the same file resumes at the
// length of the data file.
//
// A file that arrives whole within moments gains nothing from a
// description, which costs two more directory entries (made and removed)
// per file: a new pair starts as its data file alone, opened exclusively
// and locked (flock) for as long as the session has it open.  The
// description is written once the file is interrupted, is held after it
// arrived, or keeps arriving for more than a moment; so a pair that can be
// resumed always has one.  A data file without a description that nobody
// holds locked is the leftover of a crash, never confirmed, and the first
// search of a later session removes it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "inbound/inbound.h"

namespace {

constexpr int TMP_PATH_SIZE = 260;
// Room for the longest line a pair gets: a network name of 255 bytes, two
// 20-digit numbers and the longest address text.  A shorter limit would cut
// the address of such a line and its pair would never be found again.
constexpr int HR_LINE_MAX = 1023;
// A file larger than this is described as it opens: it takes long anyway,
// and the description costs nothing beside it.
constexpr int64_t UNDESCRIBED_MAX_SIZE = 1 << 20;
// Where no lock can be taken (a file system without flock), a leftover is
// known only by its age: the last change to a live one is far younger.
constexpr time_t ORPHAN_UNLOCKED_AGE = 3600;

struct dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};
struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};

bool is_pair_name(const char *name, const char *ext) {
  if (strlen(name) != 11) return false;
  for (int i = 0; i < 8; i++)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return strcasecmp(name + 8, ext) == 0;
}

bool is_description_name(const char *name) { return is_pair_name(name, ".hr"); }

std::string description_path_of(const std::string &data) {
  return data.substr(0, data.size() - 3) + ".hr";
}

std::string data_path_of(const std::string &desc) {
  std::string p = desc;
  size_t dot = p.rfind('.');
  if (dot != std::string::npos) p.erase(dot);
  return p + ".dt";
}

std::string first_remote_text(const inbound_view *s) {
  if (s->remote_akas.empty() || s->remote_aka_total <= 0) return "0:0/0.0@unknown";
  char buf[FIDO_ADDR_TEXT_MAX + 1];
  return fido_addr_format(buf, &s->remote_akas[0]);
}

// A stale pair: older than kill-old-partial-files, unless its data file is
// already complete.
bool pair_is_old(const std::string &desc, const char *name, const int64_t *size,
                 const config_set *cfg) {
  if (cfg->kill_old_partial_files == 0) return false;
  struct stat hr;
  if (stat(desc.c_str(), &hr) != 0) return false;
  struct stat dt;
  time_t mtime = hr.st_mtime;
  if (stat(data_path_of(desc).c_str(), &dt) == 0) {
    if (size && dt.st_size == *size) return false;
    mtime = dt.st_mtime;
  }
  if (time(nullptr) - mtime > cfg->kill_old_partial_files) {
    log_message(4, "found old .dt/.hr files for %s", name);
    return true;
  }
  return false;
}

// The description line is read from its end: size, time and address never
// hold a blank, and everything before them, less the one separating blank,
// is the network name byte for byte.  Quotes, backslashes, percent signs,
// comment characters and blanks in a name are thus taken as they were
// written, and a line of four plain words reads as it always did.  Without
// a name and three words after it, w[3] stays empty.
void split_description(const char *line, std::optional<std::string> (&w)[4]) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t end = strcspn(line, "\r\n");
  std::string words[4];
  for (int i = 3; i >= 1; i--) {
    while (end > 0 && blank(line[end - 1])) end--;
    size_t start = end;
    while (start > 0 && !blank(line[start - 1])) start--;
    if (start == end || start == 0) return;
    words[i].assign(line + start, end - start);
    end = start - 1;
  }
  if (end == 0) return;
  words[0].assign(line, end);
  for (int i = 0; i < 4; i++) w[i] = std::move(words[i]);
}

// Strict decimal reading of the numbers in a description line; a damaged
// line must not be taken for the pair of a file.
bool read_decimal(const std::string &w, int64_t *out) {
  if (w.empty() || w.size() > 19 || w.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = static_cast<int64_t>(strtoull(w.c_str(), nullptr, 10));
  return *out >= 0;
}

// The time word may be negative (a file dated before 1970).
bool read_signed_decimal(const std::string &w, int64_t *out) {
  if (!w.empty() && w[0] == '-') {
    int64_t v;
    if (!read_decimal(w.substr(1), &v)) return false;
    *out = -v;
    return true;
  }
  return read_decimal(w, out);
}

std::string tmp_dir_of(const inbound_view *s, const config_set *cfg) {
  return cfg->temp_inbound.empty() ? s->inbound_dir : cfg->temp_inbound;
}

std::string description_line(const xfer_file *f, const inbound_view *s) {
  return f->net_name + " " + std::to_string(static_cast<uint64_t>(f->size)) + " " +
         std::to_string(static_cast<int64_t>(f->mtime)) + " " + first_remote_text(s) + "\n";
}

// Writes a description file whole (synced when durable); false, with
// nothing left behind, when it cannot.
bool write_description(const std::string &path, const std::string &line, bool durable) {
  // Truncating: the data file of the same name is ours (made exclusively),
  // so whatever description stood beside it is not another's.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log_message(1, "%s: %s", path.c_str(), strerror(errno));
    return false;
  }
  const char *p = line.data();
  size_t left = line.size();
  bool ok = true;
  while (left > 0 && ok) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (ok && durable && fsync(fd) != 0) ok = false;
  int err = errno ? errno : EIO;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    log_message(1, "%s: %s", path.c_str(), strerror(err));
    unlink(path.c_str());
  }
  return ok;
}

// A data file without a description.  Removed when it is a leftover:
// nobody's lock on it, still no description, and the name still names the
// file looked at.  The lock taken here makes a session that has just made
// the file, and not locked it yet, take another name (see create_pair).
void remove_if_orphan(const std::string &data) {
  int fd = open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bool unheld;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      unheld = true;
    else
      unheld = errno != EWOULDBLOCK && errno != EINTR &&
               time(nullptr) - st.st_ctime >= ORPHAN_UNLOCKED_AGE;
    struct stat again, hr;
    if (unheld && lstat(description_path_of(data).c_str(), &hr) != 0 && errno == ENOENT &&
        lstat(data.c_str(), &again) == 0 && again.st_ino == st.st_ino &&
        again.st_dev == st.st_dev) {
      log_message(4, "%s: data of a broken transfer without its description, removed",
                  data.c_str());
      unlink(data.c_str());
    }
  }
  close(fd);
}

}  // namespace


// The pairs of the temporary inbound as one session sees them.  The
// directory is read once, at the first search of the session; every later
// search, completion and removal uses the index and rereads only the one
// description it needs, so the cost of a received file does not grow with
// the number of pairs left by other remotes.  Pairs that other sessions
// create meanwhile belong to other remotes (the busy flags keep a remote's
// addresses to one session), so the index misses nothing of ours.
struct tmp_pair_index {
  struct pair {
    std::string desc;  // path of the description file
    std::string line;  // its first line, as read
    int64_t size = -1, time = -1;
    bool numbers = false;
    std::string addr;  // word 4
    // Created by this session: nobody else takes a pair of our remote's
    // (the busy flags) or one this young, so it needs no rereading.
    bool ours = false;
    bool described = true;
    // Its address's place among the remote's (see address_index) once
    // worked out: -2 not yet.
    int aka = -2;
  };
  std::string dir;
  std::unordered_multimap<std::string, pair> by_name;
  // Names of the descriptions in the directory when it was read: a new
  // data file must not take the name of one (it would pair with it).
  std::unordered_set<std::string> description_names;
  // The remote's addresses as text, that the pairs' places were worked out
  // against.
  std::vector<std::string> aka_texts;
};

namespace {

using pair_index = tmp_pair_index;

bool read_first_line(const std::string &desc, char (&line)[HR_LINE_MAX + 1], const char *entry) {
  std::unique_ptr<FILE, file_closer> fp(fopen(desc.c_str(), "re"));
  if (!fp) {
    if (entry) log_message(1, "find_tmp_name: %s: %s", entry, strerror(errno));
    return false;
  }
  if (!fgets(line, sizeof line, fp.get())) line[0] = 0;
  return true;
}

// Index of a pair's address among the remote's: its position, total when
// it is another address, -1 when it cannot be read.
int address_index(const std::string &text, const std::vector<std::string> &remote_texts) {
  fido_addr a;
  if (!fido_addr_parse(text.c_str(), &a, nullptr)) return -1;
  int total = static_cast<int>(remote_texts.size());
  char buf[FIDO_ADDR_TEXT_MAX + 1];
  std::string canon = fido_addr_format(buf, &a);
  for (int i = 0; i < total; i++)
    if (strcasecmp(remote_texts[i].c_str(), text.c_str()) == 0 ||
        strcasecmp(remote_texts[i].c_str(), canon.c_str()) == 0)
      return i;
  return total;
}

std::vector<std::string> remote_texts_of(const inbound_view *s) {
  std::vector<std::string> texts;
  for (int i = 0; i < s->remote_aka_total && i < static_cast<int>(s->remote_akas.size()); i++) {
    char buf[FIDO_ADDR_TEXT_MAX + 1];
    texts.push_back(fido_addr_format(buf, &s->remote_akas[i]));
  }
  return texts;
}

// Reads the temporary directory into a fresh index, removing on the way the
// stale pairs that no search can want: empty or garbled descriptions and
// pairs of other files, once they are old.  f is the file of the first
// search (none for the sweep), whose pair is never judged by age.
pair_index *build_index(inbound_view *s, const std::string &dir, const xfer_file *f,
                        const std::vector<std::string> &remote_texts, config_set *cfg) {
  std::unique_ptr<DIR, dir_closer> d(opendir(dir.c_str()));
  if (!d) {
    log_message(1, "cannot opendir %s: %s", dir.c_str(), strerror(errno));
    return nullptr;
  }
  // Taken before the listing: a change during it makes the directory newer.
  struct stat before;
  bool known = fstat(dirfd(d.get()), &before) == 0;
  bool any_entry = false;
  auto index = std::make_shared<pair_index>();
  index->dir = dir;
  std::vector<std::string> data_names;
  while (struct dirent *e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) any_entry = true;
    // Data files are made with a lower-case extension only.
    if (is_pair_name(e->d_name, ".dt") && strcmp(e->d_name + 8, ".dt") == 0) {
      data_names.emplace_back(e->d_name, 8);
      continue;
    }
    if (!is_description_name(e->d_name)) continue;
    index->description_names.emplace(e->d_name, 8);
    std::string desc = dir + "/" + e->d_name;
    if (desc.size() > MAX_PATH_LEN) continue;
    char line[HR_LINE_MAX + 1];
    if (!read_first_line(desc, line, e->d_name)) continue;
    if (line[0] == 0) {
      if (pair_is_old(desc, "unknown", nullptr, cfg)) {
        log_message(5, "old empty partial file %s is removed", e->d_name);
        remove_tmp_pair(desc.c_str());
      }
      continue;
    }
    std::optional<std::string> w[4];
    split_description(line, w);
    if (!w[3]) {
      if (pair_is_old(desc, "unknown", nullptr, cfg)) {
        log_message(5, "old partial file %s with garbage is removed", e->d_name);
        remove_tmp_pair(desc.c_str());
      }
      continue;
    }
    pair_index::pair p;
    p.desc = desc;
    p.line = line;
    p.numbers = read_decimal(*w[1], &p.size) && read_signed_decimal(*w[2], &p.time);
    p.addr = *w[3];
    bool searched = f && *w[0] == f->net_name && address_index(p.addr, remote_texts) >= 0;
    if (!searched && pair_is_old(desc, w[0]->c_str(), p.numbers ? &p.size : nullptr, cfg)) {
      log_message(5, "old partial file %s removed", w[0]->c_str());
      remove_tmp_pair(desc.c_str());
      continue;
    }
    index->by_name.emplace(*w[0], std::move(p));
  }
  for (const std::string &base : data_names)
    if (!index->description_names.count(base)) remove_if_orphan(dir + "/" + base + ".dt");
  s->tmp_index = index;
  // Every session sweeps at its end and most receive nothing: an empty
  // directory is not read again until it changes.
  if (known) dir_listed(dir, before, !any_entry);
  return index.get();
}

pair_index *index_of(inbound_view *s, const xfer_file *f, config_set *cfg,
                     const std::vector<std::string> &remote_texts) {
  std::string dir = tmp_dir_of(s, cfg);
  if (s->tmp_index && s->tmp_index->dir == dir) return s->tmp_index.get();
  return build_index(s, dir, f, remote_texts, cfg);
}

// The pair still is on disk as it was read; otherwise someone else removed
// or rewrote it, and it is no longer ours to resume.
bool still_there(const pair_index::pair &p) {
  char line[HR_LINE_MAX + 1];
  return read_first_line(p.desc, line, nullptr) && p.line == line;
}

// Makes a new pair for f: its data file, made exclusively and left open
// (its descriptor in *data_fd) or closed when data_fd is null, and its
// description when describe is set.  The description path in out, the line
// it holds (or will hold) in line.  2 made, 0 failed (logged).
int create_pair(std::string &out, std::string &line, pair_index *index, const xfer_file *f,
                const inbound_view *s, bool describe, int *data_fd) {
  log_message(5, "file not found, trying to create a tmpname");
  const std::string &dir = index->dir;
  // The name is the rest of a one-line record: it cannot hold a line break.
  if (f->net_name.empty() || f->net_name.find_first_of("\r\n") != std::string::npos) {
    log_message(1, "%s: cannot record the name of a partial file", dir.c_str());
    return 0;
  }
  // The line is what the description file holds: none yet without one.
  if (describe) line = description_line(f, s);
  for (int attempt = 0; attempt < 1000; attempt++) {
    char name[16];
    snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(random_number()) & 0xFFFFFFFFul);
    if (index->description_names.count(name)) continue;
    std::string base = dir + "/" + name;
    int fd = open((base + ".dt").c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      log_message(1, "%s.dt: %s", base.c_str(), strerror(errno));
      return 0;
    }
    // Until it has a description, the lock tells other sessions that the
    // data file is in use (where locks are not supported, its age does).
    // A search of another session that took it for a leftover before we
    // locked it holds the lock, or has removed the file: another name then.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) {
        close(fd);
        continue;
      }
    } else {
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
        close(fd);
        continue;
      }
    }
    if (describe && !write_description(base + ".hr", line, false)) {
      close(fd);
      unlink((base + ".dt").c_str());
      return 0;
    }
    if (data_fd)
      *data_fd = fd;
    else
      close(fd);
    out = base + ".hr";
    return 2;
  }
  log_message(1, "%s: no free temporary name", dir.c_str());
  return 0;
}

// Searches (and sweeps) the temporary pairs.  With create, a missing pair
// is made: described at once unless data_fd is given, which then gets the
// open data file of the new pair.  *described tells whether the pair found
// or made has its description.
int find_pair(std::string &desc_out, const xfer_file *f, inbound_view *s, config_set *cfg,
              bool create, int *data_fd = nullptr, bool *described = nullptr) {
  std::vector<std::string> remote_texts = remote_texts_of(s);
  pair_index *index = index_of(s, f, cfg, remote_texts);
  if (!index) return 0;
  if (index->aka_texts != remote_texts) {
    for (auto &e : index->by_name) e.second.aka = -2;
    index->aka_texts = remote_texts;
  }
  auto aka_of = [&](pair_index::pair &p) {
    if (p.aka == -2) p.aka = address_index(p.addr, remote_texts);
    return p.aka;
  };
  int total = static_cast<int>(remote_texts.size());
  int locked = std::min(s->remote_aka_count, total);
  if (!f) {
    for (auto it = index->by_name.begin(); it != index->by_name.end();) {
      int i = aka_of(it->second);
      if (i >= 0 && i < total && !s->rx_refused) {
        log_message(5, "partial file %s removed", it->first.c_str());
        remove_tmp_pair(it->second.desc.c_str());
        it = index->by_name.erase(it);
      } else {
        ++it;
      }
    }
    return 0;
  }
  auto range = index->by_name.equal_range(f->net_name);
  for (auto it = range.first; it != range.second;) {
    pair_index::pair &p = it->second;
    int i = aka_of(p);
    if (i < 0 || i >= total) {
      ++it;
      continue;
    }
    if (p.numbers && p.size == f->size &&
        (p.time & ~int64_t{1}) == (static_cast<int64_t>(f->mtime) & ~int64_t{1})) {
      if (!p.ours && !still_there(p)) {
        it = index->by_name.erase(it);
        continue;
      }
      if (i >= locked) {
        log_message(2, "Skip partial file %s: aka %s busy", it->first.c_str(), p.addr.c_str());
        return 0;
      }
      desc_out = p.desc;
      if (described) *described = p.described;
      return 1;
    }
    if (cfg->kill_dup_partial_files) {
      log_message(5, "dup partial file %s removed", it->first.c_str());
      remove_tmp_pair(p.desc.c_str());
      it = index->by_name.erase(it);
      continue;
    }
    ++it;
  }
  if (!create) return 0;
  std::string line;
  bool describe = !data_fd || f->size > UNDESCRIBED_MAX_SIZE;
  int rc = create_pair(desc_out, line, index, f, s, describe, data_fd);
  if (rc == 2) {
    if (described) *described = describe;
    pair_index::pair p;
    p.described = describe;
    p.desc = desc_out;
    p.line = line;
    p.ours = true;
    p.size = f->size;
    p.time = static_cast<int64_t>(f->mtime);
    p.numbers = true;
    // The first of the remote's addresses.
    p.addr = total > 0 ? remote_texts[0] : first_remote_text(s);
    if (total > 0) p.aka = 0;
    index->by_name.emplace(f->net_name, std::move(p));
  }
  return rc;
}

// Drops a pair from the session's index once its files are gone.
void forget_pair(inbound_view *s, const std::string &name, const std::string &desc) {
  if (!s->tmp_index) return;
  auto range = s->tmp_index->by_name.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.desc == desc) {
      s->tmp_index->by_name.erase(it);
      return;
    }
}

}  // namespace

int find_tmp_pair(std::string *data_path, const xfer_file *f, inbound_view *s, config_set *cfg,
                  bool create) {
  std::string desc;
  int rc = find_pair(desc, f, s, cfg, create);
  if (rc == 1 || rc == 2) {
    std::string dt = data_path_of(desc);
    if (dt.size() > MAX_PATH_LEN) return 0;
    if (data_path) *data_path = dt;
  }
  return rc;
}

int find_tmp_name(char *path, const xfer_file *f, inbound_view *s, config_set *cfg) {
  std::string dt;
  int rc = find_tmp_pair(&dt, f, s, cfg, true);
  if ((rc == 1 || rc == 2) && path) copy_bounded(path, dt.c_str(), TMP_PATH_SIZE);
  return rc;
}

int open_tmp_data(inbound_view *s, config_set *cfg) {
  std::string desc;
  int fd = -1;
  bool described = true;
  if (find_pair(desc, &s->rx, s, cfg, true, &fd, &described) == 0) return -1;
  std::string path = data_path_of(desc);
  // A new pair is empty, and its data file is open already.
  bool fresh = fd >= 0;
  auto drop_fresh = [&] {
    if (!fresh || described) return;
    unlink(path.c_str());
    forget_pair(s, s->rx.net_name, desc);
  };
  if (path.size() > MAX_PATH_LEN) {
    if (fd >= 0) close(fd);
    drop_fresh();
    return -1;
  }
  for (;;) {
    if (fd < 0) fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      log_message(1, "%s: %s", path.c_str(), strerror(errno));
      drop_fresh();
      return -1;
    }
    s->rx.path = path;
    s->rx.described = described;
    int64_t len = 0;
    if (!fresh) {
      struct stat st;
      if (fstat(fd, &st) != 0) {
        log_message(1, "%s: fstat: %s", s->rx.net_name.c_str(), strerror(errno));
        return fd;
      }
      len = st.st_size;
    }
    int limit = s->auth == 2 ? cfg->minfree : cfg->minfree_nonsecure;
    if (len > s->rx.size) {
      log_message(1, "Partial size %" PRIu64 " > %" PRIu64 " (file size), delete partial",
                  static_cast<uint64_t>(len), static_cast<uint64_t>(s->rx.size));
      close(fd);
      fd = -1;
      if (truncate_file(path.c_str()) != 0 && delete_file_retry(path.c_str()) != 0) return -1;
      continue;
    }
    if (limit >= 0) {
      uint32_t f1 = getfree(s->inbound_dir.c_str());
      uint32_t freekb = f1;
      const char *where = s->inbound_dir.c_str();
      if (!cfg->temp_inbound.empty() &&
          path.compare(0, cfg->temp_inbound.size(), cfg->temp_inbound) == 0) {
        uint32_t f2 = getfree(cfg->temp_inbound.c_str());
        if (f2 < f1) {
          freekb = f2;
          where = cfg->temp_inbound.c_str();
        }
      }
      uint64_t need = static_cast<uint64_t>(limit) +
                      (static_cast<uint64_t>(s->rx.size - len) + 1023) / 1024;
      if (freekb < need) {
        log_message(1, "no enough free space in %s (%luK, req-d %" PRIu64 "K)", where,
                    static_cast<unsigned long>(freekb), need);
        close(fd);
        drop_fresh();
        return -1;
      }
    }
    return fd;
  }
}

FILE *open_tmp_file(inbound_view *s, config_set *cfg) {
  int fd = open_tmp_data(s, cfg);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "ab");
  if (!fp) {
    log_message(1, "%s: %s", s->rx.path.c_str(), strerror(errno));
    close(fd);
    return nullptr;
  }
  // Unbuffered: each write goes to the file as it comes.
  setvbuf(fp, nullptr, _IONBF, 0);
  fseeko(fp, 0, SEEK_END);
  return fp;
}

bool describe_rx_pair(inbound_view *s, xfer_file *x, bool durable) {
  if (x->described) return true;
  std::string desc = description_path_of(x->path);
  if (!write_description(desc, description_line(x, s), durable)) return false;
  x->described = true;
  if (s->tmp_index) {
    auto range = s->tmp_index->by_name.equal_range(x->net_name);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.desc == desc) it->second.described = true;
  }
  return true;
}

int remove_rx_tmp(inbound_view *s, config_set *cfg) {
  std::string desc;
  if (find_pair(desc, &s->rx, s, cfg, false) != 1) {
    log_message(1, "missing tmp file for %s!", s->rx.net_name.c_str());
    return 0;
  }
  remove_tmp_pair(desc.c_str());
  forget_pair(s, s->rx.net_name, desc);
  return 1;
}

void tmp_pair_placed(inbound_view *s, const xfer_file *f, const std::string &data_path) {
  std::string desc = description_path_of(data_path);
  if (f->described) delete_file_retry(desc.c_str());
  forget_pair(s, f->net_name, desc);
}

void remove_tmp_pair(const char *path) {
  std::string p = path;
  size_t dot = p.rfind('.');
  if (dot != std::string::npos) p.erase(dot);
  // A pair whose data never arrived has no data file, and one that arrived
  // whole at once no description; neither is an error.
  struct stat st;
  if (lstat((p + ".dt").c_str(), &st) == 0) delete_file((p + ".dt").c_str());
  if (lstat((p + ".hr").c_str(), &st) == 0) delete_file((p + ".hr").c_str());
}

void sweep_partials(inbound_view *s, config_set *cfg) {
  // Without an index of this session, a directory found empty and not
  // changed since is not read again.
  std::string dir = tmp_dir_of(s, cfg);
  if (!(s->tmp_index && s->tmp_index->dir == dir) && dir_known_empty(dir)) return;
  std::string unused;
  find_pair(unused, nullptr, s, cfg, false);
}
