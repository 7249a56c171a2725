// The pid file as the daemon's lock.  The lock is an open-file-description
// lock on the file itself: the kernel drops it with the process, so a pid
// file left by a crashed run never looks alive, and a running daemon's
// file is never taken over or removed by a second one.
#include "daemon/pidfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "daemon/daemon.h"

namespace {

// Attempts when the file is replaced under our feet (a stopping daemon
// removes it between our open and our lock).
constexpr int kAttempts = 10;

std::string read_text(int fd) {
  char buf[64];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

bool lock_file(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The holder has the lock but may not have written its pid yet.
pid_t holder_pid(int fd) {
  for (int i = 0; i < 20; i++) {
    std::string text = read_text(fd);
    char *end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == 0 && pid > 0) return (pid_t)pid;
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}

}  // namespace

int pid_file_take(const char *path, pid_t *holder) {
  *holder = 0;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      log_message(1, "Can't create %s: %s", path, sys_error(errno).c_str());
      return -1;
    }
    if (!lock_file(fd)) {
      int err = errno;
      if (err == EAGAIN || err == EACCES) {
        *holder = holder_pid(fd);
        close(fd);
        return 0;
      }
      log_message(1, "Can't lock %s: %s", path, sys_error(err).c_str());
      close(fd);
      return -1;
    }
    // Locked, but maybe a file that a stopping daemon has just removed.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(path, &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    std::string old = read_text(fd);
    if (!old.empty())
      log_message(1, "unexpected pid_file: %s: left by pid %s, which no longer holds it; replaced", path,
                  old.c_str());
    char text[32];
    int len = snprintf(text, sizeof text, "%u\n", (unsigned)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)len, 0) != len)
      log_message(1, "Can't write to %s: %s", path, sys_error(errno).c_str());
    log_message(5, "created %s", path);
    // The descriptor stays open: closing it would drop the lock.
    return 1;
  }
  log_message(1, "Can't create %s: it keeps being replaced", path);
  return -1;
}
