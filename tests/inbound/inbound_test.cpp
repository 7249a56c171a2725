// Temporary pairs and placement of received files in the inbound.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "core/addr.h"
#include "inbound/inbound.h"
#include "session/session.h"
#include "../fixtures/files.h"

namespace {

using test_files::exists;
using test_files::read_file;
using test_files::write_file;

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> out;
  std::string cmd = "ls -A " + dir;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) {
    buf[strcspn(buf, "\n")] = 0;
    out.push_back(buf);
  }
  if (p) pclose(p);
  return out;
}

fido_addr addr(int zone, int net, int node, int point = 0) {
  fido_addr a;
  a.zone = zone;
  a.net = net;
  a.node = node;
  a.point = point;
  return a;
}

class Inbound : public ::testing::Test {
 protected:
  std::string root, in, tmp;
  session_state s;
  config_set cfg;

  void SetUp() override {
    char t[] = "/tmp/quorv-inbound-XXXXXX";
    root = mkdtemp(t);
    in = root + "/in";
    tmp = root + "/tmp";
    mkdir(in.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    cfg.minfree = -1;
    cfg.minfree_nonsecure = -1;
    cfg.temp_inbound = tmp;
    s.inbound_dir = in;
    s.remote_akas = {addr(2, 5020, 5)};
    s.remote_aka_count = 1;
    s.remote_aka_total = 1;
    s.auth = 2;
  }
  void TearDown() override { std::system(("rm -rf " + root).c_str()); }

  // Receives a whole file through a temporary pair and places it.
  int receive(const std::string &net_name, const std::string &data, time_t mtime = 1700000000) {
    s.rx.clear();
    s.rx.net_name = net_name;
    s.rx.size = static_cast<int64_t>(data.size());
    s.rx.mtime = mtime;
    s.rx.start = time(nullptr);
    FILE *fp = open_tmp_file(&s, &cfg);
    if (!fp) return -1;
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
    int rc = complete_received_file(&s.rx, &s, &cfg);
    s.rx.clear();
    return rc;
  }

  // Writes a pair by hand, as an earlier session would have left it.
  std::string make_pair(const std::string &base, const std::string &line, const std::string &data,
                        time_t age = 0) {
    std::string hr = tmp + "/" + base + ".hr", dt = tmp + "/" + base + ".dt";
    write_file(hr, line);
    write_file(dt, data);
    if (age) {
      time_t t = time(nullptr) - age;
      struct timespec ts[2] = {{t, 0}, {t, 0}};
      utimensat(AT_FDCWD, hr.c_str(), ts, 0);
      utimensat(AT_FDCWD, dt.c_str(), ts, 0);
    }
    return dt;
  }
};

TEST(InboundNames, UnescapeAndSanitizeHostileNames) {
  struct {
    const char *net_name;
    const char *placed;
  } cases[] = {
      {"file\\x20name.txt", "file name.txt"},
      {"a:b.txt", "a_b.txt"},
      {"..\\x2f..\\x2fetc\\x2fpasswd", ".._.._etc_passwd"},
      {"\\x2e\\x2e", "__"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"\\2f\\2ftmp", "__tmp"},
      {"a\\x00b\\x0d\\x7f", "a_b__"},
      {"back\\x5cslash", "back_slash"},
      {"keep\\qx", "keep_qx"},
      {"high\\xe4", "high\xe4"},
      {"tail\\x4", "tail_x4"},
  };
  for (const auto &c : cases) {
    std::string p = inbound_name(c.net_name, "/in", INBOUNDCASE_SAVE);
    EXPECT_EQ(p, std::string("/in/") + c.placed) << c.net_name;
  }
  std::string longname(300, 'a');
  std::string p = inbound_name(longname.c_str(), "/in", INBOUNDCASE_SAVE);
  EXPECT_LT(p.size() - 4, 255u);
  EXPECT_EQ(p.find('/', 4), std::string::npos);
}

TEST(InboundNames, CaseRules) {
  struct {
    int inbound_case;
    const char *in, *out;
  } cases[] = {
      {INBOUNDCASE_SAVE, "ReadMe.TXT", "ReadMe.TXT"},
      {INBOUNDCASE_UPPER, "ReadMe.txt", "README.TXT"},
      {INBOUNDCASE_LOWER, "ReadMe.TXT", "readme.txt"},
      {INBOUNDCASE_MIXED, "README.TXT", "Readme.Txt"},
      {INBOUNDCASE_MIXED, "my-file_2x.ZIP", "My-File_2x.Zip"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(inbound_name(c.in, "d", c.inbound_case), std::string("d/") + c.out) << c.in;
}

TEST(InboundNames, CollisionSequences) {
  struct {
    const char *start;
    int style;
    size_t cursor_from_end;
    std::vector<const char *> seq;  // after each call; "" = no further name
  } cases[] = {
      {"in/x.zip", NEXT_NAME_POSTFIX, 0, {"in/x.zip.1", "in/x.zip.2", "in/x.zip.3"}},
      {"in/x.zip", NEXT_NAME_EXTENSION, 0, {"in/x.zi0", "in/x.zi1"}},
      {"in/x.zi9", NEXT_NAME_EXTENSION, 1, {"in/x.zia"}},
      {"in/x.ziz", NEXT_NAME_EXTENSION, 1, {"in/x.z00", "in/x.z01"}},
      {"in/x.zzz", NEXT_NAME_EXTENSION, 3, {""}},
      {"in/0000abcd.pkt", NEXT_NAME_MAIL, 4, {"in/0000abc0.pkt", "in/0000abc1.pkt"}},
      {"in/0000abcf.pkt", NEXT_NAME_MAIL, 5, {"in/0000ab00.pkt"}},
      {"in/ffffffff.pkt", NEXT_NAME_MAIL, 12, {""}},
      {"in/.pkt", NEXT_NAME_MAIL, 4, {""}},
  };
  for (const auto &c : cases) {
    std::string p = c.start;
    size_t cursor = p.size() - c.cursor_from_end;
    for (const char *want : c.seq) {
      int rc = next_name(p, cursor, c.style);
      if (!*want) {
        EXPECT_EQ(rc, 0) << c.start;
        EXPECT_EQ(p.substr(0, 3), "in/") << "counter ran into the directory: " << p;
      } else {
        EXPECT_EQ(rc, 1) << c.start;
        EXPECT_EQ(p, want) << c.start;
      }
    }
  }
  // The numbered suffix stops one past 10000.
  std::string p = "in/x.zip.10000";
  size_t cursor = 8;
  EXPECT_EQ(next_name(p, cursor, NEXT_NAME_POSTFIX), 1);
  EXPECT_EQ(p, "in/x.zip.10001");
  EXPECT_EQ(next_name(p, cursor, NEXT_NAME_POSTFIX), 0);
}

TEST(PacketHeader, ReadWriteFixture) {
  std::string pkt = read_file(std::string(QUORV_FIXTURES) + "/type2.pkt");
  ASSERT_GE(pkt.size(), 58u);
  unsigned char h[58];
  memcpy(h, pkt.data(), 58);
  int oz, on, onode, op, dz, dn, dnode, dp;
  ASSERT_EQ(pkt_header_read(h, &oz, &on, &onode, &op, &dz, &dn, &dnode, &dp), 1);
  EXPECT_EQ(std::vector<int>({oz, on, onode, op, dz, dn, dnode, dp}),
            std::vector<int>({2, 5020, 5, 0, 2, 5020, 1, 0}));

  // Destination rewrite leaves the origin as it was.
  ASSERT_EQ(pkt_header_write(h, -1, -1, -1, -1, 3, 100, 7, 0), 1);
  ASSERT_EQ(pkt_header_read(h, &oz, &on, &onode, &op, &dz, &dn, &dnode, &dp), 1);
  EXPECT_EQ(std::vector<int>({oz, on, onode, op, dz, dn, dnode, dp}),
            std::vector<int>({2, 5020, 5, 0, 3, 100, 7, 0}));

  // A point origin moves its net to the auxiliary field and back.
  ASSERT_EQ(pkt_header_write(h, -1, -1, -1, 9, -1, -1, -1, -1), 1);
  EXPECT_EQ(h[20], 0xFF);
  EXPECT_EQ(h[21], 0xFF);
  ASSERT_EQ(pkt_header_read(h, &oz, &on, &onode, &op, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(on, 5020);
  EXPECT_EQ(op, 9);

  h[18] = 3;
  EXPECT_EQ(pkt_header_read(h, &oz, &on, &onode, &op, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(oz, -1);
  EXPECT_EQ(pkt_header_write(h, 1, 1, 1, 1, 1, 1, 1, 1), 0);
}

TEST_F(Inbound, CollisionNamesInThreeStyles) {
  struct {
    int style;
    const char *net_name;
    std::vector<const char *> names;
  } cases[] = {
      {RENAME_STYLE_POSTFIX, "x.zip", {"x.zip", "x.zip.1", "x.zip.2"}},
      {RENAME_STYLE_EXTENSION, "y.zip", {"y.zip", "y.zi0", "y.zi1"}},
      {RENAME_STYLE_POSTFIX, "0000abcd.pkt", {"0000abcd.pkt", "0000abc0.pkt", "0000abc1.pkt"}},
  };
  for (const auto &c : cases) {
    cfg.rename_style = c.style;
    for (size_t i = 0; i < c.names.size(); i++) {
      std::string data = std::string(c.net_name) + " copy " + std::to_string(i);
      ASSERT_EQ(receive(c.net_name, data, 1700000000 + static_cast<time_t>(i * 2)), 1);
      EXPECT_EQ(read_file(in + "/" + c.names[i]), data) << c.names[i];
    }
  }
  EXPECT_TRUE(list_dir(tmp).empty());
}

TEST_F(Inbound, ExhaustedExtensionCounterFallsBackToSuffix) {
  cfg.rename_style = RENAME_STYLE_EXTENSION;
  // Every extension-counter name is taken (y.0 ... y.z).
  std::string p = in + "/y.z";
  size_t cursor = p.size();
  while (next_name(p, cursor, NEXT_NAME_EXTENSION)) write_file(p, "taken");
  write_file(in + "/y.z", "old");
  ASSERT_EQ(receive("y.z", "new data"), 1);
  EXPECT_EQ(read_file(in + "/y.z.1"), "new data");
  EXPECT_EQ(read_file(in + "/y.z"), "old");
}

TEST_F(Inbound, OverwriteMasks) {
  cfg.overwrite = {"*.lst", "*.pkt"};
  write_file(in + "/nodes.lst", "old list");
  write_file(in + "/0000abcd.pkt", "old packet");
  write_file(in + "/other.txt", "keep");
  ASSERT_EQ(receive("nodes.lst", "new list"), 1);
  ASSERT_EQ(receive("0000abcd.pkt", std::string(60, 'p')), 1);
  ASSERT_EQ(receive("other.txt", "second"), 1);
  EXPECT_EQ(read_file(in + "/nodes.lst"), "new list");
  EXPECT_EQ(read_file(in + "/0000abcd.pkt"), "old packet");
  EXPECT_EQ(read_file(in + "/0000abc0.pkt"), std::string(60, 'p'));
  EXPECT_EQ(read_file(in + "/other.txt"), "keep");
  EXPECT_EQ(read_file(in + "/other.txt.1"), "second");
}

// Replacing an existing file is one step: when the placement fails, the
// old file is still there.
TEST_F(Inbound, FailedOverwriteKeepsTheOldFile) {
  cfg.overwrite = {"*.lst"};
  write_file(in + "/nodes.lst", "old list");
  s.rx.clear();
  s.rx.net_name = "nodes.lst";
  s.rx.size = 8;
  s.rx.mtime = 1700000000;
  FILE *fp = open_tmp_file(&s, &cfg);
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  // The data file went missing (a person cleaning the temporary inbound):
  // the placement cannot succeed.
  for (const std::string &name : list_dir(tmp))
    if (name.find(".dt") != std::string::npos) unlink((tmp + "/" + name).c_str());
  EXPECT_EQ(complete_received_file(&s.rx, &s, &cfg), 0);
  EXPECT_EQ(read_file(in + "/nodes.lst"), "old list");
  // A good placement still replaces it.
  ASSERT_EQ(receive("nodes.lst", "new list"), 1);
  EXPECT_EQ(read_file(in + "/nodes.lst"), "new list");
  EXPECT_EQ(list_dir(in), (std::vector<std::string>{"nodes.lst"}));
}

TEST_F(Inbound, HostileNamesStayInsideInbound) {
  const char *names[] = {"..\\x2f..\\x2fescape", "\\x2e\\x2e", "..", "sub\\x2fdir", "c:\\x5cwin"};
  for (const char *n : names) ASSERT_EQ(receive(n, std::string("data of ") + n), 1) << n;
  EXPECT_FALSE(exists(root + "/escape"));
  EXPECT_EQ(list_dir(in).size(), sizeof names / sizeof names[0]);
  for (const std::string &e : list_dir(in)) {
    EXPECT_EQ(e.find('/'), std::string::npos);
    EXPECT_NE(e, "..");
  }
}

TEST_F(Inbound, FileTimeIsSet) {
  ASSERT_EQ(receive("timed.txt", "t", 1600000001), 1);
  struct stat st;
  ASSERT_EQ(stat((in + "/timed.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000001);
}

TEST_F(Inbound, PlacementFailureKeepsTheData) {
  // Inbound replaced by a file: the rename cannot succeed anywhere.
  s.inbound_dir = root + "/notadir";
  write_file(s.inbound_dir, "x");
  EXPECT_EQ(receive("kept.zip", "precious"), 0);
  auto left = list_dir(tmp);
  ASSERT_EQ(left.size(), 2u);
  std::string dt = left[0].find(".dt") != std::string::npos ? left[0] : left[1];
  EXPECT_EQ(read_file(tmp + "/" + dt), "precious");
}

TEST_F(Inbound, AlreadyHave) {
  write_file(in + "/x.zip", "another file", 1700000000);
  write_file(in + "/x.zip.1", "0123456789", 1700000000);
  std::string found;
  EXPECT_EQ(already_have("x.zip", 10, 1700000001, in.c_str(), &found, RENAME_STYLE_POSTFIX), 1);
  EXPECT_EQ(found, in + "/x.zip.1");
  EXPECT_EQ(already_have("x.zip", 10, 1700000002, in.c_str(), &found, RENAME_STYLE_POSTFIX), 0);
  EXPECT_EQ(already_have("x.zip", 11, 1700000000, in.c_str(), &found, RENAME_STYLE_POSTFIX), 0);
  EXPECT_EQ(already_have("y.zip", 10, 1700000000, in.c_str(), &found, RENAME_STYLE_POSTFIX), 0);
  write_file(in + "/0000abc0.pkt", "pkt", 1700000000);
  write_file(in + "/0000abcd.pkt", "other", 1700000000);
  EXPECT_EQ(already_have("0000abcd.pkt", 3, 1700000000, in.c_str(), &found, RENAME_STYLE_POSTFIX),
            1);
  EXPECT_EQ(found, in + "/0000abc0.pkt");
}

TEST_F(Inbound, CheckPktHeader) {
  std::string pkt = read_file(std::string(QUORV_FIXTURES) + "/type2.pkt");
  cfg.check_pkthdr_classes = ACLASS_ALL;
  cfg.check_pkthdr_suffix = "bad";
  struct {
    fido_addr remote;
    const char *placed;
  } cases[] = {
      {addr(2, 5020, 5), "a.pkt"},
      {addr(2, 5020, 6), "b.bad"},
      {addr(1, 5020, 5), "c.bad"},
  };
  const char *names[] = {"a.pkt", "b.pkt", "c.pkt"};
  for (size_t i = 0; i < 3; i++) {
    s.remote_akas = {cases[i].remote};
    ASSERT_EQ(receive(names[i], pkt), 1);
    EXPECT_EQ(read_file(in + "/" + cases[i].placed), pkt) << cases[i].placed;
  }
  // A second bad packet under the same name still gets a free name.
  s.remote_akas = {addr(2, 5020, 6)};
  ASSERT_EQ(receive("b.pkt", pkt + "x"), 1);
  // (mail names count just before the extension)
  EXPECT_EQ(read_file(in + "/0.bad"), pkt + "x");
  // Only secure sessions checked: a non-secure one is not.
  cfg.check_pkthdr_classes = ACLASS_SECURE;
  s.auth = 1;
  ASSERT_EQ(receive("d.pkt", pkt), 1);
  EXPECT_TRUE(exists(in + "/d.pkt"));
}

TEST_F(Inbound, ResumePairFoundEvenWithLowTimeBit) {
  make_pair("0000aaaa", "x.zip 1000 1700000000 2:5020/5\n", std::string(400, 'a'));
  s.rx.net_name = "x.zip";
  s.rx.size = 1000;
  s.rx.mtime = 1700000001;
  char path[260];
  EXPECT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 1);
  EXPECT_EQ(std::string(path), tmp + "/0000aaaa.dt");
  FILE *fp = open_tmp_file(&s, &cfg);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ftello(fp), 400);
  fclose(fp);
  EXPECT_EQ(list_dir(tmp).size(), 2u);
}

TEST_F(Inbound, PairOfBusyAkaIsLeftAlone) {
  s.remote_akas = {addr(2, 5020, 5), addr(2, 5020, 6)};
  s.remote_aka_total = 2;
  make_pair("0000aaaa", "x.zip 1000 1700000000 2:5020/6\n", "abc");
  s.rx.net_name = "x.zip";
  s.rx.size = 1000;
  s.rx.mtime = 1700000000;
  char path[260];
  EXPECT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 0);
  EXPECT_EQ(open_tmp_file(&s, &cfg), nullptr);
  EXPECT_EQ(list_dir(tmp).size(), 2u);
}

TEST_F(Inbound, SweepRules) {
  cfg.kill_dup_partial_files = 1;
  cfg.kill_old_partial_files = 86400;
  make_pair("00000001", "x.zip 999 1700000000 2:5020/5\n", "dup");              // dup: removed
  make_pair("00000002", "old.zip 1000 1 2:5020/9\n", "old", 2 * 86400);          // old: removed
  make_pair("00000003", "full.zip 4 1 2:5020/9\n", "full", 2 * 86400);           // complete: kept
  make_pair("00000004", "young.zip 1000 1 2:5020/9\n", "young");                 // young: kept
  make_pair("00000005", "garbage\n", "", 2 * 86400);                             // garbage: removed
  make_pair("00000006", "mine.zip 1000 1 2:5020/5\n", "mine");                   // same remote
  write_file(tmp + "/notapair.hr", "x.zip 1000 1700000000 2:5020/5\n");
  s.rx.net_name = "x.zip";
  s.rx.size = 1000;
  s.rx.mtime = 1700000000;
  char path[260];
  EXPECT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 2);
  auto left = list_dir(tmp);
  auto has = [&](const char *n) {
    return std::find(left.begin(), left.end(), n) != left.end();
  };
  EXPECT_FALSE(has("00000001.dt"));
  EXPECT_FALSE(has("00000002.hr"));
  EXPECT_TRUE(has("00000003.dt"));
  EXPECT_TRUE(has("00000004.dt"));
  EXPECT_FALSE(has("00000005.hr"));
  EXPECT_TRUE(has("00000006.dt"));
  EXPECT_TRUE(has("notapair.hr"));
  // The new pair describes the offered file.
  std::string hr = std::string(path).substr(0, strlen(path) - 3) + ".hr";
  EXPECT_EQ(read_file(hr), "x.zip 1000 1700000000 2:5020/5\n");

  // After a refused session the remote's pairs stay; after a good one they go.
  s.rx_refused = 1;
  sweep_partials(&s, &cfg);
  EXPECT_TRUE(exists(tmp + "/00000006.dt"));
  s.rx_refused = 0;
  sweep_partials(&s, &cfg);
  EXPECT_FALSE(exists(tmp + "/00000006.dt"));
  EXPECT_FALSE(exists(hr));
  EXPECT_TRUE(exists(tmp + "/00000004.dt"));
}

// A sweep skips a temporary directory it found empty only while nothing
// changed there: a pair made since, even with the directory's time set
// back to what it was, is still swept.
TEST_F(Inbound, SweepOfAnEmptyDirectorySeesNewPairs) {
  auto age_dir = [&] {
    time_t t = time(nullptr) - 100;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), ts, 0), 0);
  };
  age_dir();
  sweep_partials(&s, &cfg);  // found empty
  std::string dt = make_pair("00000007", "mine.zip 1000 1 2:5020/5\n", "mine");
  session_state next;
  next.remote_akas = s.remote_akas;
  next.remote_aka_count = next.remote_aka_total = 1;
  sweep_partials(&next, &cfg);
  EXPECT_FALSE(exists(dt));
  age_dir();
  session_state third;
  third.remote_akas = s.remote_akas;
  third.remote_aka_count = third.remote_aka_total = 1;
  sweep_partials(&third, &cfg);  // found empty again
  struct stat st;
  ASSERT_EQ(stat(tmp.c_str(), &st), 0);
  dt = make_pair("00000008", "mine.zip 1000 1 2:5020/5\n", "mine");
  struct timespec back[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), back, 0), 0);
  session_state fourth;
  fourth.remote_akas = s.remote_akas;
  fourth.remote_aka_count = fourth.remote_aka_total = 1;
  sweep_partials(&fourth, &cfg);
  EXPECT_FALSE(exists(dt));
}

TEST_F(Inbound, OverlongPartialIsEmptied) {
  make_pair("0000bbbb", "y.zip 1000 1700000000 2:5020/5\n", std::string(2000, 'y'));
  s.rx.net_name = "y.zip";
  s.rx.size = 1000;
  s.rx.mtime = 1700000000;
  FILE *fp = open_tmp_file(&s, &cfg);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ftello(fp), 0);
  fclose(fp);
}

TEST_F(Inbound, MinFree) {
  uint32_t free_kb = getfree(in.c_str());
  ASSERT_GT(free_kb, 0u);
  s.rx.net_name = "big.zip";
  s.rx.mtime = 1700000000;
  // The limit alone is beyond what the disk has.
  cfg.minfree = static_cast<int>(std::min<uint64_t>(free_kb + 1000000ull, 2000000000ull));
  s.rx.size = 1024;
  EXPECT_EQ(open_tmp_file(&s, &cfg), nullptr);
  // A non-secure session uses its own limit.
  s.auth = 1;
  cfg.minfree_nonsecure = 0;
  FILE *fp = open_tmp_file(&s, &cfg);
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  // What is still to come counts as well.
  cfg.minfree_nonsecure = 0;
  s.rx.size = (static_cast<int64_t>(free_kb) + 1000000) * 1024;
  s.rx.net_name = "huge.zip";
  EXPECT_EQ(open_tmp_file(&s, &cfg), nullptr);
}

TEST_F(Inbound, RemovePairAndMissingPair) {
  make_pair("0000cccc", "z.pkt 100 1700000000 2:5020/5\n", "zz");
  s.rx.net_name = "z.pkt";
  s.rx.size = 100;
  s.rx.mtime = 1700000000;
  EXPECT_EQ(remove_rx_tmp(&s, &cfg), 1);
  EXPECT_TRUE(list_dir(tmp).empty());
  // Removal and completion never create a pair they did not find.
  EXPECT_EQ(remove_rx_tmp(&s, &cfg), 0);
  EXPECT_EQ(complete_received_file(&s.rx, &s, &cfg), 0);
  EXPECT_TRUE(list_dir(tmp).empty());
}

TEST_F(Inbound, PlaceNeverReplaces) {
  write_file(root + "/a", "A");
  write_file(root + "/b", "B");
  EXPECT_EQ(place_file((root + "/a").c_str(), (root + "/b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(root + "/b"), "B");
  EXPECT_EQ(read_file(root + "/a"), "A");
  EXPECT_EQ(place_file((root + "/a").c_str(), (root + "/c").c_str()), 0);
  EXPECT_EQ(read_file(root + "/c"), "A");
  EXPECT_FALSE(exists(root + "/a"));
}

// A data file on another file system is copied whole (more than one
// buffer of it), the source removed; a file in the way stays as it was
// unless replacing is asked for.
TEST_F(Inbound, PlacementAcrossFileSystems) {
  struct stat here, there;
  if (stat(root.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char t[] = "/dev/shm/quorv-inbound-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string other = t;
  std::string data;
  for (int i = 0; i < 200000; i++) data += static_cast<char>('a' + (i * 7919) % 26);
  struct {
    bool replace, in_the_way;
    int rc;
    bool source_left;
  } cases[] = {
      {false, false, 0, false},
      {false, true, -1, true},
      {true, false, 0, false},
      {true, true, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.replace ? "replace" : "place") + (c.in_the_way ? ", in the way" : ""));
    std::string from = other + "/data", to = root + "/placed";
    write_file(from, data);
    unlink(to.c_str());
    if (c.in_the_way) write_file(to, "old");
    int rc = c.replace ? replace_file(from.c_str(), to.c_str()) : place_file(from.c_str(), to.c_str());
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(read_file(to), c.rc == 0 ? data : "old");
    EXPECT_EQ(exists(from), c.source_left);
    EXPECT_FALSE(exists(to + ".quorv-new"));
  }
  std::system(("rm -rf " + other).c_str());
}

}  // namespace

// Every name a remote can offer comes back from its description line
// exactly: the pair is found again (resume), completed and removed.
TEST_F(Inbound, HostileNamesRoundTripThroughTheirPair) {
  const char *names[] = {
      "a\"b.txt",          "\"quoted\".zip",  "\"",            "ends\"",
      "back\\slash.txt",   "\\x22esc.txt",    "trail\\",       "pct%20.txt",
      "%PATH%.txt",        "%HOME%",          "100%",          "#hash.txt",
      ";semi.txt",         "a#b;c.txt",       "in side.txt",   "tab\there.txt",
      "\"a b\" c\\ \"d\"", "x.zip 1 2 2:5020/5",
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    s.rx.clear();
    s.rx.net_name = name;
    s.rx.size = 10;
    s.rx.mtime = 1700000000;
    char first[260], again[260];
    ASSERT_EQ(find_tmp_name(first, &s.rx, &s, &cfg), 2);
    // The line keeps its plain format, whatever the name holds.
    std::string hr = std::string(first).substr(0, strlen(first) - 3) + ".hr";
    EXPECT_EQ(read_file(hr), std::string(name) + " 10 1700000000 2:5020/5\n");
    ASSERT_EQ(find_tmp_name(again, &s.rx, &s, &cfg), 1);
    EXPECT_STREQ(again, first);
    EXPECT_EQ(remove_rx_tmp(&s, &cfg), 1);
    EXPECT_TRUE(list_dir(tmp).empty());
    // Received whole and placed: the completion finds the same pair.
    EXPECT_EQ(receive(name, "0123456789"), 1);
    EXPECT_TRUE(list_dir(tmp).empty());
  }
}

// Description lines left by earlier sessions, and damaged ones.
TEST_F(Inbound, DescriptionLinesAsWritten) {
  struct {
    const char *line;
    const char *net_name;  // offered file; found (1) or a new pair (2)
    int found;
  } cases[] = {
      {"x.zip 10 1700000000 2:5020/5\n", "x.zip", 1},
      {"x.zip 10 1700000000 2:5020/5\r\n", "x.zip", 1},
      {"x.zip 10\t1700000000  2:5020/5 \n", "x.zip", 1},
      {"x.zip 10 1700000000 2:5020/5", "x.zip", 1},
      {"a\"b 10 1700000000 2:5020/5\n", "a\"b", 1},
      {"a\"b 10 1700000000 2:5020/5\n", "ab", 2},
      {"x.zip 10 1700000000\n", "x.zip", 2},
      {" 10 1700000000 2:5020/5\n", "x.zip", 2},
      {"10 1700000000 2:5020/5\n", "10", 2},
      {"x.zip 1O 1700000000 2:5020/5\n", "x.zip", 2},
      {"x.zip 10 1700000000 2:5020/6\n", "x.zip", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::system(("rm -f " + tmp + "/*").c_str());
    make_pair("0000abcd", c.line, "abc");
    s.tmp_index.reset();  // each case is a session of its own
    s.rx.clear();
    s.rx.net_name = c.net_name;
    s.rx.size = 10;
    s.rx.mtime = 1700000000;
    char path[260];
    ASSERT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), c.found);
    EXPECT_EQ(std::string(path) == tmp + "/0000abcd.dt", c.found == 1);
  }
}

// Pairs nobody resumed are cleaned after a default age, at the first
// search of a session; a complete data file and the pair being searched
// for stay whatever their age.
TEST_F(Inbound, StalePairsGoAfterADefaultAge) {
  const time_t week = 7 * 86400;
  make_pair("00000001", "old.zip 10 1700000000 2:5020/9\n", "abc", 5 * week);
  make_pair("00000002", "young.zip 10 1700000000 2:5020/9\n", "abc", 1 * week);
  make_pair("00000003", "done.zip 3 1700000000 2:5020/9\n", "abc", 5 * week);
  make_pair("00000004", "x.zip 10 1700000000 2:5020/5\n", "abc", 5 * week);
  make_pair("00000005", "", "", 5 * week);
  s.rx.clear();
  s.rx.net_name = "x.zip";
  s.rx.size = 10;
  s.rx.mtime = 1700000000;
  char path[260];
  ASSERT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 1);
  EXPECT_EQ(std::string(path), tmp + "/00000004.dt");
  EXPECT_EQ(list_dir(tmp), (std::vector<std::string>{"00000002.dt", "00000002.hr", "00000003.dt",
                                                     "00000003.hr", "00000004.dt",
                                                     "00000004.hr"}));
  // Zero keeps partial files for ever.
  config_set keep;
  keep.temp_inbound = tmp;
  keep.kill_old_partial_files = 0;
  make_pair("00000001", "old.zip 10 1700000000 2:5020/9\n", "abc", 5 * week);
  s.tmp_index.reset();
  ASSERT_EQ(find_tmp_name(path, &s.rx, &s, &keep), 1);
  EXPECT_TRUE(exists(tmp + "/00000001.hr"));
}

// Within a session the pairs are read once: a pair that went behind the
// session's back is not resumed, and a new one is made.
TEST_F(Inbound, PairRemovedBehindTheSessionIsNotResumed) {
  make_pair("0000abcd", "x.zip 10 1700000000 2:5020/5\n", "abc");
  s.rx.clear();
  s.rx.net_name = "x.zip";
  s.rx.size = 10;
  s.rx.mtime = 1700000000;
  char path[260];
  ASSERT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 1);
  unlink((tmp + "/0000abcd.hr").c_str());
  unlink((tmp + "/0000abcd.dt").c_str());
  ASSERT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 2);
  EXPECT_NE(std::string(path), tmp + "/0000abcd.dt");
  // The new pair is found by the next search without a new listing.
  char again[260];
  ASSERT_EQ(find_tmp_name(again, &s.rx, &s, &cfg), 1);
  EXPECT_STREQ(again, path);
}

// The directory is read at the first search of a session and not again
// for each file: a garbled old pair that any reading of it removes lies
// untouched through the later searches, and the next session's first
// search removes it.  (Reading it per file made the cost of a file grow
// with the pairs other remotes left.)
TEST_F(Inbound, PairsAreReadOncePerSession) {
  cfg.kill_old_partial_files = 86400;
  char path[260];
  auto search = [&](const char *name) {
    s.rx.clear();
    s.rx.net_name = name;
    s.rx.size = 10;
    s.rx.mtime = 1700000000;
    return find_tmp_name(path, &s.rx, &s, &cfg);
  };
  ASSERT_EQ(search("a.zip"), 2);
  make_pair("0000dead", "garbage\n", "", 2 * 86400);
  for (const char *name : {"b.zip", "c.zip", "a.zip"}) ASSERT_GE(search(name), 1) << name;
  EXPECT_TRUE(exists(tmp + "/0000dead.hr"));
  s.tmp_index.reset();
  ASSERT_EQ(search("a.zip"), 1);
  EXPECT_FALSE(exists(tmp + "/0000dead.hr"));
}

// A name that cannot stand on one line gets no pair (and no stray file).
TEST_F(Inbound, NameWithLineBreakGetsNoPair) {
  for (const char *name : {"a\nb.txt", "a\rb.txt"}) {
    s.rx.clear();
    s.rx.net_name = name;
    s.rx.size = 10;
    s.rx.mtime = 1700000000;
    char path[260];
    EXPECT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 0);
    EXPECT_EQ(open_tmp_file(&s, &cfg), nullptr);
    EXPECT_TRUE(list_dir(tmp).empty());
  }
}

// Data files without a description: the leftovers of a crash go at the
// first search of a later session, young or old; one that another session
// holds (its lock) and one with a description stay.
TEST_F(Inbound, DataWithoutDescriptionIsALeftover) {
  const time_t hour = 3600;
  auto data_file = [&](const std::string &name, time_t age) {
    std::string path = tmp + "/" + name;
    write_file(path, "abc");
    time_t t = time(nullptr) - age;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
    return path;
  };
  data_file("00000001.dt", hour);                                      // leftover: goes
  data_file("00000002.dt", 0);                                         // young one: goes
  int held = open(data_file("00000003.dt", hour).c_str(), O_RDONLY);  // held: stays
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  make_pair("00000004", "y.zip 10 1700000000 2:5020/9\n", "abc", hour);  // a pair: stays
  data_file("notours1.dt", hour);                                      // not our name: stays

  // Another session's new pair, its file still arriving (its time set to
  // the remote's, as before placement).
  session_state other;
  other.inbound_dir = in;
  other.remote_akas = {addr(2, 5020, 7)};
  other.remote_aka_count = other.remote_aka_total = 1;
  other.rx.net_name = "busy.zip";
  other.rx.size = 10;
  other.rx.mtime = 1700000000;
  FILE *busy = open_tmp_file(&other, &cfg);
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(exists(other.rx.path.substr(0, other.rx.path.size() - 3) + ".hr"));
  time_t t = time(nullptr) - hour;
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  futimens(fileno(busy), ts);

  s.rx.net_name = "x.zip";
  s.rx.size = 10;
  s.rx.mtime = 1700000000;
  char path[260];
  ASSERT_EQ(find_tmp_name(path, &s.rx, &s, &cfg), 2);
  EXPECT_FALSE(exists(tmp + "/00000001.dt"));
  EXPECT_FALSE(exists(tmp + "/00000002.dt"));
  for (const char *name : {"00000003.dt", "00000004.dt", "00000004.hr", "notours1.dt"})
    EXPECT_TRUE(exists(tmp + "/" + name)) << name;
  EXPECT_TRUE(exists(other.rx.path));
  close(held);
  fclose(busy);
}
