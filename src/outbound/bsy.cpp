// Busy flags.  Exclusive creation decides between competing programs; the
// registry remembers which flags this process holds so that they are
// refreshed while sessions run and removed at the latest at exit.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <pthread.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "outbound/bsy.h"
#include "outbound/outbound.h"
#include "outbound/spool.h"

namespace {

// A flag is registered before its file is made and leaves the registry
// only after the file is gone: whoever sees a flag file of this process
// under the lock also sees its entry.  The files themselves are made and
// removed outside the lock, which every session of the process takes.
struct bsy_entry {
  fido_addr addr;
  char kind;
  std::string path;      // as made: another configuration may name another file
  int fd = -1;           // the open flag, found by its handle whatever the spelling
  bool made = false;     // the file exists (until releasing)
  bool releasing = false;
};

// Never destroyed: threads still ending while the process exits may touch
// it.  Recursive so that the exit path, which can run in a thread that failed
// while holding the lock, does not wait for itself.  A plain POSIX mutex: its
// timed wait is one that thread checkers understand.
pthread_mutex_t &bsy_lock() {
  static pthread_mutex_t *m = [] {
    auto *p = new pthread_mutex_t;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(p, &attr);
    pthread_mutexattr_destroy(&attr);
    return p;
  }();
  return *m;
}

// Entries stay where they are while others come and go: a session keeps
// its own across the file operations it does outside the lock.
std::list<bsy_entry> &registry() {
  static auto *r = new std::list<bsy_entry>;
  return *r;
}

// Read without the lock by every turn of every session's loop: the
// lock is held across file creation and removal, and a minute's check
// must not wait for them.
std::atomic<time_t> last_touch{0};

std::string flag_path(const fido_addr *addr, int kind, const config_set *config) {
  std::string path = outbound_base_path(addr, config);
  if (path.empty())
    return path;
  path += kind == 'c' ? ".csy" : ".bsy";
  if (path.size() > OUTBOUND_PATH_MAX)
    path.resize(OUTBOUND_PATH_MAX);
  return path;
}

void make_dirs_for(const std::string &path) {
  if (mkpath(path.c_str()) != 0)
    log_message(1, "mkpath('%s'): %s", path.c_str(), std::strerror(errno));
}

void close_flag(int fd, const std::string &path) {
  if (fd != -1 && ::close(fd) != 0)
    log_message(2, "Can't close %s (handle %d): %s!", path.c_str(), fd, std::strerror(errno));
}

// The four-dimensional layout keeps everything in the domain's own
// directory, which must never be removed with the flags.
void remove_dirs(const fido_addr *addr, std::string path, bool zone_too, config_set *config) {
  if (spool_aso(config))
    return;
  auto cut = [&path]() {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
      return false;
    path.resize(slash);
    return true;
  };
  if (addr->point != 0) {
    if (!cut())
      return;
    ::rmdir(path.c_str());
  }
  if (!zone_too)
    return;
  const domain_entry *d = domain_find(addr->domain, spool_domains(config));
  if (d && addr->zone != d->default_zone && cut())
    ::rmdir(path.c_str());
}

// The registry is never read or changed without the lock: an entry added
// meanwhile can move the whole array.  Sessions wait for the lock as long as
// it takes; only the exit path gives up after a bounded wait.
struct bsy_guard {
  bool locked;
  bsy_guard() : locked(pthread_mutex_lock(&bsy_lock()) == 0) {}
  explicit bsy_guard(int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    locked = pthread_mutex_timedlock(&bsy_lock(), &until) == 0;
  }
  ~bsy_guard() {
    if (locked)
      pthread_mutex_unlock(&bsy_lock());
  }
  bsy_guard(const bsy_guard &) = delete;
  bsy_guard &operator=(const bsy_guard &) = delete;
};

// This host, as the flags we create name it: a flag that names another
// host (a spool shared over the network) says nothing about processes here.
const std::string &this_host() {
  static const std::string *host = [] {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
      std::strcpy(buf, "localhost");
    buf[sizeof buf - 1] = 0;
    return new std::string(buf);
  }();
  return *host;
}

// Whether this process holds the flag file id, or is making or removing a
// flag at path: by the path it was made at, else by its open handle, so
// that any spelling of the path is recognised.  Called with bsy_lock held.
bool held_here(const std::string &path, const struct stat &id) {
  for (const bsy_entry &e : registry())
    if (e.path == path)
      return true;
  for (const bsy_entry &e : registry()) {
    struct stat st;
    if (e.fd >= 0 && ::fstat(e.fd, &st) == 0 && st.st_dev == id.st_dev && st.st_ino == id.st_ino)
      return true;
  }
  return false;
}

// A flag we created ("pid\nhost\n") whose process is gone: a daemon killed
// during a session.  Its own process id counts as gone when this process
// does not hold the flag (an earlier run that had the same id).  Flags in
// any other form, of other hosts or of live processes, are not ours to
// judge; kill-old-bsy covers them.  Reads without bsy_lock; *own says
// that the flag names this process, which only the registry can judge.
bool dead_own_flag(const std::string &path, unsigned *pid_out, struct stat *id, bool *own) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  char buf[320];
  ssize_t n = -1;
  if (::fstat(fd, id) == 0 && S_ISREG(id->st_mode))
    n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  buf[n] = 0;
  char *end = nullptr;
  errno = 0;
  unsigned long pid = std::strtoul(buf, &end, 10);
  if (errno || end == buf || *end != '\n' || pid == 0 || pid > 0x7fffffffUL || buf[0] == '-')
    return false;
  std::string rest(end + 1);
  if (rest != this_host() + "\n")
    return false;
  *pid_out = unsigned(pid);
  *own = pid_t(pid) == ::getpid();
  return *own || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

// Removes the flag at path when it is a dead process's flag of ours; true
// when it was removed.  Takes bsy_lock only to judge against the registry
// and to remove.
bool clear_dead_flag(const std::string &path) {
  {
    // A flag of this process is not read to be judged: a session's scan
    // meets the flag the session itself holds.
    bsy_guard guard;
    if (guard.locked)
      for (const bsy_entry &e : registry())
        if (e.path == path)
          return false;
  }
  unsigned pid = 0;
  struct stat judged;
  bool own = false;
  if (!dead_own_flag(path, &pid, &judged, &own))
    return false;
  bsy_guard guard;
  if (!guard.locked || (own && held_here(path, judged)))
    return false;
  // Another process may have taken the stale flag over meanwhile; only
  // the file that was judged goes.
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != judged.st_dev ||
      now.st_ino != judged.st_ino)
    return false;
  log_message(2, "removing %s: process %u of this host is gone", path.c_str(), pid);
  return delete_file(path.c_str()) == 0;
}

// A flag file written ahead, without a name, while the session waits for
// the remote: making the file is most of a flag's cost, and naming it is
// all that is left once the remote's addresses are known.  One per thread,
// for the directory it was made in; a child of fork has its own process id
// to write and makes its own.  One left over a long wait is not used: the
// flag's time would say it was made before it was.
struct prepared_flag {
  pid_t pid = 0;
  time_t made = 0;
  std::string dir;
  int fd = -1;

  void drop() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
    dir.clear();
  }
  ~prepared_flag() { drop(); }
};

thread_local prepared_flag prepared;

// Makes the flag at path from the file prepared for its directory: true,
// with *fd its descriptor, when it was made.  A prepared file of another
// directory or process is dropped; when naming fails, the flag is made the
// ordinary way, which says why.
bool make_from_prepared(const std::string &path, int *fd) {
  if (prepared.fd < 0)
    return false;
  time_t age = std::time(nullptr) - prepared.made;
  bool fits = prepared.pid == ::getpid() && age >= 0 && age <= 1 && prepared.dir == dir_of(path);
  if (!fits || link_pid_file(prepared.fd, path.c_str()) != 0) {
    prepared.drop();
    return false;
  }
  *fd = prepared.fd;
  prepared.fd = -1;
  prepared.dir.clear();
  log_message(5, "created %s", path.c_str());
  return true;
}

}  // namespace

void bsy_prepare(const fido_addr *addr, int kind, config_set *config) {
  std::string path = flag_path(addr, kind, config);
  if (path.empty())
    return;
  std::string dir = dir_of(path);
  prepared.drop();
  int fd = prepare_pid_file(dir.c_str(), this_host().c_str());
  if (fd < 0)
    return;
  prepared.pid = ::getpid();
  prepared.made = std::time(nullptr);
  prepared.dir = dir;
  prepared.fd = fd;
}

void bsy_unprepare() { prepared.drop(); }

int bsy_clear_if_dead(const char *path, config_set *config) {
  (void)config;
  return clear_dead_flag(path) ? 1 : 0;
}

void bsy_init() {
  bsy_lock();
  registry();
}

int bsy_create(const fido_addr *addr, int kind, config_set *config) {
  std::string path = flag_path(addr, kind, config);
  if (path.empty())
    return 0;
  // The flag is made at once; only when that fails is a dead flag of ours
  // cleared away, or a missing directory made, and the flag tried again.
  for (int attempt = 0; attempt < 2; attempt++) {
    std::list<bsy_entry>::iterator me;
    {
      bsy_guard guard;
      if (!guard.locked)
        return 0;
      // Under the lock: a flag let go meanwhile may take its directories.
      if (attempt)
        make_dirs_for(path);
      me = registry().insert(registry().end(), bsy_entry{*addr, char(kind), path});
    }
    int fd = -1;
    bool made = (!attempt && make_from_prepared(path, &fd)) ||
                create_pid_file(path.c_str(), 5, this_host().c_str(), &fd);
    {
      bsy_guard guard;
      if (made) {
        me->fd = fd;
        me->made = true;
        return 1;
      }
      registry().erase(me);
    }
    if (attempt)
      return 0;
    // Unregistered again, so that the attempt does not count as holding it.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!clear_dead_flag(path))
        return 0;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return 0;
    }
  }
  return 0;
}

int bsy_create_wait(const fido_addr *addr, int kind, config_set *config, int wait_ms) {
  std::string path = flag_path(addr, kind, config);
  if (path.empty())
    return 0;
  for (int waited = 0;; waited++) {
    if (bsy_create(addr, kind, config))
      return 1;
    // Whether the flag is there and whether it is ours, seen at one moment:
    // a flag of this process is registered before it is made and stays
    // registered until it is gone, so one there without an entry is
    // somebody else's.
    bool present, ours = false;
    {
      bsy_guard guard;
      if (!guard.locked)
        return 0;
      struct stat st;
      present = ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
      for (const bsy_entry &e : registry())
        if (e.kind == kind && e.path == path)
          ours = true;
    }
    if (waited >= wait_ms || (present && !ours))
      return 0;
    if (!present)
      continue;  // let go since the attempt: try again at once
    log_flush();  // a session's held lines are not kept back while it waits
    usleep(1000);
  }
}

int bsy_test(const fido_addr *addr, int kind, config_set *config) {
  std::string path = flag_path(addr, kind, config);
  if (path.empty())
    return 0;
  make_dirs_for(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !bsy_clear_if_dead(path.c_str(), config))
    return 0;
  if (::lstat(path.c_str(), &st) == 0)
    return 0;
  // Only a flag that plainly is not there makes the address free.
  return errno == ENOENT || errno == ENOTDIR;
}

int bsy_present(const fido_addr *addr, int kind, config_set *config) {
  std::string path = flag_path(addr, kind, config);
  if (path.empty())
    return 1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0)
    return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

void bsy_remove(const fido_addr *addr, int kind, config_set *config) {
  std::string path = flag_path(addr, kind, config);
  if (path.empty())
    return;
  std::list<bsy_entry>::iterator me;
  int fd;
  {
    bsy_guard guard;
    if (!guard.locked)
      return;
    auto &reg = registry();
    for (me = reg.begin(); me != reg.end(); ++me)
      if (me->made && !me->releasing && me->kind == kind && me->path == path &&
          fido_addr_compare(&me->addr, addr) == 0)
        break;
    if (me == reg.end())
      return;
    me->releasing = true;
    fd = me->fd;
    me->fd = -1;
  }
  close_flag(fd, path);
  delete_file(path.c_str());
  bsy_guard guard;
  if (spool_deletedirs(config))
    remove_dirs(addr, path, true, config);
  registry().erase(me);
}

void bsy_touch(config_set *config) {
  time_t now = std::time(nullptr);
  if (now - last_touch.load(std::memory_order_relaxed) <= 60)
    return;
  bsy_guard guard;
  if (!guard.locked)
    return;
  if (now - last_touch.load(std::memory_order_relaxed) <= 60)
    return;
  (void)config;
  for (const bsy_entry &e : registry()) {
    if (!e.made || e.releasing)
      continue;
    const std::string &path = e.path;
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0)
      log_message(6, "touched %s", path.c_str());
    else
      log_message(1, "touch %s: %s", path.c_str(), std::strerror(errno));
  }
  last_touch = now;
}

void bsy_remove_all(config_set *config) {
  // Another thread may still be ending while the process exits; the lock
  // keeps the registry whole, and the timed wait keeps exit from hanging.
  // Without the lock the flags stay: a stale flag names a dead process and
  // is taken over later, a registry read while it moves is not safe at all.
  bsy_guard guard(5);
  if (!guard.locked) {
    log_message(1, "bsy_remove_all: busy-flag registry still in use, flags left");
    return;
  }
  // Flags being made or let go belong to their sessions, which finish
  // them under the lock.
  auto &reg = registry();
  for (auto it = reg.begin(); it != reg.end();) {
    if (!it->made || it->releasing) {
      ++it;
      continue;
    }
    close_flag(it->fd, it->path);
    delete_file(it->path.c_str());
    if (spool_deletedirs(config) && it->addr.point != 0)
      remove_dirs(&it->addr, it->path, false, config);
    it = reg.erase(it);
  }
  log_message(6, "bsy_remove_all: done");
}

int bsy_registry_size() {
  bsy_guard guard;
  if (!guard.locked)
    return 0;
  return int(registry().size());
}

void bsy_touch_forget() {
  bsy_guard guard;
  if (!guard.locked)
    return;
  last_touch = 0;
}
