// What stays global in the daemon, and why: the process state, the
// registries the exit handler works on (the handles of running sessions,
// the processes at the far end of pipes, the server manager's listening
// sockets), and the lock and events of the managers that the exit handler
// waits on. The exit handler runs from on_exit or from daemon_exit in any
// thread, and the signal thread is started before anyone could hand it
// anything, so these are found here rather than passed. The registries are
// guarded by counters_lock. Everything else is handed the process state.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "daemon/daemon.h"
#include "platform/thread.h"

process_state &the_process() {
  // Never freed: threads may still look at it while the process ends.
  static process_state *ps = new process_state;
  return *ps;
}

session_context session_context_of(const process_state &ps, uint32_t challenge_random) {
  session_context ctx;
  ctx.ending = &ps.exiting;
  ctx.answering = &ps.n_servers;
  ctx.no_md5 = ps.options.no_md5 != 0;
  ctx.no_crypt = ps.options.no_crypt != 0;
  ctx.challenge_random = challenge_random;
  ctx.activity = ps.activity;
  return ctx;
}

// Plain objects without destructors: threads may still use them while the
// process ends.
lock_obj counters_lock;
event_obj thread_done_event, client_wakeup_event;

void create_daemon_locks() {
  lock_create(counters_lock);
  event_create(thread_done_event);
  event_create(client_wakeup_event);
}

void destroy_daemon_locks() {
  lock_destroy(counters_lock);
  event_destroy(thread_done_event);
  event_destroy(client_wakeup_event);
}

namespace {

// Never freed: no destructor may run while a thread still uses it. It has
// no fixed cap, so every running session can be unblocked at shutdown.
std::vector<int> &registered = *new std::vector<int>;
int registered_bound = 0;  // one more than the highest handle ever added

std::vector<int> &children = *new std::vector<int>;

int listening[max_listen_sockets];
int listening_count = 0;

}  // namespace

void socket_register(int fd) {
  if (fd < 0) return;
  lock_scope hold(counters_lock);
  if (std::find(registered.begin(), registered.end(), fd) != registered.end()) return;
  registered.push_back(fd);
  registered_bound = std::max(registered_bound, fd + 1);
}

void socket_unregister(int fd) {
  lock_scope hold(counters_lock);
  auto it = std::find(registered.begin(), registered.end(), fd);
  if (it != registered.end()) registered.erase(it);
}

bool socket_is_registered(int fd) {
  lock_scope hold(counters_lock);
  return std::find(registered.begin(), registered.end(), fd) != registered.end();
}

void child_register(int pid) {
  if (pid <= 0) return;
  lock_scope hold(counters_lock);
  children.push_back(pid);
}

void child_unregister(int pid) {
  lock_scope hold(counters_lock);
  auto it = std::find(children.begin(), children.end(), pid);
  if (it != children.end()) children.erase(it);
}

bool listen_socket_add(int fd) {
  lock_scope hold(counters_lock);
  if (listening_count >= max_listen_sockets) return false;
  listening[listening_count++] = fd;
  return true;
}

void listen_sockets_clear() {
  lock_scope hold(counters_lock);
  listening_count = 0;
}

int listen_socket_count() {
  lock_scope hold(counters_lock);
  return listening_count;
}

// Used by the exit handler only: calls fn for each handle while holding
// counters_lock, so no owner can close one meanwhile (owners unregister
// before they close).
void registered_each_locked(const std::function<void(int)> &fn) {
  lock_scope hold(counters_lock);
  for (int fd : registered) fn(fd);
}

void children_each_locked(const std::function<void(int)> &fn) {
  lock_scope hold(counters_lock);
  for (int pid : children) fn(pid);
}

// Calls fn for each listening socket under the lock, then forgets them all;
// out (max_listen_sockets entries) receives their numbers for the log.
int listening_take_locked(const std::function<void(int)> &fn, int *out) {
  lock_scope hold(counters_lock);
  int n = listening_count;
  for (int i = 0; i < n; i++) {
    out[i] = listening[i];
    fn(listening[i]);
  }
  listening_count = 0;
  return n;
}

std::string sys_error(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}
