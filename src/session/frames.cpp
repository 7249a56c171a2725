// The outgoing side of a session: the command-frame queue and the sender
// step that moves queued frames and file data to the peer without ever
// blocking.
#include "session/frames.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config/config.h"
#include "config/node.h"
#include "core/log.h"
#include "core/util.h"
#include "inbound/inbound.h"
#include "outbound/outbound.h"
#include "platform/thread.h"
#include "session/compress.h"
#include "session/digest.h"
#include "session/engine.h"
#include "session/transport.h"

const char *const msg_names[M_MAX + 1] = {
    "NUL", "ADR", "PWD", "FILE", "OK", "EOB", "GOT", "ERR", "BSY", "GET", "SKIP",
};

const char *pwd_for_log(const char *text) {
  if (!text) return "";
  if (strcmp(text, "-") == 0 || strncmp(text, "CRAM-MD5-", 9) == 0) return text;
  return "********";
}

void msg_send(session_state *s, int id, const char *text1, const char *text2) {
  if (!text1) text1 = "";
  if (!text2) text2 = "";
  size_t l1 = strlen(text1), l2 = strlen(text2);
  // Anything longer could not be framed; no caller builds such a text, so
  // cut it rather than emit a frame whose length field lies.
  size_t len = l1 + l2 + 1;
  if (len > MAX_FRAME_PAYLOAD) {
    len = MAX_FRAME_PAYLOAD;
    if (l1 > len - 1) l1 = len - 1;
    l2 = len - 1 - l1;
  }
  msg_queue_entry e;
  e.id = static_cast<uint8_t>(id);
  e.frame.resize(len + 3);
  e.frame[0] = static_cast<unsigned char>(((len >> 8) & 0x7F) | 0x80);
  e.frame[1] = static_cast<unsigned char>(len & 0xFF);
  e.frame[2] = static_cast<unsigned char>(id);
  memcpy(e.frame.data() + 3, text1, l1);
  memcpy(e.frame.data() + 3 + l1, text2, l2);
  e.frame[len + 2] = 0;
  e.frame_len = static_cast<int32_t>(len + 2);
  if (s->crypt == 4)
    crypt_encode(e.frame.data(), static_cast<size_t>(e.frame_len), &s->keys_tx);
  s->queued_bytes += e.frame_len;
  s->msg_queue.push_back(std::move(e));
  s->msg_queue_len++;
  s->batch_msgs++;
  const char *name = (id >= 0 && id <= M_MAX) ? msg_names[id] : "?";
  if (!log_wanted(5)) {
    // nothing to build for a line no one takes
  } else if (id == M_PWD) {
    std::string whole = std::string(text1) + text2;
    log_message(5, "send message %s %s", name, pwd_for_log(whole.c_str()));
  } else {
    // Texts we send may carry what the remote gave us (a file name).
    log_message(5, "send message %s %s%s", name, escape_for_log(text1, 1).c_str(),
                escape_for_log(text2, 1).c_str());
  }
}

void msg_send_fmt(session_state *s, int id, const char *fmt, ...) {
  // Answers carry a file name the remote chose; cut, the remote could not
  // match them to its file and would offer it again for ever.
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof small) {
    msg_send(s, id, small, nullptr);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  msg_send(s, id, big.c_str(), nullptr);
}

void show_progress(const char *net_name, int64_t pos, int64_t size) {
  // A stdin session has no console: the standard handles may well be the
  // connection itself (an inet-style superserver passes it as all three).
  if (size <= 0 || !log_console_open()) return;
  // A redraw means nothing in a pipe or the journal.
  if (!console_is_terminal()) return;
  lock_scope guard(log_lock);
  fprintf(stderr, "%-20.20s %3.0f%%\r", escape_for_log(net_name, 1).c_str(),
          static_cast<double>(pos) * 100.0 / static_cast<double>(size));
  fflush(stderr);
}

static void record_transport_failure(session_state *s, const char *text) {
  if (s->called_node)
    files_of(s)->call_failed(&s->called_node->addr, text, 4, s->config);
}

session_transport *transport_of(session_state *s) {
  if (!s->conn) {
    if (s->tls)
      s->own_conn = std::make_shared<tls_transport>(s->tls, s->sock_in, s->sock_out, s->is_pipe != 0);
    else
      s->own_conn = std::make_shared<plain_transport>(s->sock_in, s->sock_out, s->is_pipe != 0);
    s->conn = s->own_conn.get();
  }
  return s->conn;
}

bool input_waiting(const session_state *s) {
  if (s->in_ahead_pos < s->in_ahead_len) return true;
  return transport_of(const_cast<session_state *>(s))->input_pending();
}

static void report_send_error(session_state *s, int err) {
  char ebuf[256];
  const char *et = strerror_r(err, ebuf, sizeof ebuf);
  log_message(1, "%s: %s", transport_of(s)->write_name(), et);
  record_transport_failure(s, et);
}

void report_held_send_error(session_state *s) {
  int err = s->held_send_error;
  s->held_send_error = 0;
  if (err != 0 && !s->ctx.process_ending()) report_send_error(s, err);
}

static int write_failed(session_state *s, int err) {
  s->io_error = 1;
  if (s->ctx.process_ending()) return 0;
  // A peer that sends M_BSY or M_ERR and leaves at once often has not
  // read what we sent meanwhile; its reason still waits in our input and
  // tells more than the broken connection, so the loop reads it first.
  if ((err == EPIPE || err == ECONNRESET) && input_waiting(s)) {
    s->held_send_error = err;
    return 0;
  }
  if ((err == EPIPE || err == ECONNRESET) && s->remote_farewell) {
    log_message(5, "the remote has gone as it said it would");
    return 0;
  }
  report_send_error(s, err);
  return 0;
}

bool output_held(const session_state *s) {
  return transport_of(const_cast<session_state *>(s))->unflushed();
}

int send_flush(session_state *s) {
  if (!output_held(s)) return 1;
  int r = transport_of(s)->flush();
  if (r > 0) return 1;
  if (r == 0) return 2;
  return write_failed(s, errno);
}

static int write_pending(session_state *s) {
  log_message(7, "sending %i byte(s)", s->out_left);
  session_transport *t = transport_of(s);
  ssize_t rc = t->write(s->out_pos, static_cast<size_t>(s->out_left));
  int err = errno;
  // A transport that moves a record at a time is offered the rest at once,
  // while it takes whole records; what it refuses stays in the buffer for
  // the next offer.
  while (rc > 0 && t->record_writes() && rc < s->out_left) {
    output_advance(s, static_cast<size_t>(rc));
    rc = t->write(s->out_pos, static_cast<size_t>(s->out_left));
    err = errno;
    if (rc < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
      log_message(7, "partially sent, %i byte(s) left", s->out_left);
      return 1;
    }
  }
  log_message(7, "%s() done, rc=%i", t->write_name(), static_cast<int>(rc));
  if (rc < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      log_message(7, "data transfer would block");
      return 2;
    }
    return write_failed(s, err);
  }
  if (rc == 0) return 2;
  output_advance(s, static_cast<size_t>(rc));
  if (s->out_left == 0)
    log_message(7, "data sent");
  else
    log_message(7, "partially sent, %i byte(s) left", s->out_left);
  return 1;
}

void output_advance(session_state *s, size_t n) {
  s->rate_tx.bytes += n;
  if (n >= static_cast<size_t>(s->out_left)) {
    s->out_pos = nullptr;
    s->out_left = 0;
    return;
  }
  s->out_pos += n;
  s->out_left -= static_cast<int>(n);
}

static int fill_from_queue(session_state *s) {
  s->out_left = 0;
  unsigned char *w = s->out_buf.data();
  bool all = true;
  for (auto &e : s->msg_queue) {
    if (e.moved) continue;
    int payload = e.frame_len - 2;
    if (payload < 0 || payload > MAX_FRAME_PAYLOAD) {
      log_message(1, "size of msg we want to send is too big (%i)", payload);
      return 0;
    }
    if (s->out_left + e.frame_len > MAX_FRAME_PAYLOAD) {
      // A frame of 32768 or 32769 bytes in all never fits behind another
      // one; it goes out alone (the buffer holds 32770) instead of
      // stalling the queue for good.
      if (s->out_left > 0) {
        all = false;
        break;
      }
    }
    log_message(7, "put next msg to obuf, %i", e.frame_len);
    memcpy(w, e.frame.data(), static_cast<size_t>(e.frame_len));
    w += e.frame_len;
    s->out_left += e.frame_len;
    s->queued_bytes -= e.frame_len;
    std::vector<unsigned char>().swap(e.frame);
    e.moved = true;
    if (s->out_left > MAX_FRAME_PAYLOAD) break;
  }
  for (const auto &e : s->msg_queue)
    if (!e.moved) all = false;
  s->out_pos = s->out_left ? s->out_buf.data() : nullptr;
  if (all) {
    std::vector<msg_queue_entry>().swap(s->msg_queue);
    s->msg_queue_len = 0;
    s->queued_bytes = 0;
  }
  return 1;
}

// Points the destination of an outgoing mail packet for a shared address
// at the remote's own address, with that node's packet password.
static void rewrite_shared_dest(session_state *s, config_set *cfg, unsigned char *hdr) {
  int dz, dn, dd, dp;
  if (!pkt_header_read(hdr, nullptr, nullptr, nullptr, nullptr, &dz, &dn, &dd, &dp)) return;
  log_message(9, "First block of %s", s->tx.path.c_str());
  log_message(7, "PKT dest: %d:%d/%d.%d", dz, dn, dd, dp);
  bool match = false;
  for (const auto &sh : cfg->share) {
    if (sh.shared.zone == dz && sh.shared.net == dn && sh.shared.node == dd &&
        sh.shared.point == dp) {
      match = true;
      break;
    }
  }
  if (!match) return;
  fido_addr ra;
  if (s->called_node)
    ra = s->called_node->addr;
  else if (s->remote_aka_count > 0)
    ra = s->remote_akas[0];
  else
    return;
  pkt_header_write(hdr, -1, -1, -1, -1, ra.zone, ra.net, ra.node, ra.point);
  pkt_header_read(hdr, nullptr, nullptr, nullptr, nullptr, &dz, &dn, &dd, &dp);
  log_message(7, "Change dest to: %d:%d/%d.%d", dz, dn, dd, dp);
  node_entry *n = s->called_node ? s->called_node : find_node(&ra, cfg);
  memset(hdr + 26, 0, 8);
  if (n && n->pkt_pwd && n->pkt_pwd[0]) {
    size_t l = strnlen(n->pkt_pwd, 8);
    memcpy(hdr + 26, n->pkt_pwd, l);
  }
}

// The payload of a data frame: oblksize, or 4096 when it is out of range.
static int data_frame_size(const config_set *cfg) {
  int n = cfg->oblksize;
  return n < 1 || n > MAX_FRAME_PAYLOAD ? 4096 : n;
}

// The last byte of the file being sent has gone into a frame: it waits for
// its M_GOT from here, and the next file may start.
static void file_sent(session_state *s) {
  s->tx_file.reset();
  s->awaiting_got.push_back(s->tx);
  s->awaiting_got_len++;
  s->tx.clear();
  if (s->nd_mode & 1) {
    s->waiting_got = 1;
    log_message(5, "Waiting for M_GOT");
  }
}

static int build_data_frame(session_state *s, config_set *cfg) {
  unsigned char *hdr = s->out_buf.data();
  unsigned char *payload = hdr + 2;
  int produced = 0;
  bool file_open = s->tx_file != nullptr;
  int64_t pos_after = 0;  // file position once this block is read
  if (!file_open) {
    s->send_empty_block = 0;
    log_message(10, "next block to send: %u byte(s)", 0u);
  } else if (s->z_tx_method == 0) {
    int64_t pos = s->tx.offset;
    int64_t left = s->tx.size - pos;
    if (left < 0) left = 0;
    int n = data_frame_size(cfg);
    if (left < n) n = static_cast<int>(left);
    log_message(10, "next block to send: %u byte(s)", static_cast<unsigned>(n));
    if (n > 0) {
      log_message(10, "freading %u byte(s)", static_cast<unsigned>(n));
      ssize_t got = s->tx_file->read_at(payload, static_cast<size_t>(n), pos);
      if (got != n) {
        log_message(1, "error reading %s: expected %u, read %i", s->tx.path.c_str(),
                    static_cast<unsigned>(n), static_cast<int>(got));
        return 0;
      }
      if (pos == 0 && n >= 60 && is_packet(s->tx.net_name.c_str()))
        rewrite_shared_dest(s, cfg, payload);
    }
    produced = n;
    pos_after = pos + n;
  } else {
    // Compressed: raw bytes go through the staging buffer and the
    // compressor writes straight behind the header.
    int oblk = data_frame_size(cfg);
    int64_t pos = s->tx.offset;
    int64_t left = s->tx.size - pos;
    if (left < 0) left = 0;
    int64_t want = Z_STAGING_SIZE - s->z_tx_held;
    if (left < want) want = left;
    int n = static_cast<int>(want);
    log_message(10, "next block to send: %u byte(s)", static_cast<unsigned>(n));
    int avail = s->z_tx_held;
    if (n > 0) {
      log_message(10, "freading %u byte(s)", static_cast<unsigned>(n));
      ssize_t got = s->tx_file->read_at(s->z_tx_inbuf.data() + s->z_tx_held, static_cast<size_t>(n), pos);
      if (got != n) {
        log_message(1, "error reading %s: expected %u, read %i", s->tx.path.c_str(),
                    static_cast<unsigned>(n), static_cast<int>(got));
        return 0;
      }
      avail += n;
    }
    int in_off = 0;
    bool finished = false;
    int64_t fpos = pos + n;
    for (;;) {
      left = s->tx.size - fpos;
      bool eof = left <= 0;
      size_t space = static_cast<size_t>(oblk - produced);
      size_t inlen = static_cast<size_t>(avail - in_off);
      int rc = compress_data(s->z_tx_method, payload + produced, &space,
                             s->z_tx_inbuf.data() + in_off, &inlen, eof ? 1 : 0, s->z_tx_stream);
      if (rc < 0) {
        log_message(1, "error compression %s, rc=%d", s->tx.path.c_str(), -1);
        return 0;
      }
      s->z_tx_raw += inlen;
      s->z_tx_comp += space;
      produced += static_cast<int>(space);
      in_off += static_cast<int>(inlen);
      if (rc == 1 && eof) {
        finished = true;
        break;
      }
      if (produced >= oblk) break;
      // A compressor that neither takes nor gives keeps the rest for the
      // next frame rather than spin here.
      if (space == 0 && inlen == 0) break;
      if (in_off < avail) continue;
      if (!eof) {
        int64_t r = left < Z_STAGING_SIZE ? left : Z_STAGING_SIZE;
        log_message(10, "freading %u byte(s)", static_cast<unsigned>(r));
        ssize_t got = s->tx_file->read_at(s->z_tx_inbuf.data(), static_cast<size_t>(r), fpos);
        if (got != r) {
          log_message(1, "error reading %s: expected %u, read %i", s->tx.path.c_str(),
                      static_cast<unsigned>(r), static_cast<int>(got));
          return 0;
        }
        in_off = 0;
        avail = static_cast<int>(r);
        fpos += r;
      } else {
        in_off = avail = 0;
      }
    }
    pos_after = fpos;
    int rest = avail - in_off;
    if (rest > 0) memmove(s->z_tx_inbuf.data(), s->z_tx_inbuf.data() + in_off, static_cast<size_t>(rest));
    s->z_tx_held = rest > 0 ? rest : 0;
    if (finished) {
      double ratio = s->z_tx_raw ? static_cast<double>(s->z_tx_comp) * 100.0 / static_cast<double>(s->z_tx_raw)
                                 : static_cast<double>(s->z_tx_comp) * 100.0;
      log_message(4, "Compressed %" PRIu64 " bytes to %" PRIu64 " for %s, ratio %.1f%%", s->z_tx_raw,
                  s->z_tx_comp, s->tx.net_name.c_str(), ratio);
      compress_end(s->z_tx_method, &s->z_tx_stream);
      s->z_tx_stream = nullptr;
      s->z_tx_method = 0;
    }
  }
  hdr[0] = static_cast<unsigned char>((produced >> 8) & 0x7F);
  hdr[1] = static_cast<unsigned char>(produced & 0xFF);
  if (file_open) {
    int64_t pos = pos_after;
    s->tx.offset = pos;
    if (cfg->percents && s->tx.size > 0) show_progress(s->tx.net_name.c_str(), pos, s->tx.size);
    if (s->z_tx_method == 0 && (produced == 0 || pos >= s->tx.size)) file_sent(s);
  }
  s->out_pos = hdr;
  s->out_left = produced + 2;
  if (s->crypt == 4) crypt_encode(hdr, static_cast<size_t>(s->out_left), &s->keys_tx);
  return 1;
}

// Whether the next data frames may go out several at a time: plain data
// of a file on a socket, with no limit that has to see each frame.  The
// file's limit is all that counts: the session's rate or percentage only
// go into it (and a session at 100% of no rate, the usual case, limits
// nothing).
static bool may_batch(const session_state *s, const config_set *cfg) {
  int n = data_frame_size(cfg);
  return s->tx_file && s->z_tx_method == 0 && !s->is_pipe && s->rate_tx.limit == 0 &&
         s->tx.size - s->tx.offset > 0 && s->out_buf.size() >= 2 * static_cast<size_t>(n + 2);
}

// As many whole data frames as the output buffer holds, read with one
// preadv straight behind their headers and sent with one send: a bulk
// transfer then costs two system calls per buffer instead of two per frame.
static int build_data_batch(session_state *s, config_set *cfg) {
  constexpr int kMaxFrames = 64;
  int n = data_frame_size(cfg);
  int64_t left = s->tx.size - s->tx.offset;
  struct iovec iov[kMaxFrames];
  unsigned char *w = s->out_buf.data();
  size_t room = s->out_buf.size();
  int frames = 0;
  int64_t want = 0;
  while (frames < kMaxFrames && want < left && room >= static_cast<size_t>(n + 2)) {
    int len = left - want < n ? static_cast<int>(left - want) : n;
    w[0] = static_cast<unsigned char>((len >> 8) & 0x7F);
    w[1] = static_cast<unsigned char>(len & 0xFF);
    iov[frames++] = {w + 2, static_cast<size_t>(len)};
    w += len + 2;
    room -= static_cast<size_t>(len + 2);
    want += len;
  }
  log_message(10, "next blocks to send: %d of at most %u byte(s)", frames, static_cast<unsigned>(n));
  ssize_t got = s->tx_file->read_at(iov, frames, s->tx.offset);
  if (got != want) {
    log_message(1, "error reading %s: expected %" PRIu64 ", read %i", s->tx.path.c_str(),
                static_cast<uint64_t>(want), static_cast<int>(got));
    return 0;
  }
  if (s->tx.offset == 0 && iov[0].iov_len >= 60 && is_packet(s->tx.net_name.c_str()))
    rewrite_shared_dest(s, cfg, static_cast<unsigned char *>(iov[0].iov_base));
  s->tx.offset += want;
  if (cfg->percents && s->tx.size > 0) show_progress(s->tx.net_name.c_str(), s->tx.offset, s->tx.size);
  if (s->tx.offset >= s->tx.size) file_sent(s);
  s->out_pos = s->out_buf.data();
  s->out_left = static_cast<int>(w - s->out_buf.data());
  if (s->crypt == 4) crypt_encode(s->out_pos, static_cast<size_t>(s->out_left), &s->keys_tx);
  return 1;
}

int frames_fill(session_state *s, config_set *cfg) {
  if (!s->msg_queue.empty()) return fill_from_queue(s);
  if (s->tx_file && !s->waiting_get && !s->waiting_got && may_batch(s, cfg))
    return build_data_batch(s, cfg);
  if ((s->tx_file && !s->waiting_get && !s->waiting_got) || s->send_empty_block)
    return build_data_frame(s, cfg);
  return 1;
}

int send_next(session_state *s, config_set *cfg) {
  if (s->out_pos && s->out_left > 0) return write_pending(s);
  return frames_fill(s, cfg);
}
