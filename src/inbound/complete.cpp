// Placement of completed files in the inbound.
//
// The data file of a finished transfer is renamed to its final name, never
// over an existing file unless an overwrite mask names it (and never for
// mail packets or bundles, which a tosser may not have read yet).  When the
// name is taken the next collision name is tried; a failure keeps the data
// in the temporary pair, to be completed by a later session.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "inbound/inbound.h"

namespace {

// Moves the data of a finished transfer to its final name and books it on the session.
// complete_received_file finds the temporary data, derives the target and then takes one of two
// ways: overwriting, which retries the same name, or collision names, which move on to another.
// For a packet on the second way, check_pkthdr may first change the target's extension. Totals are
// updated only after the data has been placed; the errors accepted here are those worth another
// try.
bool retryable(int e) { return e == EEXIST || e == EACCES || e == EAGAIN || e == EBUSY; }

// A directory that refuses every name would otherwise walk the whole
// counter space; a few refusals in a row that are not "name taken" end it.
constexpr int MAX_REFUSALS = 11;

// Through the data file's descriptor when it is still open.
void set_file_time(const std::string &path, int fd, time_t t) {
  struct timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // A failure is logged and nothing more, so a wrong time does not hold up the placement.
  int rc = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, path.c_str(), times, 0);
  if (rc != 0) log_message(1, "touch %s: %s", path.c_str(), strerror(errno));
}

// Renames with the collision loop; 1 placed, 0 failed (logged).
int place_with_collisions(const xfer_file *x, const std::string &data, collision_names &names) {
  int refusals = 0;
  for (;;) {
    // Fetched anew in each round, because advance moves on to another name.
    const std::string &target = names.path();
    if (place_file(data.c_str(), target.c_str()) == 0) {
      log_message(2, "%s -> %s", x->net_name.c_str(), target.c_str());
      return 1;
    }
    // Saved at once, since logging may change errno.
    int e = errno;
    if (!retryable(e)) {
      log_message(1, "cannot rename %s to it's realname: %s! (data stored in %s)",
                  x->net_name.c_str(), strerror(e), data.c_str());
      return 0;
    }
    log_message(2, "error renaming `%s' to `%s': %s", x->net_name.c_str(), target.c_str(),
                strerror(e));
    // A taken name does not count, so a long run of existing files is walked through. Other
    // refusals add up, and the eleventh gives up.
    if (e != EEXIST && ++refusals >= MAX_REFUSALS) {
      log_message(1, "cannot rename %s to it's realname: %s! (data stored in %s)",
                  x->net_name.c_str(), strerror(e), data.c_str());
      return 0;
    }
    if (!names.advance()) {
      log_message(1, "cannot rename %s to it's realname! (data stored in %s)",
                  x->net_name.c_str(), data.c_str());
      return 0;
    }
  }
}

// Keeps to one name for up to eleven tries without a pause; a lasting error ends it at the first.
int place_overwriting(const xfer_file *x, const std::string &data, const std::string &target) {
  for (int attempt = 1; attempt <= 11; attempt++) {
    struct stat st;
    // Has to be asked before the rename, as afterwards the target exists in either case. It serves
    // the log line only.
    bool overwritten = lstat(target.c_str(), &st) == 0;
    if (replace_file(data.c_str(), target.c_str()) == 0) {
      log_message(1, "%s -> %s%s", x->net_name.c_str(), target.c_str(),
                  overwritten ? " (overwrited)" : "");
      return 1;
    }
    int e = errno;
    if (!retryable(e) || attempt == 11) {
      log_message(1, "cannot rename %s to it's realname: %s! (data stored in %s)",
                  x->net_name.c_str(), strerror(e), data.c_str());
      return 0;
    }
  }
  return 0;
}

bool overwrite_allowed(const char *net_name, const config_set *cfg) {
  // Tested before the masks, so even a mask that matches everything leaves mail alone.
  if (is_packet(net_name) || is_arcmail(net_name)) return false;
  for (const std::string &mask : cfg->overwrite)
    if (wildcard_match(mask.c_str(), net_name, 1)) return true;
  return false;
}

}  // namespace

// Returns 1 when the file is in the inbound and 0 when it is not; on 0 the session's counters and
// the callback are left untouched.
int complete_received_file(xfer_file *x, inbound_view *s, config_set *cfg,
                           const placed_fn &placed) {
  std::string data;
  if (find_tmp_pair(&data, x, s, cfg, false) != 1) {
    log_message(1, "missing tmp file for %s!", x->net_name.c_str());
    return 0;
  }
  const char *name = x->net_name.c_str();
  std::string target = inbound_name(name, s->inbound_dir.c_str(), cfg->inboundcase);
  int moved;
  if (!overwrite_allowed(name, cfg)) {
    // Must run before collision_names is built, which starts from the target. The result is not
    // needed: a failed check changes the extension, but the file is still placed.
    if (is_packet(name)) check_pkthdr(s, name, data.c_str(), target, cfg);
    bool mail = is_packet(name) || is_tic(name) || is_arcmail(name) || is_request(name);
    collision_names names(target, cfg->rename_style, mail);
    // Done before the rename, so the file does not show up under its final name with the wrong
    // time.
    set_file_time(data, x->open_fd, x->mtime);
    moved = place_with_collisions(x, data, names);
    // The name that was finally free, which the callback needs.
    target = names.path();
  } else {
    moved = place_overwriting(x, data, target);
  }
  if (!moved) {
    // The data stays in its pair for a later session, which finds it by
    // its description.
    describe_rx_pair(s, x, true);
    return 0;
  }

  tmp_pair_placed(s, x, data);
  if (!target.empty() && placed) placed(target.c_str());
  // Lowered after the callback, which therefore still sees the count including this request.
  if (s->freq_claims != 0 && is_request(name)) s->freq_claims--;

  s->bytes_rcvd += static_cast<uint64_t>(x->size);
  s->files_rcvd++;
  time_t secs = time(nullptr) - x->start;
  // Within the same second the size itself serves as the rate, which avoids dividing by zero; 3000
  // bytes in 2 seconds give 1500.
  double cps = secs > 0 ? static_cast<double>(x->size) / static_cast<double>(secs)
                        : static_cast<double>(x->size);
  char addr[FIDO_ADDR_TEXT_MAX + 1] = "?";
  if (!s->remote_akas.empty()) fido_addr_format(addr, &s->remote_akas[0]);
  log_message(2, "rcvd: %s (%" PRIu64 ", %.2f CPS, %s)", name, static_cast<uint64_t>(x->size),
              cps, addr);
  return 1;
}

// Compares the sender address in a packet header with the addresses the remote presented. Returns
// 1 when it matches or no check is due; on 0 the target has got the configured suffix, provided it
// had an extension.
int check_pkthdr(inbound_view *s, const char *net_name, const char *data_path,
                 std::string &target, config_set *cfg) {
  if (cfg->check_pkthdr_suffix.empty()) return 1;
  bool known = false, forced = false;
  int total = std::min(s->remote_aka_total, static_cast<int>(s->remote_akas.size()));
  for (int i = 0; i < total; i++) {
    node_entry *n = find_node(&s->remote_akas[i], cfg);
    if (!n) continue;
    if (n->addr.zone > 0) known = true;
    // One exempt address is enough, even if an earlier one asked for the check.
    if (n->hc == -1) return 1;
    if (n->hc == 1) forced = true;
  }
  if (!forced) {
    int c = cfg->check_pkthdr_classes;
    // Without a forced check, the configured class decides: a class that does not fit this session
    // means no check.
    if (c == 0 || (c == ACLASS_SECURE && s->auth != 2) || (c == ACLASS_UNSECURE && s->auth == 2) ||
        (c == ACLASS_LISTED && !known) || (c == ACLASS_UNLISTED && known))
      return 1;
  }
  bool passed = false;
  FILE *fp = fopen(data_path, "rbe");
  if (!fp) {
    log_message(1, "can't open file %s: %s, header check failed for %s", data_path,
                strerror(errno), net_name);
  } else {
    unsigned char hdr[PKT_HEADER_SIZE];
    size_t got = fread(hdr, 1, sizeof hdr, fp);
    // Read before fclose can change errno; zero later tells a short file from a read error.
    int e = ferror(fp) ? errno : 0;
    fclose(fp);
    if (got != sizeof hdr) {
      log_message(1, "file %s read error: %s, header check failed for %s", data_path,
                  e ? strerror(e) : "short file", net_name);
    } else {
      int zone, net, node, point;
      if (!pkt_header_read(hdr, &zone, &net, &node, &point, nullptr, nullptr, nullptr, nullptr)) {
        log_message(1, "pkt %s version is %d, expected 2; header check failed", net_name,
                    hdr[18] | (hdr[19] << 8));
      } else {
        log_message(5, "pkt addr is %d:%d/%d.%d for %s", zone, net, node, point, net_name);
        for (int i = 0; i < total && !passed; i++) {
          const fido_addr &a = s->remote_akas[i];
          // A negative zone, net or point in the header matches anything, while the node must be
          // equal. Net 5020, node 10 with zone and point -1 fits 2:5020/10.3.
          passed = a.node == node && (zone < 0 || a.zone == zone) && (net < 0 || a.net == net) &&
                   (point < 0 || a.point == point);
        }
        if (passed) return 1;
        log_message(1, "bad pkt addr: %d:%d/%d.%d (file %s)", zone, net, node, point, net_name);
      }
    }
  }
  size_t slash = target.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = target.rfind('.');
  // A dot in a directory name, or one that starts the file name, is not an extension, so the
  // target stays as it is.
  if (dot == std::string::npos || dot <= start) return 0;
  size_t old_len = target.size() - dot - 1;
  // Cut to the length of the old extension: for "pkt", a suffix "badmail" gives "bad".
  std::string ext = cfg->check_pkthdr_suffix.substr(0, old_len);
  sanitize_name(ext);
  target.replace(dot + 1, std::string::npos, ext);
  return 0;
}
