// File-system operations of the inbound that must not lose data: a rename
// that never replaces an existing file, and the free-space query.
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "inbound/inbound.h"

namespace {

// Copies a file into a new file that must not exist yet, data synced, and
// leaves the source alone; used when the data file and its final place lie
// on different file systems.
int copy_to_new(const char *from, const char *to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    errno = e;
    return -1;
  }
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    close(in);
    errno = e;
    return -1;
  }
  // On the heap, for this copy only: as a thread-local it would be laid
  // out, zeroed, in every thread the process starts (every session's),
  // copy or not.
  constexpr size_t kBufSize = 65536;
  std::unique_ptr<char[]> hold(new char[kBufSize]);
  char *buf = hold.get();
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buf, kBufSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        rc = -1;
        break;
      }
      done += w;
    }
    if (rc) break;
  }
  if (rc == 0 && fsync(out) != 0) rc = -1;
  if (rc == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  int e = errno;
  if (close(out) != 0 && rc == 0) {
    rc = -1;
    e = errno;
  }
  close(in);
  if (rc != 0) {
    unlink(to);  // our own partial copy; the source is untouched
    errno = e;
    return -1;
  }
  return 0;
}

int copy_noreplace(const char *from, const char *to) {
  if (copy_to_new(from, to) != 0) return -1;
  if (unlink(from) != 0) {
    // Both now hold the data; keeping the source loses nothing.
    log_message(1, "cannot remove %s after copying it to %s: %s", from, to, strerror(errno));
  }
  return 0;
}

}  // namespace

int place_file(const char *from, const char *to) {
  if (rename_noreplace(from, to) == 0) return 0;
  if (errno == EXDEV) return copy_noreplace(from, to);
  return -1;
}

int replace_file(const char *from, const char *to) {
  if (rename(from, to) == 0) return 0;
  if (errno != EXDEV) return -1;
  // Across file systems: a complete copy beside the target first, so that
  // the old file is replaced in one rename or not at all.
  std::string tmp = std::string(to) + ".quorv-new";
  if (copy_to_new(from, tmp.c_str()) != 0) return -1;
  if (rename(tmp.c_str(), to) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  if (unlink(from) != 0)
    log_message(1, "cannot remove %s after copying it to %s: %s", from, to, strerror(errno));
  return 0;
}

uint32_t getfree(const char *dir) {
  struct statvfs vfs;
  if (statvfs(dir, &vfs) != 0) {
    log_message(1, "GetDiskFreeSpace error: return code = %lu", static_cast<unsigned long>(errno));
    return 4294967295u;
  }
  unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  unsigned __int128 kb = bytes / 1024;
  if (kb > 4294967295u) {
    log_message(6,
                "GetDiskFreeSpaceEx() returns too big value (%lu*2^32) and getfree() is return "
                "ULONG_MAX (%lu)",
                static_cast<unsigned long>(bytes >> 32), 4294967295ul);
    return 4294967295u;
  }
  return static_cast<uint32_t>(kb);
}
