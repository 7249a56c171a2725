// Client manager and outgoing calls. The manager marks the nodes from an
// outbound scan and takes them one by one; a call thread walks the node's
// host list and runs the session over the first connection that works.
#include "daemon/clientmgr.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "config/hosts.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "daemon/cmdline.h"
#include "daemon/connect.h"
#include "daemon/daemon.h"
#include "daemon/spawn.h"
#include "daemon/spoolwatch.h"
#include "net/resolve.h"
#include "net/tls.h"
#include "net/tunnel.h"
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"
#include "outbound/spool.h"
#include "platform/thread.h"
#include "session/session.h"


namespace {

struct call_arg {
  process_state *ps;
  node_entry *node;
  config_set *cfg;
  unsigned long spool_generation;  // changes of the outbound seen when the call began
};

// Seconds a pipe command gets to end by itself after its session.
constexpr int pipe_grace_seconds = 5;

void note_skipped_busy(process_state &ps, const node_entry *node) {
  if (!ps.options.poll) return;
  lock_scope hold(counters_lock);
  ps.calls.skipped_busy.push_back(node->addr);
}

// A poll run that ends with mail still waiting says for whom and why, and
// returns the number of such nodes.  Mail of hold flavour waits for the
// remote's call and nodes without hosts are never called; neither counts.
int report_left_waiting(process_state &ps, config_set *cfg) {
  int left = 0;
  const time_t now = corrected_time();
  std::vector<fido_addr> skipped;
  {
    lock_scope hold(counters_lock);
    skipped = ps.calls.skipped_busy;
  }
  for (const fido_addr &a : skipped) {
    log_message(1, "%s: mail still waiting, the node was busy", fido_addr_to_string(a).c_str());
    left++;
  }
  spool_each_node(cfg, [&](node_entry *n) {
    int own = flavour_more_urgent(n->mail_flavour, n->file_flavour) ? n->mail_flavour
                                                                     : n->file_flavour;
    if (!own || std::tolower(own) == 'h' || n->hosts == "-") return;
    std::string addr = fido_addr_to_string(n->addr);
    if (n->busy_mark) {
      log_message(1, "%s: mail still waiting, the node was busy", addr.c_str());
      left++;
    } else if (n->hold_until >= now) {
      log_message(1, "%s: mail still waiting, the node is on hold", addr.c_str());
      left++;
    }
  });
  return left;
}

// The queue listing is built before log_lock is taken: walking the node
// table under log_lock could deadlock against a lookup that logs.
void print_queue(config_set *cfg) {
  char *text = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&text, &len);
  if (!mem) return;
  outbound_print_nodes(mem, cfg);
  std::fclose(mem);
  {
    lock_scope hold(log_lock);
    std::fwrite(text, 1, len, stderr);
    std::fflush(stderr);
  }
  std::free(text);
}

struct proxy_info {
  bool used = false;
  bool http = false;  // proxy (HTTP) rather than socks
  addrinfo_holder addrs;
};

// Resolves the proxy or SOCKS server (an IPv6 literal written in brackets
// keeps its colons). Returns false when the call cannot go on.
bool resolve_proxy(const node_entry *node, config_set *cfg, proxy_info *p) {
  if (node->noproxy || !node->pipe.empty() || (cfg->proxy.empty() && cfg->socks.empty()))
    return true;
  p->used = true;
  p->http = !cfg->proxy.empty();
  const std::string &text = p->http ? cfg->proxy : cfg->socks;
  tunnel_hop hop;
  return tunnel_resolve_hop(text.c_str(), !p->http, node->af, &p->addrs, &hop) == 0;
}

// The resolved addresses in the order they are tried: as the resolver gave
// them, or with one family first when the node asks for it (-64, -46).
std::vector<const struct addrinfo *> call_order(const struct addrinfo *list, int af_order) {
  std::vector<const struct addrinfo *> order;
  for (const struct addrinfo *ai = list; ai; ai = ai->ai_next) order.push_back(ai);
  if (af_order == 6 || af_order == 4) {
    int first = af_order == 6 ? AF_INET6 : AF_INET;
    std::stable_partition(order.begin(), order.end(),
                          [first](const struct addrinfo *ai) { return ai->ai_family == first; });
  }
  return order;
}

// What a successful connection attempt leaves for the session.
struct connection {
  int in = -1;
  int out = -1;
  pid_t child = -1;
  std::string host;
  std::string port;
  std::string ip;  // empty through a proxy or a pipe
  tls_conn *tls = nullptr;
};

enum attempt { ATTEMPT_NEXT, ATTEMPT_CONNECTED, ATTEMPT_STOP };

void drop_socket(int fd) {
  socket_unregister(fd);
  ::close(fd);
}

// Binds the socket to bindaddr when it is set. Returns false when the
// address's family has no bind address (the address is skipped).
bool bind_local(int fd, int family, config_set *cfg) {
  if (cfg->bindaddr.empty()) return true;
  struct addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo_holder local;
  std::string bind_host = host_unbracketed(cfg->bindaddr);
  int rc = resolve_addrinfo(bind_host.c_str(), nullptr, &hints, local.out());
  // The resolver says "family not supported" in two ways: for the family
  // itself, and for a numeric address of the other family.
  if (rc == EAI_FAMILY || rc == EAI_ADDRFAMILY) return false;
  if (rc != 0) {
    log_message(2, "bind -- getaddrinfo: %s (%d)", resolve_strerror(rc), rc);
    return true;
  }
  if (bind(fd, local.get()->ai_addr, local.get()->ai_addrlen) != 0)
    log_message(4, "bind: %s", sys_error(errno).c_str());
  return true;
}

// Tries one resolved address of a host-list item.
attempt try_address(const process_state &ps, const struct addrinfo *ai, const node_entry *node, const std::string &addr_text,
                    const std::string &host, const std::string &port, const proxy_info &proxy,
                    config_set *cfg, connection *conn) {
  // The unspecified address would reach this very host, whatever the family.
  if (sockaddr_is_unspecified(ai->ai_addr)) {
    log_message(1, "Invalid address: %s", sockaddr_ntoa(ai->ai_addr).c_str());
    return ATTEMPT_NEXT;
  }
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    log_message(1, "socket: %s", sys_error(errno).c_str());
    return ATTEMPT_NEXT;
  }
  socket_register(fd);
  if (ps.exiting) {
    drop_socket(fd);
    return ATTEMPT_STOP;
  }
  char ip[RESOLVE_HOST_LEN], serv[RESOLVE_SERV_LEN];
  int rc = resolve_nameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof ip, serv, sizeof serv,
                            NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    log_message(2, "Error in getnameinfo(): %s (%d)", resolve_strerror(rc), rc);
    std::strcpy(ip, "invalid");
    serv[0] = 0;
  }
  bool default_port = port == cfg->oport;
  if (proxy.used) {
    // An IPv6 host keeps its colons; the addresses get brackets before a port.
    bool ipv6_host = host.find(':') != host.rfind(':');
    std::string shown = ipv6_host ? host : host.substr(0, host.find(':'));
    const char *via = proxy.http ? "proxy" : "socks";
    std::string hop = host_port_text(ip, serv);
    if (default_port)
      log_message(4, "trying %s via %s %s...", shown.c_str(), via, hop.c_str());
    else
      log_message(4, "trying %s via %s %s...", host_port_text(shown, port).c_str(), via,
                  hop.c_str());
  } else {
    if (default_port)
      log_message(4, "trying %s [%s]...", host.c_str(), ip);
    else
      log_message(4, "trying %s [%s]:%s...", host.c_str(), ip, port.c_str());
    conn->ip = ip;
    conn->port = serv;
  }
  if (!bind_local(fd, ai->ai_family, cfg)) {
    drop_socket(fd);
    return ATTEMPT_NEXT;
  }
  if (connect_bounded(fd, ai->ai_addr, ai->ai_addrlen, cfg->connect_timeout, ps.exiting) != 0) {
    int err = errno;
    if (!ps.exiting) {
      log_message(1, "connection to %s failed: %s", addr_text.c_str(), sys_error(err).c_str());
      try_record_failure(&node->addr, sys_error(err).c_str(), 1, cfg);
    }
    drop_socket(fd);
    conn->ip.clear();
    return ps.exiting ? ATTEMPT_STOP : ATTEMPT_NEXT;
  }
  log_message(4, "connected");
  conn->in = conn->out = fd;
  return ATTEMPT_CONNECTED;
}

// Tries one host-list item: the pipe command, or each of its addresses.
attempt try_item(const process_state &ps, const node_entry *node, const std::string &addr_text, const std::string &host,
                 const std::string &port, const proxy_info &proxy, config_set *cfg,
                 connection *conn) {
  conn->host = host;
  conn->port = port;
  conn->ip.clear();
  if (!node->pipe.empty()) {
    std::string cmd = replace_all_nocase(node->pipe, "*H", host);
    cmd = replace_all_nocase(cmd, "*I", port);
    int to_child = -1, from_child = -1;
    pid_t pid = spawn_piped(cmd.c_str(), &to_child, &from_child, nullptr);
    if (pid < 0) {
      if (!ps.exiting) log_message(1, "connection to %s failed", addr_text.c_str());
      return ps.exiting ? ATTEMPT_STOP : ATTEMPT_NEXT;
    }
    log_message(4, "connected");
    socket_register(to_child);
    child_register(pid);
    conn->in = from_child;
    conn->out = to_child;
    conn->child = pid;
    return ATTEMPT_CONNECTED;
  }

  addrinfo_holder own;
  const struct addrinfo *list = proxy.addrs.get();
  if (!proxy.used) {
    struct addrinfo hints = {};
    hints.ai_family = node->af;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int rc = resolve_addrinfo(host.c_str(), port.c_str(), &hints, own.out());
    if (rc != 0) {
      log_message(2, "getaddrinfo failed: %s (%d)", resolve_strerror(rc), rc);
      try_record_failure(&node->addr, "Cannot getaddrinfo", 1, cfg);
      return ATTEMPT_NEXT;
    }
    list = own.get();
  }
  attempt result = ATTEMPT_NEXT;
  for (const struct addrinfo *ai : call_order(list, node->af_order)) {
    result = try_address(ps, ai, node, addr_text, host, port, proxy, cfg, conn);
    if (result != ATTEMPT_NEXT) break;
  }
  if (result != ATTEMPT_CONNECTED || !proxy.used) return result;

  tunnel_params params;
  params.proxy = cfg->proxy;
  params.socks = cfg->socks;
  params.timeout = cfg->timeout;
  params.oport = cfg->oport;
  if (tunnel_setup(conn->in, host.c_str(), port.c_str(), params) != 0) {
    int err = errno;
    if (!ps.exiting) try_record_failure(&node->addr, sys_error(err).c_str(), 1, cfg);
    drop_socket(conn->in);
    conn->in = conn->out = -1;
    return ps.exiting ? ATTEMPT_STOP : ATTEMPT_NEXT;
  }
  return ATTEMPT_CONNECTED;
}

// Ends a connection, TLS and pipe command included.
void close_connection(connection *conn) {
  tls_close(conn->tls);
  conn->tls = nullptr;
  socket_unregister(conn->out);
  ::close(conn->out);
  if (conn->in != conn->out) ::close(conn->in);
  if (conn->child > 0) {
    child_unregister(conn->child);
    wait_child(conn->child, pipe_grace_seconds);
  }
  conn->in = conn->out = -1;
  conn->child = -1;
}

// TLS on a fresh connection to a TLS item; on failure the connection is
// closed, the reason logged and recorded as a failed try.
bool start_tls(const process_state &ps, const node_entry *node, const std::string &addr_text, const host_item &item,
               config_set *cfg, connection *conn) {
  tls_peer_check check;
  check.host = item.host;
  check.pin = node->tls_pin;
  std::string why;
  conn->tls = tls_connect(conn->in, conn->out, check, cfg->timeout, &why);
  if (conn->tls) return true;
  if (!ps.exiting) {
    log_message(1, "TLS with %s (%s) failed: %s", host_port_text(item.host, item.port).c_str(),
                addr_text.c_str(), why.c_str());
    try_record_failure(&node->addr, ("TLS: " + why).c_str(), 1, cfg);
  }
  close_connection(conn);
  return false;
}

void client_thread(void *arg) {
  call_arg *a = static_cast<call_arg *>(arg);
  process_state &ps = *a->ps;
  node_entry *node = a->node;
  config_set *cfg = a->cfg;
  std::string addr_text = fido_addr_to_string(node->addr);

  if (!bsy_create(&node->addr, 'c', cfg)) {
    log_message(4, "%s busy, skipping", addr_text.c_str());
    note_skipped_busy(ps, node);
  } else {
    log_message(2, "call to %s", addr_text.c_str());
    node_hosts where = node_effective_hosts(node, cfg);
    log_message(4, "hosts of %s from %s: %s", addr_text.c_str(), where.source.c_str(),
                where.hosts.c_str());
    proxy_info proxy;
    if (resolve_proxy(node, cfg, &proxy)) {
      connection conn;
      attempt result = ATTEMPT_NEXT;
      bool tls_failed = false;
      for (int n = 1; result == ATTEMPT_NEXT; n++) {
        host_item item;
        int r = host_list_entry(n, &item, where.hosts.c_str(), node->tls != 0, &node->addr, cfg);
        if (r == -1) break;
        if (r == 0) {
          log_message(1, "%s: %i: error parsing host list", where.hosts.c_str(), n);
          continue;
        }
        // Falling back to plain text is just what someone in the middle who
        // breaks the handshake wants.
        if (tls_failed && !item.tls) {
          log_message(1, "%s: %s not called in plain text after a TLS failure",
                      addr_text.c_str(), host_port_text(item.host, item.port).c_str());
          continue;
        }
        result = try_item(ps, node, addr_text, item.host, item.port, proxy, cfg, &conn);
        if (result == ATTEMPT_CONNECTED && item.tls &&
            !start_tls(ps, node, addr_text, item, cfg, &conn)) {
          tls_failed = true;
          result = ps.exiting ? ATTEMPT_STOP : ATTEMPT_NEXT;
        }
      }
      proxy.addrs.reset();
      if (result != ATTEMPT_CONNECTED) ps.calls.failed++;
      if (result == ATTEMPT_CONNECTED) {
        if (!session_run(conn.in, conn.out, node, nullptr, conn.host.c_str(), conn.port.c_str(),
                         conn.ip.empty() ? nullptr : conn.ip.c_str(), cfg, conn.tls,
                         session_context_of(ps)))
          ps.calls.failed++;
        close_connection(&conn);
      }
    }
    bsy_remove(&node->addr, 'c', cfg);
  }

  {
    std::lock_guard<std::mutex> hold(ps.calls.recent_mtx);
    ps.calls.recent[addr_text] = spool_watch_now_ms();
  }
  bool changed =
      spool_watch_active(*ps.watch) && spool_watch_generation(*ps.watch) != a->spool_generation;
  config_release(cfg);
  checked_free(arg);
  {
    lock_scope hold(counters_lock);
    ps.n_clients--;
  }
  event_set(thread_done_event);
  if (changed) ps.calls.rescan_after_call = true;
  if (ps.options.poll || changed) event_set(client_wakeup_event);
}

// Seconds left before a node called lately may be called again after a
// change of the outbound; 0 when it may be called now.
long call_cooldown(process_state &ps, const node_entry *node, config_set *cfg) {
  std::lock_guard<std::mutex> hold(ps.calls.recent_mtx);
  auto it = ps.calls.recent.find(fido_addr_to_string(node->addr));
  if (it == ps.calls.recent.end()) return 0;
  long long ended = it->second;
  long long wait_ms = ended + cfg->call_delay * 1000LL - spool_watch_now_ms();
  if (spool_watch_last_change_ms(*ps.watch) > ended || wait_ms <= 0) {
    ps.calls.recent.erase(it);
    return 0;
  }
  return static_cast<long>((wait_ms + 999) / 1000);
}

enum sleep_end { SLEEP_QUIT, SLEEP_RESCAN, SLEEP_CHANGED };

// True when the outbound changed since the marks were made.
bool spool_changed(process_state &ps, unsigned long scanned_generation) {
  if (!spool_watch_active(*ps.watch)) return false;
  if (ps.calls.rescan_after_call.exchange(false)) return true;
  return spool_watch_generation(*ps.watch) != scanned_generation;
}

// Sleeps up to the rescan delay on the wake-up event, less when the
// outbound changes or a node held back by its cooldown may be called.
sleep_end idle_sleep(process_state &ps, config_set *cfg, unsigned long scanned_generation, long retry_in) {
  long left = cfg->rescan_delay > 0 ? cfg->rescan_delay : 1;
  bool retry = retry_in > 0 && retry_in < left;
  if (retry) left = retry_in;
  time_t last = time(nullptr);
  while (left > 0) {
    if (ps.exiting) break;
    if (ps.options.poll && ps.n_clients <= 0 && !outbound_pick_node(cfg)) {
      log_message(4, "the queue is empty, quitting...");
      ps.calls.left_waiting = report_left_waiting(ps, cfg);
      return SLEEP_QUIT;
    }
    if (!ps.options.poll && spool_changed(ps, scanned_generation)) return SLEEP_CHANGED;
    event_wait(client_wakeup_event, (int)left);
    time_t now = time(nullptr);
    if (now > last) left -= (long)(now - last);
    last = now;
  }
  return retry ? SLEEP_CHANGED : SLEEP_RESCAN;
}

}  // namespace

void clientmgr(process_state &ps) {
  int id = current_thread_id() & 0xFFFF;
  ps.pidcmgr = id ? id : 0xFFFF;
  config_set *cfg = config_acquire(ps.config);
  log_message(4, "clientmgr started");
  // Poll mode scans once; there is nothing to watch for.
  if (!ps.options.poll) spool_watch_sync(*ps.watch, cfg, ps.exiting);
  unsigned long scanned_generation = 0;
  bool changed_scan = false;  // the marks come from a scan a change started
  long retry_in = 0;          // seconds until a held-back node may be called

  for (;;) {
    config_set *now = config_acquire(ps.config);
    if (now != cfg) {
      config_release(cfg);
      cfg = now;
      if (!ps.options.poll) spool_watch_sync(*ps.watch, cfg, ps.exiting);
    } else {
      config_release(now);
    }

    if (!cfg->scanned) {
      scanned_generation = spool_watch_generation(*ps.watch);
      retry_in = 0;
      queue_free(QUEUE_MARKING, cfg);
      if (cfg->printq) log_message(-1, "scan\r");
      outbound_scan_all(QUEUE_MARKING, cfg);
      cfg->scanned = 1;
      if (cfg->printq) {
        print_queue(cfg);
        log_message(-1, "idle\r");
      }
    }

    if (ps.n_clients < cfg->maxclients) {
      node_entry *node = outbound_take_node(cfg);
      long cooldown = node && changed_scan ? call_cooldown(ps, node, cfg) : 0;
      if (cooldown > 0) {
        log_message(4, "%s was called lately, next call in %lds",
                    fido_addr_to_string(node->addr).c_str(), cooldown);
        if (!retry_in || cooldown < retry_in) retry_in = cooldown;
      } else if (node) {
        if (bsy_test(&node->addr, 'b', cfg) && bsy_test(&node->addr, 'c', cfg)) {
          {
            lock_scope hold(counters_lock);
            ps.n_clients++;
          }
          config_addref(cfg);
          call_arg a = {&ps, node, cfg, spool_watch_generation(*ps.watch)};
          if (branch(client_thread, &a, sizeof a) < 0) {
            config_release(cfg);
            {
              lock_scope hold(counters_lock);
              ps.n_clients--;
            }
            event_set(thread_done_event);
            log_message(1, "cannot branch out");
            event_wait(client_wakeup_event, 1);
          } else {
            log_message(5, "started client #%i for %s", ps.n_clients.load(),
                        fido_addr_to_string(node->addr).c_str());
          }
        } else {
          log_message(4, "%s busy, skipping", fido_addr_to_string(node->addr).c_str());
          note_skipped_busy(ps, node);
        }
      } else {
        sleep_end why = idle_sleep(ps, cfg, scanned_generation, retry_in);
        if (why == SLEEP_QUIT) break;
        changed_scan = why == SLEEP_CHANGED;
        if (!ps.options.poll) cfg->scanned = 0;
      }
    } else {
      event_wait(client_wakeup_event, cfg->call_delay > 0 ? cfg->call_delay : 1);
    }

    if (ps.exiting) break;
    if (!ps.options.server && !ps.options.poll) check_config_reload(ps.config, config_options_of(ps.options));
  }

  log_message(5, "downing clientmgr...");
  config_release(cfg);
  ps.pidcmgr = 0;
  if (ps.options.server) {
    event_set(thread_done_event);
    if (ps.exiting) return;
  }
  int status = 0;
  if (ps.options.poll && !ps.exiting) {
    status = ps.calls.failed ? poll_status_failed : ps.calls.left_waiting ? poll_status_waiting : 0;
    // The last line of a poll run says which way it went: mail left for
    // busy or held nodes is no error.
    const char *why = status == poll_status_failed    ? "poll run, a call or session failed"
                      : status == poll_status_waiting ? "poll run, mail still waiting"
                                                      : "poll run, everything went through";
    const char *none = nullptr;
    ps.end_why.compare_exchange_strong(none, why);
  }
  daemon_exit(status);
}
