// Outgoing connects with connect-timeout, and the registry of session
// handles the exit handler breaks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "daemon/connect.h"
#include "daemon/daemon.h"
#include "platform/thread.h"

namespace {

// A stop flag that is never set: these waits end by themselves.
const std::atomic<int> never{0};

struct fd_holder {
  int fd;
  explicit fd_holder(int f) : fd(f) {}
  ~fd_holder() {
    if (fd >= 0) close(fd);
  }
};

// A loopback listener on a free port, with the given backlog.
int make_listener(int backlog, sockaddr_in *addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)addr, sizeof *addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof *addr;
  getsockname(fd, (sockaddr *)addr, &len);
  return fd;
}

TEST(ConnectBounded, ConnectsToAListenerAndKeepsBlockingMode) {
  sockaddr_in addr;
  fd_holder lst(make_listener(5, &addr));
  ASSERT_GE(lst.fd, 0);
  for (int timeout : {0, 5}) {
    fd_holder s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect_bounded(s.fd, (sockaddr *)&addr, sizeof addr, timeout, never), 0) << timeout;
    EXPECT_EQ(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);
    fd_holder peer(accept(lst.fd, nullptr, nullptr));
    EXPECT_GE(peer.fd, 0);
  }
}

TEST(ConnectBounded, RefusedConnectionReportsTheError) {
  sockaddr_in addr;
  int fd = make_listener(5, &addr);
  ASSERT_GE(fd, 0);
  close(fd);  // the port is now closed
  for (int timeout : {0, 5}) {
    fd_holder s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    errno = 0;
    EXPECT_EQ(connect_bounded(s.fd, (sockaddr *)&addr, sizeof addr, timeout, never), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << timeout;
  }
}

TEST(ConnectBounded, GivesUpWhenTheListenerDoesNotAnswer) {
  // A listener whose queue is full drops further handshakes, so a connect
  // to it hangs: only the timeout ends it.
  sockaddr_in addr;
  fd_holder lst(make_listener(0, &addr));
  ASSERT_GE(lst.fd, 0);
  std::vector<int> fillers;
  int rc = 0;
  for (int i = 0; i < 16 && rc == 0; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fillers.push_back(s);
    rc = connect_bounded(s, (sockaddr *)&addr, sizeof addr, 1, never);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  for (int s : fillers) close(s);
}

TEST(DaemonLocks, ExistAfterCreation) {
  create_daemon_locks();
  EXPECT_EQ(lock_acquire(counters_lock), 0);
  EXPECT_EQ(lock_release(counters_lock), 0);
  for (event_obj *e : {&thread_done_event, &client_wakeup_event}) {
    event_set(*e);
    EXPECT_EQ(event_wait(*e, 1), 0);
  }
}

TEST(SocketRegistry, HoldsEveryRunningSessionOnce) {
  // More than the 64 of a fixed table: with maxservers and maxclients at
  // their defaults, every session must be reachable at shutdown.
  create_process_locks();
  create_daemon_locks();
  const int base = 10000, n = 300;
  for (int i = 0; i < n; i++) socket_register(base + i);
  socket_register(base);  // already there
  for (int i = 0; i < n; i++) EXPECT_TRUE(socket_is_registered(base + i)) << i;
  socket_unregister(base + 3);
  socket_unregister(base);
  EXPECT_FALSE(socket_is_registered(base + 3));
  EXPECT_FALSE(socket_is_registered(base));  // registered twice, held once
  EXPECT_TRUE(socket_is_registered(base + 4));
  for (int i = 0; i < n; i++) socket_unregister(base + i);
  for (int i = 0; i < n; i++) EXPECT_FALSE(socket_is_registered(base + i));
}

}  // namespace
