// The frame queue and the sender: bytes on the wire, coalescing, data
// blocks, the cipher applied at queue time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/node.h"
#include "session/digest.h"
#include "session/files.h"
#include "session/frames.h"
#include "session/session.h"

namespace {

// The file a stream holds, opened for sending as the spool's files are
// (the stream is closed).
std::unique_ptr<sent_file> sent_from(FILE *fp) {
  // The flush puts the buffered bytes into the file before it is opened a second time. The path
  // under /proc/self/fd reaches a tmpfile() that has no name of its own, and works only while fp
  // is open, so fclose() has to come last.
  fflush(fp);
  sent_facts facts;
  auto f = real_session_files()->open_to_send("/proc/self/fd/" + std::to_string(fileno(fp)), &facts);
  fclose(fp);
  return f;
}

// Joins a session to a socket pair: send_next() writes into one end and the test reads the other,
// peer. No second thread is involved, so a test must leave the sending end non-blocking and drain
// peer between calls.
struct SenderFixture : ::testing::Test {
  config_set cfg;
  session_state s;
  int peer = -1;

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A blocking write into a full socket would hang the test, since the same thread does the
    // reading.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    // Both directions share one descriptor, which is why TearDown() closes sock_in and not
    // sock_out.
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
  }

  // Runs the sender until it has nothing left; returns what the peer got.
  std::vector<unsigned char> pump() {
    std::vector<unsigned char> got;
    // The bound turns a sender that never finishes into a failed comparison instead of a hung
    // test.
    for (int i = 0; i < 100000; i++) {
      // Work can come from four places: queued commands, bytes left in the output buffer, an open
      // file, or a requested empty block. Leaving one out would end the loop with data unsent.
      bool busy = !s.msg_queue.empty() || s.out_left > 0 || s.tx_file || s.send_empty_block;
      if (!busy) break;
      int rc = send_next(&s, &cfg);
      EXPECT_NE(rc, 0);
      if (rc == 0) break;
      // Draining after each call keeps room in the socket, so files larger than its buffer still
      // get through.
      unsigned char buf[65536];
      ssize_t n;
      while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
    }
    // Collects what is still in the socket when the loop was left early, on a result of 0.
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
    // The header is two bytes: the top bit marks a command, the other 15 bits are the payload
    // length, high byte first. For 0x80 0x07 that is a command of 7 bytes, and the next frame
    // starts 9 bytes on.
    int len = (b[i] & 0x7F) * 256 + b[i + 1];
    out.emplace_back((b[i] & 0x80) != 0, len);
    i += 2 + static_cast<size_t>(len);
  }
  // A stray last byte leaves i short of the size and a truncated frame carries it past, so either
  // one fails here.
  EXPECT_EQ(i, b.size());
  return out;
}

TEST_F(SenderFixture, QueuedFramesHaveTheirWireForm) {
  // The length counts the id byte and both texts, which are joined with nothing between them:
  // "sec" and "ure" give 1 + 3 + 3 = 7. A null text and an empty one add nothing.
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
    // A zero byte follows the frame in its buffer but is not part of frame_len, so it does not go
    // on the wire.
    EXPECT_EQ(e.frame[e.frame_len], 0);
    EXPECT_EQ(t.batch_msgs, 1);
  }
}

TEST_F(SenderFixture, FormattedTextIsCarriedWhole) {
  // an answer names the remote's file as it came, however long
  std::string longtext(400, 'x');
  msg_send_fmt(&s, M_GOT, "%s %d %d", longtext.c_str(), 5, 1700000000);
  ASSERT_EQ(s.msg_queue.size(), 1u);
  const auto &e = s.msg_queue[0];
  // Two header bytes, the id, the 400 characters, and 13 for " 5 1700000000": 416 in all.
  EXPECT_EQ(e.frame_len, static_cast<int>(2 + 1 + 400 + 13));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.frame.data()) + 3, 400), longtext);
  EXPECT_EQ(s.queued_bytes, e.frame_len);
}

// The texts and the id make 40001 bytes, more than the 15-bit length can hold. The payload is cut
// to 32767, leaving 32766 for text: all 30000 of the first and 2766 of the second.
TEST_F(SenderFixture, OverlongTextIsCutToTheLargestFrame) {
  std::string a(30000, 'a'), b(10000, 'b');
  msg_send(&s, M_NUL, a.c_str(), b.c_str());
  ASSERT_EQ(s.msg_queue.size(), 1u);
  const auto &e = s.msg_queue[0];
  EXPECT_EQ(e.frame_len, 2 + 32767);
  // The command bit together with the length 0x7FFF makes both header bytes 0xFF.
  EXPECT_EQ(e.frame[0], 0xFF);
  EXPECT_EQ(e.frame[1], 0xFF);
  EXPECT_EQ(e.frame[3 + 29999], 'a');
  EXPECT_EQ(e.frame[3 + 30000], 'b');
  EXPECT_EQ(e.frame[e.frame_len], 0);
}

TEST_F(SenderFixture, CommandFramesAreCoalescedInQueueOrder) {
  msg_send(&s, M_NUL, "SYS one", nullptr);
  msg_send(&s, M_ADR, " 2:5020/1", nullptr);
  msg_send(&s, M_EOB, nullptr, nullptr);
  // one call fills the buffer, the next one writes it
  EXPECT_EQ(send_next(&s, &cfg), 1);
  EXPECT_TRUE(s.msg_queue.empty());
  // Each frame is its text plus three bytes, header and id: 7 + 3, 9 + 3 and 0 + 3, so 25 bytes
  // wait in the buffer.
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
  // Only the first frame of 2 + 1 + 20000 bytes was taken. Frames are not split between fills, so
  // the second waits until this one has been written.
  EXPECT_EQ(s.out_left, 20003);
  // The counter still reads 2 although the first frame is already in the output buffer, so it is
  // not the number of frames left to copy. It is back at 0 once everything has gone out.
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

// One file and the payload lengths expected for it: 10000 bytes in blocks of 4096 give 4096, 4096
// and 1808. An empty file still sends one block of length 0, while a size that is an exact
// multiple gets no empty block after the last full one.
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
  s.tx_file = sent_from(fp);
  // The size is set by hand because sent_from() drops the facts it gets on opening.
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
  // Once the last block is out the file is closed and its record moves to awaiting_got, where it
  // stays until the remote confirms it.
  EXPECT_FALSE(s.tx_file);
  ASSERT_EQ(s.awaiting_got.size(), 1u);
  EXPECT_EQ(s.awaiting_got[0].net_name, "file.bin");
  EXPECT_EQ(s.waiting_got, 1);  // ND mode waits for M_GOT after each file
  // the payload bytes are the file's bytes
  size_t pos = 0;
  // k runs on across block boundaries, so the payloads have to join up into the byte pattern
  // written above.
  int k = 0;
  while (pos < got.size()) {
    int len = got[pos] * 256 + got[pos + 1];
    for (int i = 0; i < len; i++) ASSERT_EQ(got[pos + 2 + static_cast<size_t>(i)], (k++) & 0xFF);
    pos += 2 + static_cast<size_t>(len);
  }
}

// n full blocks of len and the rest.
std::vector<int> blocks_of(int n, int len, int rest) {
  std::vector<int> v(static_cast<size_t>(n), len);
  if (rest) v.push_back(rest);
  return v;
}

// The last two go out in several buffers of many frames each.
INSTANTIATE_TEST_SUITE_P(Sizes, DataBlocks,
                         ::testing::Values(FileCase{10000, 4096, {4096, 4096, 1808}},
                                           FileCase{70000, 128, blocks_of(546, 128, 112)},
                                           FileCase{200000, 4096, blocks_of(48, 4096, 3392)},
                                           FileCase{0, 4096, {0}},
                                           FileCase{4096, 4096, {4096}},
                                           FileCase{300, 128, {128, 128, 44}}));

TEST_F(SenderFixture, CipherAppliesFromTheFrameQueuedAfterItWentOn) {
  msg_send(&s, M_OK, "secure", nullptr);  // queued before: goes out plain
  // The last argument picks the side: true derives the caller's pair of keys, and false below the
  // matching pair for the answering side.
  crypt_session_keys(&s.keys_tx, &s.keys_rx, "Pw", true);
  s.crypt = 4;
  msg_send(&s, M_EOB, nullptr, nullptr);
  // Asks for a data frame of length 0 without a file, which puts the header 0x00 0x00 behind the
  // M_EOB.
  s.send_empty_block = 1;
  auto got = pump();
  ASSERT_EQ(got.size(), 9u + 3u + 2u);
  EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 9),
            bytes({0x80, 0x07, 0x04, 's', 'e', 'c', 'u', 'r', 'e'}));
  std::vector<unsigned char> rest(got.begin() + 9, got.end());
  EXPECT_NE(rest, bytes({0x80, 0x01, 0x05, 0x00, 0x00}));
  crypt_keys rtx, rrx;
  crypt_session_keys(&rtx, &rrx, "Pw", false);  // the answering side
  // One call decodes both frames, headers included. It works only because the key state runs on
  // from frame to frame, so frames must be enciphered in the order they are sent.
  crypt_decode(rest.data(), rest.size(), &rrx);
  EXPECT_EQ(rest, bytes({0x80, 0x01, 0x05, 0x00, 0x00}));
}

// Only "-" and a CRAM-MD5 answer are shown as they are. Everything else becomes eight asterisks,
// even an empty text, so the log does not give away the length.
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

// A type-2 packet header with the 4D destination in the capability fields.
std::vector<unsigned char> packet(int zone, int net, int node, int point, size_t total) {
  std::vector<unsigned char> p(total, 0);
  // Header words are stored low byte first: 5020 is 0x139C and is written as 0x9C, 0x13.
  auto put16 = [&](size_t at, int v) {
    p[at] = static_cast<unsigned char>(v & 0xFF);
    p[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  };
  put16(0, 1);      // origin node
  put16(20, 5020);  // origin net
  put16(2, node);
  put16(22, net);
  put16(18, 2);     // version
  p[44] = 1;        // capability word: 4D fields present
  p[41] = 1;
  put16(46, 2);
  put16(48, zone);
  put16(52, point);
  // The password field is exactly 8 bytes, 26 to 33, and has no terminator.
  memcpy(&p[26], "OLDPASSW", 8);
  for (size_t i = 58; i < total; i++) p[i] = static_cast<unsigned char>(i);
  return p;
}

int get16(const unsigned char *p) { return p[0] | (p[1] << 8); }

TEST_F(SenderFixture, FirstBlockOfPacketForSharedAddressIsRedirected) {
  share_entry sh;
  sh.shared.zone = 2;
  sh.shared.net = 5020;
  sh.shared.node = 999;
  sh.shared.point = 0;
  strcpy(sh.shared.domain, "fidonet");
  cfg.share.push_back(sh);
  auto node = std::make_unique<node_entry>();
  // Same zone and net as the shared address, so only the node number, 999 to 2, tells a rewritten
  // destination from the old one.
  node->addr = sh.shared;
  node->addr.node = 2;
  node->pkt_pwd_text = "PKTPASS12345";
  // pkt_pwd points into pkt_pwd_text, so the string must not change or go away while the node is
  // in use.
  node->pkt_pwd = node->pkt_pwd_text.c_str();
  s.called_node = node.get();
  struct Case {
    const char *name;
    int dest_node;
    long offset;
    size_t size;
    bool redirected;
  } cases[] = {
      {"0000abcd.pkt", 999, 0, 100, true},
      {"0000ABCD.PKT", 999, 0, 100, true},
      {"0000abcd.pkt", 998, 0, 100, false},  // not a shared address
      {"0000abcd.pkt", 999, 0, 59, false},   // too short for a header
      {"0000abcd.pkz", 999, 0, 100, false},  // not a packet
      {"0000abcd.pkt", 999, 10, 100, false}, // resumed: never rewritten
  };
  for (const auto &c : cases) {
    auto pkt = packet(2, 5020, c.dest_node, 0, c.size);
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fwrite(pkt.data(), 1, pkt.size(), fp);
    s.tx.clear();
    s.tx_file = sent_from(fp);
    s.tx.offset = c.offset;  // the record carries the position of its file
    s.tx.size = static_cast<int64_t>(c.size);
    s.tx.net_name = c.name;
    s.tx.path = "/spool/x";
    auto got = pump();
    ASSERT_GE(got.size(), 2u + c.size - static_cast<size_t>(c.offset)) << c.name;
    // Each file is smaller than one block of 4096, so it leaves as a single frame, and skipping
    // the two header bytes gives the file's data from the offset on.
    std::vector<unsigned char> sent(got.begin() + 2, got.begin() + 2 + static_cast<long>(c.size) - c.offset);
    std::vector<unsigned char> orig(pkt.begin() + c.offset, pkt.end());
    if (!c.redirected) {
      EXPECT_EQ(sent, orig) << c.name << " " << c.dest_node << " " << c.size << " " << c.offset;
      continue;
    }
    EXPECT_EQ(get16(&sent[2]), 2) << c.name;
    EXPECT_EQ(get16(&sent[22]), 5020);
    EXPECT_EQ(get16(&sent[48]), 2);
    // The packet password of the node replaces OLDPASSW, cut to the 8 bytes of the field.
    EXPECT_EQ(memcmp(&sent[26], "PKTPASS1", 8), 0);
    EXPECT_EQ(get16(&sent[20]), 5020);  // origin untouched
    EXPECT_TRUE(std::equal(sent.begin() + 58, sent.end(), orig.begin() + 58));
    s.awaiting_got.clear();
  }
}

TEST(SessionRun, OverMaxserversSendsOpeningAndBusy) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  config_set cfg;
  cfg.sysname = "Test";
  cfg.timeout = 5;
  cfg.maxservers = 1;
  cfg.tzoff = -1;
  // Two sessions answering against a maxservers of 1 puts this one over the limit.
  std::atomic<int> answering{2};
  session_context ctx;
  ctx.answering = &answering;
  // The session needs its own thread because this one reads until end of file, which arrives only
  // when the other end is closed after session_run() returns.
  std::thread t([&] {
    session_run(sv[0], sv[0], nullptr, nullptr, nullptr, nullptr, nullptr, &cfg, nullptr, ctx);
    close(sv[0]);  // as the caller of a session does
  });
  std::vector<unsigned char> got;
  unsigned char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  t.join();
  close(sv[1]);
  std::vector<std::pair<int, std::string>> cmds;
  size_t i = 0;
  while (i + 2 <= got.size()) {
    int len = (got[i] & 0x7F) * 256 + got[i + 1];
    ASSERT_TRUE(got[i] & 0x80);
    // Checked before the text is cut out, as a truncated frame would take the iterators past the
    // end of got.
    ASSERT_LE(i + 2 + static_cast<size_t>(len), got.size());
    cmds.emplace_back(got[i + 2], std::string(got.begin() + static_cast<long>(i) + 3,
                                              got.begin() + static_cast<long>(i) + 2 + len));
    i += 2 + static_cast<size_t>(len);
  }
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds.front().first, M_NUL);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // challenge itself differs between runs.
  EXPECT_EQ(cmds.front().second.rfind("OPT CRAM-MD5-", 0), 0u);
  EXPECT_EQ(cmds[1].second, "SYS Test");
  EXPECT_EQ(cmds.back(), (std::pair<int, std::string>(M_BSY, "Too many servers")));
  for (auto &c : cmds) EXPECT_NE(c.first, M_OK);
}

}  // namespace
