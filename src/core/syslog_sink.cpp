// Lines for the system log.  The datagram is what syslog(3) sends:
// "<priority>Mmm dd hh:mm:ss ident[pid]: text" to /dev/log.  It is done here
// rather than through syslog(3) so the socket can be another one (a chroot,
// a test) and the sink can be switched at a reload without openlog state.
#include "core/syslog_sink.h"

#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct sink_state {
  std::mutex mtx;
  int facility = -1;
  std::string ident = "quorv";
  std::string socket_path = "/dev/log";
  int fd = -1;
  // When a connect last failed (monotonic seconds): a missing socket is
  // tried again once a second, not once a line.
  time_t failed_at = 0;
  bool failed = false;
};

// Never freed: any thread may log while the process ends.
sink_state &sink() {
  static sink_state *s = new sink_state;
  return *s;
}

std::atomic<bool> active{false};

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Levels of the log and their priorities: fatal, error or warning,
// important, ordinary, tracing.
int priority_of(int level) {
  switch (level) {
    case 0: return LOG_CRIT;
    case 1: return LOG_ERR;
    case 2: return LOG_NOTICE;
    case 3: return LOG_INFO;
    default: return LOG_DEBUG;
  }
}

time_t monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Called with the mutex held; errno tells why it failed.
bool connect_now(sink_state &s) {
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (s.socket_path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(sa.sun_path, s.socket_path.c_str(), s.socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  s.fd = fd;
  return true;
}

bool connect_locked(sink_state &s) {
  if (s.fd >= 0) return true;
  time_t now = monotonic_seconds();
  if (s.failed && now == s.failed_at) return false;
  if (connect_now(s)) {
    s.failed = false;
    return true;
  }
  s.failed = true;
  s.failed_at = now;
  return false;
}

const struct {
  const char *name;
  int code;
} kFacilities[] = {{"daemon", LOG_DAEMON}, {"mail", LOG_MAIL},     {"news", LOG_NEWS},
                   {"uucp", LOG_UUCP},     {"user", LOG_USER},     {"local0", LOG_LOCAL0},
                   {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
                   {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
                   {"local7", LOG_LOCAL7}};

}  // namespace

int syslog_facility_code(const char *name) {
  for (const auto &n : kFacilities)
    if (strcasecmp(n.name, name) == 0) return n.code;
  return -1;
}

const char *syslog_facility_name(int code) {
  for (const auto &n : kFacilities)
    if (n.code == code) return n.name;
  return "?";
}

void syslog_sink_configure(int facility, const std::string &ident, const std::string &socket) {
  sink_state &s = sink();
  std::lock_guard<std::mutex> hold(s.mtx);
  std::string path = socket.empty() ? "/dev/log" : socket;
  if (s.fd >= 0 && path != s.socket_path) {
    close(s.fd);
    s.fd = -1;
  }
  s.failed = false;
  s.facility = facility;
  s.ident = ident.empty() ? "quorv" : ident;
  s.socket_path = path;
  active = facility >= 0;
}

bool syslog_sink_active() { return active.load(std::memory_order_relaxed); }

void syslog_sink_check() {
  int err = 0;
  std::string path;
  {
    sink_state &s = sink();
    std::lock_guard<std::mutex> hold(s.mtx);
    if (s.facility < 0 || s.fd >= 0) return;
    if (connect_now(s)) {
      s.failed = false;
      return;
    }
    err = errno;
    s.failed = true;
    s.failed_at = monotonic_seconds();
    path = s.socket_path;
  }
  char buf[128];
  log_message(1, "syslog: cannot send to %s: %s", path.c_str(), strerror_r(err, buf, sizeof buf));
}

void syslog_sink_write(int level, const char *text, bool no_fault) {
  if (!syslog_sink_active() || level < 0) return;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  sink_state &s = sink();
  std::lock_guard<std::mutex> hold(s.mtx);
  if (s.facility < 0) return;
  char msg[1200];
  int n = snprintf(msg, sizeof msg, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %s",
                   s.facility | (no_fault && level < 2 ? LOG_NOTICE : priority_of(level)), kMonths[tm.tm_mon % 12], tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec, s.ident.c_str(), (int)getpid(), text);
  if (n < 0) return;
  size_t len = (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1;
  // A syslog daemon that restarted has a new socket: connect again once.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!connect_locked(s)) return;
    if (send(s.fd, msg, len, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
    int err = errno;
    if (err == EAGAIN || err == ENOBUFS) return;  // a full log loses the line, not the daemon
    close(s.fd);
    s.fd = -1;
  }
}
