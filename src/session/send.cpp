// Sending files from the outbound spool.
//
// A file is offered with M_FILE, its data follows (frames.cpp reads it),
// and it stays in the spool until the remote answers M_GOT for exactly that
// name, size and time.  Only then is the spool action carried out (delete,
// truncate, or a kill-list entry for after a good session) and its line in
// the flow file marked done.  M_SKIP and a session that breaks off leave the
// file and its line as they were.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "inbound/inbound.h"
#include "outbound/outbound.h"
#include "session/compress.h"
#include "session/engine.h"
#include "session/frames.h"
#include "session/rate.h"
#include "session/recv.h"
#include "session/send.h"
#include "session/session.h"

namespace {

constexpr size_t FLOW_LINE_MAX = 259;
constexpr size_t NET_NAME_MAX = 255;

const char *const day_codes[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

// Byte table of the reflected CRC-32 with polynomial 0xEDB88320, filled at compile time. Index 128
// shows the loop: seven shifts bring it down to 1, and the eighth step finds the low bit set, so
// t[128] is 0xEDB88320.
struct crc_table {
  uint32_t t[256] = {};
  constexpr crc_table() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr crc_table crc;

}  // namespace

// The path is cut to FLOW_LINE_MAX before and after the replacements, and each entry works on the
// result of the one before it, so the order of cfg->ftrans matters. True means that a mapping is
// configured, even if nothing in this path was replaced. On false *mapped is left untouched and
// the caller has to use the path itself.
bool ftrans_map(const std::string &path, const config_set *cfg, std::string *mapped) {
  if (cfg->ftrans.empty()) return false;
  std::string m = path.substr(0, FLOW_LINE_MAX);
  for (const ftrans_entry &f : cfg->ftrans) m = replace_all_nocase(m, f.from, f.to);
  if (m.size() > FLOW_LINE_MAX) m.resize(FLOW_LINE_MAX);
  *mapped = m;
  return true;
}

namespace {

// Where the bytes of a file in transfer really are: flow-file lines may be
// written for another system and are mapped by ftrans.
std::string local_path_of(const xfer_file &f, const config_set *cfg) {
  std::string mapped;
  // Only paths that came from a flow line are mapped; the path of a plain outbound item is already
  // local. f.path itself keeps the text of the line, because the spool action needs that to find
  // the line again.
  if (!f.flo_path.empty() && ftrans_map(f.path, cfg, &mapped)) return mapped;
  return f.path;
}

bool on_no_send_list(const session_state *s, const std::string &path) {
  for (const std::string &p : s->no_send_list)
    if (p == path) return true;
  return false;
}

// Strict unsigned decimal for sizes and offsets from the wire: a value the
// peer got wrong must not turn into a huge or negative number silently.
bool wire_number(const char *text, int64_t *out) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    // Tests before multiplying, so v never wraps. With v at 922337203685477580 a further digit 7
    // gives exactly INT64_MAX and passes, while a digit 8 lowers the bound to 922337203685477579
    // and is refused. A minus sign is no digit, so "-1" fails too, and *out stays unset on any
    // failure.
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(*p - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  *out = static_cast<int64_t>(v);
  return true;
}

void log_addr(int level, const char *fmt, const fido_addr &a) {
  log_message(level, fmt, a.zone, a.net, a.node, a.point);
}

// One parsed reply to an offer. The char pointers come from split_args and are not owned here, so
// an answer is meant for use within the handler that parsed it. offset is set for M_GET only and
// stays null for the other two.
struct answer {
  char *name = nullptr;
  std::string plain_name;  // decoded once for all comparisons
  int64_t size = 0;
  time_t mtime = 0;
  char *offset = nullptr;
  char *rest = nullptr;
};

// Splits the words of M_GOT/M_SKIP (3) or M_GET (4).  0 ends the session.
int parse_answer(session_state *s, char *args, int words, const char *msg, answer *a) {
  char *w[4] = {nullptr, nullptr, nullptr, nullptr};
  char *rest = split_args(words, w, args, msg);
  if (!rest) {
    msg_send_fmt(s, M_ERR, "%s: cannot parse args", msg);
    return 0;
  }
  a->name = w[0];
  a->plain_name = unescape_name(w[0]);
  a->rest = rest;
  // A bad size does not end the session here. The answer carries on with size -1, so recv_GOT and
  // recv_SKIP find no file for it, and recv_GET reports it as unexpected and returns 0.
  if (!wire_number(w[1], &a->size)) {
    log_message(1, "%s: bad size %s for %s", msg, w[1], w[0]);
    a->size = -1;  // matches no file
  }
  const char *err = nullptr;
  a->mtime = static_cast<time_t>(parse_file_time(w[2], &err));
  if (err) {
    if (words == 4)
      log_message(1, "File time parsing error: %s! (%s \"%s %s %s %s\")", err, msg, w[0], w[1],
                  w[2], w[3]);
    else
      log_message(1, "File time parsing error: %s! (%s \"%s %s %s\")", err, msg, w[0], w[1], w[2]);
  }
  if (words == 4) a->offset = w[3];
  return 1;
}

// Both names are compared decoded, so a remote that escapes characters differently from us still
// hits the right file. Size and time must agree as well, since the same name may be used for
// different contents. An entry without a net name matches nothing, which keeps an answer from
// hitting an idle s->tx.
bool matches(const xfer_file &f, const answer &a) {
  if (f.net_name.empty()) return false;
  return f.size == a.size && f.mtime == a.mtime && unescape_name(f.net_name) == a.plain_name;
}

// Stops reading and compressing but leaves s->tx filled, because callers still need its name, path
// and address afterwards. The purge has to come before z_tx_method is reset, as it takes the
// method to know which kind of stream it frees.
void close_tx(session_state *s) {
  s->tx_file.reset();
  if (s->z_tx_stream) compress_purge(s->z_tx_method, &s->z_tx_stream);
  s->z_tx_stream = nullptr;
  s->z_tx_method = 0;
  s->z_tx_held = 0;
}

// Checked after M_GOT, before the spool action: a file replaced in a file
// box, or rewritten in place, during its transfer stays with its flow line
// live, and goes out again in a later session.
bool sent_file_unchanged(session_state *s, const xfer_file &f, const config_set *cfg) {
  std::string local = local_path_of(f, cfg);
  if (files_of(s)->still_names(local, f.sent_as)) return true;
  log_message(2, "%s changed while it was sent, kept for a later session", local.c_str());
  return false;
}

// The spool action of a confirmed file, when the path still names it; a
// kill-list entry it leaves carries the identity to the end of the session.
void spool_confirmed(session_state *s, const xfer_file &done, config_set *cfg) {
  if (!sent_file_unchanged(s, done, cfg)) return;
  // remove_from_spool may carry out the action at once or add a kill-list entry for later. Growth
  // of the list tells the two apart, and the new last entry then gets the identity that
  // process_kill_list checks before it deletes anything.
  size_t kills = s->kill_list.size();
  remove_from_spool(s, done.flo_path.empty() ? nullptr : done.flo_path.c_str(), done.path.c_str(),
                    done.action, cfg);
  if (s->kill_list.size() > kills) s->kill_list.back().sent_as = done.sent_as;
}

// Slot i of awaiting_got becomes tx (with no file open yet).
void take_awaiting(session_state *s, size_t i) {
  // The move overwrites s->tx, so the caller must have no file in transfer. Later entries slide
  // down by one: a loop over awaiting_got must look at index i again after this call.
  // awaiting_got_len is kept equal to the size of the list wherever the list shrinks.
  s->tx = std::move(s->awaiting_got[i]);
  s->tx.displaced = false;
  s->awaiting_got.erase(s->awaiting_got.begin() + static_cast<long>(i));
  s->awaiting_got_len = static_cast<int>(s->awaiting_got.size());
}

void clear_nd_addr(session_state *s) {
  s->nd_addr = fido_addr{};
  // Zone -1 stands for no address. ND_set_status then records nothing, and an empty text counts as
  // success.
  s->nd_addr.zone = -1;
}

}  // namespace

unsigned long aso_name_hash(unsigned long w1, unsigned long w2, unsigned long w3,
                            unsigned long w4, unsigned long w5) {
  // Each argument is cut to 32 bits and folded in with a single table step on its low byte, not
  // byte by byte, so the result is not the standard CRC-32 of the same data. For w1 = 0x180 the
  // first step gives 1 ^ t[0x80] = 0xEDB88321. Remotes see the result as a file name, so another
  // way of folding would offer the same file under another name.
  uint32_t h = (static_cast<uint32_t>(w1) >> 8) ^ crc.t[w1 & 0xFF];
  for (unsigned long wl : {w2, w3, w4, w5}) {
    uint32_t w = static_cast<uint32_t>(wl);
    h = (w >> 8) ^ crc.t[(h ^ w) & 0xFF];
  }
  return h;
}

// Builds the name the remote sees, working on the last path component only. The same path and size
// give the same name each time, which lets a remote recognise a file offered again in a later
// session.
std::string net_name_for(const char *path, bool aso, long long file_size) {
  std::string name = base_name(path);
  if (name.size() > NET_NAME_MAX) name.resize(NET_NAME_MAX);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.size() - dot - 1 == 3) {
    char d = name[dot + 1];
    // A digit 0 to 6 followed by '#' becomes the day code of the same length: "x.2#5" turns into
    // "x.tu5". This comes before the is_arcmail test below, so that test sees the name in its
    // final form.
    if (d >= '0' && d <= '6' && name[dot + 2] == '#') name.replace(dot + 1, 2, day_codes[d - '0']);
    if (aso && is_arcmail(name.c_str())) {
      unsigned long w[4];
      char ext[4];
      int consumed = 0;
      // %n stores how many characters were read and is not counted in the result, hence 5 for six
      // conversions. Comparing it with the length of the name refuses names with anything left
      // over after the extension.
      if (sscanf(name.c_str(), "%lu.%lu.%lu.%lu.%3s%n", &w[0], &w[1], &w[2], &w[3], ext,
                 &consumed) == 5 &&
          static_cast<size_t>(consumed) == name.size()) {
        char buf[32];
        // The size goes into the hash as the fifth number, so a bundle that has grown since it was
        // last sent gets a new name and is not taken for the old one. A negative size counts as 0.
        // The hash holds 32 bits, so the text is at most 8 digits, a dot and 3 characters, well
        // within buf.
        snprintf(buf, sizeof buf, "%08lx.%s",
                 aso_name_hash(w[0], w[1], w[2], w[3],
                               static_cast<unsigned long>(file_size < 0 ? 0 : file_size)),
                 ext);
        name = buf;
      }
    }
  }
  // Escaping can make the name longer, so the limit is applied a second time.
  std::string escaped = escape_for_log(name, 3);
  if (escaped.size() > NET_NAME_MAX) escaped.resize(NET_NAME_MAX);
  return escaped;
}

// Returns the text to append to M_FILE, with its leading space, or an empty string for a plain
// transfer. It also resets the byte counters and opens the compressor, so what is announced and
// what is set up for the data come from one decision.
std::string select_tx_compression(session_state *s, config_set *cfg) {
  std::string extras;
  s->z_tx_comp = 0;
  s->z_tx_raw = 0;
  if (!s->z_remote || !s->remote_extcmd) return extras;
  if (s->tx.size < cfg->zminsize) return extras;
  bool allow = false;
  for (const zrule_entry &z : cfg->zrules)
    if (wildcard_match(z.mask.c_str(), s->tx.net_name.c_str(), 1)) {
      // The first rule whose mask fits decides and later ones are not looked at, so a narrow deny
      // has to stand before a broad allow. A file that fits no rule goes uncompressed.
      allow = z.kind == ZRULE_ALLOW;
      break;
    }
  if (!allow) return extras;
  if (s->z_tx_method == 0) {
    // The node's preference decides where the remote offers both: GZ costs
    // far less time than BZ2 where the link is fast.
    const node_entry *n = (s->z_remote & 3) == 3 ? find_node(&s->tx.addr, cfg) : nullptr;
    // The node is looked up only when the remote has both bits set. With both, BZ2 is taken unless
    // the node prefers GZ, and a node without an entry therefore gets BZ2. With just one bit set,
    // that method is used whatever the preference says.
    bool gz_first = n && n->zpref == Z_METHOD_GZ;
    if ((s->z_remote & 2) && !gz_first) {
      s->z_tx_method = Z_METHOD_BZ2;
      extras = " BZ2";
      log_message(4, "bzip2 mode is on for %s", s->tx.net_name.c_str());
    } else if (s->z_remote & 1) {
      s->z_tx_method = Z_METHOD_GZ;
      extras = " GZ";
      log_message(4, "gzip mode is on for %s", s->tx.net_name.c_str());
    }
  }
  if (s->z_tx_method) {
    int rc = compress_init(s->z_tx_method, cfg->zlevel, &s->z_tx_stream);
    if (rc != 0) {
      log_message(1, "compress_init failed (rc=%d), send uncompressed file %s", rc,
                  s->tx.net_name.c_str());
      // The extras must go together with the method: an M_FILE that still named one would make the
      // remote decompress plain data.
      extras.clear();
      s->z_tx_method = 0;
      s->z_tx_stream = nullptr;
    }
  }
  s->z_tx_held = 0;
  return extras;
}

// The M_FILE of the file in s->tx: from its start when it is open, as a
// question when the remote answers with M_GET first, and at its end (the
// remote has it already) when there is nothing to read.
static void send_offer(session_state *s, config_set *cfg, const char *name) {
  rate_setup_file(s, cfg, &s->rate_tx, name);
  std::string extras = select_tx_compression(s, cfg);
  uint64_t usize = static_cast<uint64_t>(s->tx.size);
  int64_t utime = static_cast<int64_t>(s->tx.mtime);
  // Offset -1 asks the remote to name the offset first. Its M_GET leads recv_GET to send a second
  // M_FILE with the real one. In the last branch no file is open, as for an entry of kind 's', and
  // the offer stands at its end: 500 bytes are offered at offset 500.
  if (s->nr_mode & 2) {
    msg_send_fmt(s, M_FILE, "%s %" PRIu64 " %" PRId64 " -1%s", name, usize, utime, extras.c_str());
    s->waiting_get = 1;
  } else if (s->tx_file) {
    msg_send_fmt(s, M_FILE, "%s %" PRIu64 " %" PRId64 " 0%s", name, usize, utime, extras.c_str());
  } else {
    msg_send_fmt(s, M_FILE, "%s %" PRIu64 " %" PRId64 " %" PRIu64 "%s", name, usize, utime, usize,
                 extras.c_str());
  }
}


// Offers at most one file per call: 1 when an M_FILE was queued, 0 when not, be it for lack of an
// item, a file that cannot be opened, a flow file read to its end or an empty file passed over.
// While flow_reading is set, item is ignored and may be null, and the next usable line of the flow
// file is taken.
int start_file_transfer(session_state *s, outbound_item *item, config_set *cfg) {
  session_files *files = files_of(s);
  s->tx_file.reset();
  s->tx.clear();
  sent_facts facts;
  std::unique_ptr<sent_file> file;
  bool from_line = false;

  if (!s->flow_reading) {
    if (!item) return 0;
    int rank = flavour_rank(item->flavour);
    if (rank < flavour_rank(s->max_flavour) || rank >= 12) s->max_flavour = item->flavour;
    // Kind 's' has only a size and a time and opens no file, so s->tx_file stays null; other
    // functions here tell such an entry by that. Kind 'l' opens a flow file and goes on to its
    // first line within the same call. Every other kind is opened as a file directly.
    if (item->kind == 's') {
      facts.size = static_cast<int64_t>(item->size);
      facts.mtime = item->mtime;
    } else if (item->kind == 'l') {
      if (on_no_send_list(s, item->path)) return 0;
      if (!files->list_open(s, item->path)) {
        log_message(1, "%s: cannot open: %s", item->path.c_str(), strerror(errno));
        return 0;
      }
      s->flow.path = item->path;
      s->flow.action = item->action;
      s->flow.addr = item->addr;
      s->flow_reading = true;
    } else {
      if (on_no_send_list(s, item->path)) return 0;
      file = files->open_to_send(item->path, &facts);
      if (!file) {
        log_message(1, "%s: cannot open: %s", item->path.c_str(), strerror(errno));
        return 0;
      }
    }
    s->tx.addr = item->addr;
    if (!(s->nd_mode & 1)) s->nd_addr = item->addr;
    log_addr(8, "cur remote addr is %u:%u/%u.%u", item->addr);
  }

  if (s->flow_reading) {
    s->tx.flo_path = s->flow.path;
    std::string line;
    for (;;) {
      // At the end of the list the flow file itself is handed to the spool, with a null path to
      // say that no single line is meant. The next call then needs an item again.
      if (!files->list_next(s, &line)) {
        s->flow_reading = false;
        std::string flo = s->flow.path;
        remove_from_spool(s, flo.c_str(), nullptr, 0, cfg);
        s->flow.clear();
        s->tx.clear();
        return 0;
      }
      if (line.empty() || line[0] == '~') continue;
      // ftrans_map cuts at this same length, so a longer line could end up naming a different
      // file.
      if (line.size() > FLOW_LINE_MAX) {
        // No path is that long; leave the line alone for a person to see.
        log_message(1, "%s: line too long, left as it is", s->flow.path.c_str());
        continue;
      }
      char action = 0;
      std::string path = line;
      // The prefix is the action and not part of the name: "^/out/a.pkt" gives action 'd' and path
      // "/out/a.pkt", '#' gives 't', and a line without either keeps action 0.
      if (line[0] == '#' || line[0] == '^') {
        action = line[0] == '#' ? 't' : 'd';
        path = line.substr(1);
      }
      s->tx.path = path;
      s->tx.action = action;
      std::string mapped;
      bool has_mapped = ftrans_map(path, cfg, &mapped);
      if (has_mapped) log_message(5, "%s mapped to %s", path.c_str(), mapped.c_str());
      // The mapped path is used to open the file, while s->tx.path keeps the text of the line for
      // marking it done later.
      const std::string &local = has_mapped ? mapped : path;
      if (on_no_send_list(s, local)) {
        remove_from_spool(s, s->tx.flo_path.c_str(), s->tx.path.c_str(), s->tx.action, cfg);
        continue;
      }
      file = files->open_to_send(local, &facts);
      if (!file) {
        // Saved at once, because logging may change errno before it is tested below.
        int e = errno;
        log_message(1, "start_file_transfer: %s: %s", local.c_str(), strerror(e));
        // Only a file that is not there (or not a file) is done with; any
        // other failure may be passing, and the line must stay live so the
        // file is neither lost nor deleted unsent.
        if (e == ENOENT || e == ENOTDIR || e == EISDIR)
          remove_from_spool(s, s->tx.flo_path.c_str(), s->tx.path.c_str(), s->tx.action, cfg);
        continue;
      }
      s->tx.addr = s->flow.addr;
      from_line = true;
      break;
    }
  }

  // The loop above leaves only by returning or with from_line set, so item is not null here.
  if (!from_line) {
    s->tx.path = item->path;
    s->tx.flo_path.clear();
    s->tx.action = item->action;
    s->tx.kind = item->kind;
  }
  s->waiting_got = 0;
  s->tx.size = facts.size;
  s->tx_file = std::move(file);
  s->tx.offset = 0;
  s->tx.mtime = facts.mtime;
  // The identity is what later tells whether the path still names the file that was sent: before
  // the spool action, before resuming on M_GET and before a repeated offer. An entry of kind 's'
  // has no local file and gets a blank one.
  s->tx.sent_as = s->tx.kind == 's' ? file_identity{} : facts.id;
  log_message(9, "Dont waiting for M_GOT");
  s->tx.start = services_of(s)->now();
  char rnd[32];
  if (s->tx.kind == 'm' || s->tx.kind == 'r') {
    snprintf(rnd, sizeof rnd, s->tx.kind == 'm' ? "%08lx.pkt" : "%08lx.req",
             static_cast<unsigned long>(services_of(s)->packet_number()));
    s->tx.net_name = rnd;
  } else {
    s->tx.net_name = net_name_for(s->tx.path.c_str(), cfg->aso != 0, s->tx.size);
  }

  const char *name = s->tx.net_name.c_str();
  bool skip = false;
  // Kind 'm' of 60 bytes or less is passed over whatever the configuration says; other packets
  // only when dont_send_empty is set. A size of 61 goes out. Empty arcmail needs any nonzero
  // setting, and other empty files need the value 2.
  if ((s->tx.kind == 'm' || (cfg->dont_send_empty != 0 && is_packet(name))) && s->tx.size <= 60) {
    log_message(3, "skip empty pkt %s, %" PRIu64 " bytes", s->tx.path.c_str(),
                static_cast<uint64_t>(s->tx.size));
    skip = true;
  } else if (cfg->dont_send_empty != 0 && s->tx.size == 0 && is_arcmail(name)) {
    log_message(3, "skip empty arcmail %s", s->tx.path.c_str());
    skip = true;
  } else if (cfg->dont_send_empty == 2 && s->tx.size == 0) {
    log_message(3, "skip empty attach %s", s->tx.path.c_str());
    skip = true;
  }
  if (skip) {
    s->tx_file.reset();
    // A passed-over file is finished with as if it had been confirmed, so its line does not come
    // up again. The copy is taken because s->tx is cleared before the spool action uses the path.
    xfer_file done = s->tx;
    s->tx.clear();
    remove_from_spool(s, done.flo_path.empty() ? nullptr : done.flo_path.c_str(),
                      done.path.c_str(), done.action, cfg);
    return 0;
  }

  log_message(2, "sending %s as %s (%" PRIu64 ")", s->tx.path.c_str(), name,
              static_cast<uint64_t>(s->tx.size));
  send_offer(s, cfg, name);
  return 1;
}

// Offers again a file that recv_GET broke off in favour of another. It acts only when nothing is
// open and no answer is awaited, since it takes over s->tx. Returns 1 when an offer went out.
// Entries that cannot be opened or have changed are dropped without a spool action, and the search
// goes on at the same index.
int offer_displaced(session_state *s, config_set *cfg) {
  if (s->displaced_waiting == 0 || s->tx_file || s->waiting_get || s->waiting_got) return 0;
  for (size_t i = 0; i < s->awaiting_got.size();) {
    if (!s->awaiting_got[i].displaced) {
      i++;
      continue;
    }
    s->displaced_waiting--;
    take_awaiting(s, i);
    std::string local = local_path_of(s->tx, cfg);
    sent_facts facts;
    s->tx_file = files_of(s)->open_to_send(local, &facts);
    if (!s->tx_file) {
      log_message(1, "%s: cannot open: %s", local.c_str(), strerror(errno));
      s->tx.clear();
      continue;
    }
    if (s->tx.sent_as.known && facts.id != s->tx.sent_as) {
      // Its flow line stays live: the new contents go in a later session.
      log_message(2, "%s changed while it was sent, kept for a later session", local.c_str());
      s->tx_file.reset();
      s->tx.clear();
      continue;
    }
    // The offer starts at 0 although the remote may hold a part; one that does can ask for the
    // rest with M_GET, as recv_FILE does.
    s->tx.offset = 0;
    s->tx.start = services_of(s)->now();
    const char *name = s->tx.net_name.c_str();
    log_message(2, "sending %s again as %s (%" PRIu64 ")", s->tx.path.c_str(), name,
                static_cast<uint64_t>(s->tx.size));
    send_offer(s, cfg, name);
    return 1;
  }
  s->displaced_waiting = 0;  // the rest were answered meanwhile
  return 0;
}

int remove_from_spool(session_state *s, const char *flo_path, const char *path, char action,
                      config_set *cfg) {
  if (path)
    log_message(5, "removing from spool: %s", path);
  else if (flo_path)
    log_message(5, "removing flo: %s", flo_path);
  else {
    log_message(1, "internal error in remove_from_spool!");
    return 1;
  }
  return files_of(s)->spool_done(s, flo_path, path, action, cfg);
}

int recv_GOT(session_state *s, char *args, int, config_set *cfg) {
  // Copied before parse_answer gets the writable buffer, because the link status records the
  // answer in full.
  std::string copy = args;
  bool have_copy = true;
  answer a;
  if (!parse_answer(s, args, 3, "M_GOT", &a)) return 0;
  int rc = 1;
  // In this mode the status is cleared straight away, and have_copy keeps the branches below from
  // writing it a second time.
  if ((s->nr_mode & 2) && !(s->nd_mode & 1)) {
    rc = ND_set_status("", &s->nd_addr, s, cfg);
    have_copy = false;
  }
  // The file still in transfer is tried first: an M_GOT for it means that the remote wants no more
  // of it, so reading stops and it is not counted as sent. Files sent whole are in awaiting_got.
  // An answer that fits neither is ignored and does not end the session.
  if (matches(s->tx, a)) {
    log_message(2, "remote already has %s", s->tx.net_name.c_str());
    close_tx(s);
    s->nd_addr = s->tx.addr;
    if (s->nd_mode & 1) log_addr(7, "Set ND_addr to %u:%u/%u.%u", s->nd_addr);
    // A link-status entry confirmed is settled: recording its answer again
    // would offer it again in every later session.
    if (have_copy)
      rc = ND_set_status(s->waiting_get || s->tx.kind == 's' ? "" : copy.c_str(), &s->nd_addr, s,
                         cfg);
    s->waiting_get = 0;
    s->waiting_got = 0;
    log_message(9, "Don't waiting for M_GOT");
    xfer_file done = s->tx;
    s->tx.clear();
    // A link-status entry names the remote's file, not one of ours.
    if (done.kind != 's') spool_confirmed(s, done, cfg);
    return rc;
  }
  for (size_t i = 0; i < s->awaiting_got.size(); i++) {
    xfer_file &f = s->awaiting_got[i];
    if (!matches(f, a)) continue;
    s->bytes_sent += static_cast<uint64_t>(f.size);
    s->files_sent++;
    s->nd_addr = f.addr;
    if (s->nd_mode & 1) log_addr(7, "Set ND_addr to %u:%u/%u.%u", s->nd_addr);
    time_t secs = services_of(s)->now() - f.start;
    // Within one second the size itself stands for the rate, which avoids a division by zero; 5000
    // bytes in 2 seconds give 2500.00.
    double cps = secs > 0 ? static_cast<double>(f.size) / static_cast<double>(secs)
                          : static_cast<double>(f.size);
    char addr[FIDO_ADDR_TEXT_MAX + 1];
    log_message(2, "sent: %s (%" PRIu64 ", %.2f CPS, %s)", f.path.c_str(),
                static_cast<uint64_t>(f.size), cps, fido_addr_format(addr, &f.addr));
    if (have_copy)
      rc = ND_set_status((s->nd_mode & 1) && !s->waiting_get ? copy.c_str() : "", &s->nd_addr, s,
                         cfg);
    s->waiting_got = 0;
    log_message(9, "Don't waiting for M_GOT");
    // f refers to a slot of the list, so it is moved out before the erase and must not be used
    // after it.
    xfer_file done = std::move(f);
    s->awaiting_got.erase(s->awaiting_got.begin() + static_cast<long>(i));
    s->awaiting_got_len = static_cast<int>(s->awaiting_got.size());
    spool_confirmed(s, done, cfg);
    return rc;
  }
  return rc;
}

int recv_GET(session_state *s, char *args, int, config_set *cfg) {
  answer a;
  if (!parse_answer(s, args, 4, "M_GET", &a)) return 0;
  int64_t offset = 0;
  bool offset_ok = wire_number(a.offset, &offset);
  for (size_t i = 0; i < s->awaiting_got.size(); i++) {
    if (!matches(s->awaiting_got[i], a)) continue;
    // The remote may ask for a file already sent while another is going out. The two change
    // places: the requested one becomes s->tx, and the broken-off one takes its slot, marked for
    // offer_displaced. close_tx comes first so that no open file or compressor of the old one
    // carries over.
    if (s->tx_file) {
      close_tx(s);
      std::swap(s->tx, s->awaiting_got[i]);
      // The remote has only part of the file broken off here and will not
      // confirm it; it is offered again once this one is out.
      s->awaiting_got[i].displaced = true;
      s->displaced_waiting++;
    } else {
      take_awaiting(s, i);
    }
    s->tx.displaced = false;
    std::string local = local_path_of(s->tx, cfg);
    sent_facts facts;
    s->tx_file = files_of(s)->open_to_send(local, &facts);
    s->tx.offset = 0;
    // The rest of another file appended to what the remote holds would
    // corrupt its copy.
    if (s->tx_file && s->tx.sent_as.known && facts.id != s->tx.sent_as) {
      s->tx_file.reset();
      log_message(1, "GET: %s: changed since it was sent", local.c_str());
      s->tx.clear();
    } else if (!s->tx_file) {
      log_message(1, "GET: %s: %s", local.c_str(), strerror(errno));
      s->tx.clear();
    }
    break;
  }
  int rc = 1;
  // A reopening that failed above has cleared s->tx, so it no longer matches and ends here with 0
  // as well.
  if ((!s->tx_file && !s->waiting_get) || !matches(s->tx, a)) {
    log_message(1, "unexpected M_GET for %s", a.name);
    rc = 0;
  } else if (s->tx_file) {
    const char *name = s->tx.net_name.c_str();
    uint64_t usize = static_cast<uint64_t>(s->tx.size);
    int64_t utime = static_cast<int64_t>(s->tx.mtime);
    // An offset equal to the size is valid and leaves nothing to read; for 500 bytes, 500 passes
    // and 501 is refused.
    if (!offset_ok || offset > s->tx.size) {
      uint64_t uoff = offset_ok ? static_cast<uint64_t>(offset) : 0;
      log_message(1, "GET: remote requests seeking %s to %s, file size %" PRIu64, name, a.offset,
                  usize);
      msg_send_fmt(s, M_ERR,
                   "Invalid M_GET violates quorx: offset %" PRIu64
                   " after end of file, file %s size %" PRIu64,
                   uoff, name, usize);
      close_tx(s);
      files_of(s)->renew_time(local_path_of(s->tx, cfg));
      rc = 0;
    } else {
      s->tx.offset = offset;
      log_message(2, "sending %s from %" PRIu64, name, static_cast<uint64_t>(offset));
      bool nz = false;
      char *save = nullptr;
      for (char *opt = strtok_r(a.rest, " \t\r\n\f\v", &save); opt;
           opt = strtok_r(nullptr, " \t\r\n\f\v", &save)) {
        if (strcmp(opt, "NZ") == 0)
          nz = true;
        else if (strcmp(opt, "GZ") != 0 && strcmp(opt, "BZ2") != 0)
          log_message(4, "Unknown option %s for %s ignored", opt, name);
      }
      // The old stream belongs to data from another position, so it is dropped and compression
      // starts afresh at the new offset. The method must be 0 before select_tx_compression, which
      // chooses one only then. NZ from the remote skips that choice and the rest goes plain.
      if (s->z_tx_stream) compress_purge(s->z_tx_method, &s->z_tx_stream);
      s->z_tx_stream = nullptr;
      s->z_tx_held = 0;
      s->z_tx_method = 0;
      s->z_tx_comp = 0;
      s->z_tx_raw = 0;
      std::string extras;
      if (!nz) extras = select_tx_compression(s, cfg);
      msg_send_fmt(s, M_FILE, "%s %" PRIu64 " %" PRId64 " %" PRIu64 "%s", name, usize, utime,
                   static_cast<uint64_t>(offset), extras.c_str());
    }
  } else {
    // A link-status entry offered with offset -1.
    msg_send_fmt(s, M_FILE, "%s %" PRIu64 " %" PRId64 " %" PRIu64, s->tx.net_name.c_str(),
                 static_cast<uint64_t>(s->tx.size), static_cast<int64_t>(s->tx.mtime),
                 static_cast<uint64_t>(offset_ok ? offset : 0));
    // A remote asking at the very end accepts the status entry: an empty block is still to go out
    // and its M_GOT is awaited. The early return keeps s->tx and nd_addr in place for recv_GOT.
    if (offset_ok && offset == s->tx.size && s->tx.size >= 0 && (s->nd_mode & 1)) {
      s->send_empty_block = 1;
      s->waiting_got = 1;
      log_message(5, "Waiting for M_GOT");
      s->waiting_get = 0;
      return 1;
    }
    ND_set_status("", &s->tx.addr, s, cfg);
    s->tx.clear();
  }
  ND_set_status("", &s->nd_addr, s, cfg);
  clear_nd_addr(s);
  if (s->nd_mode & 1) {
    s->waiting_got = 0;
    log_message(9, "Don't waiting for M_GOT");
  }
  s->waiting_get = 0;
  return rc;
}

// A skip carries out no spool action, so the file and its flow line wait for a later session.
// Every waiting entry that matches is dropped, not just the first.
int recv_SKIP(session_state *s, char *args, int, config_set *cfg) {
  answer a;
  if (!parse_answer(s, args, 3, "M_SKIP", &a)) return 0;
  for (size_t i = 0; i < s->awaiting_got.size();) {
    if (!matches(s->awaiting_got[i], a)) {
      i++;
      continue;
    }
    s->skipped_any = 1;
    log_message(2, "%s skipped by remote", s->awaiting_got[i].net_name.c_str());
    s->nd_addr = s->awaiting_got[i].addr;
    s->awaiting_got.erase(s->awaiting_got.begin() + static_cast<long>(i));
    s->awaiting_got_len = static_cast<int>(s->awaiting_got.size());
  }
  if (matches(s->tx, a)) {
    s->skipped_any = 1;
    // With no file open, a match in s->tx is a link-status entry, which the remote may not skip.
    if (!s->tx_file) {
      log_message(1, "Cannot skip ND-status, session dropped");
      msg_send(s, M_ERR, "Cannot skip ND-status", nullptr);
      return 0;
    }
    close_tx(s);
    log_message(2, "%s skipped by remote", s->tx.net_name.c_str());
    s->tx.clear();
  }
  ND_set_status("", &s->nd_addr, s, cfg);
  clear_nd_addr(s);
  if ((s->nd_mode & 1) || (s->nr_mode & 2)) {
    s->waiting_get = 0;
    s->waiting_got = 0;
    log_message(9, "Don't waiting for M_GOT");
  }
  return 1;
}

// Entries with status 's' are deleted only when outcome is 's' too; others go regardless of it.
// The identity is checked again because the file may have been replaced since its M_GOT. The list
// is emptied in either case, and what was passed over simply stays on disk.
void process_kill_list(session_state *s, char outcome) {
  log_message(6, "processing kill list");
  for (const kill_entry &k : s->kill_list) {
    if (k.status == 's' && outcome != 's') continue;
    if (!files_of(s)->still_names(k.path, k.sent_as)) {
      log_message(2, "%s changed while it was sent, kept for a later session", k.path.c_str());
      continue;
    }
    files_of(s)->remove_sent(k.path);
  }
  s->kill_list.clear();
}
