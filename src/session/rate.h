// Per-direction throughput limits of a session: a moving average of bytes
// per second over a window of up to ten seconds.
#pragma once

#include <cstdint>
#include <string>
#include <sys/time.h>

struct config_set;
struct session_state;

struct rate_limiter {
  uint32_t limit = 0;         // bytes per second for the current file; 0 none
  int32_t session_cps = 0;    // session limit, bytes per second; 0 none
  int32_t session_pct = 0;    // session limit, percent; 0 none
  int64_t last_sec = 0;       // last measurement; both 0 = none yet
  int64_t last_usec = 0;
  uint64_t bytes = 0;         // moved since the last measurement
  double avg_cps = 0;
  uint32_t window = 0;        // microseconds the average covers, <= 10000000
};

// Accumulates the session limit of one direction over the accepted
// addresses; rate_session_finish applies defnode and logs.
struct rate_session_acc {
  int32_t cps = 0;
  int32_t pct = 0;
  bool unlimited = false;
};
void rate_session_merge(rate_session_acc *acc, int v);
void rate_session_finish(rate_session_acc *acc, rate_limiter *rl, bool have_defnode,
                         int defnode_v, bool sending);

// Text form of a rate value for log lines.
std::string rate_log_text(int64_t v);

// Fixes the limit for one file by the limit-rate rules.
void rate_setup_file(session_state *s, config_set *cfg, rate_limiter *rl,
                     const char *net_name);

// 0: go on; 1: pause this direction, *tv lowered to the pause when shorter.
int rate_check(rate_limiter *rl, struct timeval *tv);

// Same, with the clock given (for tests): now in seconds and microseconds.
int rate_check_at(rate_limiter *rl, struct timeval *tv, int64_t now_sec, int64_t now_usec);
