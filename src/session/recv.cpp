// Receiving files into the temporary pairs of the inbound.
//
// Every offer is decided before a byte is written: refused by a skip mask,
// already in the inbound, not receivable now, resumed by M_GET, or received
// from the offset offered.  Data goes only into the data file of the pair;
// the inbound sees a file only once all of it has arrived.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <vector>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "inbound/inbound.h"
#include "session/compress.h"
#include "session/engine.h"
#include "session/frames.h"
#include "session/rate.h"
#include "session/recv.h"
#include "session/session.h"

namespace {

constexpr size_t NET_NAME_MAX = 255;
// Longer names are refused rather than kept: no peer of ours builds them.
constexpr size_t WIRE_NAME_MAX = 1024;
const char *const LOCAL_ERROR = "Local error saving file";

bool wire_number(const char *text, int64_t *out) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(*p - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  *out = static_cast<int64_t>(v);
  return true;
}

void fail_try(session_state *s, const char *text, config_set *cfg) {
  if (s->called_node) files_of(s)->call_failed(&s->called_node->addr, text, 4, cfg);
}

// Ends the session on a file that cannot be kept, with the peer told why.
int local_error(session_state *s, config_set *cfg) {
  msg_send(s, M_ERR, LOCAL_ERROR, nullptr);
  fail_try(s, LOCAL_ERROR, cfg);
  return 0;
}

// A confirmed file must survive a power loss: its data, and then the name
// it got, are on disk before M_GOT goes out (unless no-fsync says the risk
// is accepted).  Syncing costs a disk flush each time, so the files of a
// burst are synced together: their data at once, then the directories
// once, then their M_GOTs.
constexpr size_t SYNC_BATCH_FILES = 1024;
constexpr int64_t SYNC_BATCH_BYTES = 64 << 20;
constexpr time_t SYNC_BATCH_SECONDS = 1;
// A file being received is made resumable once it has been arriving this
// long (or pauses, or breaks off); one that arrives whole at once never
// needs to be.
constexpr time_t KEEP_AFTER_SECONDS = 2;

// The files of a batch may each hold a descriptor until they are placed,
// and two batches may wait at once: a session takes a share of the
// process's descriptors at most.
size_t sync_batch_files() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SYNC_BATCH_FILES;
  return static_cast<size_t>(std::clamp<rlim_t>(rl.rlim_cur / 32, 8, SYNC_BATCH_FILES));
}

// Places the held file of delayed completion.  0 ends the session.
int complete_held(session_state *s, config_set *cfg) {
  if (!(s->nd_mode & 2) || s->held_rx.net_name.empty()) return 1;
  session_files *files = files_of(s);
  if (!files->place(&s->held_rx, s, cfg)) return local_error(s, cfg);
  if (!cfg->no_fsync && !files->sync_names(s, s->held_rx.path)) return local_error(s, cfg);
  s->held_rx.clear();
  return 1;
}

bool unsynced_named(const session_state *s, const char *name) {
  return s->rx_unsynced_names.count(name) != 0;
}

void queue_got(session_state *s, const xfer_file &x) {
  // the answer names the file as the remote offered it
  msg_send_fmt(s, M_GOT, "%s %" PRIu64 " %" PRId64, x.wire_name.c_str(),
               static_cast<uint64_t>(x.size), static_cast<int64_t>(x.mtime));
}

// A data file that cannot be written (no space, an I/O error) ends the
// session with the peer told why, so it keeps its copy and tries again
// later; the partial pair stays for resumption.
int local_write_error(session_state *s, int err, config_set *cfg) {
  log_message(1, "write error: %s", strerror(err));
  return local_error(s, cfg);
}

void drop_decompressor(session_state *s) {
  if (s->z_rx_method && s->z_rx_stream) decompress_purge(s->z_rx_method, &s->z_rx_stream);
  s->z_rx_stream = nullptr;
}

// The gathered bytes written to the data file.  False (errno set) when
// they could not all be written; the file then holds what it took, which
// is where a later offer resumes.
bool write_gathered(session_state *s) {
  gather_buffer &g = s->rx_gather;
  if (g.len == 0) return true;
  size_t n = g.len;
  g.len = 0;
  return s->rx_file && s->rx_file->append(g.buf, n);
}

// A large file is going to be synced before it is confirmed: its writing
// to the disk starts while the rest still arrives, so that the sync at its
// end waits for the last few megabytes only, not for all of it.
constexpr int64_t WRITEBACK_STEP = 8 << 20;

void start_writeback(session_state *s, int64_t on_file, const config_set *cfg) {
  gather_buffer &g = s->rx_gather;
  if (on_file < g.writeback_at) g.writeback_at = 0;  // another file
  if (cfg->no_fsync || on_file - g.writeback_at < WRITEBACK_STEP) return;
  s->rx_file->write_back(g.writeback_at, on_file - g.writeback_at);
  g.writeback_at = on_file;
}

// Appends bytes to the data file, refusing any that would carry it past the
// announced size (the pair then still holds only what belongs to the file).
// Bytes of a file larger than a block that neither end it nor reach the
// next block boundary are gathered first; the last bytes of a file are
// written at once, and a smaller file goes as it comes.
int write_rx(session_state *s, const unsigned char *data, size_t len, int64_t *pos,
             config_set *cfg) {
  if (len == 0) return 1;
  if (*pos + static_cast<int64_t>(len) > s->rx.size) {
    log_message(1, "rcvd %" PRIu64 " extra bytes!",
                static_cast<uint64_t>(*pos + static_cast<int64_t>(len) - s->rx.size));
    return 0;
  }
  constexpr size_t block = gather_buffer::kSize;
  gather_buffer &g = s->rx_gather;
  int64_t at = *pos;
  while (len > 0) {
    // Where the gathered bytes start in the file, and how many of them end
    // on the next boundary.
    int64_t start = at - static_cast<int64_t>(g.len);
    size_t room = block - static_cast<size_t>(start % static_cast<int64_t>(block));
    bool last = at + static_cast<int64_t>(len) == s->rx.size;
    size_t n;
    if (g.len == 0 && (last || len >= room || s->rx.size <= static_cast<int64_t>(block))) {
      n = last || len < room ? len : room + (len - room) / block * block;
      if (!s->rx_file->append(data, n)) return local_write_error(s, errno, cfg);
    } else if (!g.buf && !g.map()) {
      // No memory to gather in: the bytes go as they come.
      n = len;
      if (!s->rx_file->append(data, n)) return local_write_error(s, errno, cfg);
    } else {
      n = std::min(len, room - g.len);
      memcpy(g.buf + g.len, data, n);
      g.len += n;
      if ((g.len == room || at + static_cast<int64_t>(n) == s->rx.size) && !write_gathered(s))
        return local_write_error(s, errno, cfg);
    }
    data += n;
    len -= n;
    at += static_cast<int64_t>(n);
  }
  *pos = at;
  start_writeback(s, at - static_cast<int64_t>(g.len), cfg);
  return 1;
}

}  // namespace

bool gather_buffer::map() {
  void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  buf = static_cast<unsigned char *>(p);
  len = 0;
  return true;
}

void gather_buffer::release() {
  if (buf) munmap(buf, kSize);
  buf = nullptr;
  len = 0;
}

int rx_gathered_out(session_state *s, config_set *cfg) {
  if (write_gathered(s)) return 1;
  return local_write_error(s, errno, cfg);
}

void rx_gather_idle(session_state *s) {
  if (s->rx_gather.len == 0) s->rx_gather.release();
  // A file that stops arriving for a while is made resumable, so that a
  // crash during the pause does not cost what arrived; should that fail,
  // a later frame tries again (recv_data_block).
  if (s->rx_file) (void)s->rx_file->keep(false);
}

bool rx_idle_work(const session_state *s) { return s->rx_gather.buf || s->rx_file; }

namespace {

// Places and confirms the first n waiting files, their data synced (unless
// ok is false); they leave the list.
int confirm_synced(session_state *s, size_t n, bool ok, config_set *cfg) {
  auto first = s->rx_unsynced.begin(), last = first + static_cast<std::ptrdiff_t>(n);
  std::vector<xfer_file> batch(std::make_move_iterator(first), std::make_move_iterator(last));
  s->rx_unsynced.erase(first, last);
  for (const xfer_file &x : batch) s->rx_unsynced_names.erase(x.wire_name);
  s->rx_unsynced_since = s->rx_unsynced.empty() ? 0 : services_of(s)->now();
  session_files *files = files_of(s);
  size_t placed = 0;
  for (; ok && placed < batch.size(); placed++) ok = files->place(&batch[placed], s, cfg);
  // What was not placed stays in its pair, for this remote's next session.
  for (size_t i = placed; i < batch.size(); i++) files->unplaced(&batch[i], s);
  if (!ok) return local_error(s, cfg);
  if (!files->sync_names(s, batch[0].path)) return local_error(s, cfg);
  log_message(6, "%zu received file(s) on disk", batch.size());
  for (const xfer_file &x : batch) queue_got(s, x);
  return 1;
}

// Waits for the sync under way, if any, and confirms its files.
int finish_syncing(session_state *s, config_set *cfg) {
  if (s->rx_syncing_count == 0) return 1;
  bool ok = s->rx_syncing.get();
  size_t n = s->rx_syncing_count;
  s->rx_syncing_count = 0;
  return confirm_synced(s, n, ok, cfg);
}

// A full batch is synced in the background while the next one arrives:
// the wait for the disk then costs the transfer nothing.  The files stay
// in the list (and hold their descriptors) until they are confirmed.
int start_syncing(session_state *s, config_set *cfg) {
  session_files *files = files_of(s);
  std::vector<xfer_file> batch = s->rx_unsynced;
  try {
    s->rx_syncing = std::async(std::launch::async,
                               [files, batch = std::move(batch)] { return files->sync_data(batch); });
  } catch (const std::exception &) {
    // No thread to spare: synced here and now.
    return confirm_synced(s, s->rx_unsynced.size(), files->sync_data(s->rx_unsynced), cfg);
  }
  s->rx_syncing_count = s->rx_unsynced.size();
  return 1;
}

}  // namespace

int flush_received(session_state *s, config_set *cfg) {
  if (!finish_syncing(s, cfg)) return 0;
  if (s->rx_unsynced.empty()) return 1;
  bool ok = files_of(s)->sync_data(s->rx_unsynced);
  return confirm_synced(s, s->rx_unsynced.size(), ok, cfg);
}

int rx_sync_point(session_state *s, bool input_waiting, config_set *cfg) {
  if (s->rx_unsynced.empty()) return 1;
  // A batch synced in the background is confirmed as soon as it is done.
  if (s->rx_syncing_count &&
      s->rx_syncing.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
      !finish_syncing(s, cfg))
    return 0;
  if (s->rx_unsynced.empty()) return 1;
  if (input_waiting && services_of(s)->now() - s->rx_unsynced_since < SYNC_BATCH_SECONDS) return 1;
  return flush_received(s, cfg);
}

const skip_entry *skip_mask_find(session_state *s, config_set *cfg) {
  int bits = (s->remote_listed ? ACLASS_LISTED : ACLASS_UNLISTED) |
             (s->auth == 2 ? ACLASS_SECURE : ACLASS_UNSECURE);
  for (const skip_entry &e : cfg->skip) {
    if (!(e.classes & bits)) continue;
    if (!wildcard_match(e.mask.c_str(), s->rx.net_name.c_str(), 1)) continue;
    if (e.size >= 0 && s->rx.size >= e.size) return &e;
    return nullptr;
  }
  return nullptr;
}

int ND_set_status(const char *text, const fido_addr *addr, session_state *s, config_set *cfg) {
  if (!addr || addr->zone == -1) {
    log_message(8, "ND_set_status: unknown address for '%s'", text ? text : "");
    // Nothing recorded for no address, so there is nothing to clear; only
    // a status that cannot be recorded is a failure.
    return text && *text ? 0 : 1;
  }
  return files_of(s)->link_status(addr, text, cfg) ? 1 : 0;
}

void rx_interrupted(session_state *s, config_set *cfg) {
  if (s->rx_file) {
    if (!write_gathered(s)) log_message(1, "write error: %s", strerror(errno));
    s->rx_gather.release();
    int64_t len = s->rx_file->held();
    if (len < 0) len = 0;
    log_message(1, "receiving of %s interrupted at %" PRIu64, s->rx.net_name.c_str(),
                static_cast<uint64_t>(len));
    if (is_packet(s->rx.net_name.c_str())) {
      log_message(2, "%s: partial .pkt", s->rx.net_name.c_str());
      len = 0;
    } else if (len == 0) {
      log_message(4, "%s: empty partial", s->rx.net_name.c_str());
    }
    // What stays is made resumable; what cannot be is of no use.
    if (len > 0 && !s->rx_file->keep(!cfg->no_fsync)) len = 0;
    s->rx_file->close();
    s->rx_file.reset();
    if (len == 0)
      files_of(s)->discard(s, cfg);
    else if (!cfg->no_fsync && !s->rx.path.empty())
      // The partial that stays for resumption, and its description, are
      // there after a crash too.
      (void)files_of(s)->keep_partial(s->rx.path);
  }
  s->rx.clear();
}

int recv_FILE(session_state *s, char *args, int, config_set *cfg) {
  char *w[4] = {nullptr, nullptr, nullptr, nullptr};
  char *rest = split_args(4, w, args, "M_FILE");
  if (!rest) {
    msg_send(s, M_ERR, "M_FILE: cannot parse args", nullptr);
    return 0;
  }
  drop_decompressor(s);
  s->z_rx_method = 0;
  s->z_rx_comp = 0;
  s->z_rx_raw = 0;

  if (s->rx_file && s->rx.wire_name != w[0]) rx_interrupted(s, cfg);
  if (!complete_held(s, cfg)) return 0;
  // A file offered again while its copy waits for the disk is judged by
  // what is in the inbound.
  if (unsynced_named(s, w[0]) && !flush_received(s, cfg)) return 0;

  if (!s->rx_file) {
    if (strlen(w[0]) > WIRE_NAME_MAX) {
      // Refused under the name it came with, so that the remote can tell
      // which file it was.
      log_message(1, "skipping %s (name longer than %zu bytes)", w[0], WIRE_NAME_MAX);
      msg_send_fmt(s, M_SKIP, "%s %s %s", w[0], w[1], w[2]);
      return 1;
    }
    int64_t size;
    if (!wire_number(w[1], &size)) {
      // A size that is no plain number below 2^63 cannot describe a file.
      log_message(1, "skipping %s (bad size %s)", w[0], w[1]);
      msg_send_fmt(s, M_SKIP, "%s %s %s", w[0], w[1], w[2]);
      return 1;
    }
    s->rx.clear();
    s->rx.start = services_of(s)->now();
    s->rx.net_name = std::string(w[0]).substr(0, NET_NAME_MAX);
    s->rx.wire_name = w[0];
    s->rx.size = size;
    const char *err = nullptr;
    s->rx.mtime = static_cast<time_t>(parse_file_time(w[2], &err));
    if (err)
      log_message(1, "File time parsing error: %s! (M_FILE \"%s %s %s %s\")", err, w[0], w[1], w[2],
                  w[3]);
  }
  // Answers name the file whole, as the remote offered it; only the local
  // side works with the name cut to what a file system takes.
  const char *name = s->rx.wire_name.c_str();
  uint64_t usize = static_cast<uint64_t>(s->rx.size);
  int64_t utime = static_cast<int64_t>(s->rx.mtime);

  bool nr = strcmp(w[3], "-1") == 0;
  int64_t offset = -1;
  bool offset_ok = !nr && wire_number(w[3], &offset);
  if (nr) {
    log_message(6, "got offset request for %s", name);
    if (!(s->nr_mode & 4)) {
      s->nr_mode |= 4;
      if (!(s->nd_mode & 2)) log_message(3, "remote is in NR mode");
    }
  }

  if (!s->rx_file && offset_ok) {
    auto asked = std::find_if(s->gets_asked.begin(), s->gets_asked.end(),
                              [name](const auto &g) { return g.first == name; });
    if (asked != s->gets_asked.end()) {
      if (offset == 0 && asked->second != 0 && !(s->nr_mode & 4)) {
        // Offered afresh while our M_GET for it is on its way: the answer
        // to that comes, and asking again would be answered twice.
        log_message(3, "%s offered again, our M_GET for it not answered yet", name);
        s->rx.clear();
        return 1;
      }
      // The answer, whatever becomes of it (received, or found here by
      // now).
      s->gets_asked.erase(asked);
      if (s->gets_pending > 0) s->gets_pending--;
    }
  }

  if (!s->rx_file) {
    if (const skip_entry *e = skip_mask_find(s, cfg)) {
      log_message(1, "skipping %s (%sdestructive, %" PRIu64 " byte(s), mask %s)", name,
                  e->destructive ? "" : "non-", usize, e->mask.c_str());
      msg_send_fmt(s, e->destructive ? M_GOT : M_SKIP, "%s %" PRIu64 " %" PRId64, name, usize,
                   utime);
      s->rx.clear();
      return 1;
    }
    std::string found;
    if (files_of(s)->in_inbound(s, &found, cfg)) {
      log_message(2, "already have %s (%s, %" PRIu64 " byte(s))", name, found.c_str(), usize);
      msg_send_fmt(s, M_GOT, "%s %" PRIu64 " %" PRId64, name, usize, utime);
      s->rx.clear();
      return 1;
    }
    if (!s->rx_refused) {
      s->rx_file = files_of(s)->receive(s, cfg);
      if (!s->rx_file) s->rx_refused = 1;
    }
    if (!s->rx_file) {
      log_message(2, "skipping %s (non-destructive)", name);
      msg_send_fmt(s, M_SKIP, "%s %" PRIu64 " %" PRId64, name, usize, utime);
      s->rx.clear();
      return 1;
    }
  }

  if (!rx_gathered_out(s, cfg)) return 0;
  int64_t have = s->rx_file->held();
  if (have < 0) have = 0;
  if (offset_ok && offset == have) {
    log_message(3, "receiving %s (%" PRIu64 " byte(s), off %" PRIu64 ")", name, usize,
                static_cast<uint64_t>(offset));
    rate_setup_file(s, cfg, &s->rate_rx, name);
    char *save = nullptr;
    for (char *opt = strtok_r(rest, " \t\r\n\f\v", &save); opt;
         opt = strtok_r(nullptr, " \t\r\n\f\v", &save)) {
      if (strcmp(opt, "GZ") == 0) {
        if (s->z_rx_method == 0) log_message(4, "gzip mode is on for %s", name);
        s->z_rx_method |= Z_METHOD_GZ;
      } else if (strcmp(opt, "BZ2") == 0) {
        if (s->z_rx_method == 0) log_message(4, "bzip2 mode is on for %s", name);
        s->z_rx_method |= Z_METHOD_BZ2;
      } else {
        log_message(4, "Unknown option %s for %s ignored", opt, name);
      }
    }
    if (s->z_rx_method == (Z_METHOD_GZ | Z_METHOD_BZ2)) {
      log_message(1, "Both GZ and BZ2 extras are specified for %s", name);
      msg_send(s, M_ERR, "Can't handle GZ and BZ2 at the same time for ", name);
      return 0;
    }
    s->rx.offset = offset;
    // Offered at its end (a pair that already held all of it, or an empty
    // file): no data is to come, so it is complete now.  Waiting for the
    // sender's empty data frame would lose it whenever the sender turns to
    // another file first (an M_GET for that one), leaving it unconfirmed.
    if (offset == s->rx.size) {
      drop_decompressor(s);
      s->z_rx_method = 0;
      return recv_data_block(s, "", 0, cfg);
    }
    return 1;
  }
  log_message(2, "have %" PRIu64 " byte(s) of %s", static_cast<uint64_t>(have), name);
  msg_send_fmt(s, M_GET, "%s %" PRIu64 " %" PRId64 " %" PRIu64, name, usize, utime,
               static_cast<uint64_t>(have));
  s->gets_pending++;
  s->gets_asked.emplace_back(name, static_cast<int64_t>(have));
  s->rx_gather.release();
  // Closed until the answer comes, so it has to be found again.
  bool kept = s->rx_file->keep(false);
  s->rx_file->close();
  s->rx_file.reset();
  if (!kept) files_of(s)->discard(s, cfg);
  s->rx.clear();
  return 1;
}

int recv_EOB(session_state *s, char *, int, config_set *cfg) {
  s->eob_rcvd = 1;
  if (!flush_received(s, cfg)) return 0;
  if (s->rx_file) {
    if (!rx_gathered_out(s, cfg)) return 0;
    s->rx_gather.release();
    int64_t len = s->rx_file->held();
    if (len > 0 && !(s->nr_mode & 4)) {
      s->rx_file->close();
      s->rx_file.reset();
      log_message(1, "receiving of %s interrupted", s->rx.net_name.c_str());
      log_message(2, "Remove partially received %s (%" PRIu64 " of %" PRIu64 " bytes) due to remote bug",
                  s->rx.net_name.c_str(), static_cast<uint64_t>(len),
                  static_cast<uint64_t>(s->rx.size));
      char addr[FIDO_ADDR_TEXT_MAX + 1] = "?";
      if (!s->remote_akas.empty()) fido_addr_format(addr, &s->remote_akas[0]);
      log_message(1, "Turn on the NR mode for node %s in config to prevent this error, please",
                  addr);
      files_of(s)->discard(s, cfg);
      s->rx.clear();
    } else {
      rx_interrupted(s, cfg);
    }
  }
  if (!complete_held(s, cfg)) return 0;
  s->freq_claims = 0;
  return 1;
}

int recv_data_block(session_state *s, const char *data, int len, config_set *cfg) {
  if (!s->rx_file) return 1;
  int64_t pos = s->rx.offset;
  const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
  size_t in_left = len > 0 ? static_cast<size_t>(len) : 0;
  if (s->z_rx_method) {
    if (!s->z_rx_stream) {
      if (decompress_init(s->z_rx_method, &s->z_rx_stream) != 0) {
        s->z_rx_stream = nullptr;
        log_message(1, "Can't init decompress");
        return 0;
      }
      log_message(8, "decompress_init success");
    }
    unsigned char out[Z_CHUNK];
    while (s->z_rx_stream) {
      size_t out_space = sizeof out;
      size_t consumed = in_left;
      int rc = decompress_data(s->z_rx_method, out, &out_space, in, &consumed, s->z_rx_stream);
      if (rc < 0) {
        log_message(1, "Decompress %s error %d", s->rx.net_name.c_str(), rc);
        return 0;
      }
      log_message(10, "%d bytes of data decompressed to %d", static_cast<int>(consumed),
                  static_cast<int>(out_space));
      in += consumed;
      in_left -= consumed;
      s->z_rx_raw += out_space;
      s->z_rx_comp += consumed;
      if (!write_rx(s, out, out_space, &pos, cfg)) {
        drop_decompressor(s);
        return 0;
      }
      if (rc == 1) {
        int drc = decompress_deinit(s->z_rx_method, &s->z_rx_stream);
        if (drc != 0) log_message(1, "decompress_deinit retcode %d", drc);
        s->z_rx_stream = nullptr;
        break;
      }
      // Done when the input is used up and the output did not fill the
      // chunk (nothing is left inside the decompressor).
      if (in_left == 0 && out_space < sizeof out) break;
      if (consumed == 0 && out_space == 0) break;
    }
  } else if (!write_rx(s, in, in_left, &pos, cfg)) {
    return 0;
  }
  s->rx.offset = pos;
  if (cfg->percents && s->rx.size > 0) show_progress(s->rx.net_name.c_str(), pos, s->rx.size);
  if (pos < s->rx.size) {
    // A file that keeps arriving for a while is made resumable as well.
    if (services_of(s)->now() - s->rx.start >= KEEP_AFTER_SECONDS && !s->rx_file->keep(false))
      return local_error(s, cfg);
    return 1;
  }

  s->rx_gather.release();  // the last bytes were written with the frame that brought them
  std::unique_ptr<received_file> file = std::move(s->rx_file);
  // A file held for later is closed now, resumable; any other goes on to
  // its sync and place with what it holds open.
  bool done = s->nd_mode & 2 ? file->keep(!cfg->no_fsync) && file->close() : file->finish(&s->rx);
  if (!done) {
    log_message(1, "Cannot fclose(%s): %s!", s->rx.net_name.c_str(), strerror(errno));
    return local_error(s, cfg);
  }
  if (s->z_rx_method) {
    double ratio = s->z_rx_raw ? static_cast<double>(s->z_rx_comp) * 100.0 /
                                     static_cast<double>(s->z_rx_raw)
                               : 0.0;
    log_message(4, "File %s compressed size %" PRIu64 " bytes, compress ratio %.1f%%",
                s->rx.net_name.c_str(), s->z_rx_comp, ratio);
    if (s->z_rx_stream) {
      log_message(1, "Warning: extra compressed data ignored");
      drop_decompressor(s);
    }
  }
  if (s->nd_mode & 2) {
    log_message(5, "File %s complete received, waiting for renaming", s->rx.net_name.c_str());
    // Confirmed while it still lies in its pair: the pair's names, not only
    // its data, must survive a power loss.
    if (!cfg->no_fsync && !files_of(s)->keep_partial(s->rx.path)) return local_error(s, cfg);
    s->held_rx = s->rx;
  } else if (!cfg->no_fsync) {
    s->rx_unsynced.push_back(s->rx);
    s->rx_unsynced_names.insert(s->rx.wire_name);
    s->rx.clear();
    if (s->rx_unsynced.size() == 1) s->rx_unsynced_since = services_of(s)->now();
    // The files that arrived since the last batch went to be synced.
    int64_t bytes = 0;
    for (size_t i = s->rx_syncing_count; i < s->rx_unsynced.size(); i++)
      bytes += s->rx_unsynced[i].size;
    if (s->rx_unsynced.size() - s->rx_syncing_count >= sync_batch_files() ||
        bytes >= SYNC_BATCH_BYTES) {
      if (!finish_syncing(s, cfg)) return 0;
      return start_syncing(s, cfg);
    }
    return 1;
  } else if (!files_of(s)->place(&s->rx, s, cfg)) {
    return local_error(s, cfg);
  }
  queue_got(s, s->rx);
  s->rx.clear();
  return 1;
}
