// Hold files, try counters and polls.
#include "core/util.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"
#include "spool_fixture.h"

// Runs the hold, try-counter and poll calls on a scratch spool and checks both the file left on
// disk and the node entry in cfg. File names come from the hexadecimal net and node, so 2:5020/128
// is 139c0080. The try tests read the counters back as a counts pair, whose equality and printing
// let EXPECT_EQ compare and report both numbers at once. Hold and try state meet in the tests
// where enough failures write a hold file, which the marking scan later reads or deletes.
struct counts {
  int success, failure;
  bool operator==(const counts &o) const { return success == o.success && failure == o.failure; }
};

// Found by GoogleTest through argument lookup, so a failed comparison prints (1, 2) instead of raw
// bytes.
std::ostream &operator<<(std::ostream &os, const counts &c) {
  return os << "(" << c.success << ", " << c.failure << ")";
}

class HoldTest : public SpoolTest {
 protected:
  // Both counters start at zero, so the pair is defined even if the read stores nothing.
  counts read_try(const fido_addr &a) {
    counts c{};
    try_file_read(&a, &c.success, &c.failure, cfg.get());
    return c;
  }
};

TEST_F(HoldTest, HoldFileAndMark) {
  node_entry *n = add_node("2:5020/128");
  fido_addr a = addr("2:5020/128");
  outbound_hold_node(&a, 1800000000, cfg.get());
  EXPECT_EQ(get(out + "/139c0080.hld"), "1800000000");
  EXPECT_EQ(n->hold_until, 1800000000);
  EXPECT_TRUE(logged("holding 2:5020/128@fidonet ("));
  // Replaced, not appended.
  outbound_hold_node(&a, 1700000000, cfg.get());
  EXPECT_EQ(get(out + "/139c0080.hld"), "1700000000");
  // A hold that cannot be written leaves the node callable.
  node_entry *p = add_node("3:5020/128");
  fido_addr b = addr("3:5020/128");
  // Zone 3 belongs in out.003, which does not exist here, so the write fails and hold_until must
  // stay 0.
  outbound_hold_node(&b, 1800000000, cfg.get());
  EXPECT_TRUE(logged(root + "/out.003/139c0080.hld: No such file or directory"));
  EXPECT_EQ(p->hold_until, 0);
  // Unknown domain: only the log line.
  fido_addr x = addr("2:5020/128@othernet");
  outbound_hold_node(&x, 1800000000, cfg.get());
  EXPECT_TRUE(logged("holding 2:5020/128@othernet ("));
}

// A success clears the failures, so (0, 2) becomes (1, 0). From there two failures give (1, 2),
// and the third reaches tries = 3: the node is held and both counters go back to zero.
TEST_F(HoldTest, TrySequence) {
  cfg->tries = 3;
  cfg->hold = 600;
  node_entry *n = add_node("2:5020/128");
  fido_addr a = addr("2:5020/128");
  const std::string path = out + "/139c0080.try";
  struct step {
    bool failure;
    const char *text;
    counts want;
    bool held;
  } steps[] = {
      {true, "Connection refused", {0, 1}, false},
      {true, "Timeout!", {0, 2}, false},
      {false, "CONNECT/BND", {1, 0}, false},
      {true, "Cannot getaddrinfo", {1, 1}, false},
      {true, "Cannot getaddrinfo", {1, 2}, false},
      {true, "No route to host", {0, 0}, true},
      {false, "CONNECT/BND", {1, 0}, false},
  };
  for (const step &s : steps) {
    // Clears what an earlier step left, so the checks below see only this step's hold.
    n->hold_until = 0;
    unlink((out + "/139c0080.hld").c_str());
    // The clock may tick during the call, so the hold is checked against a range: 600 seconds
    // after this moment up to 600 after the check.
    time_t before = corrected_time();
    if (s.failure)
      try_record_failure(&a, s.text, 1, cfg.get());
    else
      try_record_success(&a, s.text, cfg.get());
    EXPECT_EQ(read_try(a), s.want) << s.text;
    std::string file = get(path);
    // Two 16-bit counters and a length byte come before the text; on a shorter file the substr
    // below would throw.
    ASSERT_GE(file.size(), 5u);
    EXPECT_EQ(file.substr(5), s.text);
    EXPECT_EQ((unsigned char)file[4], strlen(s.text));
    EXPECT_EQ(exists(out + "/139c0080.hld"), s.held) << s.text;
    if (s.held) {
      EXPECT_GE(n->hold_until, before + 600);
      EXPECT_LE(n->hold_until, corrected_time() + 600);
    } else {
      EXPECT_EQ(n->hold_until, 0);
    }
  }
}

TEST_F(HoldTest, TryFileFormat) {
  // Any count but zero keeps try files in use, and this one keeps the single failure further down
  // far from a hold.
  cfg->tries = 65535;
  fido_addr a = addr("2:5020/128");
  const std::string path = out + "/139c0080.try";
  std::string reason(300, 'r');
  try_file_write(&a, 0x1234, 0xabcd, reason.c_str(), cfg.get());
  std::string file = get(path);
  // 4 counter bytes, 1 length byte and all 300 characters: the length byte wraps, but the text is
  // not cut.
  ASSERT_EQ(file.size(), 305u);
  EXPECT_EQ(file.substr(0, 5), std::string("\x34\x12\xcd\xab\x2c", 5));  // 300 mod 256 = 44
  EXPECT_EQ(file.substr(5), reason);
  EXPECT_EQ(read_try(a), (counts{0x1234, 0xabcd}));
  // Short or missing files count as nothing.
  for (const std::string &bad : {std::string("\x01\x02\x03", 3), std::string()}) {
    put(path, bad);
    EXPECT_EQ(read_try(a), (counts{0, 0}));
  }
  unlink(path.c_str());
  EXPECT_EQ(read_try(a), (counts{0, 0}));
  // A failure after junk starts counting afresh.
  put(path, "\xff");
  try_record_failure(&a, "x", 4, cfg.get());
  EXPECT_EQ(read_try(a), (counts{0, 1}));
}

TEST_F(HoldTest, NoTryCounting) {
  cfg->tries = 0;
  fido_addr a = addr("2:5020/128");
  try_record_failure(&a, "Timeout!", 4, cfg.get());
  try_record_success(&a, "CONNECT/BND", cfg.get());
  try_file_write(&a, 1, 1, "x", cfg.get());
  EXPECT_FALSE(exists(out + "/139c0080.try"));
  // An existing one is not changed either.
  put(out + "/139c0080.try", std::string("\x01\x00\x02\x00\x00", 5));
  // With tries at zero the file can still be read, but a failure does not turn (1, 2) into (1, 3).
  try_record_failure(&a, "Timeout!", 4, cfg.get());
  EXPECT_EQ(read_try(a), (counts{1, 2}));
}

// One failure is enough to hold, and a hold of 0 seconds has run out by the time of the scan,
// which deletes the file. The waiting .out then makes the node the one to call.
TEST_F(HoldTest, HoldZeroIsCallableAgain) {
  cfg->tries = 1;
  cfg->hold = 0;
  add_node("2:5020/128");
  fido_addr a = addr("2:5020/128");
  put(out + "/139c0080.out");
  try_record_failure(&a, "Timeout!", 1, cfg.get());
  EXPECT_TRUE(exists(out + "/139c0080.hld"));
  // With QUEUE_MARKING this clears the marks on the nodes; there is no list to free.
  queue_free(QUEUE_MARKING, cfg.get());
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_FALSE(exists(out + "/139c0080.hld"));
  EXPECT_EQ(outbound_pick_node(cfg.get()), node("2:5020/128"));
}

TEST_F(HoldTest, PollsFromTheCommandLine) {
  // A node without an entry gets one with host "*".
  EXPECT_EQ(node("2:5020/128"), nullptr);
  EXPECT_EQ(outbound_poll_node("2:5020/128", cfg.get()), 1);
  ASSERT_NE(node("2:5020/128"), nullptr);
  EXPECT_EQ(node("2:5020/128")->hosts, "*");
  EXPECT_TRUE(exists(out + "/139c0080.dlo"));
  EXPECT_TRUE(logged("creating a poll for 2:5020/128@fidonet (`d' flavour)"));
  // A short address is completed from ours; an existing poll is kept.
  put(out + "/139c0081.dlo", "/file\n");
  EXPECT_EQ(outbound_poll_node("129", cfg.get()), 1);
  EXPECT_EQ(get(out + "/139c0081.dlo"), "/file\n");
  // A listed node keeps its entry.
  add_node("2:5020/130", "host.example");
  EXPECT_EQ(outbound_poll_node("2:5020/130", cfg.get()), 1);
  EXPECT_EQ(node("2:5020/130")->hosts, "host.example");
  // Text that is no address creates nothing.
  for (const char *bad : {"not-an-address", "2:5020/ 128", "", "2:128"}) {
    EXPECT_EQ(outbound_poll_node(bad, cfg.get()), 0) << bad;
    EXPECT_TRUE(logged(std::string("`") + bad + "' cannot be parsed as a Fido-style address"))
        << bad;
  }
  // This address parses, so the refusal comes later, from the domain that has no outbound.
  EXPECT_EQ(outbound_poll_node("2:5020/128@othernet", cfg.get()), 0);
  EXPECT_TRUE(logged("othernet: unknown domain"));
}
