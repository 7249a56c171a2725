// Handshake handlers on their own: what the remote's M_NUL texts and its
// M_OK do to the session.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/node.h"
#include "session/frames.h"
#include "session/phases.h"
#include "session/session.h"

namespace {

int nul(session_state *s, config_set *cfg, const char *text) {
  // The handler takes a writable buffer, so it gets a copy rather than the literal. The length
  // leaves out the terminating zero.
  std::string t = text;
  return recv_NUL(s, t.data(), static_cast<int>(t.size()), cfg);
}

TEST(RecvNul, VersionTexts) {
  // The numbers come from the quorx/ part, whatever program is named before it, and the minor one
  // is an integer: 2.15 gives 2 and 15. nr_bug depends on the whole quorv version: 0.9.3b sets it,
  // 0.9.3bc does not.
  struct Case {
    const char *text;
    int major, minor, nr_bug;
  } cases[] = {
      {"VER quorv/1.1a-109/Linux quorx/1.1", 1, 1, 0},
      {"VER quorv/0.9.3b/Linux quorx/1.0", 1, 0, 1},
      {"VER quorv/0.9.3/Linux quorx/1.0", 1, 0, 1},
      {"VER quorv/0.9/x quorx/1.0", 1, 0, 1},
      {"VER quorv/0.9.5/Linux quorx/1.0", 1, 0, 0},
      {"VER quorv/0.9.3bc/Linux quorx/1.0", 1, 0, 0},
      {"VER other/2.0 quorx/2.15", 2, 15, 0},
      {"VER no protocol here", 7, 7, 0},             // unchanged
      {"VER quorx/3", 7, 7, 0},                      // no dot: unchanged
      {"VER quorx/99999999999999999999.1", 1000000, 1, 0},  // saturates
  };
  config_set cfg;
  for (const auto &c : cases) {
    session_state s;
    // 7 appears in none of the texts, so finding it afterwards means that nothing was stored.
    s.remote_major = s.remote_minor = 7;
    // A text that cannot be parsed returns 1 as well: a bad version does not end the session.
    EXPECT_EQ(nul(&s, &cfg, c.text), 1);
    if (c.major != 7) {
      EXPECT_EQ(s.remote_major, c.major) << c.text;
      EXPECT_EQ(s.remote_minor, c.minor) << c.text;
    } else {
      EXPECT_EQ(s.remote_major, 7) << c.text;
    }
    EXPECT_EQ(s.remote_nr_bug, c.nr_bug) << c.text;
  }
}

TEST(RecvNul, OptionWordsAreCaseSensitiveAndWhole) {
  // Several fields collect bits: ND alone gives nd_mode 1 and NDA beside it makes 5, while GZ and
  // BZ2 together make z_remote 3. Words match only whole and in capitals, so NRX and nr have no
  // effect.
  struct Case {
    const char *text;
    int nr_mode, nd_mode, crypt, z_remote, extcmd;
  } cases[] = {
      {"OPT NR", 2, 0, 0, 0, 0},
      {"OPT ND NDA", 0, 5, 0, 0, 0},
      {"OPT EXTCMD CRYPT GZ BZ2", 0, 0, 2, 3, 1},
      {"OPT nr nd crypt gz", 0, 0, 0, 0, 0},
      {"OPT NRX NDAX GZIP", 0, 0, 0, 0, 0},
      {"OPT  NR   ND", 2, 1, 0, 0, 0},
      {"OPT NR\tND", 0, 0, 0, 0, 0},  // control characters are escaped before parsing
      {"OPTNR", 0, 0, 0, 0, 0},
  };
  config_set cfg;
  for (const auto &c : cases) {
    session_state s;
    nul(&s, &cfg, c.text);
    EXPECT_EQ(s.nr_mode, c.nr_mode) << c.text;
    EXPECT_EQ(s.nd_mode, c.nd_mode) << c.text;
    EXPECT_EQ(s.crypt, c.crypt) << c.text;
    EXPECT_EQ(s.z_remote, c.z_remote) << c.text;
    EXPECT_EQ(s.remote_extcmd, c.extcmd) << c.text;
  }
}

TEST(RecvNul, ChallengeOnlyForTheCallerThatWantsIt) {
  config_set cfg;
  auto node = std::make_unique<node_entry>();
  // The challenge is taken only with a called node, whose md is not -1, and without no_md5 in the
  // context. Any one of these failing leaves cram_challenge empty.
  struct Case {
    bool calling;
    int md;
    int no_md5;
    bool taken;
  } cases[] = {
      {true, 0, 0, true}, {true, 1, 0, true}, {true, -1, 0, false},
      {true, 0, 1, false}, {false, 0, 0, false},
  };
  for (const auto &c : cases) {
    session_state s;
    node->md = c.md;
    s.called_node = c.calling ? node.get() : nullptr;
    s.ctx.no_md5 = c.no_md5 != 0;
    nul(&s, &cfg, "OPT CRAM-MD5-0a1b");
    ASSERT_EQ(s.cram_challenge.has_value(), c.taken);
    if (c.taken) {
      // The hex digits are stored decoded, so "0a1b" becomes two bytes.
      EXPECT_EQ(*s.cram_challenge, (std::vector<unsigned char>{0x0a, 0x1b}));
    }
  }
}

TEST(RecvNul, TextsAreKeptCutAndSafe) {
  config_set cfg;
  session_state s;
  std::string longname = "SYS " + std::string(300, 'n');
  nul(&s, &cfg, longname.c_str());
  // Of the 300 characters sent, 120 are kept.
  EXPECT_EQ(s.remote_sysname, std::string(120, 'n'));
  nul(&s, &cfg, "ZYZ a\nfake log line");
  // A line feed kept as it came would let the remote start a line of its own in the log.
  EXPECT_EQ(s.remote_sysop.find('\n'), std::string::npos);
  nul(&s, &cfg, "FREQ");
  nul(&s, &cfg, "FREQ");
  // Claims are counted, not just flagged, so a repeated FREQ adds one more.
  EXPECT_EQ(s.freq_claims, 2);
}

TEST(RecvOk, NdModeAndSecurity) {
  config_set cfg;
  cfg.tzoff = -1;
  auto node = std::make_unique<node_entry>();
  // An nd_mode of 1 or 2 falls back to 0, while 3, 5 and 6 stay. auth becomes 1 only in the row
  // with no password and the text "non-secure"; with a password it is 2, even when the text ends
  // in that word.
  struct Case {
    const char *out_pwd;
    const char *text;
    int nd_in, nd_out;
    int auth;
    int crypt_in, crypt_out;
  } cases[] = {
      {"Pw", "secure", 1, 0, 2, 3, 0},      // no MD5: the cipher stays off
      {"Pw", "secure", 2, 0, 2, 0, 0},
      {"Pw", "secure", 3, 3, 2, 0, 0},
      {"Pw", "secure", 5, 5, 2, 0, 0},
      {"Pw", "secure", 6, 6, 2, 0, 0},
      {nullptr, "non-secure", 0, 0, 1, 3, 0},
      {"Pw", "x non-secure", 0, 0, 2, 0, 0},
  };
  for (const auto &c : cases) {
    session_state s;
    node->out_pwd = c.out_pwd;
    s.called_node = node.get();
    s.nd_mode = c.nd_in;
    s.crypt = c.crypt_in;
    std::string t = c.text;
    EXPECT_EQ(recv_OK(&s, t.data(), static_cast<int>(t.size()), &cfg), 1);
    // Only the low three bits are compared, so a handler that sets higher ones still passes.
    EXPECT_EQ(s.nd_mode & 7, c.nd_out) << c.nd_in;
    EXPECT_EQ(s.auth, c.auth) << c.text;
    EXPECT_EQ(s.crypt, c.crypt_out) << c.text;
    s.called_node = nullptr;
  }
}

TEST(RecvOk, CipherOnAfterMd5WithKeysOfBothDirections) {
  config_set cfg;
  auto node = std::make_unique<node_entry>();
  node->out_pwd = "Pw";
  session_state s;
  s.called_node = node.get();
  s.crypt = 3;
  // This is what differs from the table above, where the same crypt value of 3 falls to 0. With
  // MD5 login done it becomes 4, the state in which frames are enciphered.
  s.md5_auth = 1;
  std::string t = "secure";
  EXPECT_EQ(recv_OK(&s, t.data(), 6, &cfg), 1);
  EXPECT_EQ(s.crypt, 4);
  crypt_keys tx, rx;
  crypt_session_keys(&tx, &rx, "Pw", true);
  // The whole key state is compared, which holds only while no byte has been enciphered or
  // deciphered with it.
  EXPECT_EQ(memcmp(&s.keys_tx, &tx, sizeof tx), 0);
  EXPECT_EQ(memcmp(&s.keys_rx, &rx, sizeof rx), 0);
  s.called_node = nullptr;
}

// The handler trusts the gate: an answering side that is sent M_OK ends
// the session there, before and after its own login, and is not logged in
// by it.
TEST(RecvOk, AnsweringSideEndsTheSession) {
  config_set cfg;
  for (session_phase phase : {PHASE_OPENING, PHASE_AUTH, PHASE_LOGGED_IN}) {
    session_state s;
    s.phase = phase;
    std::string t = "secure";
    // Goes through phase_dispatch() and not recv_OK() directly, since the refusal depends on the
    // phase and the side. With no called_node the session is the answering one, and 0 means that
    // it ends.
    EXPECT_EQ(phase_dispatch(&s, M_OK, t.data(), 6, &cfg), 0) << phase_name(phase);
    EXPECT_EQ(s.auth, 0) << phase_name(phase);
    EXPECT_EQ(s.phase, phase) << phase_name(phase);
  }
}

}  // namespace
