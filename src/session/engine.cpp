// The protocol engine: frames in, frames out, and the work between them
// (starting files, closing batches, the end of the session).  Nothing here
// touches the connection; the loop hands bytes in and takes bytes out.
#include "session/engine.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <netdb.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "events/events.h"
#include "inbound/inbound.h"
#include "net/resolve.h"
#include "outbound/bsy.h"
#include "outbound/outbound.h"
#include "session/compress.h"
#include "session/frames.h"
#include "session/phases.h"
#include "session/recv.h"
#include "session/send.h"

const msg_handler msg_handlers[M_MAX + 1] = {
    recv_NUL, recv_ADR, recv_PWD, recv_FILE, recv_OK, recv_EOB,
    recv_GOT, recv_ERR, recv_BSY, recv_GET,  recv_SKIP,
};

// --- the real world ---

time_t session_services::now() { return time(nullptr); }

int session_services::resolve(const char *host, const char *port, const struct addrinfo *hints,
                              struct addrinfo **res) {
  return resolve_addrinfo(host, port, hints, res);
}

void session_services::release_addrinfo(struct addrinfo *res) { resolve_free(res); }

// A flag the remote's previous session still holds is waited for a
// moment: a caller that comes straight back finds it released.
int session_services::take_flag(const fido_addr *addr, config_set *cfg) {
  return bsy_create_wait(addr, 'b', cfg, 1000);
}
int session_services::flag_present(const fido_addr *addr, config_set *cfg) { return bsy_present(addr, 'b', cfg); }
void session_services::release_flag(const fido_addr *addr, config_set *cfg) { bsy_remove(addr, 'b', cfg); }
void session_services::prepare_flag(const fido_addr *addr, config_set *cfg) { bsy_prepare(addr, 'b', cfg); }
void session_services::drop_prepared_flag() { bsy_unprepare(); }
void session_services::touch_flags(config_set *cfg) { bsy_touch(cfg); }
uint32_t session_services::packet_number() { return static_cast<uint32_t>(random_number()); }
void session_services::file_placed(session_state *s, const char *path, config_set *cfg) {
  evt_file_received(s, path, cfg);
}

session_files *session_services::files() {
  if (!real_files_) real_files_ = real_session_files();
  return real_files_.get();
}

session_files *files_of(session_state *s) { return services_of(s)->files(); }

session_services *services_of(session_state *s) {
  // The real world holds no state; each session has its own handle on it.
  if (!s->env) {
    s->own_env = std::make_shared<session_services>();
    s->env = s->own_env.get();
  }
  return s->env;
}

// --- set-up and opening ---

void engine_init(session_state *s, node_entry *called_node, const fido_addr *expected,
                 config_set *cfg, session_services *env) {
  s->env = env;
  s->config = cfg;
  s->called_node = called_node;
  // Room for several data frames at once; untouched until a file is sent.
  s->out_buf.resize(OUT_BUF_SIZE);
  s->in_buf.resize(SESSION_BUF_SIZE + 1);
  s->z_tx_inbuf.assign(Z_STAGING_SIZE, 0);
  s->start_time = services_of(s)->now();
  if (expected) {
    s->has_expected_addr = true;
    s->expected_addr = *expected;
  }
  if (called_node) {
    s->nr_mode = (called_node->nr || called_node->nd) ? 1 : 0;
    s->nd_mode = called_node->nd ? 2 : 0;
  }
  s->crypt = s->ctx.no_crypt ? 0 : 1;
  // the server manager draws a fresh value for each connection it accepts
  if (!called_node) s->accept_random = s->ctx.challenge_random;
  s->adr_delayed = cfg->akamasks.empty() ? 0 : 1;
  s->inbound_dir = cfg->inbound_nonsecure;
  s->nd_addr.zone = -1;
}

void engine_open(session_state *s, config_set *cfg, bool busy) {
  send_opening(s, cfg);
  if (busy) {
    log_message(1, "too many servers");
    msg_send(s, M_BSY, "Too many servers", nullptr);
    s->phase = PHASE_ENDING;
  }
}

// --- input ---

// Handles one complete frame; 0 ends the session.  A command payload sits
// in in_buf (with room for its NUL); a data payload may be anywhere.
static int frame_complete(session_state *s, unsigned char *payload, config_set *cfg) {
  int len = s->in_frame_len;
  log_message(7, "got block: %i (%s)", len, s->in_is_cmd ? "msg" : "data");
  if (!phase_count_frame(s, len + 2)) return 0;
  if (s->in_is_cmd) {
    s->batch_msgs++;
    if (len == 0) return phase_dispatch(s, -1, nullptr, 0, cfg);
    payload[len] = 0;
    return phase_dispatch(s, payload[0], reinterpret_cast<char *>(payload + 1), len - 1, cfg);
  }
  if (!s->rx_file) {
    if (len > 0) log_message(7, "ignoring data block (%" PRIu64 " byte(s))", static_cast<uint64_t>(len));
    return 1;
  }
  return recv_data_block(s, reinterpret_cast<const char *>(payload), len, cfg);
}

int engine_input_wanted(const session_state *s) {
  return s->in_frame_len < 0 ? 2 - s->in_fill : s->in_frame_len - s->in_fill;
}

bool engine_wants_input(const session_state *s) { return !output_over_bound(s); }

// The frame just completed goes to its handler, and what it changed may
// close a batch or start a file before the next frame is looked at, as if
// each had come on its own.  False when the session ends.
static bool frame_done(session_state *s, unsigned char *payload, config_set *cfg) {
  int rc = frame_complete(s, payload, cfg);
  s->in_frame_len = -1;
  s->in_fill = 0;
  return rc != 0 && (s->phase == PHASE_ENDING || engine_step(s, cfg));
}

// A header just completed in in_buf; true when its frame has a payload
// still to come.
static bool header_done(session_state *s) {
  s->in_is_cmd = (s->in_buf[0] & 0x80) != 0;
  s->in_frame_len = (s->in_buf[0] & 0x7F) * 256 + s->in_buf[1];
  s->in_fill = 0;
  log_message(7, "recvd hdr: %i (%s)", s->in_frame_len, s->in_is_cmd ? "msg" : "data");
  return s->in_frame_len > 0;
}

size_t engine_feed(session_state *s, unsigned char *data, size_t len, int *go_on, config_set *cfg) {
  *go_on = 1;
  size_t pos = 0;
  // Bytes are deciphered as they are taken, frame by frame: the cipher
  // may come on between two frames of one read.
  while (pos < len) {
    if (!engine_wants_input(s)) break;
    unsigned char *payload;
    if (s->in_frame_len < 0) {
      size_t n = std::min(static_cast<size_t>(2 - s->in_fill), len - pos);
      if (s->crypt == 4) crypt_decode(data + pos, n, &s->keys_rx);
      memcpy(s->in_buf.data() + s->in_fill, data + pos, n);
      s->in_fill += static_cast<int>(n);
      pos += n;
      if (s->in_fill < 2) break;
      if (header_done(s)) continue;
      payload = s->in_buf.data() + 2;
    } else {
      size_t want = static_cast<size_t>(s->in_frame_len - s->in_fill);
      size_t n = std::min(want, len - pos);
      if (s->crypt == 4) crypt_decode(data + pos, n, &s->keys_rx);
      if (s->in_fill == 0 && n == want && !s->in_is_cmd) {
        // A whole data frame in the caller's buffer is written from there.
        payload = data + pos;
        pos += n;
      } else {
        memcpy(s->in_buf.data() + 2 + s->in_fill, data + pos, n);
        s->in_fill += static_cast<int>(n);
        pos += n;
        if (s->in_fill < s->in_frame_len) break;
        payload = s->in_buf.data() + 2;
      }
    }
    if (!frame_done(s, payload, cfg)) {
      *go_on = 0;
      break;
    }
  }
  return pos;
}

unsigned char *engine_input_place(session_state *s, size_t *want) {
  *want = static_cast<size_t>(engine_input_wanted(s));
  return s->in_frame_len < 0 ? s->in_buf.data() + s->in_fill : s->in_buf.data() + 2 + s->in_fill;
}

bool engine_input_put(session_state *s, size_t n, config_set *cfg) {
  if (n == 0) return true;
  size_t want;
  unsigned char *p = engine_input_place(s, &want);
  if (n > want) n = want;
  if (s->crypt == 4) crypt_decode(p, n, &s->keys_rx);
  s->in_fill += static_cast<int>(n);
  if (s->in_frame_len < 0) {
    if (s->in_fill < 2 || header_done(s)) return true;
  } else if (s->in_fill < s->in_frame_len) {
    return true;
  }
  return frame_done(s, s->in_buf.data() + 2, cfg);
}

// --- output ---

bool engine_wants_output(const session_state *s) {
  return !s->msg_queue.empty() || (s->tx_file && !s->waiting_get && !s->waiting_got) ||
         s->out_left > 0 || s->send_empty_block;
}

size_t engine_output(session_state *s, const unsigned char **data, int *fatal, config_set *cfg) {
  *fatal = 0;
  if (!s->out_pos || s->out_left <= 0) {
    if (!engine_wants_output(s)) return 0;
    if (!frames_fill(s, cfg)) {
      *fatal = 1;
      return 0;
    }
    if (!s->out_pos || s->out_left <= 0) return 0;
  }
  *data = s->out_pos;
  return static_cast<size_t>(s->out_left);
}

void engine_sent(session_state *s, size_t n) { output_advance(s, n); }

// --- between reads and writes ---

// A link-status entry offered has no file open, but its answer is still
// to come: until then the batch is not over, and nothing else is offered
// (the next offer would forget it, and its answer would match nothing).
static bool status_offered(const session_state *s) {
  return s->tx.kind == 's' && !s->tx_file && !s->tx.net_name.empty();
}

static bool file_moving(const session_state *s) {
  return s->rx_file || s->tx_file || status_offered(s);
}

bool engine_succeeded(const session_state *s) {
  return s->eob_rcvd && s->eob_sent && s->awaiting_got.empty() && s->gets_pending == 0 &&
         !file_moving(s) && s->rx_unsynced.empty();
}

static void start_next_file(session_state *s, config_set *cfg) {
  if (s->eob_sent || s->tx_file || status_offered(s) || s->waiting_got || s->waiting_get ||
      s->auth == 0)
    return;
  if (offer_displaced(s, cfg) || !s->queue) return;
  for (;;) {
    outbound_item *item = nullptr;
    if (!s->flow_reading) {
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
      s->queue = files_of(s)->responses(s->queue, r.c_str(), s, cfg);
    for (outbound_item *q = s->queue; q; q = q->next) {
      if (q->action == 'a') {
        q->action = 0;
        kill_entry k;
        k.path = std::string(q->path).substr(0, 260);
        s->kill_list.push_back(std::move(k));
      }
    }
    s->srif_responses.clear();
  }
  log_message(6, "there were %i msgs in this batch", s->batch_msgs);
  if (s->batch_msgs > 2 && remote_above_10(s)) {
    s->batch_msgs = 0;
    s->eob_sent = s->eob_rcvd = 0;
    if (!((cfg->send_if_pwd && s->auth != 2 && !s->called_node) || s->skipped_any)) {
      s->queue = files_of(s)->boxes_of(s->queue, s->remote_akas.data(), s->remote_aka_count,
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

bool engine_step(session_state *s, config_set *cfg) {
  if (s->phase == PHASE_ENDING) return false;
  for (;;) {
    start_next_file(s, cfg);
    if (!s->tx_file && !status_offered(s) && !s->queue && !s->eob_sent && s->auth != 0 &&
        s->awaiting_got.empty() &&
        (s->freq_claims == 0 || remote_above_10(s))) {
      s->eob_sent = 1;
      msg_send(s, M_EOB, nullptr, nullptr);
    }
    if (!engine_succeeded(s)) return true;
    if (end_of_batch(s, cfg)) return false;
    // a new batch begins: start its files before waiting
  }
}

bool engine_sync(session_state *s, bool input_waiting, config_set *cfg) {
  return rx_sync_point(s, input_waiting, cfg) != 0;
}

// --- the end ---

static void summary(session_state *s, config_set *cfg, bool ok) {
  files_of(s)->histories(s, ok, cfg);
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

void engine_wind_down(session_state *s, config_set *cfg) {
  s->phase = PHASE_ENDING;
  phase_log_chatter_count(s);
  // Files received whole are placed even when the session broke off; the
  // sender that missed their M_GOT finds them there next time.
  flush_received(s, cfg);
}

bool engine_close(session_state *s, config_set *cfg) {
  s->phase = PHASE_ENDING;
  bool ok = engine_succeeded(s);
  summary(s, cfg, ok);
  if (ok) {
    process_kill_list(s, 's');
    files_of(s)->sweep_partials(s, cfg);
    if (s->called_node) files_of(s)->call_succeeded(&s->called_node->addr, "CONNECT/BND", cfg);
  } else {
    process_kill_list(s, 0);
    if (s->called_node && tolower(static_cast<unsigned char>(s->max_flavour)) != 'h') {
      log_message(4, "restoring poll with `%c' flavour", s->max_flavour);
      files_of(s)->restore_poll(&s->called_node->addr, s->max_flavour, cfg);
    }
  }
  if (s->called_node && s->skipped_any && cfg->hold_skipped > 0) {
    log_message(2, "holding skipped mail for %lu sec", static_cast<unsigned long>(cfg->hold_skipped));
    files_of(s)->hold(&s->called_node->addr, services_of(s)->now() + cfg->hold_skipped, cfg);
  }
  rx_interrupted(s, cfg);
  s->tx_file.reset();
  if (s->flow_reading) files_of(s)->list_close(s);
  s->flow_reading = false;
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
      services_of(s)->release_flag(&s->remote_akas[i], cfg);
  s->remote_aka_flagged.clear();
  if (s->queue) queue_free(s->queue, cfg);
  s->queue = nullptr;
  s->msg_queue.clear();
  s->queued_bytes = 0;
  s->remote_akas.clear();
  s->remote_aka_count = s->remote_aka_total = 0;
  s->cram_challenge.reset();
  log_message(6, "quorx deinit done...");
  files_of(s)->run_delayed(&s->event_list);
  s->event_list.clear();
  log_message(4, "session closed, quitting...");
  return ok;
}

// --- the engine as one object ---

session_engine::session_engine(config_set *cfg, node_entry *called_node, session_services *env,
                               const fido_addr *expected, const session_context &ctx)
    : cfg_(cfg), s_(new session_state) {
  s_->ctx = ctx;
  engine_init(s_.get(), called_node, expected, cfg, env);
  s_->peer_ip = s_->peer_host = "unknown";
}

session_engine::~session_engine() { close(); }

void session_engine::open() { engine_open(s_.get(), cfg_, false); }

bool session_engine::feed(const unsigned char *data, size_t len) {
  if (over_) return false;
  held_.insert(held_.end(), data, data + len);
  int go_on = 1;
  size_t took = engine_feed(s_.get(), held_.data(), held_.size(), &go_on, cfg_);
  held_.erase(held_.begin(), held_.begin() + static_cast<long>(took));
  if (!go_on) over_ = true;
  return !over_;
}

bool session_engine::take_output(std::vector<unsigned char> *out, size_t max) {
  size_t given = 0;
  while (given < max) {
    const unsigned char *p = nullptr;
    int fatal = 0;
    size_t n = engine_output(s_.get(), &p, &fatal, cfg_);
    if (fatal) {
      over_ = true;
      break;
    }
    if (n == 0) break;
    n = std::min(n, max - given);
    out->insert(out->end(), p, p + n);
    engine_sent(s_.get(), n);
    given += n;
  }
  // What was held back for want of room may be taken now.
  if (!over_ && !held_.empty() && engine_wants_input(s_.get())) feed(nullptr, 0);
  return !over_;
}

bool session_engine::step() {
  if (over_) return false;
  if (!engine_sync(s_.get(), !held_.empty(), cfg_) || !engine_step(s_.get(), cfg_)) over_ = true;
  return !over_;
}

void session_engine::close() {
  if (closed_) return;
  closed_ = true;
  over_ = true;
  engine_wind_down(s_.get(), cfg_);
  engine_close(s_.get(), cfg_);
}
