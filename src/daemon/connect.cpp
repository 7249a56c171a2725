// A connect that a sysop can bound with connect-timeout, and that does not
// hold up the end of the process: the wait runs in one-second slices that
// look at the process's exiting flag, since breaking a socket that is still connecting
// does not wake its waiter.
#include "daemon/connect.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>


namespace {

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

int connect_bounded(int fd, const struct sockaddr *addr, socklen_t len, int timeout_seconds,
                    const std::atomic<int> &stop) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;

  int result = 0;
  int err = 0;
  if (connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      err = errno;
      result = -1;
    } else {
      long long deadline = timeout_seconds > 0 ? now_ms() + timeout_seconds * 1000LL : 0;
      for (;;) {
        if (stop) {
          err = EINTR;
          result = -1;
          break;
        }
        int slice = 1000;
        if (deadline) {
          long long left = deadline - now_ms();
          if (left <= 0) {
            err = ETIMEDOUT;
            result = -1;
            break;
          }
          if (left < slice) slice = (int)left;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, slice);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          result = -1;
          break;
        }
        if (r == 0) continue;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
        result = err ? -1 : 0;
        break;
      }
    }
  }
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
  errno = err;
  return result;
}
