// Server manager. One pass per configuration: open the listeners of its
// listen entries, accept until the configuration changes or the process
// ends, close them. The manager keeps its own list of the descriptors it
// opened and closes them itself; the process-wide list is only what the
// exit handler breaks to wake the wait.
#include "daemon/servmgr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "daemon/cmdline.h"
#include "core/log.h"
#include "core/util.h"
#include "daemon/daemon.h"
#include "daemon/handshakes.h"
#include "net/resolve.h"
#include "net/tls.h"
#include "platform/thread.h"
#include "session/session.h"

namespace {

// The sockets the manager listens on; tls holds those of TLS listen
// addresses among them.
struct listeners {
  std::vector<int> socks;
  std::vector<int> tls;

  bool is_tls(int fd) const {
    for (int t : tls)
      if (t == fd) return true;
    return false;
  }
};

void close_listeners(listeners &l) {
  // Out of the shared list first, so the exit handler no longer touches them.
  listen_sockets_clear();
  l.tls.clear();
  for (int fd : l.socks) ::close(fd);
  l.socks.clear();
}

// Opens the listeners of every listen entry. Returns false when one of
// them cannot be opened.
bool open_listeners(const std::vector<listen_entry> &entries, listeners &l) {
  std::vector<int> &socks = l.socks;
  for (const listen_entry &entry : entries) {
    // A listen host may be written in brackets to hold colons.
    std::string host = host_unbracketed(entry.host);
    struct addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo_holder list;
    int rc = resolve_addrinfo(host.empty() ? nullptr : host.c_str(), entry.port.c_str(), &hints,
                              list.out());
    if (rc != 0) {
      log_message(1, "servmgr getaddrinfo: %s (%d)", resolve_strerror(rc), rc);
      return false;
    }
    for (struct addrinfo *ai = list.get(); ai && socks.size() < max_listen_sockets;
         ai = ai->ai_next) {
      int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
      if (fd < 0) {
        // A family the host does not offer (no IPv6) only loses that address.
        log_message(1, "servmgr socket(): %s", sys_error(errno).c_str());
        continue;
      }
      int on = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        log_message(1, "servmgr setsockopt (SO_REUSEADDR): %s", sys_error(errno).c_str());
      // Both wildcard families on one port: the IPv6 socket must not claim
      // the IPv4 addresses too.
      if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // Which of the listen addresses it was is what a sysop needs.
        int err = errno;
        std::string where = sockaddr_ntoa(ai->ai_addr);
        log_message(1, "servmgr bind(): %s: %s",
                    host_port_text(where, entry.port).c_str(), sys_error(err).c_str());
        ::close(fd);
        return false;
      }
      // The kernel cuts the backlog to the system's maximum: a burst of
      // calls waits in the queue instead of losing its SYNs for a second.
      if (listen(fd, INT_MAX) != 0) {
        int err = errno;
        log_message(1, "servmgr listen(): %s: %s",
                    host_port_text(sockaddr_ntoa(ai->ai_addr), entry.port).c_str(),
                    sys_error(err).c_str());
        ::close(fd);
        return false;
      }
      socks.push_back(fd);
      listen_socket_add(fd);
      if (entry.tls) l.tls.push_back(fd);
    }
    log_message(3, "servmgr listen on %s%s:%s", entry.tls ? TLS_ITEM_PREFIX : "",
                entry.host.empty() ? "*" : entry.host.c_str(), entry.port.c_str());
  }
  return true;
}

struct server_arg {
  process_state *ps;
  int fd;
  tls_conn *tls;  // the finished handshake of a TLS listener's caller, or null
  uint32_t challenge_random;
  char peer[RESOLVE_HOST_LEN];
};

// The handshake deadline of a TLS caller beyond maxservers.  All it can get
// is the busy answer; a caller that stalls its handshake would otherwise
// hold the handshake's state for the whole timeout, where a plain caller
// beyond the limit is answered and gone at once.
constexpr int BUSY_HANDSHAKE_SECONDS = 10;

// The end of an accepted connection, with or without a session.
void connection_done(process_state &ps, int fd) {
  socket_unregister(fd);
  ::close(fd);
  {
    lock_scope hold(counters_lock);
    ps.n_servers--;
  }
  event_set(thread_done_event);
}

void server_thread(void *arg) {
  const server_arg *a = static_cast<server_arg *>(arg);
  process_state &ps = *a->ps;
  int fd = a->fd;
  config_set *cfg = config_acquire(ps.config);
  session_run(fd, fd, nullptr, nullptr, nullptr, nullptr, nullptr, cfg, a->tls,
              session_context_of(ps, a->challenge_random));
  tls_close(a->tls);
  log_message(5, "downing server...");
  checked_free(arg);
  config_release(cfg);
  connection_done(ps, fd);
}

// A session thread for the connection; false (with the connection ended)
// when none can be started.
bool start_server(process_state &ps, const server_arg &arg) {
  if (branch(server_thread, &arg, sizeof arg) < 0) {
    tls_close(arg.tls);
    connection_done(ps, arg.fd);
    log_message(1, "servmgr branch(): cannot branch out");
    return false;
  }
  log_message(5, "started server #%i", ps.n_servers.load());
  return true;
}

// A TLS caller's handshake goes to the handshake thread, which starts its
// session once it is complete: a slow or silent peer holds up nobody, and
// gets `timeout' like a session.  false (with the connection ended) when
// the handshake thread cannot take it.
bool start_handshake(process_state &ps, config_set *cfg, const server_arg &arg) {
  bool busy = ps.n_servers > cfg->maxservers;
  int deadline = cfg->timeout;
  if (busy && deadline > BUSY_HANDSHAKE_SECONDS) deadline = BUSY_HANDSHAKE_SECONDS;
  tls_accepting *a = tls_accept_start(arg.fd, arg.fd, *ps.tls_server, cfg->tls_certificate,
                                      cfg->tls_key, deadline);
  process_state *pp = &ps;
  auto done = [pp, arg, busy](tls_conn *conn, const std::string &why) {
    if (conn) {
      server_arg with = arg;
      with.tls = conn;
      start_server(*pp, with);
      return;
    }
    if (!pp->exiting)
      log_message(1, "TLS handshake with %s failed: %s%s", arg.peer, why.c_str(),
                  busy ? " (too many servers)" : "");
    log_message(5, "downing server...");
    connection_done(*pp, arg.fd);
  };
  if (handshake_add(ps, a, done)) return true;
  tls_accept_free(a);
  connection_done(ps, arg.fd);
  log_message(1, "servmgr: cannot start the handshake thread");
  return false;
}

// Errors of accept that say something about one connection or a passing
// shortage, not about the listener: the manager goes on.
bool transient_accept_error(int err) {
  switch (err) {
    case EINTR:
    case EINVAL:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void handle_connection(process_state &ps, config_set *cfg, int fd, bool tls) {
  socket_register(fd);
  if (ps.exiting) {
    socket_unregister(fd);
    ::close(fd);
    return;
  }
  // Each session its own, taken before the thread starts.
  uint32_t challenge_random = static_cast<uint32_t>(random_number());

  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  char host[RESOLVE_HOST_LEN], serv[RESOLVE_SERV_LEN];
  int rc = getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0
               ? resolve_nameinfo(reinterpret_cast<struct sockaddr *>(&peer), len, host,
                                  sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV)
               : EAI_SYSTEM;
  if (rc != 0) {
    log_message(2, "Error in getnameinfo(): %s (%d)", resolve_strerror(rc), rc);
    log_message(3, "incoming from unknown");
  } else {
    log_message(3, "incoming from %s (%s)", host, serv);
  }

  {
    lock_scope hold(counters_lock);
    ps.n_servers++;
  }
  server_arg arg = {&ps, fd, nullptr, challenge_random, ""};
  snprintf(arg.peer, sizeof arg.peer, "%s", rc == 0 ? host : "unknown");
  if (!(tls ? start_handshake(ps, cfg, arg) : start_server(ps, arg))) {
    log_flush();
    sleep(1);
  }
}

// LOOP_FAILED: the manager ends on an error, not on a shutdown.
enum loop_result { LOOP_END, LOOP_RELOAD, LOOP_FAILED };

// A descriptor that becomes readable when a reload is asked for, so the
// wait for connections ends at once. Made once, never closed: the signal
// thread may write to it at any time.
int wake_fd(process_state &ps) {
  int fd = ps.servmgr_wake_fd;
  if (fd >= 0) return fd;
  int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  if (!ps.servmgr_wake_fd.compare_exchange_strong(fd, made)) ::close(made);
  return ps.servmgr_wake_fd;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

loop_result accept_loop(process_state &ps, config_set *cfg, const listeners &l) {
  const std::vector<int> &socks = l.socks;
  std::vector<struct pollfd> fds(socks.size() + 1);
  const long long delay_ms = cfg->rescan_delay > 0 ? cfg->rescan_delay * 1000LL : 1000;
  // The reload check runs at least once per rescan delay, however busy the
  // listeners are: a wait that never times out must not starve it.
  long long next_check = now_ms() + delay_ms;
  for (;;) {
    if (ps.exiting) return LOOP_END;
    for (size_t i = 0; i < socks.size(); i++) fds[i] = {socks[i], POLLIN, 0};
    fds[socks.size()] = {wake_fd(ps), POLLIN, 0};
    long long ms = next_check - now_ms();
    if (ms < 0) ms = 0;
    int wait_ms = ms > INT_MAX ? INT_MAX : (int)ms;
    int r = poll(fds.data(), fds.size(), wait_ms);
    if (ps.exiting) return LOOP_END;
    if (r < 0 && errno != EINTR) {
      log_message(1, "servmgr select(): %s", sys_error(errno).c_str());
      return LOOP_FAILED;
    }
    bool woken = r > 0 && fds[socks.size()].revents;
    if (woken) {
      uint64_t n;
      (void)!read(wake_fd(ps), &n, sizeof n);
    }
    if (r <= 0 || woken || now_ms() >= next_check) {
      next_check = now_ms() + delay_ms;
      if (check_config_reload(ps.config, config_options_of(ps.options))) return LOOP_RELOAD;
      if (r <= 0) continue;
    }
    for (size_t i = 0; i < socks.size(); i++) {
      if (!fds[i].revents) continue;
      // Every connection that waits is taken before the next poll, so a
      // burst is not left to the backlog.  Its lines are written together,
      // at its end or once they have waited 10 ms.
      log_gather_scope gather;
      for (;;) {
        int fd = accept4(socks[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          int err = errno;
          if (ps.exiting) return LOOP_END;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // The listener itself is broken: going on would spin on it, so
            // open the listeners afresh.
            log_message(1, "servmgr accept(): %s", sys_error(err).c_str());
            return LOOP_RELOAD;
          }
          if (transient_accept_error(err)) {
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
              // Out of descriptors or memory: say so and let sessions end.
              log_message(1, "servmgr accept(): %s", sys_error(err).c_str());
              log_flush();
              sleep(1);
            }
            break;
          }
          log_message(1, "servmgr accept(): %s", sys_error(err).c_str());
          return LOOP_FAILED;
        }
        handle_connection(ps, cfg, fd, l.is_tls(socks[i]));
        log_flush_older(10);
        if (ps.exiting) return LOOP_END;
        if (now_ms() >= next_check) break;  // a steady stream must not starve the reload check
      }
    }
  }
}

}  // namespace

void servmgr_wake(process_state &ps) {
  uint64_t one = 1;
  int fd = ps.servmgr_wake_fd;
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

bool servmgr(process_state &ps) {
  srand((unsigned)time(nullptr));
  wake_fd(ps);  // before any wait, so a reload asked for meanwhile is not lost
  log_message(4, "servmgr started");
  loop_result result = LOOP_END;
  // The addresses of the last listeners that opened. A reload whose own
  // cannot be opened (a port another program took meanwhile) goes back to
  // them: ending a daemon that answered calls until then would be worse.
  // At start-up there is nothing to go back to, and the daemon ends.
  std::vector<listen_entry> previous;
  for (;;) {
    config_set *cfg = config_acquire(ps.config);
    listeners l;
    result = LOOP_FAILED;
    bool opened = open_listeners(cfg->listen, l);
    if (opened) {
      previous = cfg->listen;
    } else if (!previous.empty() && !ps.exiting) {
      close_listeners(l);
      log_message(1, "servmgr: the listen addresses of the new configuration cannot be opened, "
                     "listening on the previous ones");
      opened = open_listeners(previous, l);
    }
    if (opened) {
      if (l.socks.empty())
        log_message(1, "servmgr: No listen socket open");
      else
        result = accept_loop(ps, cfg, l);
    }
    close_listeners(l);
    config_release(cfg);
    if (result != LOOP_RELOAD || ps.exiting) break;
  }
  log_message(4, "downing servmgr...");
  ps.pidsmgr = 0;
  event_set(thread_done_event);
  return result != LOOP_FAILED || ps.exiting;
}
