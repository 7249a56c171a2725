// The file-transfer handlers driven directly: offers, answers, spool
// actions, the receive path and hostile arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/addr.h"
#include "inbound/inbound.h"
#include "outbound/outbound.h"
#include "session/compress.h"
#include "session/engine.h"
#include "session/frames.h"
#include "session/recv.h"
#include "session/send.h"
#include "session/session.h"
#include "../fixtures/files.h"

namespace {

using test_files::exists;
using test_files::read_file;
using test_files::write_file;

int64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

time_t file_time(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> out;
  FILE *p = popen(("ls -A " + dir).c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) {
    buf[strcspn(buf, "\n")] = 0;
    out.push_back(buf);
  }
  if (p) pclose(p);
  return out;
}

fido_addr addr(int zone, int net, int node) {
  fido_addr a;
  a.zone = zone;
  a.net = net;
  a.node = node;
  a.point = 0;
  return a;
}

using frame = std::pair<int, std::string>;

class Transfer : public ::testing::Test {
 protected:
  std::string root, out, in, tmp;
  session_state s;
  config_set cfg;
  std::vector<outbound_item *> items;

  void SetUp() override {
    char t[] = "/tmp/quorv-transfer-XXXXXX";
    root = mkdtemp(t);
    out = root + "/out";
    in = root + "/in";
    tmp = root + "/tmp";
    for (auto *d : {&out, &in, &tmp}) mkdir(d->c_str(), 0755);
    cfg.minfree = -1;
    cfg.minfree_nonsecure = -1;
    cfg.temp_inbound = tmp;
    cfg.oblksize = 4096;
    s.inbound_dir = in;
    s.remote_akas = {addr(2, 5020, 5)};
    s.remote_aka_count = 1;
    s.remote_aka_total = 1;
    s.auth = 2;
    s.nd_addr.zone = -1;
  }
  void TearDown() override {
    s.tx_file.reset();
    if (s.flow_reading) files_of(&s)->list_close(&s);
    s.rx_file.reset();
    for (auto *i : items) delete i;
    std::system(("rm -rf " + root).c_str());
  }

  outbound_item *item(const std::string &path, char kind, char action, char flavour = 'f') {
    auto *i = new outbound_item;
    i->addr = addr(2, 5020, 5);
    i->path = path;
    i->kind = kind;
    i->action = action;
    i->flavour = flavour;
    items.push_back(i);
    return i;
  }

  // Queued command frames, oldest first; the queue is emptied.
  std::vector<frame> frames() {
    std::vector<frame> v;
    for (auto &e : s.msg_queue) {
      if (e.frame.size() < 3) continue;
      v.emplace_back(e.frame[2], std::string(reinterpret_cast<const char *>(e.frame.data()) + 3,
                                             static_cast<size_t>(e.frame_len - 3)));
    }
    s.msg_queue.clear();
    s.msg_queue_len = 0;
    return v;
  }

  // What the sender does once the last byte of tx is out.
  void finish_sending() {
    s.tx_file.reset();
    s.awaiting_got.push_back(s.tx);
    s.awaiting_got_len++;
    s.tx.clear();
  }

  int call(int (*h)(session_state *, char *, int, config_set *), std::string args) {
    std::vector<char> buf(args.begin(), args.end());
    buf.push_back(0);
    return h(&s, buf.data(), static_cast<int>(args.size()), &cfg);
  }

  std::string got_text(const xfer_file &f) {
    return f.net_name + " " + std::to_string(f.size) + " " + std::to_string(f.mtime);
  }

  // A data frame, then what the session loop does once no more input
  // waits: received files are synced, placed and confirmed.
  int data(const std::string &bytes) {
    int rc = recv_data_block(&s, bytes.data(), static_cast<int>(bytes.size()), &cfg);
    return rc ? rx_sync_point(&s, false, &cfg) : rc;
  }
};

TEST_F(Transfer, FlowFileLinesAndSpoolActions) {
  write_file(out + "/a.zip", "AAAA", 1700000000);
  write_file(out + "/b.zip", "BBBB");
  write_file(out + "/c.txt", "CCCCCC", 1700000002);
  std::string flo = out + "/00010002.flo";
  write_file(flo, "^" + out + "/a.zip\r\n~" + out + "/b.zip\n\n#" + out + "/c.txt   \n");

  ASSERT_EQ(start_file_transfer(&s, item(flo, 'l', 0), &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "a.zip 4 1700000000 0"}}));
  EXPECT_EQ(s.tx.flo_path, flo);
  EXPECT_EQ(s.tx.action, 'd');
  xfer_file a = s.tx;
  finish_sending();
  ASSERT_EQ(start_file_transfer(&s, nullptr, &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "c.txt 6 1700000002 0"}}));
  xfer_file c = s.tx;
  finish_sending();
  EXPECT_EQ(start_file_transfer(&s, nullptr, &cfg), 0);
  EXPECT_FALSE(s.flow_reading);
  // Nothing confirmed yet: everything is still in place.
  EXPECT_EQ(read_file(out + "/a.zip"), "AAAA");
  EXPECT_TRUE(exists(flo));

  // An answer for a file never sent changes nothing.
  EXPECT_EQ(call(recv_GOT, "a.zip 5 1700000000"), 1);
  EXPECT_EQ(call(recv_GOT, "zzz.zip 4 1700000000"), 1);
  EXPECT_TRUE(exists(out + "/a.zip"));

  EXPECT_EQ(call(recv_GOT, got_text(a)), 1);
  EXPECT_FALSE(exists(out + "/a.zip"));
  EXPECT_EQ(read_file(flo).substr(0, 2), "~" + out.substr(0, 1));
  EXPECT_EQ(call(recv_GOT, got_text(c)), 1);
  EXPECT_EQ(file_size(out + "/c.txt"), 0);
  EXPECT_TRUE(exists(out + "/b.zip"));
  EXPECT_FALSE(exists(flo));
  EXPECT_EQ(s.files_sent, 2);
  EXPECT_EQ(s.bytes_sent, 10u);
  EXPECT_TRUE(s.awaiting_got.empty());
}

TEST_F(Transfer, FlowFileWithLiveLineStays) {
  write_file(out + "/a.zip", "AAAA");
  std::string flo = out + "/00010002.flo";
  write_file(flo, "^" + out + "/a.zip\n" + out + "/missing.zip\n^" + out + "/gone.zip\n");
  chmod(out.c_str(), 0755);
  ASSERT_EQ(start_file_transfer(&s, item(flo, 'l', 0), &cfg), 1);
  xfer_file a = s.tx;
  finish_sending();
  // Missing files are done with: their lines are marked.
  EXPECT_EQ(start_file_transfer(&s, nullptr, &cfg), 0);
  EXPECT_EQ(call(recv_GOT, got_text(a)), 1);
  EXPECT_FALSE(exists(flo));

  // A directory is not sent and not removed; a plain line is left alone.
  write_file(out + "/b.zip", "B");
  std::string dir_line = out + "/adir";
  mkdir(dir_line.c_str(), 0755);
  write_file(flo, "^" + dir_line + "\n" + out + "/b.zip\n");
  ASSERT_EQ(start_file_transfer(&s, item(flo, 'l', 0), &cfg), 1);
  xfer_file b = s.tx;
  finish_sending();
  EXPECT_EQ(start_file_transfer(&s, nullptr, &cfg), 0);
  EXPECT_EQ(call(recv_GOT, got_text(b)), 1);
  EXPECT_TRUE(exists(out + "/b.zip"));  // action 0: left alone
  EXPECT_TRUE(exists(dir_line));
  EXPECT_FALSE(exists(flo));

  // No path is longer than 259 characters: such a line is neither sent nor
  // marked, so the flow file stays for a person to look at.
  std::string longline = "^" + out + "/" + std::string(300, 'l') + "  " + "x";
  write_file(flo, longline + "\n" + out + "/b.zip\n");
  ASSERT_EQ(start_file_transfer(&s, item(flo, 'l', 0), &cfg), 1);
  EXPECT_EQ(s.tx.path, out + "/b.zip");
  b = s.tx;
  finish_sending();
  EXPECT_EQ(start_file_transfer(&s, nullptr, &cfg), 0);
  EXPECT_EQ(call(recv_GOT, got_text(b)), 1);
  EXPECT_EQ(read_file(flo), longline + "\n~" + out.substr(1) + "/b.zip\n");
}

TEST_F(Transfer, NetworkNames) {
  struct {
    const char *path;
    bool aso;
    const char *name;  // null: eight hex digits and the extension below
    const char *ext;
  } cases[] = {
      {"/o/1234abcd.3#1", false, "1234abcd.we1", nullptr},
      {"/o/1234abcd.0#1", false, "1234abcd.su1", nullptr},
      {"/o/1234abcd.7#1", false, "1234abcd.7#1", nullptr},
      {"/o/my file.txt", false, "my\\x20file.txt", nullptr},
      {"C:\\out\\a.zip", false, "a.zip", nullptr},
      {"/o/back\\slash", false, "slash", nullptr},
      {"/o/2.5020.128.0.mo1", false, "2.5020.128.0.mo1", nullptr},
      {"/o/2.5020.128.0.mo1", true, nullptr, ".mo1"},
      {"/o/2.5020.128.0.zip", true, "2.5020.128.0.zip", nullptr},
  };
  for (const auto &c : cases) {
    std::string n = net_name_for(c.path, c.aso, 1000);
    if (c.name) {
      EXPECT_EQ(n, c.name) << c.path;
    } else {
      ASSERT_EQ(n.size(), 12u) << n;
      EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), 8u) << n;
      EXPECT_EQ(n.substr(8), c.ext);
    }
  }
  // The hash depends on the size too.
  EXPECT_NE(net_name_for("/o/2.5020.128.0.mo1", true, 1000),
            net_name_for("/o/2.5020.128.0.mo1", true, 1001));
  EXPECT_EQ(aso_name_hash(0, 0, 0, 0, 0), 0u);
  EXPECT_LE(net_name_for(("/o/" + std::string(400, 'n')).c_str(), false, 0).size(), 255u);
  EXPECT_LE(net_name_for(("/o/" + std::string(200, ' ')).c_str(), false, 0).size(), 255u);
}

TEST_F(Transfer, EmptyFiles) {
  struct {
    int setting;
    const char *name;
    char kind;
    size_t size;
    bool sent;
  } cases[] = {
      {DONT_SEND_EMPTY_NO, "net.pkt", 'm', 60, false},
      {DONT_SEND_EMPTY_NO, "net.pkt", 'm', 61, true},
      {DONT_SEND_EMPTY_NO, "att.pkt", 0, 20, true},
      {DONT_SEND_EMPTY_ARCMAIL, "att.pkt", 0, 20, false},
      {DONT_SEND_EMPTY_ARCMAIL, "x.we0", 0, 0, false},
      {DONT_SEND_EMPTY_ARCMAIL, "x.zip", 0, 0, true},
      {DONT_SEND_EMPTY_YES, "x.zip", 0, 0, false},
      {DONT_SEND_EMPTY_NO, "x.zip", 0, 0, true},
  };
  for (const auto &c : cases) {
    cfg.dont_send_empty = c.setting;
    std::string p = out + "/" + c.name;
    write_file(p, std::string(c.size, 'e'));
    int rc = start_file_transfer(&s, item(p, c.kind, 'd'), &cfg);
    auto f = frames();
    EXPECT_EQ(rc, c.sent ? 1 : 0) << c.name << " " << c.size;
    EXPECT_EQ(f.size(), c.sent ? 1u : 0u);
    // A skipped file counts as sent: its action is carried out.
    EXPECT_EQ(exists(p), c.sent) << c.name;
    s.tx_file.reset();
    s.tx.clear();
    unlink(p.c_str());
  }
}

TEST_F(Transfer, PacketsAndRequestsGetFreshNames) {
  for (auto [file, kind, ext] : {std::tuple{"0001.out", 'm', ".pkt"}, {"0001.req", 'r', ".req"}}) {
    write_file(out + "/" + file, std::string(100, 'p'), 1700000000);
    ASSERT_EQ(start_file_transfer(&s, item(out + "/" + file, kind, 'd'), &cfg), 1);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].second.find(std::string(ext) + " 100 1700000000 0"), 8u) << f[0].second;
    EXPECT_EQ(f[0].second.substr(0, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
    s.tx_file.reset();
    s.tx.clear();
  }
}

TEST_F(Transfer, NoSendListIsNotOfferedAgain) {
  write_file(out + "/stuck.zip", "S");
  s.no_send_list.push_back(out + "/stuck.zip");
  EXPECT_EQ(start_file_transfer(&s, item(out + "/stuck.zip", 0, 'd'), &cfg), 0);
  EXPECT_TRUE(frames().empty());
  // In a flow file the line is passed over (and its action tried again).
  std::string flo = out + "/00010002.flo";
  write_file(flo, "#" + out + "/stuck.zip\n");
  EXPECT_EQ(start_file_transfer(&s, item(flo, 'l', 0), &cfg), 0);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(file_size(out + "/stuck.zip"), 0);
  EXPECT_FALSE(exists(flo));
}

TEST_F(Transfer, SameNameOfferedTwice) {
  ASSERT_EQ(call(recv_FILE, "twice.zip 6 1700000000 0"), 1);
  ASSERT_EQ(data("abc"), 1);
  // Offered again from the start while the first offer is half done: the
  // receiver asks for the rest instead of writing the start twice.
  ASSERT_EQ(call(recv_FILE, "twice.zip 6 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, "twice.zip 6 1700000000 3"}}));
  ASSERT_EQ(call(recv_FILE, "twice.zip 6 1700000000 3"), 1);
  ASSERT_EQ(data("def"), 1);
  EXPECT_EQ(read_file(in + "/twice.zip"), "abcdef");
  frames();
  ASSERT_EQ(call(recv_FILE, "twice.zip 6 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "twice.zip 6 1700000000"}}));
  EXPECT_EQ(read_file(in + "/twice.zip"), "abcdef");
  EXPECT_FALSE(exists(in + "/twice.zip.1"));
}

TEST_F(Transfer, SkipKeepsTheFile) {
  write_file(out + "/a.zip", "AAAA", 1700000000);
  ASSERT_EQ(start_file_transfer(&s, item(out + "/a.zip", 0, 'd'), &cfg), 1);
  xfer_file a = s.tx;
  finish_sending();
  EXPECT_EQ(call(recv_SKIP, got_text(a)), 1);
  EXPECT_TRUE(s.skipped_any);
  EXPECT_TRUE(s.awaiting_got.empty());
  EXPECT_EQ(read_file(out + "/a.zip"), "AAAA");
  // Skipping the file while it is being offered.
  ASSERT_EQ(start_file_transfer(&s, item(out + "/a.zip", 0, 'd'), &cfg), 1);
  EXPECT_EQ(call(recv_SKIP, got_text(s.tx)), 1);
  EXPECT_FALSE(s.tx_file);
  EXPECT_TRUE(exists(out + "/a.zip"));
}

TEST_F(Transfer, KillListOnlyAfterGoodSession) {
  write_file(out + "/k.zip", "K", 1700000000);
  write_file(out + "/a.zip", "A", 1700000000);
  ASSERT_EQ(start_file_transfer(&s, item(out + "/k.zip", 0, 's'), &cfg), 1);
  xfer_file k = s.tx;
  finish_sending();
  EXPECT_EQ(call(recv_GOT, got_text(k)), 1);
  EXPECT_TRUE(exists(out + "/k.zip"));
  s.kill_list.push_back(kill_entry{out + "/a.zip", 0, {}});
  process_kill_list(&s, 0);
  EXPECT_TRUE(exists(out + "/k.zip"));
  EXPECT_FALSE(exists(out + "/a.zip"));

  s.kill_list.push_back(kill_entry{out + "/k.zip", 's', {}});
  process_kill_list(&s, 's');
  EXPECT_FALSE(exists(out + "/k.zip"));
  EXPECT_TRUE(s.kill_list.empty());
}

TEST_F(Transfer, NrModeAndGetOffsets) {
  write_file(out + "/n.zip", "0123456789", 1700000000);
  s.nr_mode = 2;
  ASSERT_EQ(start_file_transfer(&s, item(out + "/n.zip", 0, 0), &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "n.zip 10 1700000000 -1"}}));
  EXPECT_TRUE(s.waiting_get);
  EXPECT_EQ(call(recv_GET, "n.zip 10 1700000000 3"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "n.zip 10 1700000000 3"}}));
  EXPECT_FALSE(s.waiting_get);
  char buf[16] = {0};
  EXPECT_EQ(s.tx_file->read_at(buf, sizeof buf, s.tx.offset), 7);
  EXPECT_STREQ(buf, "3456789");

  // The remote asks again for a file already sent.
  finish_sending();
  EXPECT_EQ(call(recv_GET, "n.zip 10 1700000000 8"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "n.zip 10 1700000000 8"}}));
  ASSERT_TRUE(s.tx_file);
  EXPECT_TRUE(s.awaiting_got.empty());

  // Beyond the end: the session ends and the file stays.
  EXPECT_EQ(call(recv_GET, "n.zip 10 1700000000 11"), 0);
  auto f = frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, M_ERR);
  EXPECT_TRUE(exists(out + "/n.zip"));
}

TEST_F(Transfer, UnexpectedAndMalformedAnswers) {
  struct {
    int (*h)(session_state *, char *, int, config_set *);
    const char *args;
    int rc;
    bool err;
  } cases[] = {
      {recv_GOT, "a.zip 1", 0, true},
      {recv_SKIP, "", 0, true},
      {recv_GET, "a.zip 1 2", 0, true},
      {recv_GET, "never.zip 1 2 0", 0, false},
      {recv_GOT, "never.zip 1 2", 1, false},
      {recv_GOT, "never.zip -1 99999999999999999999999", 1, false},
      {recv_SKIP, "never.zip 1 2", 1, false},
      {recv_FILE, "a.zip 1 2", 0, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(call(c.h, c.args), c.rc) << c.args;
    auto f = frames();
    EXPECT_EQ(!f.empty() && f[0].first == M_ERR, c.err) << c.args;
  }
}

TEST_F(Transfer, ReceiveNewFile) {
  ASSERT_EQ(call(recv_FILE, "x.zip 1000 1700000000 0"), 1);
  EXPECT_TRUE(frames().empty());
  ASSERT_TRUE(s.rx_file);
  std::string body(1000, 'x');
  ASSERT_EQ(data(body.substr(0, 600)), 1);
  EXPECT_TRUE(frames().empty());
  ASSERT_EQ(data(body.substr(600)), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "x.zip 1000 1700000000"}}));
  EXPECT_EQ(read_file(in + "/x.zip"), body);
  EXPECT_EQ(file_time(in + "/x.zip"), 1700000000);
  EXPECT_TRUE(list_dir(tmp).empty());
  EXPECT_EQ(s.files_rcvd, 1);

  // Offered again: already there.
  ASSERT_EQ(call(recv_FILE, "x.zip 1000 1700000001 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "x.zip 1000 1700000001"}}));
  EXPECT_FALSE(s.rx_file);

  // A zero-length file is complete as it is offered; the empty data frame
  // that follows is ignored.
  ASSERT_EQ(call(recv_FILE, "empty.txt 0 1700000000 0"), 1);
  ASSERT_EQ(data(""), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "empty.txt 0 1700000000"}}));
  EXPECT_EQ(file_size(in + "/empty.txt"), 0);
  // Unknown options and trailing blanks are harmless.
  ASSERT_EQ(call(recv_FILE, "opt.zip 3 1700000000 0 XYZ  "), 1);
  ASSERT_EQ(data("abc"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "opt.zip 3 1700000000"}}));
}

// Every answer names the file exactly as the remote offered it, however
// long the name: a cut name matches none of its files, and it would offer
// the file again for ever.  Locally the name is cut to what a directory
// entry takes; a name too long to keep is refused under the name it came
// with, and nothing is written for it.
TEST_F(Transfer, LongNamesAreAnsweredWhole) {
  const std::string n300 = std::string(296, 'n') + ".zip";
  const std::string n2000 = std::string(1996, 'w') + ".zip";
  // Received whole: M_GOT.
  ASSERT_EQ(call(recv_FILE, n300 + " 3 1700000000 0"), 1);
  EXPECT_TRUE(frames().empty());
  ASSERT_EQ(data("abc"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, n300 + " 3 1700000000"}}));
  auto placed = list_dir(in);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_LE(placed[0].size(), 255u);
  // Offered again: already there, and answered under the whole name.
  ASSERT_EQ(call(recv_FILE, n300 + " 3 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, n300 + " 3 1700000000"}}));
  // Resumed: M_GET.
  const std::string r300 = std::string(296, 'r') + ".zip";
  ASSERT_EQ(call(recv_FILE, r300 + " 10 1700000000 0"), 1);
  ASSERT_EQ(data("01234"), 1);
  rx_interrupted(&s, &cfg);
  ASSERT_EQ(call(recv_FILE, r300 + " 10 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, r300 + " 10 1700000000 5"}}));
  s.gets_pending = 0;
  // Refused by a skip mask: M_SKIP.
  cfg.skip = {skip_entry{"s*", 0, ACLASS_ALL, 0}};
  const std::string s300 = std::string(296, 's') + ".zip";
  ASSERT_EQ(call(recv_FILE, s300 + " 7 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_SKIP, s300 + " 7 1700000000"}}));
  cfg.skip.clear();
  // Too long to keep: M_SKIP with the name, size and time as received.
  ASSERT_EQ(call(recv_FILE, n2000 + " 5 01700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_SKIP, n2000 + " 5 01700000000"}}));
  EXPECT_FALSE(s.rx_file);
  EXPECT_EQ(list_dir(in).size(), 1u);
}

TEST_F(Transfer, ResumeByGet) {
  ASSERT_EQ(call(recv_FILE, "r.zip 1000 1700000000 0"), 1);
  std::string body;
  for (int i = 0; i < 1000; i++) body.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(data(body.substr(0, 400)), 1);
  rx_interrupted(&s, &cfg);  // connection lost
  EXPECT_EQ(list_dir(tmp).size(), 2u);

  ASSERT_EQ(call(recv_FILE, "r.zip 1000 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, "r.zip 1000 1700000000 400"}}));
  EXPECT_FALSE(s.rx_file);
  EXPECT_EQ(s.gets_pending, 1);
  ASSERT_EQ(call(recv_FILE, "r.zip 1000 1700000000 400"), 1);
  EXPECT_EQ(s.gets_pending, 0);
  ASSERT_EQ(data(body.substr(400)), 1);
  EXPECT_EQ(read_file(in + "/r.zip"), body);
  EXPECT_TRUE(list_dir(tmp).empty());
}

TEST_F(Transfer, OffsetMinusOneAsksForTheOffset) {
  ASSERT_EQ(call(recv_FILE, "nr.zip 10 1700000000 -1"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, "nr.zip 10 1700000000 0"}}));
  EXPECT_TRUE(s.nr_mode & 4);
  ASSERT_EQ(call(recv_FILE, "nr.zip 10 1700000000 0"), 1);
  EXPECT_EQ(s.gets_pending, 0);
  ASSERT_EQ(data("0123456789"), 1);
  EXPECT_EQ(read_file(in + "/nr.zip"), "0123456789");
}

TEST_F(Transfer, SkipMasks) {
  cfg.skip = {skip_entry{"*.exe", 0, ACLASS_ALL, 1}, skip_entry{"*.pkt", -1, ACLASS_ALL, 0},
              skip_entry{"*", 0, ACLASS_ALL, 0}};
  struct {
    const char *offer;
    int id;  // -1: received
  } cases[] = {
      {"a.exe 100 1700000000 0", M_GOT},
      {"b.zip 100 1700000000 0", M_SKIP},
      {"c.pkt 100 1700000000 0", -1},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(call(recv_FILE, c.offer), 1);
    auto f = frames();
    if (c.id < 0) {
      EXPECT_TRUE(f.empty());
      EXPECT_TRUE(s.rx_file);
      rx_interrupted(&s, &cfg);
    } else {
      ASSERT_EQ(f.size(), 1u) << c.offer;
      EXPECT_EQ(f[0].first, c.id) << c.offer;
      EXPECT_FALSE(s.rx_file);
    }
  }
  EXPECT_TRUE(list_dir(in).empty());
  // Thresholds: only files of at least the size are refused.
  cfg.skip = {skip_entry{"*.zip", 1024, ACLASS_ALL, 1}};
  ASSERT_EQ(call(recv_FILE, "small.zip 1023 1700000000 0"), 1);
  EXPECT_TRUE(frames().empty());
  rx_interrupted(&s, &cfg);
  ASSERT_EQ(call(recv_FILE, "large.zip 1024 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "large.zip 1024 1700000000"}}));
  // Address classes: an entry for unlisted systems only.
  cfg.skip = {skip_entry{"*", 0, ACLASS_UNLISTED, 0}};
  s.remote_listed = 1;
  ASSERT_EQ(call(recv_FILE, "l.zip 1 1700000000 0"), 1);
  EXPECT_TRUE(frames().empty());
}

TEST_F(Transfer, EndOfBatchAndInterruptions) {
  // Mid-file end of batch without NR: the partial goes.
  ASSERT_EQ(call(recv_FILE, "p.zip 100 1700000000 0"), 1);
  ASSERT_EQ(data("half"), 1);
  ASSERT_EQ(call(recv_EOB, ""), 1);
  EXPECT_TRUE(s.eob_rcvd);
  EXPECT_TRUE(list_dir(tmp).empty());
  // In NR mode the partial stays, as after any interruption.
  s.nr_mode |= 4;
  ASSERT_EQ(call(recv_FILE, "q.zip 100 1700000000 0"), 1);
  ASSERT_EQ(data("half"), 1);
  ASSERT_EQ(call(recv_EOB, ""), 1);
  EXPECT_EQ(list_dir(tmp).size(), 2u);
  // An interrupted packet never stays; another offer name interrupts.
  ASSERT_EQ(call(recv_FILE, "m.pkt 100 1700000000 0"), 1);
  ASSERT_EQ(data("half"), 1);
  ASSERT_EQ(call(recv_FILE, "other.zip 5 1700000000 0"), 1);
  // q.zip's pair, and other.zip's data file (described only if it has to
  // stay).
  EXPECT_EQ(list_dir(tmp).size(), 3u);
  rx_interrupted(&s, &cfg);  // other.zip was empty: its pair goes too
  EXPECT_EQ(list_dir(tmp).size(), 2u);
}

TEST_F(Transfer, HostileOffers) {
  struct {
    const char *offer;
    int rc;
    int id;  // answer, or -1 none
  } cases[] = {
      {"neg.zip -5 1700000000 0", 1, M_SKIP},
      {"big.zip 99999999999999999999 1700000000 0", 1, M_SKIP},
      {"both.zip 10 1700000000 0 GZ BZ2", 0, M_ERR},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(call(recv_FILE, c.offer), c.rc) << c.offer;
    auto f = frames();
    ASSERT_FALSE(f.empty()) << c.offer;
    EXPECT_EQ(f[0].first, c.id) << c.offer;
    s.rx_file.reset();
    s.rx.clear();
  }
  // More data than announced: the session ends and nothing beyond the size
  // is written.
  ASSERT_EQ(call(recv_FILE, "over.zip 5 1700000000 0"), 1);
  ASSERT_EQ(data("abc"), 1);
  EXPECT_EQ(data("defgh"), 0);
  s.rx_file.reset();
  EXPECT_EQ(read_file(s.rx.path), "abc");
  EXPECT_TRUE(list_dir(in).empty());
}

TEST_F(Transfer, NotReceivableNowRefusesTheBatch) {
  cfg.minfree = 2000000000;
  ASSERT_EQ(call(recv_FILE, "a.zip 10 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_SKIP, "a.zip 10 1700000000"}}));
  EXPECT_TRUE(s.rx_refused);
  cfg.minfree = -1;
  ASSERT_EQ(call(recv_FILE, "b.zip 10 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_SKIP, "b.zip 10 1700000000"}}));
}

TEST_F(Transfer, DelayedCompletion) {
  s.nd_mode = 2;
  ASSERT_EQ(call(recv_FILE, "d1.zip 3 1700000000 0"), 1);
  ASSERT_EQ(data("one"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "d1.zip 3 1700000000"}}));
  EXPECT_FALSE(exists(in + "/d1.zip"));
  ASSERT_EQ(call(recv_FILE, "d2.zip 3 1700000000 0"), 1);
  EXPECT_EQ(read_file(in + "/d1.zip"), "one");
  ASSERT_EQ(data("two"), 1);
  EXPECT_FALSE(exists(in + "/d2.zip"));
  ASSERT_EQ(call(recv_EOB, ""), 1);
  EXPECT_EQ(read_file(in + "/d2.zip"), "two");
}

TEST_F(Transfer, CompressedReceive) {
  std::string body;
  for (int i = 0; i < 20000; i++) body += std::to_string(i % 97);
  for (int method : {Z_METHOD_GZ, Z_METHOD_BZ2}) {
    void *z = nullptr;
    ASSERT_EQ(compress_init(method, 6, &z), 0);
    std::string packed;
    size_t off = 0;
    for (;;) {
      unsigned char outb[4096];
      size_t space = sizeof outb;
      size_t inlen = body.size() - off;
      int rc = compress_data(method, outb, &space,
                             reinterpret_cast<const unsigned char *>(body.data()) + off, &inlen, 1,
                             z);
      ASSERT_GE(rc, 0);
      off += inlen;
      packed.append(reinterpret_cast<char *>(outb), space);
      if (rc == 1) break;
    }
    compress_end(method, &z);
    std::string name = method == Z_METHOD_GZ ? "gz.txt" : "bz.txt";
    ASSERT_EQ(call(recv_FILE, name + " " + std::to_string(body.size()) + " 1700000000 0 " +
                                  (method == Z_METHOD_GZ ? "GZ" : "BZ2")),
              1);
    for (size_t p = 0; p < packed.size(); p += 1000)
      ASSERT_EQ(data(packed.substr(p, 1000)), 1);
    EXPECT_EQ(read_file(in + "/" + name), body) << name;
    frames();
  }
}

}  // namespace

namespace {

class TransferNd : public Transfer {
 protected:
  void SetUp() override {
    Transfer::SetUp();
    domain_entry d;
    d.name = "fidonet";
    d.outbound_parent = root;
    d.outbound_base = "out";
    d.default_zone = 2;
    cfg.domains.push_back(d);
    strcpy(s.remote_akas[0].domain, "fidonet");
  }
  outbound_item *nd_item(const std::string &path) {
    outbound_item *i = item(path, 0, 'd');
    strcpy(i->addr.domain, "fidonet");
    return i;
  }
};

TEST_F(TransferNd, LinkStatusFollowsConfirmations) {
  std::string stc = out + "/139c0005.stc";
  s.nd_mode = 1;
  write_file(out + "/a.zip", "AAAA", 1700000000);
  write_file(out + "/b.zip", "BB", 1700000000);
  ASSERT_EQ(start_file_transfer(&s, nd_item(out + "/a.zip"), &cfg), 1);
  xfer_file a = s.tx;
  finish_sending();
  s.waiting_got = 1;
  ASSERT_EQ(call(recv_GOT, "a.zip 4 1700000000"), 1);
  EXPECT_FALSE(s.waiting_got);
  EXPECT_EQ(read_file(stc), "a.zip 4 1700000000");
  EXPECT_FALSE(exists(out + "/a.zip"));

  ASSERT_EQ(start_file_transfer(&s, nd_item(out + "/b.zip"), &cfg), 1);
  finish_sending();
  ASSERT_EQ(call(recv_GOT, "b.zip 2 1700000000"), 1);
  EXPECT_EQ(read_file(stc), "b.zip 2 1700000000");

  // The end of the session clears it; clearing twice is no error.
  EXPECT_EQ(ND_set_status("", &s.nd_addr, &s, &cfg), 1);
  EXPECT_FALSE(exists(stc));
  EXPECT_EQ(ND_set_status("", &s.nd_addr, &s, &cfg), 1);
  fido_addr none;
  EXPECT_EQ(ND_set_status("x 1 2", &none, &s, &cfg), 0);
}

TEST_F(TransferNd, LinkStatusEntryIsOfferedAtItsSize) {
  s.nd_mode = 1;
  std::string stc = out + "/139c0005.stc";
  write_file(stc, "a.zip 4 1700000000");
  outbound_item *st = nd_item("a.zip");
  st->kind = 's';
  st->size = 4;
  st->mtime = 1700000000;
  ASSERT_EQ(start_file_transfer(&s, st, &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "a.zip 4 1700000000 4"}}));
  EXPECT_FALSE(s.tx_file);
  ASSERT_EQ(call(recv_GOT, "a.zip 4 1700000000"), 1);
  EXPECT_TRUE(s.tx.net_name.empty());
  // Confirmed: the status is settled, not written again for the next
  // session to offer once more.
  EXPECT_FALSE(exists(stc));
  // A link-status entry cannot be skipped.
  ASSERT_EQ(start_file_transfer(&s, st, &cfg), 1);
  frames();
  EXPECT_EQ(call(recv_SKIP, "a.zip 4 1700000000"), 0);
}

// Sizes and offsets past 2 GiB, on a sparse file.
TEST_F(Transfer, FilesBeyondTwoGigabytes) {
  const int64_t size = 3LL * 1024 * 1024 * 1024 + 5;
  std::string big = out + "/big.bin";
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size - 5), 0);
    ASSERT_EQ(pwrite(fd, "tail!", 5, size - 5), 5);
    close(fd);
    struct timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, big.c_str(), t, 0);
  }
  ASSERT_EQ(start_file_transfer(&s, item(big, 0, 0), &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "big.bin 3221225477 1700000000 0"}}));
  EXPECT_EQ(call(recv_GET, "big.bin 3221225477 1700000000 3221225472"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "big.bin 3221225477 1700000000 3221225472"}}));
  char buf[8] = {0};
  EXPECT_EQ(s.tx_file->read_at(buf, 8, s.tx.offset), 5);
  EXPECT_STREQ(buf, "tail!");

  // The receiving side resumes a sparse partial of the same size.
  ASSERT_EQ(call(recv_FILE, "big.bin 3221225477 1700000000 0"), 1);
  ASSERT_TRUE(s.rx_file);
  ASSERT_EQ(truncate(s.rx.path.c_str(), size - 5), 0);
  rx_interrupted(&s, &cfg);
  ASSERT_EQ(call(recv_FILE, "big.bin 3221225477 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, "big.bin 3221225477 1700000000 3221225472"}}));
  ASSERT_EQ(call(recv_FILE, "big.bin 3221225477 1700000000 3221225472"), 1);
  ASSERT_EQ(data("tail!"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "big.bin 3221225477 1700000000"}}));
  EXPECT_EQ(file_size(in + "/big.bin"), size);
  EXPECT_EQ(s.bytes_rcvd, static_cast<uint64_t>(size));
}

}  // namespace

// A file time is one signed 64-bit value on both sides: before 1970, after
// 2038 and after 2106 it is offered, received, placed, confirmed and matched
// as the same number, and a partial pair of such a file is found again.
TEST_F(Transfer, AnyFileTimeGoesThrough) {
  const int64_t times[] = {-86400 * 365, -1, 0, 2147483648LL, 5000000000LL, 10000000000LL};
  for (size_t i = 0; i < std::size(times); i++) {
    int64_t t = times[i];
    SCOPED_TRACE(t);
    std::string text = std::to_string(t);
    // Sending: the M_FILE carries the time; the M_GOT that echoes it
    // confirms the file, which is then deleted.
    write_file(out + "/t.zip", "TTTT");
    struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (out + "/t.zip").c_str(), ts, 0), 0);
    ASSERT_EQ(start_file_transfer(&s, item(out + "/t.zip", 0, 'd'), &cfg), 1);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "t.zip 4 " + text + " 0"}}));
    finish_sending();
    EXPECT_EQ(call(recv_GOT, "t.zip 4 " + text), 1);
    EXPECT_FALSE(exists(out + "/t.zip"));
    EXPECT_EQ(s.awaiting_got.size(), 0u);

    // Receiving, broken off half way: the next session finds the pair
    // again from its description on disk, and the file is placed with
    // its time and confirmed with it.
    std::string name = "r" + std::to_string(i) + ".zip";
    ASSERT_EQ(call(recv_FILE, name + " 6 " + text + " 0"), 1);
    ASSERT_EQ(data("abc"), 1);
    rx_interrupted(&s, &cfg);
    s.tmp_index.reset();
    ASSERT_EQ(call(recv_FILE, name + " 6 " + text + " 0"), 1);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, name + " 6 " + text + " 3"}}));
    ASSERT_EQ(call(recv_FILE, name + " 6 " + text + " 3"), 1);
    ASSERT_EQ(data("def"), 1);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, name + " 6 " + text}}));
    EXPECT_EQ(read_file(in + "/" + name), "abcdef");
    EXPECT_EQ(static_cast<int64_t>(file_time(in + "/" + name)), t);
    EXPECT_TRUE(list_dir(tmp).empty());
    // And it is known as already there.
    ASSERT_EQ(call(recv_FILE, name + " 6 " + text + " 0"), 1);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, name + " 6 " + text}}));
  }
}

// The spool action after M_GOT touches only the file that was sent: one
// replaced, rewritten or retouched during its transfer is kept (and its
// flow line stays live), whether the action is delete, truncate or the
// kill list.
TEST_F(Transfer, OnlyTheFileThatWasSentIsRemoved) {
  std::string path = out + "/box.zip";
  struct change {
    const char *what;
    void (*apply)(const std::string &);
    bool kept;
  } changes[] = {
      {"unchanged", [](const std::string &) {}, false},
      {"replaced",
       [](const std::string &p) {
         write_file(p + ".new", "OLD", 1700000000);
         rename((p + ".new").c_str(), p.c_str());
       },
       true},
      {"rewritten", [](const std::string &p) { write_file(p, "NEWER", 1700000000); }, true},
      {"retouched", [](const std::string &p) { write_file(p, "OLD", 1700000100); }, true},
  };
  struct route {
    const char *what;
    char action;  // of the queue entry; 0 for a flow line
    std::string line;
  } routes[] = {{"file box", 'd', ""}, {"kill list", 's', ""}, {"flow ^", 0, "^"},
                {"flow #", 0, "#"}};
  for (const route &r : routes) {
    for (const change &c : changes) {
      SCOPED_TRACE(std::string(r.what) + ", " + c.what);
      write_file(path, "OLD", 1700000000);
      std::string flo = out + "/00010002.flo";
      if (r.line.empty()) {
        ASSERT_EQ(start_file_transfer(&s, item(path, 0, r.action), &cfg), 1);
      } else {
        write_file(flo, r.line + path + "\n");
        ASSERT_EQ(start_file_transfer(&s, item(flo, 'l', 0), &cfg), 1);
      }
      xfer_file sent = s.tx;
      finish_sending();
      if (!r.line.empty()) {
        EXPECT_EQ(start_file_transfer(&s, nullptr, &cfg), 0);
      }
      std::string before = read_file(path);
      c.apply(path);
      std::string now = read_file(path);
      EXPECT_EQ(call(recv_GOT, got_text(sent)), 1);
      process_kill_list(&s, 's');
      EXPECT_EQ(s.files_sent, 1);
      s.files_sent = 0;
      if (c.kept) {
        EXPECT_EQ(read_file(path), now);
        if (!r.line.empty()) {
          EXPECT_EQ(read_file(flo), r.line + path + "\n");
        }
      } else {
        bool truncated = r.line == "#";
        EXPECT_EQ(exists(path), truncated);
        if (truncated) {
          EXPECT_EQ(file_size(path), 0);
        }
        if (!r.line.empty()) {
          EXPECT_FALSE(exists(flo));
        }
      }
      unlink(path.c_str());
      unlink(flo.c_str());
    }
  }
}

// A file replaced between its data and a resuming M_GET is not sent from
// the offset: the rest of another file would corrupt the remote's copy.
TEST_F(Transfer, ResumeOfAReplacedFileIsRefused) {
  std::string path = out + "/g.zip";
  write_file(path, "0123456789", 1700000000);
  ASSERT_EQ(start_file_transfer(&s, item(path, 0, 'd'), &cfg), 1);
  xfer_file sent = s.tx;
  finish_sending();
  frames();
  write_file(path + ".new", "abcdefghij", 1700000000);
  rename((path + ".new").c_str(), path.c_str());
  EXPECT_EQ(call(recv_GET, got_text(sent) + " 4"), 0);
  for (const frame &f : frames()) EXPECT_NE(f.first, M_FILE);
  EXPECT_EQ(read_file(path), "abcdefghij");
}

// A file offered again after its confirmation was lost is known under the
// name the inbound case gave it, and under any collision name, including
// the numbered suffixes after an exhausted extension counter: it is
// confirmed, never placed a second time.
TEST_F(Transfer, OfferedAgainIsKnownUnderItsPlacedName) {
  struct {
    int inbound_case;
    int rename_style;
    const char *net_name;
    const char *placed;
  } cases[] = {
      {INBOUNDCASE_LOWER, RENAME_STYLE_POSTFIX, "ABC.TXT", "abc.txt"},
      {INBOUNDCASE_UPPER, RENAME_STYLE_EXTENSION, "abc.txt", "ABC.TXT"},
      {INBOUNDCASE_MIXED, RENAME_STYLE_POSTFIX, "README.TXT", "Readme.Txt"},
      {INBOUNDCASE_LOWER, RENAME_STYLE_POSTFIX, "0000ABCD.PKT", "0000abcd.pkt"},
      {INBOUNDCASE_SAVE, RENAME_STYLE_EXTENSION, "y.z", "y.z.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.net_name);
    cfg.inboundcase = c.inbound_case;
    cfg.rename_style = c.rename_style;
    if (std::string(c.placed) == "y.z.1") {
      // Every extension-counter name is taken: the file lands as y.z.1.
      std::string p = in + "/y.z";
      size_t cursor = p.size();
      write_file(p, "taken");
      while (next_name(p, cursor, NEXT_NAME_EXTENSION)) write_file(p, "taken");
    }
    std::string args = std::string(c.net_name) + " 5 1700000000 0";
    for (int round = 0; round < 3; round++) {
      ASSERT_EQ(call(recv_FILE, args), 1);
      if (round == 0) {
        ASSERT_TRUE(s.rx_file);
        ASSERT_EQ(data("hello"), 1);
      }
      EXPECT_EQ(frames(),
                (std::vector<frame>{{M_GOT, std::string(c.net_name) + " 5 1700000000"}}));
      EXPECT_FALSE(s.rx_file);
    }
    EXPECT_EQ(read_file(in + "/" + c.placed), "hello");
    EXPECT_EQ(s.files_rcvd, 1);
    s.files_rcvd = 0;
    std::system(("rm -rf " + in + "/*").c_str());
  }
  EXPECT_TRUE(list_dir(tmp).empty());
}

// A data file that cannot be written is told to the peer before the session
// ends, and what did reach the disk stays for resumption.  The file-size
// limit stands in for a full disk (root writes past any quota).
TEST_F(Transfer, WriteErrorIsToldToThePeer) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(call(recv_FILE, "full.zip 5000 1700000000 0"), 1);
  ASSERT_TRUE(s.rx_file);
  std::string body(5000, 'f');
  ASSERT_EQ(data(body.substr(0, 600)), 1);
  struct rlimit lim = old;
  lim.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  int rc = data(body.substr(600, 3000));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_ERR, "Local error saving file"}}));
  rx_interrupted(&s, &cfg);
  ASSERT_EQ(call(recv_FILE, "full.zip 5000 1700000000 0"), 1);
  auto f = frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, M_GET);
  EXPECT_NE(f[0].second, "full.zip 5000 1700000000 0");
  EXPECT_EQ(f[0].second.rfind("full.zip 5000 1700000000 ", 0), 0u);
  EXPECT_FALSE(exists(in + "/full.zip"));
}

// The frames of a large file are gathered into large writes: the file comes
// out byte for byte whatever the frame size, an interrupted one keeps every
// byte that arrived (so the next offer resumes behind the last of them), and
// the gathering memory goes back when the file ends or breaks off.
TEST_F(Transfer, LargeFileGatheredWholeAndResumable) {
  std::string body;
  for (int i = 0; i < 300000; i++) body.push_back(static_cast<char>('a' + (static_cast<long long>(i) * 7919) % 26));
  const size_t cut = 200001;
  for (size_t blk : {size_t(4096), size_t(32767)}) {
    SCOPED_TRACE(blk);
    ASSERT_EQ(call(recv_FILE, "big.bin 300000 1700000000 0"), 1);
    for (size_t at = 0; at < cut; at += blk)
      ASSERT_EQ(recv_data_block(&s, body.data() + at, static_cast<int>(std::min(blk, cut - at)), &cfg), 1);
    std::string partial = s.rx.path;
    rx_interrupted(&s, &cfg);
    EXPECT_EQ(s.rx_gather.buf, nullptr);
    EXPECT_EQ(read_file(partial), body.substr(0, cut));
    ASSERT_EQ(call(recv_FILE, "big.bin 300000 1700000000 0"), 1);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, "big.bin 300000 1700000000 200001"}}));
    ASSERT_EQ(call(recv_FILE, "big.bin 300000 1700000000 200001"), 1);
    for (size_t at = cut; at < body.size(); at += blk)
      ASSERT_EQ(data(body.substr(at, std::min(blk, body.size() - at))), 1);
    EXPECT_EQ(s.rx_gather.buf, nullptr);
    EXPECT_EQ(read_file(in + "/big.bin"), body);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "big.bin 300000 1700000000"}}));
    unlink((in + "/big.bin").c_str());
  }
}

// Received files are confirmed only after their data and names are synced;
// the files of one burst are synced and confirmed together, when the loop
// has read all that waits, at the end of the remote's batch, or when one of
// them is offered again.  With no-fsync each is confirmed at once.
TEST_F(Transfer, ConfirmedOnlyOnceSynced) {
  auto receive = [&](const std::string &name) {
    ASSERT_EQ(call(recv_FILE, name + " 3 1700000000 0"), 1);
    ASSERT_EQ(recv_data_block(&s, "abc", 3, &cfg), 1);
  };
  receive("a.txt");
  receive("b.txt");
  EXPECT_TRUE(frames().empty());
  EXPECT_FALSE(exists(in + "/a.txt"));
  // More input waits: the burst goes on.
  ASSERT_EQ(rx_sync_point(&s, true, &cfg), 1);
  EXPECT_TRUE(frames().empty());
  ASSERT_EQ(rx_sync_point(&s, false, &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "a.txt 3 1700000000"},
                                          {M_GOT, "b.txt 3 1700000000"}}));
  EXPECT_EQ(read_file(in + "/b.txt"), "abc");

  receive("c.txt");
  ASSERT_EQ(call(recv_EOB, ""), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "c.txt 3 1700000000"}}));

  // Offered again before it was confirmed: placed first, then known.
  receive("d.txt");
  ASSERT_EQ(call(recv_FILE, "d.txt 3 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "d.txt 3 1700000000"},
                                          {M_GOT, "d.txt 3 1700000000"}}));
  EXPECT_FALSE(exists(in + "/d.txt.1"));

  cfg.no_fsync = 1;
  receive("e.txt");
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "e.txt 3 1700000000"}}));
  EXPECT_EQ(read_file(in + "/e.txt"), "abc");
  EXPECT_TRUE(list_dir(tmp).empty());
}

// In a long burst, a full batch is synced while the next arrives, and is
// confirmed, in order, once the next is full too, or when the burst ends;
// nothing is confirmed before it is placed.  (The batch is a share of the
// descriptors a process may open: 8 files with 256.)
TEST_F(Transfer, LongBurstSyncedBatchByBatch) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit lim = old;
  lim.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<frame> want;
  auto receive = [&](int i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    ASSERT_EQ(call(recv_FILE, name + " 3 1700000000 0"), 1);
    ASSERT_EQ(recv_data_block(&s, "abc", 3, &cfg), 1);
    want.push_back({M_GOT, name + " 3 1700000000"});
  };
  for (int i = 0; i < 8; i++) receive(i);
  EXPECT_TRUE(frames().empty());  // the first batch is being synced
  for (int i = 8; i < 16; i++) receive(i);
  auto got = frames();
  EXPECT_EQ(got, std::vector<frame>(want.begin(), want.begin() + 8));
  for (const frame &f : got) EXPECT_TRUE(exists(in + "/" + f.second.substr(0, f.second.find(' '))));
  for (int i = 16; i < 20; i++) receive(i);
  ASSERT_EQ(rx_sync_point(&s, false, &cfg), 1);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(frames(), std::vector<frame>(want.begin() + 8, want.end()));
  EXPECT_EQ(list_dir(in).size(), 20u);
  EXPECT_TRUE(list_dir(tmp).empty());
}

// A pair that holds all of a file (its confirmation was lost) is complete
// when the file is offered at its end: no data frame is waited for, so the
// sender turning to another file next does not leave it unconfirmed.  An
// offer that crosses our M_GET for the same file is not asked for again:
// one answer comes, and two would leave one M_GET pending for ever.
TEST_F(Transfer, ResumedAtItsEndOrOfferedAgainMeanwhile) {
  ASSERT_EQ(call(recv_FILE, "whole.zip 5 1700000000 0"), 1);
  ASSERT_TRUE(s.rx_file->append("abcde", 5));
  rx_interrupted(&s, &cfg);  // killed before it was placed
  s.tmp_index.reset();       // the next session
  ASSERT_EQ(call(recv_FILE, "whole.zip 5 1700000000 0"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, "whole.zip 5 1700000000 5"}}));
  // Offered afresh before the answer to the M_GET arrived.
  ASSERT_EQ(call(recv_FILE, "whole.zip 5 1700000000 0"), 1);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(s.gets_pending, 1);
  ASSERT_EQ(call(recv_FILE, "whole.zip 5 1700000000 5"), 1);
  ASSERT_EQ(rx_sync_point(&s, false, &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "whole.zip 5 1700000000"}}));
  EXPECT_EQ(read_file(in + "/whole.zip"), "abcde");
  EXPECT_EQ(s.gets_pending, 0);
  // The next file interrupts nothing; the same M_GET answered twice (the
  // file is here by then) is no longer pending either.
  ASSERT_EQ(call(recv_FILE, "next.zip 3 1700000000 0"), 1);
  ASSERT_EQ(data("xyz"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "next.zip 3 1700000000"}}));
  EXPECT_TRUE(list_dir(tmp).empty());
}

// A small file that arrives whole at once never gets a description; one
// that is interrupted, pauses, or keeps arriving for a while gets it (and
// its data), so that the next session resumes it, after a crash as well.
TEST_F(Transfer, SmallFileDescribedOnlyWhenItMustStay) {
  ASSERT_EQ(call(recv_FILE, "whole.zip 3 1700000000 0"), 1);
  ASSERT_EQ(recv_data_block(&s, "abc", 3, &cfg), 1);
  EXPECT_EQ(list_dir(tmp).size(), 1u);  // the data file alone, waiting for its sync
  ASSERT_EQ(rx_sync_point(&s, false, &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "whole.zip 3 1700000000"}}));
  EXPECT_TRUE(list_dir(tmp).empty());

  struct {
    const char *how;
    void (*event)(session_state *, config_set *);
  } cases[] = {
      {"interrupted", [](session_state *s, config_set *cfg) { rx_interrupted(s, cfg); }},
      {"paused", [](session_state *s, config_set *) { rx_gather_idle(s); }},
      {"long", [](session_state *s, config_set *cfg) {
         s->rx.start -= 60;
         ASSERT_EQ(recv_data_block(s, "", 0, cfg), 1);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    s.tmp_index.reset();
    ASSERT_EQ(call(recv_FILE, "part.zip 6 1700000000 0"), 1);
    ASSERT_EQ(recv_data_block(&s, "abc", 3, &cfg), 1);
    std::string dt = s.rx.path, hr = dt.substr(0, dt.size() - 3) + ".hr";
    EXPECT_FALSE(exists(hr));
    c.event(&s, &cfg);
    EXPECT_EQ(read_file(hr), "part.zip 6 1700000000 2:5020/5\n");
    if (s.rx_file) rx_interrupted(&s, &cfg);  // the session breaks off
    s.tmp_index.reset();                     // the next session
    ASSERT_EQ(call(recv_FILE, "part.zip 6 1700000000 0"), 1);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_GET, "part.zip 6 1700000000 3"}}));
    ASSERT_EQ(call(recv_FILE, "part.zip 6 1700000000 3"), 1);
    ASSERT_EQ(data("def"), 1);
    EXPECT_EQ(frames(), (std::vector<frame>{{M_GOT, "part.zip 6 1700000000"}}));
    EXPECT_EQ(read_file(in + "/part.zip"), "abcdef");
    EXPECT_TRUE(list_dir(tmp).empty());
    unlink((in + "/part.zip").c_str());
  }
}

// A file whose sending an M_GET for another file broke off is offered again
// from the start once that one is out: the remote had only part of it and
// would never confirm it, and the session would wait for that until its
// timeout.
TEST_F(Transfer, FileBrokenOffByAResumeIsOfferedAgain) {
  write_file(out + "/a.zip", "AAAAAA", 1700000000);
  write_file(out + "/b.zip", std::string(10000, 'B'), 1700000000);
  ASSERT_EQ(start_file_transfer(&s, item(out + "/a.zip", 0, 'd'), &cfg), 1);
  finish_sending();
  ASSERT_EQ(start_file_transfer(&s, item(out + "/b.zip", 0, 'd'), &cfg), 1);
  frames();
  EXPECT_EQ(offer_displaced(&s, &cfg), 0);  // nothing broken off yet
  ASSERT_EQ(call(recv_GET, "a.zip 6 1700000000 2"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "a.zip 6 1700000000 2"}}));
  EXPECT_EQ(offer_displaced(&s, &cfg), 0);  // a.zip is still moving
  finish_sending();
  ASSERT_EQ(offer_displaced(&s, &cfg), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "b.zip 10000 1700000000 0"}}));
  ASSERT_TRUE(s.tx_file);
  EXPECT_EQ(s.tx.offset, 0);
  EXPECT_EQ(s.awaiting_got.size(), 1u);
  // Resumed by the remote from its partial copy, then confirmed.
  ASSERT_EQ(call(recv_GET, "b.zip 10000 1700000000 4096"), 1);
  EXPECT_EQ(frames(), (std::vector<frame>{{M_FILE, "b.zip 10000 1700000000 4096"}}));
  finish_sending();
  ASSERT_EQ(call(recv_GOT, "a.zip 6 1700000000"), 1);
  ASSERT_EQ(call(recv_GOT, "b.zip 10000 1700000000"), 1);
  EXPECT_TRUE(s.awaiting_got.empty());
  EXPECT_FALSE(exists(out + "/a.zip"));
  EXPECT_FALSE(exists(out + "/b.zip"));

  // One changed meanwhile is not offered again (it goes in a later
  // session, with what it holds then).
  write_file(out + "/c.zip", "CCCC", 1700000000);
  write_file(out + "/d.zip", std::string(9000, 'D'), 1700000000);
  ASSERT_EQ(start_file_transfer(&s, item(out + "/c.zip", 0, 'd'), &cfg), 1);
  finish_sending();
  ASSERT_EQ(start_file_transfer(&s, item(out + "/d.zip", 0, 'd'), &cfg), 1);
  ASSERT_EQ(call(recv_GET, "c.zip 4 1700000000 1"), 1);
  finish_sending();
  write_file(out + "/d.zip", std::string(9001, 'D'), 1700000000);
  frames();
  EXPECT_EQ(offer_displaced(&s, &cfg), 0);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(file_size(out + "/d.zip"), 9001);
}
