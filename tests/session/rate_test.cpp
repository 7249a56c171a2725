// Rate limits: session limits from node entries, per-file limits from the
// limit-rate rules, and the moving-average pauses.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "config/config.h"
#include "session/rate.h"
#include "session/session.h"

namespace {

TEST(RateText, Forms) {
  struct Case {
    long long v;
    const char *text;
  } cases[] = {{0, "-"},          {-50, "50%"},       {1048576, "1M"}, {3145728, "3M"},
               {8192, "8k"},      {1000, "1000"},     {1025, "1025"},  {512, "512"},
               {1024, "1k"},      {-100, "100%"}};
  for (const auto &c : cases) EXPECT_EQ(rate_log_text(c.v), c.text) << c.v;
}

TEST(RateSession, MergeOfAcceptedAddresses) {
  struct Case {
    std::vector<int> values;
    bool defnode;
    int def;
    int cps, pct;
  } cases[] = {
      {{8192}, false, 0, 8192, 0},
      {{8192, 4096}, false, 0, 4096, 0},
      {{8192, 0, 4096}, true, 1000, 0, 0},  // one unlimited address lifts it all
      {{-50, -30}, false, 0, 0, 30},
      {{-100, 2048}, false, 0, 2048, 100},
      {{}, true, 1000, 1000, 0},             // nothing listed: defnode's value
      {{}, true, -20, 0, 20},
      {{}, false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    rate_session_acc acc;
    for (int v : c.values) rate_session_merge(&acc, v);
    rate_limiter rl;
    rate_session_finish(&acc, &rl, c.defnode, c.def, true);
    EXPECT_EQ(rl.session_cps, c.cps);
    EXPECT_EQ(rl.session_pct, c.pct);
  }
}

TEST(RateFile, LimitFromRulesAndSessionLimit) {
  config_set cfg;
  rate_limit_entry pkt;
  pkt.mask = "*.PKT";
  pkt.classes = -1;
  pkt.rate = -50;
  cfg.limit_rate.push_back(pkt);
  rate_limit_entry sec;
  sec.mask = "*.zip";
  sec.classes = 4;  // secure only
  sec.rate = 1000;
  cfg.limit_rate.push_back(sec);
  struct Case {
    int session_cps, session_pct, auth;
    const char *name;
    unsigned limit;
  } cases[] = {
      {8192, 0, 2, "a.bin", 8192},       // no rule: 100% of the session limit
      {8192, 0, 2, "0000ffff.pkt", 4096},
      {0, 100, 2, "x.zip", 1000},        // bytes rule scaled by the session percentage
      {0, 50, 2, "x.zip", 500},
      {0, 0, 2, "x.zip", 1000},
      {0, 0, 1, "x.zip", 0},             // rule is for secure sessions only
      {0, 0, 2, "a.bin", 0},
  };
  for (const auto &c : cases) {
    session_state s;
    s.auth = c.auth;
    rate_limiter rl;
    rl.session_cps = c.session_cps;
    rl.session_pct = c.session_pct;
    rl.last_sec = 5;
    rate_setup_file(&s, &cfg, &rl, c.name);
    EXPECT_EQ(rl.limit, c.limit) << c.name;
    EXPECT_EQ(rl.last_sec, 0);
  }
}

TEST(RateCheck, PausesFromTheMovingAverage) {
  rate_limiter rl;
  rl.limit = 1000;
  timeval tv{300, 0};
  // the first call only starts the measurement
  EXPECT_EQ(rate_check_at(&rl, &tv, 100, 0), 0);
  // same instant with more bytes than the limit: a tenth of a second
  rl.bytes = 5000;
  EXPECT_EQ(rate_check_at(&rl, &tv, 100, 0), 1);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 100000);
  // ten seconds at twice the limit: the window is full, pause 10 s + 1 ms
  rl.bytes = 20000;
  tv = {300, 0};
  EXPECT_EQ(rate_check_at(&rl, &tv, 110, 0), 1);
  EXPECT_EQ(rl.window, 10000000u);
  EXPECT_EQ(tv.tv_sec, 10);
  EXPECT_EQ(tv.tv_usec, 1000);
  // a shorter timeout is kept
  rl.bytes = 20000;
  rl.avg_cps = 0;
  tv = {2, 0};
  EXPECT_EQ(rate_check_at(&rl, &tv, 120, 0), 1);
  EXPECT_EQ(tv.tv_sec, 2);
  // under the limit: go on
  rl.bytes = 10;
  rl.avg_cps = 0;
  tv = {300, 0};
  EXPECT_EQ(rate_check_at(&rl, &tv, 130, 0), 0);
  // the clock stepping back restarts the measurement
  rl.bytes = 99999;
  EXPECT_EQ(rate_check_at(&rl, &tv, 50, 0), 0);
  EXPECT_EQ(rl.window, 0u);
  EXPECT_EQ(rl.last_sec, 50);
}

TEST(RateCheck, NoLimitNeverPauses) {
  rate_limiter rl;
  rl.bytes = 1u << 30;
  timeval tv{300, 0};
  EXPECT_EQ(rate_check_at(&rl, &tv, 1, 0), 0);
  EXPECT_EQ(rate_check_at(&rl, &tv, 1, 0), 0);
  EXPECT_EQ(tv.tv_sec, 300);
}

}  // namespace
