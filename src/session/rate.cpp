// Throughput limits: session limits from the remote's node entries, the
// per-file limit from the limit-rate rules, and the moving-average check
// the session loop asks before each wait.
#include "session/rate.h"

#include <cinttypes>
#include <cstdio>

#include "config/config.h"
#include "core/log.h"
#include "core/util.h"
#include "session/session.h"

// Only exact multiples are shortened, so no digits are lost: 2048 gives "2k", 3145728 gives "3M",
// but 1500 stays "1500". A negative value is a percentage, so -50 gives "50%".
std::string rate_log_text(int64_t v) {
  char buf[32];
  if (v == 0) return "-";
  if (v < 0)
    snprintf(buf, sizeof buf, "%" PRId64 "%%", -v);
  else if (v % 1048576 == 0)
    snprintf(buf, sizeof buf, "%" PRId64 "M", v / 1048576);
  else if (v < 1024 || v % 1024 != 0)
    snprintf(buf, sizeof buf, "%" PRId64, v);
  else
    snprintf(buf, sizeof buf, "%" PRId64 "k", v / 1024);
  return buf;
}

// Zero from one address lifts the limit for the whole session. Otherwise the lowest percentage and
// the lowest cps are kept side by side, a 0 in the accumulator meaning that none has been seen
// yet.
void rate_session_merge(rate_session_acc *acc, int v) {
  if (v == 0) {
    acc->unlimited = true;
  } else if (v < 0) {
    if (acc->pct == 0 || -v < acc->pct) acc->pct = -v;
  } else {
    if (acc->cps == 0 || v < acc->cps) acc->cps = v;
  }
}

void rate_session_finish(rate_session_acc *acc, rate_limiter *rl, bool have_defnode,
                         int defnode_v, bool sending) {
  if (acc->unlimited) {
    // Cleared even when other addresses set limits, and defnode is then not consulted.
    acc->cps = acc->pct = 0;
  } else if (acc->cps == 0 && acc->pct == 0 && have_defnode) {
    if (defnode_v < 0) acc->pct = -defnode_v;
    else if (defnode_v > 0) acc->cps = defnode_v;
  }
  rl->session_cps = acc->cps;
  rl->session_pct = acc->pct;
  if (rl->session_cps || rl->session_pct)
    log_message(7, sending ? "Session send rate limit is %s cps or %d%%"
                           : "Session recv rate limit is %s cps or %d%%",
                rate_log_text(rl->session_cps).c_str(), rl->session_pct);
}

void rate_setup_file(session_state *s, config_set *cfg, rate_limiter *rl, const char *net_name) {
  // Listed with auth 2 gives 1 | 4 = 5; a rule applies when it shares at least one of these bits,
  // and the first one whose mask also matches decides.
  int classes = (s->remote_listed ? 1 : 2) | (s->auth == 2 ? 4 : 8);
  // Without a matching rule the file gets 100% of the session cps, or no limit if there is none.
  int r = -100;
  for (const auto &rule : cfg->limit_rate) {
    if ((rule.classes & classes) && wildcard_match(rule.mask.c_str(), net_name, 1)) {
      log_message(7, "%s matches rate limit mask %s", net_name, rule.mask.c_str());
      r = rule.rate;
      break;
    }
  }
  uint32_t limit;
  // A positive rule is scaled by the session percentage: 20000 at 50% gives 10000. A negative one
  // is a share of the session cps: -50 of 30000 gives 15000. The products are formed in 64 bits so
  // that they cannot wrap before the division.
  if (r == 0)
    limit = 0;
  else if (r > 0)
    limit = rl->session_pct ? static_cast<uint32_t>(static_cast<uint64_t>(r) * static_cast<uint32_t>(rl->session_pct) / 100)
                            : static_cast<uint32_t>(r);
  else
    limit = rl->session_cps ? static_cast<uint32_t>(static_cast<uint64_t>(-static_cast<int64_t>(r)) *
                                                    static_cast<uint32_t>(rl->session_cps) / 100)
                            : 0;
  rl->limit = limit;
  if (limit)
    log_message(3, "rate limit for %s is %d cps", net_name, static_cast<int>(limit));
  else
    log_message(5, "rate for %s is unlimited", net_name);
  // Makes the next rate_check_at start a new average for this file.
  rl->last_sec = rl->last_usec = 0;
}

// Figures for the log, kept inside the range of the conversion.
static unsigned cps_shown(double v) {
  // Written as a negation so that NaN is caught too; converting it, or a value out of range, to
  // unsigned is undefined.
  if (!(v >= 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<unsigned>(v);
}

// Only ever shortens the wait, so an earlier deadline already in tv stands.
static void lower_timeout(struct timeval *tv, uint64_t pause_us) {
  int64_t sec = static_cast<int64_t>(pause_us / 1000000);
  int64_t usec = static_cast<int64_t>(pause_us % 1000000);
  if (tv->tv_sec > sec || (tv->tv_sec == sec && tv->tv_usec > usec)) {
    tv->tv_sec = static_cast<time_t>(sec);
    tv->tv_usec = static_cast<suseconds_t>(usec);
  }
}

int rate_check_at(rate_limiter *rl, struct timeval *tv, int64_t now_sec, int64_t now_usec) {
  if (rl->limit == 0) return 0;
  bool reset = rl->last_sec == 0 && rl->last_usec == 0;
  if (!reset && (now_sec < rl->last_sec || (now_sec == rl->last_sec && now_usec < rl->last_usec))) {
    log_message(3, "System time steps back, reset rate-limiting");
    reset = true;
  }
  if (reset) {
    rl->last_sec = now_sec;
    rl->last_usec = now_usec;
    rl->window = 0;
    rl->avg_cps = 0;
    return 0;
  }
  // No time has passed, so a rate would divide by zero. The byte count itself is compared with the
  // limit and kept for the next measurement.
  if (now_sec == rl->last_sec && now_usec == rl->last_usec) {
    if (rl->bytes <= rl->limit) return 0;
    lower_timeout(tv, 100000);
    return 1;
  }
  int64_t e64 = (now_sec - rl->last_sec) * 1000000 + (now_usec - rl->last_usec);
  // The interval is kept in 32 bits; a longer gap is as good as a full window.
  uint32_t e = e64 > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(e64);
  double current = static_cast<double>(rl->bytes) * 1000000.0 / static_cast<double>(e);
  rl->last_sec = now_sec;
  rl->last_usec = now_usec;
  rl->bytes = 0;
  const uint32_t full = 10000000;
  if (rl->window >= full) {
    // The new interval displaces an equal share of the old average: 2 s at 2000 cps after an
    // average of 1000 gives (2000 * 2 + 1000 * 8) / 10 = 1200.
    if (e >= full)
      rl->avg_cps = current;
    else
      rl->avg_cps = (current * e + rl->avg_cps * (full - e)) / full;
  } else {
    // Until the window is full, each part weighs as long as it lasted; after a reset the window is
    // 0 and the average is simply the current rate.
    rl->avg_cps = (current * e + rl->avg_cps * rl->window) / (static_cast<double>(rl->window) + e);
    // Added in 64 bits, since e may be close to the 32-bit maximum.
    uint64_t w = static_cast<uint64_t>(rl->window) + e;
    rl->window = w > full ? full : static_cast<uint32_t>(w);
  }
  log_message(9, "current cps is %u, avg. cps is %u", cps_shown(current), cps_shown(rl->avg_cps));
  if (rl->avg_cps <= rl->limit) return 0;
  // The pause grows with the excess: a full window averaging 1200 against a limit of 1000 gives
  // 2000000 + 1000 microseconds, about 2 s.
  double pause = rl->window * (rl->avg_cps / rl->limit - 1) + 1000;
  lower_timeout(tv, static_cast<uint64_t>(pause));
  return 1;
}

int rate_check(rate_limiter *rl, struct timeval *tv) {
  // Tested here as well, so that an unlimited transfer does not read the clock.
  if (rl->limit == 0) return 0;
  struct timeval now;
  time_of_day(&now);
  return rate_check_at(rl, tv, now.tv_sec, now.tv_usec);
}
