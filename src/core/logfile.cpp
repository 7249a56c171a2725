// The log file kept open.  Opening, writing and closing the file for every
// line under the log lock cost a quarter of the daemon's time in short
// sessions and made every session wait for every other one's lines.  Now a
// line is one write(2) on a descriptor opened with O_APPEND, which the
// kernel keeps whole, and the lock only guards which descriptor is current.
#include "core/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace {

constexpr int kOpenAttempts = 10;

// Closed when the last line written through it is done.
struct open_file {
  int fd;
  dev_t dev;
  ino_t ino;
  explicit open_file(int f, const struct stat &st) : fd(f), dev(st.st_dev), ino(st.st_ino) {}
  ~open_file() { close(fd); }
  open_file(const open_file &) = delete;
  open_file &operator=(const open_file &) = delete;
};

struct sink {
  std::mutex lock;
  std::string path;
  std::shared_ptr<open_file> file;
};

// Never freed: any thread may log while the process ends.
sink &the_sink() {
  static sink *s = new sink;
  return *s;
}

std::shared_ptr<open_file> open_log(const std::string &path, int *err) {
  for (int i = 0; i < kOpenAttempts; i++) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      *err = errno;
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *err = errno;
      close(fd);
      continue;
    }
    return std::make_shared<open_file>(fd, st);
  }
  return nullptr;
}

// The open file for path, opened again when path names another file now
// (looked at only with check).
std::shared_ptr<open_file> current(const std::string &path, int *err, bool check) {
  sink &s = the_sink();
  if (!check) {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.file && s.path == path)
      return s.file;
  }
  struct stat st;
  bool names_it = stat(path.c_str(), &st) == 0;
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.file && s.path == path && names_it && st.st_dev == s.file->dev && st.st_ino == s.file->ino)
    return s.file;
  std::shared_ptr<open_file> f = open_log(path, err);
  s.file = f;
  s.path = path;
  return f;
}

}  // namespace

bool logfile_append(const std::string &path, const char *line, size_t len, int *err,
                    bool check_path) {
  std::shared_ptr<open_file> f = current(path, err, check_path);
  if (!f)
    return false;
  while (len > 0) {
    ssize_t n = write(f->fd, line, len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;  // a full disk loses the line, as it would any other
    }
    line += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
