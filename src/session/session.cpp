// The session loop: the thin layer between the connection and the
// protocol engine.  It waits on the transport, hands what arrives to the
// engine, writes what the engine gives, keeps the timeout and the rate
// limits, and drains and flushes at the end.
#include "session/session.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "net/resolve.h"
#include "session/activity.h"
#include "session/engine.h"
#include "session/frames.h"
#include "session/phases.h"
#include "session/recv.h"
#include "session/transport.h"

static std::string errtext(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

void set_nonblocking(int fd, bool quiet) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    int err = errno;
    if (!quiet && err != ENOTSOCK)
      log_message(1, "ioctlsocket (FIONBIO): %s", errtext(err).c_str());
  }
}

static void fail_try(session_state *s, const char *text, int category) {
  if (s->called_node) files_of(s)->call_failed(&s->called_node->addr, text, category, s->config);
}

// Peer identity: the numeric address, the name and our own end.
static void find_peer(session_state *s, const char *host, const char *port, const char *remote_ip,
                      config_set *cfg) {
  struct sockaddr_storage ss {};
  socklen_t sslen = 0;
  bool have_sa = false;
  if (!host && !remote_ip) {
    if (s->is_pipe) {
      s->peer_ip = "unknown";
    } else {
      sslen = sizeof ss;
      if (getpeername(s->sock_in, reinterpret_cast<sockaddr *>(&ss), &sslen) != 0) {
        if (!s->ctx.process_ending()) log_message(1, "getpeername: %s", errtext(errno).c_str());
        s->peer_ip = "unknown";
      } else if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
        // a local socket has no network address to tell or check
        s->peer_ip = "unknown";
      } else {
        char h[RESOLVE_HOST_LEN];
        int rc = resolve_nameinfo(reinterpret_cast<sockaddr *>(&ss), sslen, h, sizeof h, nullptr, 0,
                                  NI_NUMERICHOST);
        if (rc != 0) {
          log_message(1, "Error in numeric getnameinfo(): %s (%d)", resolve_strerror(rc), rc);
          s->peer_ip = "unknown";
        } else {
          s->peer_ip = h;
          have_sa = true;
        }
      }
    }
  } else {
    s->peer_ip = remote_ip ? remote_ip : host;
    if (s->peer_ip.size() > 254) s->peer_ip.resize(254);
    if (remote_ip) {
      struct addrinfo hints {};
      hints.ai_flags = AI_NUMERICHOST;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo_holder res;
      int rc = resolve_addrinfo(remote_ip, nullptr, &hints, res.out());
      if (rc != 0) {
        if (!s->called_node)
          log_message(1, "%s, getaddrinfo error: %s (%d)", remote_ip, resolve_strerror(rc), rc);
      } else if (!res.get()) {
        if (!s->called_node) log_message(1, "%s, getaddrinfo error (empty result)", remote_ip);
      } else {
        memcpy(&ss, res.get()->ai_addr, res.get()->ai_addrlen);
        sslen = res.get()->ai_addrlen;
        have_sa = true;
      }
    }
  }
  std::string name;
  if (cfg->backresolv && !host && have_sa) {
    char h[RESOLVE_HOST_LEN];
    int rc = resolve_nameinfo(reinterpret_cast<sockaddr *>(&ss), sslen, h, sizeof h, nullptr, 0,
                              NI_NAMEREQD);
    if (rc == 0)
      name = h;
    else if (rc != EAI_NONAME)
      log_message(2, "Error in getnameinfo(): %s (%d)", resolve_strerror(rc), rc);
  }
  s->peer_host = !name.empty() ? name : host ? std::string(host) : s->peer_ip;
  if (!s->peer_host.empty() && s->peer_host.back() == '.') s->peer_host.pop_back();
  const char *dir = s->called_node ? "outgoing" : "incoming";
  // An IPv6 address before a port goes in brackets, as in "[::1]:24554".
  std::string who = port ? host_port_text(s->peer_host, port) : s->peer_host;
  if (s->peer_host == s->peer_ip)
    log_message(2, "%s session with %s", dir, who.c_str());
  else
    log_message(2, "%s session with %s [%s]", dir, who.c_str(), s->peer_ip.c_str());
  if (!s->is_pipe) {
    struct sockaddr_storage ls {};
    socklen_t llen = sizeof ls;
    if (getsockname(s->sock_in, reinterpret_cast<sockaddr *>(&ls), &llen) != 0) {
      log_message(1, "getsockname: %s", errtext(errno).c_str());
    } else {
      char h[RESOLVE_HOST_LEN], p[RESOLVE_SERV_LEN];
      int rc = resolve_nameinfo(reinterpret_cast<sockaddr *>(&ls), llen, h, sizeof h, p, sizeof p,
                                NI_NUMERICHOST | NI_NUMERICSERV);
      if (rc == 0) {
        s->our_ip = h;
        s->our_port = atoi(p);
      } else {
        log_message(2, "Error in getnameinfo(): %s (%d)", resolve_strerror(rc), rc);
      }
    }
  }
}

// Enough to take the next frames' headers and short frames with the
// payload being read; a long data frame is read straight into the
// engine's own buffer.
constexpr size_t READ_AHEAD_SIZE = 16384;

// Read ahead before the login: the whole greeting of a remote at once.
constexpr size_t PRELOGIN_READ_SIZE = 4096;

// Whether bytes already read wait to be taken by the engine.
static bool input_buffered(const session_state *s) { return s->in_ahead_pos < s->in_ahead_len; }

// Room for reading ahead with the next read.  A pipe may block, so it only
// ever reads what the poll promised; under a receive limit the reads stay
// within the frame, so the limiter sees the bytes as the frames come; TLS
// reads ahead by itself, whole records at a time.  The larger buffer comes
// with the login, when files may follow: a connection that never gets
// that far costs little memory.
static size_t ahead_room(session_state *s) {
  if (s->is_pipe || s->tls || s->rate_rx.limit != 0) return 0;
  size_t room = s->auth == 0 ? PRELOGIN_READ_SIZE : READ_AHEAD_SIZE;
  if (s->in_ahead.size() < room) s->in_ahead.resize(room);
  return room;
}

// Feeds the bytes read earlier and not yet taken.  1 go on, 0 leave the loop.
static int feed_buffered(session_state *s, config_set *cfg) {
  int go_on = 1;
  size_t took = engine_feed(s, s->in_ahead.data() + s->in_ahead_pos,
                            static_cast<size_t>(s->in_ahead_len - s->in_ahead_pos), &go_on, cfg);
  s->in_ahead_pos += static_cast<int>(took);
  if (s->in_ahead_pos == s->in_ahead_len) s->in_ahead_pos = s->in_ahead_len = 0;
  return go_on;
}

// Reads what the frame being assembled lacks, straight into the engine's
// buffer, and what comes behind it into the read-ahead buffer; bytes kept
// from an earlier read are fed first.  1 go on, 0 leave the loop.
static int read_input(session_state *s, config_set *cfg) {
  session_transport *t = transport_of(s);
  for (;;) {
    if (input_buffered(s)) return feed_buffered(s, cfg);
    size_t want;
    unsigned char *dst = engine_input_place(s, &want);
    size_t room = ahead_room(s);
    ssize_t rc = t->read2(dst, want, s->in_ahead.data(), room);
    int err = errno;
    log_message(9, "Read %i bytes", static_cast<int>(rc));
    s->in_read_full = false;
    if (rc < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 1;
      s->io_error = 1;
      if (!s->ctx.process_ending()) {
        std::string et = errtext(err);
        log_message(1, "%s: %s", t->read_name(), et.c_str());
        fail_try(s, et.c_str(), 4);
      }
      return 0;
    }
    if (rc == 0) {
      s->io_error = 1;
      if (!s->ctx.process_ending()) {
        log_message(1, "recv: %s", "connection closed by foreign host");
        fail_try(s, "connection closed by foreign host", 4);
      }
      return 0;
    }
    s->rate_rx.bytes += static_cast<uint64_t>(rc);
    s->in_read_full = room > 0 && static_cast<size_t>(rc) == want + room;
    size_t got = static_cast<size_t>(rc) > want ? want : static_cast<size_t>(rc);
    if (static_cast<size_t>(rc) > want) {
      s->in_ahead_pos = 0;
      s->in_ahead_len = static_cast<int>(static_cast<size_t>(rc) - want);
    }
    if (!engine_input_put(s, got, cfg)) return 0;
    if (input_buffered(s)) {
      if (!engine_wants_input(s)) return 1;
      continue;
    }
    // More may be taken without waiting: TLS holds bytes, or a read that
    // filled all it was asked for may well have more behind it.
    bool more = t->has_buffered() || (room == 0 && !s->is_pipe && got == want);
    if (!more || !engine_wants_input(s)) return 1;
  }
}

// The peer went away while we were sending. The frames it sent before it
// went are read now, so that a reason it gave (M_BSY, M_ERR) ends the
// session as what it was; when they end nothing, the send error stands.
static void read_after_send_error(session_state *s, config_set *cfg) {
  if (s->held_send_error == 0) return;
  s->phase = PHASE_ENDING;
  s->io_error = 0;
  while (input_waiting(s) && engine_wants_input(s)) {
    if (!read_input(s, cfg)) {
      s->held_send_error = 0;
      s->io_error = 1;
      return;
    }
  }
  s->io_error = 1;
  report_held_send_error(s);
}

// Frames of one pass of the loop while a file flows.
constexpr int FRAMES_PER_PASS = 8;

// After a data frame went out whole, a few more of the same file follow in
// this pass, each one read, built and written, as long as the socket takes
// them all, no command frame is queued and the send limiter lets them go;
// a frame the socket takes only in part stays pending for the next pass.
// 0 ends the session.
static int send_more_frames(session_state *s, config_set *cfg) {
  for (int k = 1; k < FRAMES_PER_PASS; k++) {
    if (s->out_left > 0 || !s->msg_queue.empty() || !s->tx_file || s->waiting_get || s->waiting_got)
      return 1;
    struct timeval tv = {0, 0};
    if (rate_check(&s->rate_tx, &tv)) return 1;
    if (send_next(s, cfg) == 0) return 0;
    if (s->out_left == 0) return 1;
    int rc = send_next(s, cfg);
    if (rc != 1) return rc;
  }
  return 1;
}

// A wait longer than this gives back the memory of gathered file data.
constexpr int GATHER_KEEP_MS = 20;

// How long a line of the log may be held back (log_gather): a reply that
// comes within it brings the next lines along, and a short session writes
// all its lines at once.
constexpr int LOG_HOLD_MS = 10;

// poll(2), but a wait that lasts writes the held log lines once they have
// waited LOG_HOLD_MS, and then waits the rest.
static int poll_holding_log(struct pollfd *pf, nfds_t n, int ms) {
  int hold = log_held_for(LOG_HOLD_MS);
  if (hold < 0 || (ms >= 0 && ms <= hold)) return poll(pf, n, ms);
  int rc = poll(pf, n, hold);
  if (rc != 0) return rc;
  log_flush();
  return poll(pf, n, ms < 0 ? -1 : ms - hold);
}

static int wait_ms(const struct timeval &tv) {
  long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);  // a negative wait would never end
}

static void main_loop(session_state *s, config_set *cfg) {
  session_transport *t = transport_of(s);
  session_services *env = services_of(s);
  uint64_t idle_us = 0;
  bool flag_prepared = false;
  // Small writes may be gathered into whole records: this loop and the
  // flush at its end send what the transport holds before every wait
  // (send_flush).
  t->gather_writes(true);
  for (;;) {
    // Received files are synced and confirmed once the burst that brought
    // them is read.
    if (!s->rx_unsynced.empty() && !engine_sync(s, input_waiting(s), cfg)) return;
    if (!engine_step(s, cfg)) return;
    activity_report(s->ctx.activity, s);
    struct timeval tv;
    tv.tv_sec = cfg->timeout;
    tv.tv_usec = 0;
    bool paused = false;
    bool watch_in = true, watch_out = false;
    // Input makes output; while the remote does not take what its frames
    // made us queue, nothing more is read from it.
    if (!engine_wants_input(s)) {
      time_t now = env->now();
      if (s->over_bound_since == 0) {
        s->over_bound_since = now;
        log_message(5, "%" PRId64 " bytes of frames wait for the remote, reading paused", s->queued_bytes);
      } else if (now - s->over_bound_since >= cfg->timeout) {
        s->io_error = 1;
        log_message(1, "remote does not take its answers (%" PRId64 " bytes waiting), session dropped",
                    s->queued_bytes);
        fail_try(s, "Output does not drain", 4);
        return;
      }
      watch_in = false;
    } else {
      s->over_bound_since = 0;
    }
    if (watch_in && rate_check(&s->rate_rx, &tv)) {
      watch_in = false;
      paused = true;
    }
    if (engine_wants_output(s)) {
      if (rate_check(&s->rate_tx, &tv))
        paused = true;
      else
        watch_out = true;
    }
    // Bytes the transport gathered leave before we wait; what it cannot
    // send now is waited for like other output.
    int fl = send_flush(s);
    if (fl == 0) return read_after_send_error(s, cfg);
    if (fl == 2) watch_out = true;
    // The transport may need the other direction for itself.
    bool poll_in = watch_in || t->wants_read();
    bool poll_out = watch_out || t->wants_write();

    bool in_ready = false, out_ready = false;
    int events = 0;
    // Command frames made since the last wait (the answers of a turn, all
    // queued by now) go out at once: a socket is nearly always writable,
    // and a poll to ask cost a system call per turn.  A send that cannot
    // go leaves its bytes pending, and those are waited for as ever; the
    // input is looked at in the next round.
    bool send_at_once = watch_out && !s->is_pipe && !s->tls && s->out_left == 0 &&
                        !s->msg_queue.empty() && !s->tx_file && !t->wants_read() && !t->wants_write();
    if (send_at_once) {
      out_ready = true;
      events = 1;
    } else if (idle_us >= static_cast<uint64_t>(cfg->timeout) * 1000000) {
      log_message(8, "win timeout detected (nettimeout=%u sec, t_out=%lu sec)",
                  static_cast<unsigned>(cfg->timeout), static_cast<unsigned long>(idle_us / 1000000));
    } else {
      log_message(8, "tv.tv_sec=%lu, tv.tv_usec=%lu", static_cast<unsigned long>(tv.tv_sec),
                  static_cast<unsigned long>(tv.tv_usec));
      struct pollfd pf[2];
      int n = 0, iin = -1, iout = -1;
      if (poll_in) { pf[n] = {t->fd_in(), POLLIN, 0}; iin = n++; }
      if (poll_out) {
        if (poll_in && t->fd_out() == t->fd_in()) {
          pf[iin].events |= POLLOUT;
          iout = iin;
        } else {
          pf[n] = {t->fd_out(), POLLOUT, 0};
          iout = n++;
        }
      }
      // Bytes already read wait for nobody, nor does a stream that filled
      // the last read whole (a poll per frame of a long transfer would only
      // say what we know): only the output is asked about then, without
      // waiting, and with no output watched there is nothing to ask.
      bool buffered = watch_in && (input_buffered(s) || t->has_buffered() || s->in_read_full);
      // Lines held too long go out even when nothing is waited for (a
      // transfer that never waits).
      log_flush_older(LOG_HOLD_MS);
      // A calling session knows whom it called: the flag that address will
      // take is written while the remote answers the greeting.
      if (!flag_prepared && s->called_node && !buffered) {
        flag_prepared = true;
        env->prepare_flag(&s->called_node->addr, cfg);
      }
      int rc;
      if (buffered && !poll_out) {
        rc = 0;
      } else if (n == 0) {
        rc = poll_holding_log(nullptr, 0, wait_ms(tv));
        if (rc > 0) rc = 0;
      } else if (!buffered && rx_idle_work(s)) {
        // A wait longer than a pause in a stream: the bytes gathered for
        // the file go to it, the memory goes back, and the file is made
        // resumable.
        int total = wait_ms(tv);
        int first = std::min(total, GATHER_KEEP_MS);
        rc = poll_holding_log(pf, static_cast<nfds_t>(n), first);
        if (rc == 0 && total > first) {
          if (!rx_gathered_out(s, cfg)) return;
          rx_gather_idle(s);
          rc = poll_holding_log(pf, static_cast<nfds_t>(n), total - first);
        }
      } else {
        rc = poll_holding_log(pf, static_cast<nfds_t>(n), buffered ? 0 : wait_ms(tv));
      }
      if (rc < 0 && errno == EINTR) rc = 0, paused = true;  // a signal is not a timeout
      if (rc < 0) {
        int err = errno;
        s->io_error = 1;
        if (!s->ctx.process_ending()) {
          std::string et = errtext(err);
          log_message(1, "select: %s (args: %i %i)", et.c_str(), t->fd_in(),
                      static_cast<int>(tv.tv_sec));
          fail_try(s, et.c_str(), 4);
        }
        return;
      }
      if (rc > 0) {
        // Hang-up and errors count as readable so the read reports them.
        if (iin >= 0 && (pf[iin].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) in_ready = true;
        if (iout >= 0 && (pf[iout].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) out_ready = true;
        if (iout >= 0 && iout == iin && !(pf[iout].revents & POLLOUT) &&
            (pf[iout].revents & (POLLHUP | POLLERR)) == 0)
          out_ready = false;
        events = in_ready + out_ready;
      }
      if (rc >= 0 && buffered && !in_ready) {
        in_ready = true;
        events++;
      }
      log_message(8, "selected %i (r=%i, w=%i)", events, in_ready ? 1 : 0, out_ready ? 1 : 0);
    }
    env->touch_flags(cfg);
    if (events == 0 && !paused) {
      s->io_error = 1;
      log_message(1, "timeout!");
      fail_try(s, "Timeout!", 4);
      return;
    }
    // Readiness the transport asked for itself is its own business: it
    // moves its bytes inside the next read or write of the session.
    if (in_ready && watch_in && !read_input(s, cfg)) return;
    int sn = -1;
    if (out_ready && watch_out) {
      bool had_pending = s->out_left > 0;
      sn = send_next(s, cfg);
      if (sn == 0) return read_after_send_error(s, cfg);
      // A frame just put into the output buffer goes out at once: the
      // socket was writable a moment ago, and the send never waits.
      if (sn == 1 && !had_pending && s->out_left > 0 && !s->is_pipe) {
        if (send_next(s, cfg) == 0 || send_more_frames(s, cfg) == 0)
          return read_after_send_error(s, cfg);
      }
    }
    if (out_ready && sn == 2 && !in_ready) {
      struct timeval g = {0, 10000};
      bool gpaused = false;
      struct pollfd pf = {t->fd_in(), POLLIN, 0};
      int n = 1;
      if (rate_check(&s->rate_rx, &g)) {
        gpaused = true;
        n = 0;
      }
      log_message(9, "select for giveup cpu, r=%i, w=0, tv_sec=%lu, tv_usec=%lu", n,
                  static_cast<unsigned long>(g.tv_sec), static_cast<unsigned long>(g.tv_usec));
      int rc = n ? poll_holding_log(&pf, 1, wait_ms(g)) : poll_holding_log(nullptr, 0, wait_ms(g));
      if ((n && rc > 0) || gpaused)
        idle_us = 0;
      else
        idle_us += 10000;
    } else {
      idle_us = 0;
    }
  }
}

static void drain_and_flush(session_state *s, config_set *cfg) {
  if (s->io_error) return;
  session_transport *t = transport_of(s);
  std::vector<unsigned char> junk(32769);
  // A peer that never stops sending must not keep us here past the timeout.
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (t1.tv_sec - t0.tv_sec > cfg->timeout) break;
    ssize_t rc = t->read(junk.data(), junk.size());
    if (rc > 0) {
      log_message(9, "Purged %d bytes from input queue", static_cast<int>(rc));
      continue;
    }
    if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) s->io_error = 1;
    break;
  }
  // The flush waits for the peer to take our last frames (an M_ERR or
  // M_BSY explains to it why we leave), but never longer than the timeout.
  uint64_t waited_ms = 0;
  uint64_t limit_ms = static_cast<uint64_t>(cfg->timeout) * 1000;
  while (!s->io_error && (!s->msg_queue.empty() || s->out_left > 0 || output_held(s))) {
    int rc = s->msg_queue.empty() && s->out_left == 0 ? send_flush(s) : send_next(s, cfg);
    if (rc == 0) break;
    if (rc == 2) {
      if (waited_ms >= limit_ms) break;
      struct pollfd pf = {t->fd_out(), POLLOUT, 0};
      poll_holding_log(&pf, 1, 100);
      waited_ms += 100;
    }
  }
  // Leaving anyway: frames the peer sent meanwhile change nothing now.
  report_held_send_error(s);
}

int session_run(int sock_in, int sock_out, node_entry *called_node, const fido_addr *expected,
                const char *host, const char *port, const char *remote_ip, config_set *cfg,
                tls_conn *tls, const session_context &ctx, session_services *env) {
  // A session's log lines are held while it runs and waits only briefly
  // (poll_holding_log); the scope writes the rest at the end.
  log_gather_scope gather;
  auto *s = new session_state();
  s->ctx = ctx;
  engine_init(s, called_node, expected, cfg, env);
  s->sock_in = sock_in;
  s->sock_out = sock_out;
  s->tls = tls;
  // Inside TLS the password-keyed stream cipher would only add a weaker
  // layer: it is not offered, so the OPT frames never ask for it.
  if (tls) s->crypt = 0;
  set_nonblocking(sock_in, s->ctx.process_ending());
  if (sock_out != sock_in) set_nonblocking(sock_out, s->ctx.process_ending());
  int type;
  socklen_t tl = sizeof type;
  if (getsockopt(sock_in, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) {
    s->is_pipe = 1;
    log_message(6, "quorx init done, pipe handles are %i/%i", sock_in, sock_out);
  } else {
    log_message(6, "quorx init done, socket # is %i", sock_in);
  }
  find_peer(s, host, port, remote_ip, cfg);
  activity_begin(s->ctx.activity, s);
  if (tls) log_message(2, "TLS session: %s", transport_of(s)->describe().c_str());
  bool busy = !called_node && s->ctx.answering_now() > cfg->maxservers;
  engine_open(s, cfg, busy);
  if (!busy) main_loop(s, cfg);
  engine_wind_down(s, cfg);
  drain_and_flush(s, cfg);
  bool ok = engine_close(s, cfg);
  services_of(s)->drop_prepared_flag();
  activity_end(s->ctx.activity, s, ok);
  delete s;
  return ok ? 1 : 0;
}
