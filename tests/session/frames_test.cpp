// The frame queue and the sender: bytes on the wire, coalescing, data
// blocks, the cipher applied at queue time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "session/digest.h"
#include "session/frames.h"
#include "session/session.h"

namespace {

struct SenderFixture : ::testing::Test {
  config_set cfg;
  session_state s;
  int peer = -1;

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    s.sock_in = s.sock_out = sv[0];
    peer = sv[1];
    s.config = &cfg;
    s.out_buf.assign(SESSION_BUF_SIZE, 0);
    s.z_tx_inbuf.assign(Z_STAGING_SIZE, 0);
    cfg.oblksize = 4096;
  }
  void TearDown() override {
    close(s.sock_in);
    close(peer);
    if (s.tx.fp) fclose(s.tx.fp);
  }

  // Runs the sender until it has nothing left; returns what the peer got.
  std::vector<unsigned char> pump() {
    std::vector<unsigned char> got;
    for (int i = 0; i < 100000; i++) {
      bool busy = !s.msg_queue.empty() || s.out_left > 0 || s.tx.fp || s.send_empty_block;
      if (!busy) break;
      int rc = send_next(&s, &cfg);
      EXPECT_NE(rc, 0);
      if (rc == 0) break;
      unsigned char buf[65536];
      ssize_t n;
      while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
    }
    unsigned char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
    return got;
  }
};

std::vector<unsigned char> bytes(std::initializer_list<int> v) {
  return std::vector<unsigned char>(v.begin(), v.end());
}

// Splits a stream into (is command, payload length) pairs.
std::vector<std::pair<bool, int>> frames_of(const std::vector<unsigned char> &b) {
  std::vector<std::pair<bool, int>> out;
  size_t i = 0;
  while (i + 2 <= b.size()) {
    int len = (b[i] & 0x7F) * 256 + b[i + 1];
    out.emplace_back((b[i] & 0x80) != 0, len);
    i += 2 + static_cast<size_t>(len);
  }
  EXPECT_EQ(i, b.size());
  return out;
}

TEST_F(SenderFixture, QueuedFramesHaveTheirWireForm) {
  struct Case {
    int id;
    const char *t1, *t2;
    std::vector<unsigned char> wire;
  } cases[] = {
      {M_EOB, nullptr, nullptr, bytes({0x80, 0x01, 0x05})},
      {M_NUL, "", "", bytes({0x80, 0x01, 0x00})},
      {M_OK, "sec", "ure", bytes({0x80, 0x07, 0x04, 's', 'e', 'c', 'u', 'r', 'e'})},
      {M_SKIP, "a", nullptr, bytes({0x80, 0x02, 0x0A, 'a'})},
  };
  for (const auto &c : cases) {
    session_state t;
    msg_send(&t, c.id, c.t1, c.t2);
    ASSERT_EQ(t.msg_queue.size(), 1u);
    const auto &e = t.msg_queue[0];
    EXPECT_EQ(e.frame_len, static_cast<int>(c.wire.size()));
    EXPECT_EQ(std::vector<unsigned char>(e.frame.begin(), e.frame.begin() + e.frame_len), c.wire);
    EXPECT_EQ(e.frame[e.frame_len], 0);
    EXPECT_EQ(t.batch_msgs, 1);
  }
}

TEST_F(SenderFixture, FormattedTextIsCutTo339) {
  std::string longtext(400, 'x');
  msg_send_fmt(&s, M_NUL, "%s", longtext.c_str());
  ASSERT_EQ(s.msg_queue.size(), 1u);
  EXPECT_EQ(s.msg_queue[0].frame_len, 2 + 1 + 339);
}

TEST_F(SenderFixture, CommandFramesAreCoalescedInQueueOrder) {
  msg_send(&s, M_NUL, "SYS one", nullptr);
  msg_send(&s, M_ADR, " 2:5020/1", nullptr);
  msg_send(&s, M_EOB, nullptr, nullptr);
  // one call fills the buffer, the next one writes it
  EXPECT_EQ(send_next(&s, &cfg), 1);
  EXPECT_TRUE(s.msg_queue.empty());
  EXPECT_EQ(s.out_left, 10 + 12 + 3);
  auto got = pump();
  std::vector<unsigned char> want = {0x80, 0x08, 0x00};
  for (char c : std::string("SYS one")) want.push_back(static_cast<unsigned char>(c));
  want.insert(want.end(), {0x80, 0x0A, 0x01});
  for (char c : std::string(" 2:5020/1")) want.push_back(static_cast<unsigned char>(c));
  want.insert(want.end(), {0x80, 0x01, 0x05});
  EXPECT_EQ(got, want);
}

TEST_F(SenderFixture, FrameThatDoesNotFitWaitsForTheNextFill) {
  std::string big(20000, 'a');
  msg_send(&s, M_NUL, big.c_str(), nullptr);
  msg_send(&s, M_NUL, big.c_str(), nullptr);
  EXPECT_EQ(send_next(&s, &cfg), 1);
  EXPECT_EQ(s.out_left, 20003);
  EXPECT_EQ(s.msg_queue_len, 2);  // the second one is still queued
  auto got = pump();
  auto f = frames_of(got);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].second, 20001);
  EXPECT_EQ(f[1].second, 20001);
  EXPECT_EQ(s.msg_queue_len, 0);
}

TEST_F(SenderFixture, LongestCommandFrameStillLeaves) {
  // a payload of 32767 bytes is legal on the wire and must not stall the queue
  std::string big(32766, 'b');
  msg_send(&s, M_NUL, big.c_str(), nullptr);
  msg_send(&s, M_EOB, nullptr, nullptr);
  auto f = frames_of(pump());
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].second, 32767);
  EXPECT_EQ(f[1].second, 1);
}

struct FileCase {
  int size;
  int oblksize;
  std::vector<int> blocks;
};

class DataBlocks : public SenderFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DataBlocks, FileGoesOutInBlocksAndAwaitsConfirmation) {
  const FileCase &c = GetParam();
  cfg.oblksize = c.oblksize;
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  for (int i = 0; i < c.size; i++) fputc(i & 0xFF, fp);
  rewind(fp);
  s.tx.fp = fp;
  s.tx.size = c.size;
  s.tx.net_name = "file.bin";
  s.nd_mode = 1;
  auto got = pump();
  std::vector<int> lens;
  for (auto &f : frames_of(got)) {
    EXPECT_FALSE(f.first);
    lens.push_back(f.second);
  }
  EXPECT_EQ(lens, c.blocks);
  EXPECT_EQ(s.tx.fp, nullptr);
  ASSERT_EQ(s.awaiting_got.size(), 1u);
  EXPECT_EQ(s.awaiting_got[0].net_name, "file.bin");
  EXPECT_EQ(s.waiting_got, 1);  // ND mode waits for M_GOT after each file
  // the payload bytes are the file's bytes
  size_t pos = 0;
  int k = 0;
  while (pos < got.size()) {
    int len = got[pos] * 256 + got[pos + 1];
    for (int i = 0; i < len; i++) ASSERT_EQ(got[pos + 2 + static_cast<size_t>(i)], (k++) & 0xFF);
    pos += 2 + static_cast<size_t>(len);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataBlocks,
                         ::testing::Values(FileCase{10000, 4096, {4096, 4096, 1808}},
                                           FileCase{0, 4096, {0}},
                                           FileCase{4096, 4096, {4096}},
                                           FileCase{300, 128, {128, 128, 44}}));

TEST_F(SenderFixture, CipherAppliesFromTheFrameQueuedAfterItWentOn) {
  msg_send(&s, M_OK, "secure", nullptr);  // queued before: goes out plain
  crypt_session_keys(&s.keys_tx, &s.keys_rx, "Pw", true);
  s.crypt = 4;
  msg_send(&s, M_EOB, nullptr, nullptr);
  s.send_empty_block = 1;
  auto got = pump();
  ASSERT_EQ(got.size(), 9u + 3u + 2u);
  EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 9),
            bytes({0x80, 0x07, 0x04, 's', 'e', 'c', 'u', 'r', 'e'}));
  std::vector<unsigned char> rest(got.begin() + 9, got.end());
  EXPECT_NE(rest, bytes({0x80, 0x01, 0x05, 0x00, 0x00}));
  crypt_keys rtx, rrx;
  crypt_session_keys(&rtx, &rrx, "Pw", false);  // the answering side
  crypt_decode(rest.data(), rest.size(), &rrx);
  EXPECT_EQ(rest, bytes({0x80, 0x01, 0x05, 0x00, 0x00}));
}

TEST_F(SenderFixture, PasswordIsMaskedForTheLog) {
  struct Case {
    const char *text, *shown;
  } cases[] = {
      {"-", "-"},
      {"CRAM-MD5-0123456789abcdef0123456789abcdef", "CRAM-MD5-0123456789abcdef0123456789abcdef"},
      {"secret", "********"},
      {"", "********"},
  };
  for (const auto &c : cases) EXPECT_STREQ(pwd_for_log(c.text), c.shown) << c.text;
}

}  // namespace
