// The handshake thread: one poll over every answering handshake in
// progress, each stepped when its descriptor is ready or its deadline
// has come.  The thread runs while there are handshakes and ends when the
// last one has.
#include "daemon/handshakes.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "daemon/daemon.h"
#include "net/tls.h"
#include "platform/thread.h"

namespace {

struct handshake {
  tls_accepting *a;
  handshake_done done;
  struct pollfd wait;
  short seen;    // what the last wait reported for it
  bool stepped;  // stepped once: wait holds what it waits for
};

}  // namespace

struct handshake_queue {
  std::mutex lock;
  std::vector<handshake> added;  // not yet taken by the thread
  bool running = false;
  int wake = -1;  // an eventfd that ends the thread's wait; never closed
};

handshake_queue *handshake_queue_new() { return new handshake_queue; }

namespace {

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void end_one(std::vector<handshake> &active, size_t i, tls_conn *conn, const std::string &why) {
  handshake h = std::move(active[i]);
  active[i] = std::move(active.back());
  active.pop_back();
  tls_accept_free(h.a);
  h.done(conn, why);
}

void run(process_state &ps) {
  handshake_queue &q = *ps.handshakes;
  std::vector<handshake> active;
  std::vector<struct pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(q.lock);
      for (handshake &h : q.added) active.push_back(std::move(h));
      q.added.clear();
      if (active.empty()) {
        q.running = false;
        return;
      }
    }
    long long now = now_ms();
    for (size_t i = 0; i < active.size();) {
      handshake &h = active[i];
      if (ps.exiting) {
        end_one(active, i, nullptr, "");
        continue;
      }
      if (h.stepped && h.seen == 0 && now < tls_accept_deadline(h.a)) {
        i++;
        continue;
      }
      tls_conn *conn = nullptr;
      std::string why;
      int r = tls_accept_step(h.a, h.seen, &h.wait, &conn, &why);
      h.seen = 0;
      h.stepped = true;
      if (r != 0) {
        end_one(active, i, conn, why);
        continue;
      }
      i++;
    }
    if (active.empty()) continue;
    // In slices of a second at most, so that the end of the process is
    // noticed.
    long long next = now + 1000;
    fds.clear();
    for (const handshake &h : active) {
      fds.push_back(h.wait);
      if (tls_accept_deadline(h.a) < next) next = tls_accept_deadline(h.a);
    }
    fds.push_back({q.wake, POLLIN, 0});
    long long ms = next - now_ms();
    int r = poll(fds.data(), fds.size(), ms < 0 ? 0 : static_cast<int>(ms));
    if (r < 0 && errno != EINTR) {
      log_message(1, "handshakes poll(): %s", sys_error(errno).c_str());
      sleep(1);
      continue;
    }
    if (r <= 0) continue;
    for (size_t i = 0; i < active.size(); i++) active[i].seen = fds[i].revents;
    if (fds.back().revents) {
      uint64_t n;
      (void)!read(q.wake, &n, sizeof n);
    }
  }
}

}  // namespace

bool handshake_add(process_state &ps, tls_accepting *a, const handshake_done &done) {
  handshake_queue &q = *ps.handshakes;
  {
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.wake < 0) {
      q.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (q.wake < 0) {
        log_message(1, "handshakes eventfd(): %s", sys_error(errno).c_str());
        return false;
      }
    }
    // Started under the lock, which the thread takes before anything: no
    // other handshake can come in between a failure and its undoing.
    if (!q.running) {
      if (branch([&ps] { run(ps); }) < 0) return false;
      q.running = true;
    }
    q.added.push_back({a, done, {-1, 0, 0}, 0, false});
  }
  uint64_t one = 1;
  (void)!write(q.wake, &one, sizeof one);
  return true;
}
