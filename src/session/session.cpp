// The session loop: owns one session from the opening frames to the
// clean-up.  It waits on the connection, assembles incoming frames one at
// a time, dispatches command frames to their handlers, lets the sender
// write, starts files and closes batches.
#include "session/session.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "events/history.h"
#include "inbound/inbound.h"
#include "net/resolve.h"
#include "net/tls.h"
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"
#include "platform/thread.h"
#include "session/compress.h"
#include "session/frames.h"
#include "session/activity.h"
#include "session/phases.h"
#include "session/recv.h"
#include "session/send.h"

void (*session_evt_run_delayed_hook)(session_state *, config_set *) = nullptr;
void (*session_parse_response_hook)(session_state *, const char *, config_set *) = nullptr;

const msg_handler msg_handlers[M_MAX + 1] = {
    recv_NUL, recv_ADR, recv_PWD, recv_FILE, recv_OK, recv_EOB,
    recv_GOT, recv_ERR, recv_BSY, recv_GET,  recv_SKIP,
};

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
  if (s->called_node) try_record_failure(&s->called_node->addr, text, category, s->config);
}

static bool file_moving(const session_state *s) { return s->rx.fp || s->tx.fp; }

static bool batch_done(const session_state *s) {
  return s->eob_rcvd && s->eob_sent && s->awaiting_got.empty() && s->gets_pending == 0 &&
         !file_moving(s) && s->rx_unsynced.empty();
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

// Handles one complete frame sitting in in_buf; 0 ends the session.
static int frame_complete(session_state *s, config_set *cfg) {
  int len = s->in_frame_len;
  log_message(7, "got block: %i (%s)", len, s->in_is_cmd ? "msg" : "data");
  unsigned char *payload = s->in_buf.data() + 2;
  if (!phase_count_frame(s, len + 2)) return 0;
  if (s->in_is_cmd) {
    s->batch_msgs++;
    if (len == 0) return phase_dispatch(s, -1, nullptr, 0, cfg);
    payload[len] = 0;
    return phase_dispatch(s, payload[0], reinterpret_cast<char *>(payload + 1), len - 1, cfg);
  }
  if (!s->rx.fp) {
    if (len > 0) log_message(7, "ignoring data block (%" PRIu64 " byte(s))", static_cast<uint64_t>(len));
    return 1;
  }
  return recv_data_block(s, reinterpret_cast<const char *>(payload), len, cfg);
}

// Enough to take the next frames' headers and short frames with the
// payload being read; a long data frame is read straight into in_buf.
constexpr size_t READ_AHEAD_SIZE = 16384;

// Whether bytes already read wait behind the frame being assembled.
static bool input_buffered(const session_state *s) {
  return s->in_ahead_pos < s->in_ahead_len || (s->tls && tls_pending(s->tls));
}

// Room for reading ahead with the next read.  A pipe may block, so it only
// ever reads what the poll promised; under a receive limit the reads stay
// within the frame, so the limiter sees the bytes as the frames come.
// The buffer comes with the login, when files may follow: a connection
// that never gets that far costs no more memory than before.
static size_t ahead_room(session_state *s) {
  // TLS reads ahead by itself, whole records at a time.
  if (s->is_pipe || s->tls || s->rate_rx.limit != 0 || s->auth == 0) return 0;
  if (s->in_ahead.empty()) s->in_ahead.resize(READ_AHEAD_SIZE);
  return s->in_ahead.size();
}

// Reads what the current header or payload still lacks: from the bytes
// read ahead, or from the connection (the payload following its header at
// once, and what comes behind into the read-ahead buffer).
// 1 go on, 0 leave the loop.
static int read_input(session_state *s, config_set *cfg) {
  for (;;) {
    int want, off;
    if (s->in_frame_len < 0) {
      want = 2 - s->in_fill;
      off = s->in_fill;
    } else {
      want = s->in_frame_len - s->in_fill;
      off = 2 + s->in_fill;
    }
    if (want <= 0) return 1;
    unsigned char *dst = s->in_buf.data() + off;
    int got;
    // Whether more may be taken without waiting: bytes are buffered, or a
    // socket filled all that was asked of it and may well hold more.
    bool more;
    if (s->in_ahead_pos < s->in_ahead_len) {
      got = std::min(want, s->in_ahead_len - s->in_ahead_pos);
      memcpy(dst, s->in_ahead.data() + s->in_ahead_pos, static_cast<size_t>(got));
      s->in_ahead_pos += got;
      if (s->in_ahead_pos == s->in_ahead_len) s->in_ahead_pos = s->in_ahead_len = 0;
      more = true;
    } else {
      size_t room = ahead_room(s);
      ssize_t rc;
      if (s->tls) {
        rc = tls_read(s->tls, dst, static_cast<size_t>(want));
      } else if (s->is_pipe) {
        rc = read(s->sock_in, dst, static_cast<size_t>(want));
      } else if (room == 0) {
        rc = recv(s->sock_in, dst, static_cast<size_t>(want), MSG_DONTWAIT);
      } else {
        struct iovec iov[2] = {{dst, static_cast<size_t>(want)}, {s->in_ahead.data(), room}};
        struct msghdr mh {};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        rc = recvmsg(s->sock_in, &mh, MSG_DONTWAIT);
      }
      int err = errno;
      log_message(9, "Read %i bytes", static_cast<int>(rc));
      if (rc < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 1;
        s->io_error = 1;
        if (!s->ctx.process_ending()) {
          std::string et = errtext(err);
          log_message(1, "%s: %s", s->is_pipe ? "read" : "recv", et.c_str());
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
      got = rc > want ? want : static_cast<int>(rc);
      if (s->crypt == 4) crypt_decode(dst, static_cast<size_t>(got), &s->keys_rx);
      if (rc > want) {
        s->in_ahead_pos = 0;
        s->in_ahead_len = static_cast<int>(rc - want);
        if (s->crypt == 4)
          crypt_decode(s->in_ahead.data(), static_cast<size_t>(s->in_ahead_len), &s->keys_rx);
      }
      more = !s->is_pipe && !s->tls && room == 0 && rc == want;
    }
    more = more || input_buffered(s);
    s->in_fill += got;
    if (s->in_frame_len < 0) {
      if (s->in_fill < 2) {
        if (more) continue;
        return 1;
      }
      s->in_is_cmd = (s->in_buf[0] & 0x80) != 0;
      s->in_frame_len = (s->in_buf[0] & 0x7F) * 256 + s->in_buf[1];
      s->in_fill = 0;
      log_message(7, "recvd hdr: %i (%s)", s->in_frame_len, s->in_is_cmd ? "msg" : "data");
      if (s->in_frame_len > 0) {
        // The payload mostly arrived with its header: take it now rather
        // than wait for the next round of the loop.
        if (more) continue;
        return 1;
      }
    } else if (s->in_fill < s->in_frame_len) {
      if (more) continue;
      return 1;
    }
    int r = frame_complete(s, cfg);
    s->in_frame_len = -1;
    s->in_fill = 0;
    return r;
  }
}

// The peer went away while we were sending. The frames it sent before it
// went are read now, so that a reason it gave (M_BSY, M_ERR) ends the
// session as what it was; when they end nothing, the send error stands.
static void read_after_send_error(session_state *s, config_set *cfg) {
  if (s->held_send_error == 0) return;
  s->phase = PHASE_ENDING;
  s->io_error = 0;
  while (input_waiting(s)) {
    if (!read_input(s, cfg)) {
      s->held_send_error = 0;
      s->io_error = 1;
      return;
    }
  }
  s->io_error = 1;
  report_held_send_error(s);
}

static bool output_wanted(const session_state *s) {
  return !s->msg_queue.empty() || (s->tx.fp && !s->waiting_get && !s->waiting_got) ||
         s->out_left > 0 || s->send_empty_block;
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
    if (s->out_left > 0 || !s->msg_queue.empty() || !s->tx.fp || s->waiting_get || s->waiting_got)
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

static void start_next_file(session_state *s, config_set *cfg) {
  if (s->eob_sent || !s->queue || s->tx.fp || s->waiting_got || s->waiting_get || s->auth == 0)
    return;
  for (;;) {
    outbound_item *item = nullptr;
    if (!s->flow.fp) {
      item = queue_take_next(s->queue);
      if (!item) {
        queue_free(s->queue, cfg);
        s->queue = nullptr;
        return;
      }
    }
    if (start_file_transfer(s, item, cfg)) return;
  }
}

// Closes a finished batch; true when the session is over.
static bool end_of_batch(session_state *s, config_set *cfg) {
  if (!s->srif_responses.empty()) {
    log_message(6, "processing rcvd list");
    for (const auto &r : s->srif_responses)
      if (session_parse_response_hook) session_parse_response_hook(s, r.c_str(), cfg);
    for (outbound_item *q = s->queue; q; q = q->next) {
      if (q->action == 'a') {
        q->action = 0;
        s->kill_list.push_back(kill_entry{std::string(q->path).substr(0, 260), 0});
      }
    }
    s->srif_responses.clear();
  }
  log_message(6, "there were %i msgs in this batch", s->batch_msgs);
  if (s->batch_msgs > 2 && remote_above_10(s)) {
    s->batch_msgs = 0;
    s->eob_sent = s->eob_rcvd = 0;
    if (!((cfg->send_if_pwd && s->auth != 2 && !s->called_node) || s->skipped_any)) {
      s->queue = outbound_scan_boxes(s->queue, s->remote_akas.data(), s->remote_aka_count,
                                     s->called_node ? 1 : 0, cfg);
      s->queue = queue_sort(s->queue, s->remote_akas.data(), s->remote_aka_count);
    }
    return false;
  }
  if (s->nd_addr.zone != -1) ND_set_status("", &s->nd_addr, s, cfg);
  s->nd_addr = fido_addr{};
  s->nd_addr.zone = -1;
  return true;
}

static int wait_ms(const struct timeval &tv) {
  long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);  // a negative wait would never end
}

static void main_loop(session_state *s, config_set *cfg) {
  uint64_t idle_us = 0;
  // Small writes may be gathered into whole records: this loop and the
  // flush at its end send what TLS holds before every wait (send_flush).
  if (s->tls) tls_gather(s->tls, true);
  for (;;) {
    // Received files are synced and confirmed once the burst that brought
    // them is read.
    if (!s->rx_unsynced.empty()) {
      bool waiting = input_buffered(s);
      if (!waiting) {
        struct pollfd pf = {s->sock_in, POLLIN, 0};
        waiting = poll(&pf, 1, 0) > 0;
      }
      if (!rx_sync_point(s, waiting, cfg)) return;
    }
    start_next_file(s, cfg);
    activity_report(s);
    if (!s->tx.fp && !s->queue && !s->eob_sent && s->auth != 0 && s->awaiting_got.empty() &&
        (s->freq_claims == 0 || remote_above_10(s))) {
      s->eob_sent = 1;
      msg_send(s, M_EOB, nullptr, nullptr);
    }
    struct timeval tv;
    tv.tv_sec = cfg->timeout;
    tv.tv_usec = 0;
    bool paused = false;
    bool watch_in = true, watch_out = false;
    // Input makes output; while the remote does not take what its frames
    // made us queue, nothing more is read from it.
    if (output_over_bound(s)) {
      time_t now = time(nullptr);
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
    if (output_wanted(s)) {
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
    if (batch_done(s)) {
      if (end_of_batch(s, cfg)) return;
      continue;  // a new batch begins: start its files before waiting
    }

    bool in_ready = false, out_ready = false;
    int events = 0;
    if (idle_us >= static_cast<uint64_t>(cfg->timeout) * 1000000) {
      log_message(8, "win timeout detected (nettimeout=%u sec, t_out=%lu sec)",
                  static_cast<unsigned>(cfg->timeout), static_cast<unsigned long>(idle_us / 1000000));
    } else {
      log_message(8, "tv.tv_sec=%lu, tv.tv_usec=%lu", static_cast<unsigned long>(tv.tv_sec),
                  static_cast<unsigned long>(tv.tv_usec));
      struct pollfd pf[2];
      int n = 0, iin = -1, iout = -1;
      if (watch_in) { pf[n] = {s->sock_in, POLLIN, 0}; iin = n++; }
      if (watch_out) {
        if (watch_in && s->sock_out == s->sock_in) {
          pf[iin].events |= POLLOUT;
          iout = iin;
        } else {
          pf[n] = {s->sock_out, POLLOUT, 0};
          iout = n++;
        }
      }
      // Frames already read wait for nobody: only the output is asked
      // about then, without waiting, and with no output watched there is
      // nothing to ask.
      bool buffered = watch_in && input_buffered(s);
      int rc;
      if (buffered && !watch_out) {
        rc = 0;
      } else if (n == 0) {
        rc = poll(nullptr, 0, wait_ms(tv));
        if (rc > 0) rc = 0;
      } else {
        rc = poll(pf, static_cast<nfds_t>(n), buffered ? 0 : wait_ms(tv));
      }
      if (rc < 0 && errno == EINTR) rc = 0, paused = true;  // a signal is not a timeout
      if (rc < 0) {
        int err = errno;
        s->io_error = 1;
        if (!s->ctx.process_ending()) {
          std::string et = errtext(err);
          log_message(1, "select: %s (args: %i %i)", et.c_str(), s->sock_in,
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
    bsy_touch(cfg);
    if (events == 0 && !paused) {
      s->io_error = 1;
      log_message(1, "timeout!");
      fail_try(s, "Timeout!", 4);
      return;
    }
    if (in_ready && !read_input(s, cfg)) return;
    int sn = -1;
    if (out_ready) {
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
      struct pollfd pf = {s->sock_in, POLLIN, 0};
      int n = 1;
      if (rate_check(&s->rate_rx, &g)) {
        gpaused = true;
        n = 0;
      }
      log_message(9, "select for giveup cpu, r=%i, w=0, tv_sec=%lu, tv_usec=%lu", n,
                  static_cast<unsigned long>(g.tv_sec), static_cast<unsigned long>(g.tv_usec));
      int rc = n ? poll(&pf, 1, wait_ms(g)) : poll(nullptr, 0, wait_ms(g));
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
  std::vector<unsigned char> junk(32769);
  // A peer that never stops sending must not keep us here past the timeout.
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (t1.tv_sec - t0.tv_sec > cfg->timeout) break;
    ssize_t rc = s->tls       ? tls_read(s->tls, junk.data(), junk.size())
                 : s->is_pipe ? read(s->sock_in, junk.data(), junk.size())
                              : recv(s->sock_in, junk.data(), junk.size(), 0);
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
      struct pollfd pf = {s->sock_out, POLLOUT, 0};
      poll(&pf, 1, 100);
      waited_ms += 100;
    }
  }
  // Leaving anyway: frames the peer sent meanwhile change nothing now.
  report_held_send_error(s);
}

static void summary(session_state *s, config_set *cfg, bool ok) {
  write_histories(ok ? 0 : 1, s, cfg);
  char who[128] = "?";
  const char *pre = "";
  if (s->called_node) {
    pre = "to ";
    fido_addr_format(who, &s->called_node->addr, 0);
  } else if (s->remote_aka_count > 0) {
    pre = "from ";
    fido_addr_format(who, &s->remote_akas[0], 0);
  }
  log_message(2, "done (%s%s, %s, S/R: %i/%i (%" PRIu64 "/%" PRIu64 " bytes))", pre, who,
              ok ? "OK" : "failed", s->files_sent, s->files_rcvd, s->bytes_sent, s->bytes_rcvd);
}

static bool end_session(session_state *s, config_set *cfg) {
  s->phase = PHASE_ENDING;
  phase_log_chatter_count(s);
  // Files received whole are placed even when the session broke off; the
  // sender that missed their M_GOT finds them there next time.
  flush_received(s, cfg);
  drain_and_flush(s, cfg);
  bool ok = batch_done(s);
  summary(s, cfg, ok);
  activity_end(s, ok);
  if (ok) {
    process_kill_list(s, 's');
    sweep_partials(s, cfg);
    if (s->called_node) try_record_success(&s->called_node->addr, "CONNECT/BND", cfg);
  } else {
    process_kill_list(s, 0);
    if (s->called_node && tolower(static_cast<unsigned char>(s->max_flavour)) != 'h') {
      log_message(4, "restoring poll with `%c' flavour", s->max_flavour);
      outbound_create_poll(&s->called_node->addr, s->max_flavour, cfg);
    }
  }
  if (s->called_node && s->skipped_any && cfg->hold_skipped > 0) {
    log_message(2, "holding skipped mail for %lu sec", static_cast<unsigned long>(cfg->hold_skipped));
    outbound_hold_node(&s->called_node->addr, time(nullptr) + cfg->hold_skipped, cfg);
  }
  rx_interrupted(s, cfg);
  if (s->tx.fp) fclose(s->tx.fp);
  s->tx.fp = nullptr;
  if (s->flow.fp) fclose(s->flow.fp);
  s->flow.fp = nullptr;
  if (s->held_rx.fp) fclose(s->held_rx.fp);
  s->held_rx.fp = nullptr;
  for (auto &f : s->awaiting_got)
    if (f.fp) fclose(f.fp);
  s->awaiting_got.clear();
  s->awaiting_got_len = 0;
  s->kill_list.clear();
  s->srif_responses.clear();
  s->no_send_list.clear();
  if (s->z_tx_stream) compress_purge(s->z_tx_method, &s->z_tx_stream);
  s->z_tx_stream = nullptr;
  if (s->z_rx_stream) decompress_deinit(s->z_rx_method, &s->z_rx_stream);
  s->z_rx_stream = nullptr;
  for (int i = 0; i < s->remote_aka_count; i++)
    if (i < static_cast<int>(s->remote_aka_flagged.size()) && s->remote_aka_flagged[i])
      bsy_remove(&s->remote_akas[i], 'b', cfg);
  s->remote_aka_flagged.clear();
  if (s->queue) queue_free(s->queue, cfg);
  s->queue = nullptr;
  s->msg_queue.clear();
  s->remote_akas.clear();
  s->remote_aka_count = s->remote_aka_total = 0;
  s->cram_challenge.reset();
  log_message(6, "quorx deinit done...");
  if (session_evt_run_delayed_hook) session_evt_run_delayed_hook(s, cfg);
  s->event_list.clear();
  log_message(4, "session closed, quitting...");
  return ok;
}

static void session_init(session_state *s, int sock_in, int sock_out, node_entry *called_node,
                  const fido_addr *expected, config_set *cfg, tls_conn *tls) {
  s->sock_in = sock_in;
  s->tls = tls;
  s->sock_out = sock_out;
  s->config = cfg;
  s->called_node = called_node;
  // Room for several data frames at once; untouched until a file is sent.
  s->out_buf.resize(OUT_BUF_SIZE);
  s->in_buf.resize(SESSION_BUF_SIZE + 1);
  s->z_tx_inbuf.assign(Z_STAGING_SIZE, 0);
  s->start_time = time(nullptr);
  if (expected) {
    s->has_expected_addr = true;
    s->expected_addr = *expected;
  }
  if (called_node) {
    s->nr_mode = (called_node->nr || called_node->nd) ? 1 : 0;
    s->nd_mode = called_node->nd ? 2 : 0;
  }
  // Inside TLS the password-keyed stream cipher would only add a weaker
  // layer: it is not offered, so the OPT frames never ask for it.
  s->crypt = s->ctx.no_crypt || tls ? 0 : 1;
  s->adr_delayed = cfg->akamasks.empty() ? 0 : 1;
  s->inbound_dir = cfg->inbound_nonsecure;
  s->nd_addr.zone = -1;
  // the server manager draws a fresh value for each connection it accepts
  if (!called_node) s->accept_random = s->ctx.challenge_random;
}

int session_run(int sock_in, int sock_out, node_entry *called_node, const fido_addr *expected,
                const char *host, const char *port, const char *remote_ip, config_set *cfg,
                tls_conn *tls, const session_context &ctx) {
  auto *s = new session_state();
  s->ctx = ctx;
  session_init(s, sock_in, sock_out, called_node, expected, cfg, tls);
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
  activity_begin(s);
  if (tls) log_message(2, "TLS session: %s", tls_describe(tls).c_str());
  send_opening(s, cfg);
  if (!called_node && s->ctx.answering_now() > cfg->maxservers) {
    log_message(1, "too many servers");
    msg_send(s, M_BSY, "Too many servers", nullptr);
  } else {
    main_loop(s, cfg);
  }
  bool ok = end_session(s, cfg);
  delete s;
  return ok ? 1 : 0;
}
