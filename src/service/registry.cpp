// The registry of installed services kept in files.  An entry is a small
// text file "<name>.service" written once under a temporary name and moved
// into place without replacing anything, so a reader never sees half an
// entry.  A live instance holds a write lock on "<name>.lock" for its whole
// life: the kernel drops the lock with the process, so a crashed instance
// never looks alive, and the lock itself names the holder's pid, which is
// what the service commands signal (the file's contents are only a note for
// people).
#include "service/registry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/commands.h"

extern char **environ;

namespace {

const char *const kEntrySuffix = ".service";
const char *const kLockSuffix = ".lock";

// The registration of this process: its descriptor stays open for the life
// of the process, since closing any descriptor of the file would drop the
// lock.
int held_fd = -1;
std::string held_name;

std::string entry_file(const std::string &dir, const std::string &name) {
  return dir + "/" + name + kEntrySuffix;
}

std::string lock_file(const std::string &dir, const std::string &name) {
  return dir + "/" + name + kLockSuffix;
}

// Creates dir and its parents.  The state directory of an ordinary user is
// kept private.
int make_state_dir(const std::string &dir) {
  mode_t mode = geteuid() == 0 ? 0755 : 0700;
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

bool write_all(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= (size_t)n;
  }
  return true;
}

// Reads an entry.  What it holds is run as a command, so only a plain file
// that nobody else could have written is taken.
bool read_entry(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    return false;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buf, (size_t)n);
    if (out->size() > 65536) {  // not an entry of ours
      close(fd);
      return false;
    }
  }
}

bool same_file(int fd, const std::string &path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

struct flock whole_file(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

}  // namespace

std::string service_state_dir() {
  const char *env = getenv("QUORV_STATE_DIR");
  if (env && *env) return env;
  if (geteuid() == 0) return "/var/lib/quorv";
  const char *xdg = getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/quorv";
  const char *home = getenv("HOME");
  if (!home || !*home) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) home = res->pw_dir;
  }
  if (!home || home[0] != '/') return "";
  return std::string(home) + "/.local/state/quorv";
}

bool service_name_usable(const std::string &name) {
  if (name.empty() || name[0] == '.' || name.size() + strlen(kEntrySuffix) > NAME_MAX)
    return false;
  for (unsigned char c : name)
    if (c == '/' || c < 32 || c == 127) return false;
  return true;
}

int registry_read(const std::string &name, service_entry *out) {
  std::string dir = service_state_dir();
  std::string text;
  if (dir.empty() || !read_entry(entry_file(dir, name), &text)) return 0;
  service_entry e;
  bool has_command = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.compare(0, 8, "command=") == 0) {
      e.command = line.substr(8);
      has_command = true;
    } else if (line.compare(0, 5, "path=") == 0) {
      e.path = line.substr(5);
    }
  }
  if (!has_command) return 0;
  if (out) *out = e;
  return 1;
}

int registry_write(const std::string &name, const service_entry &entry) {
  // The file is line-based: a line feed inside a value would forge a line.
  if (entry.command.find_first_of("\r\n") != std::string::npos ||
      entry.path.find_first_of("\r\n") != std::string::npos)
    return 0;
  std::string dir = service_state_dir();
  if (dir.empty() || make_state_dir(dir) != 0) return 0;
  std::string tmp = dir + "/." + name + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text = "command=" + entry.command + "\npath=" + entry.path + "\n";
  bool ok = fchmod(fd, 0644) == 0 && write_all(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) {
    std::string final_path = entry_file(dir, name);
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
      // File systems without the flag: a hard link never replaces either.
      ok = (errno == EINVAL || errno == ENOSYS) && link(tmp.c_str(), final_path.c_str()) == 0;
      unlink(tmp.c_str());
    }
  } else {
    unlink(tmp.c_str());
  }
  if (!ok) registry_prune();
  return ok ? 1 : 0;
}

int registry_remove(const std::string &name) {
  std::string dir = service_state_dir();
  if (dir.empty()) return 0;
  return unlink(entry_file(dir, name).c_str()) == 0 ? 1 : 0;
}

void registry_prune() {
  std::string dir = service_state_dir();
  if (!dir.empty()) rmdir(dir.c_str());
}

std::vector<std::string> registry_list() {
  std::vector<std::string> names;
  std::string dir = service_state_dir();
  if (dir.empty()) return names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  std::string prefix = std::string(default_service_name) + "-";
  size_t suffix = strlen(kEntrySuffix);
  while (struct dirent *de = readdir(d)) {
    std::string f = de->d_name;
    if (f.size() <= suffix || f.compare(f.size() - suffix, suffix, kEntrySuffix) != 0) continue;
    std::string name = f.substr(0, f.size() - suffix);
    if (name != default_service_name && name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name == prefix || !service_name_usable(name)) continue;
    if (registry_read(name, nullptr)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

pid_t service_instance(const std::string &name) {
  // Our own lock is invisible to the query, and opening and closing the
  // file here would drop it.
  if (held_fd >= 0 && held_name == name) return getpid();
  std::string dir = service_state_dir();
  if (dir.empty()) return 0;
  int fd = open(lock_file(dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock fl = whole_file(F_WRLCK);
  int r = fcntl(fd, F_GETLK, &fl);
  close(fd);
  if (r != 0 || fl.l_type == F_UNLCK) return 0;
  // A holder in another pid namespace shows no pid: alive, but not ours to
  // signal.
  return fl.l_pid > 0 ? fl.l_pid : -1;
}

int service_lock_take(const std::string &name) {
  if (held_fd >= 0) return held_name == name ? 1 : 0;
  std::string dir = service_state_dir();
  if (dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (make_state_dir(dir) != 0) return -1;
  std::string path = lock_file(dir, name);
  // A service command may remove a lock file nobody holds between our open
  // and our lock; then the lock is on a file nobody else can find, so try
  // again with the new one.
  for (int attempt = 0; attempt < 32; attempt++) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    struct flock fl = whole_file(F_WRLCK);
    if (fcntl(fd, F_SETLK, &fl) != 0) {
      int err = errno;
      close(fd);
      if (err == EACCES || err == EAGAIN) return 0;
      errno = err;
      return -1;
    }
    if (same_file(fd, path)) {
      std::string note = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0) (void)!write_all(fd, note);
      held_fd = fd;
      held_name = name;
      return 1;
    }
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

void service_lock_prune(const std::string &name) {
  if (held_fd >= 0 && held_name == name) return;
  std::string dir = service_state_dir();
  if (dir.empty()) return;
  std::string path = lock_file(dir, name);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct flock fl = whole_file(F_WRLCK);
  // Holding the lock while unlinking: an instance that opened the same
  // file meanwhile finds it gone once it gets the lock, and starts over.
  if (fcntl(fd, F_SETLK, &fl) == 0 && same_file(fd, path)) unlink(path.c_str());
  close(fd);
}

pid_t spawn_detached(const std::vector<std::string> &words) {
  if (words.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  // A service starts with a clean signal state, whatever the starting
  // command had blocked or ignored.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}
