// Reading the outbound into a session's queue and into node marks.
#include <algorithm>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <tuple>
#include <vector>

#include "outbound/outbound.h"
#include "spool_fixture.h"

namespace {

struct queued {
  std::string name;  // path relative to the test root
  char flavour, action, kind;
  bool operator<(const queued &o) const {
    return std::tie(name, flavour, action, kind) < std::tie(o.name, o.flavour, o.action, o.kind);
  }
  bool operator==(const queued &o) const {
    return std::tie(name, flavour, action, kind) == std::tie(o.name, o.flavour, o.action, o.kind);
  }
};

std::ostream &operator<<(std::ostream &os, const queued &q) {
  return os << "{" << q.name << " " << (q.flavour ? q.flavour : '0') << " " << q.action << " "
            << (q.kind ? q.kind : '0') << "}";
}

}  // namespace

class ScanTest : public SpoolTest {
 protected:
  outbound_item *queue = nullptr;
  void TearDown() override {
    queue_free(queue);
    SpoolTest::TearDown();
  }
  // The queue as a set (scan order is the directory's), paths relative to root.
  std::set<queued> items() {
    std::set<queued> s;
    for (outbound_item *it = queue; it; it = it->next) {
      std::string p = it->path;
      if (p.compare(0, root.size(), root) == 0)
        p = p.substr(root.size());
      s.insert({p, it->flavour, it->action, it->kind});
    }
    return s;
  }
  void scan_for(const char *text, int called = 1) {
    fido_addr a = addr(text);
    queue = outbound_scan_addrs(queue, &a, 1, called, cfg.get());
  }
};

TEST_F(ScanTest, HexLayoutNodeDirectory) {
  add_node("2:5020/128");
  for (const char *name : {"139c0080.CUT", "139c0080.out", "139c0080.flo", "139c0080.Dlo",
                           "139c0080.req", "139c0080.hut", "139c0080.try", "139c0080.pnt",
                           "139c0080.xyz", "139c008.out", "139c00800.out", "139g0080.out",
                           "139c0081.out", "139c0080.o.t", "139c0080.flo.bak", "139c0080.sut"})
    put(out + "/" + name, "x");
  scan_for("2:5020/128");
  std::set<queued> want = {
      {"/out/139c0080.CUT", 'C', 'd', 'm'}, {"/out/139c0080.out", 'o', 'd', 'm'},
      {"/out/139c0080.flo", 'f', 'd', 'l'}, {"/out/139c0080.Dlo", 'D', 'd', 'l'},
      {"/out/139c0080.req", 'h', 's', 'r'}, {"/out/139c0080.hut", 'h', 'd', 'm'},
  };
  EXPECT_EQ(items(), want);
  for (outbound_item *it = queue; it; it = it->next) {
    fido_addr a = addr("2:5020/128");
    EXPECT_EQ(fido_addr_compare(&it->addr, &a), 0) << it->path;
    EXPECT_EQ(it->taken, 0);
  }
}

TEST_F(ScanTest, PointDirectories) {
  add_node("2:5020/128");
  add_node("2:5020/128.4");
  std::string pnt = out + "/139c0080.pnt";
  mkdir(pnt.c_str(), 0777);
  put(out + "/139c0080.out");
  put(pnt + "/00000004.out");
  put(pnt + "/00000004.flo");
  put(pnt + "/00000005.out");  // a point without an entry
  // A node scan does not descend into the point directory.
  scan_for("2:5020/128");
  EXPECT_EQ(items(), (std::set<queued>{{"/out/139c0080.out", 'o', 'd', 'm'}}));
  queue_free(queue);
  queue = nullptr;
  // A point scan reads the point directory only.
  scan_for("2:5020/128.4");
  EXPECT_EQ(items(), (std::set<queued>{{"/out/139c0080.pnt/00000004.out", 'o', 'd', 'm'},
                                       {"/out/139c0080.pnt/00000004.flo", 'f', 'd', 'l'}}));
  // The marking scan descends and marks each point by its own address.
  put(pnt + "/00000004.cut");
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->mail_flavour, 'o');
  EXPECT_EQ(node("2:5020/128")->file_flavour, 0);
  EXPECT_EQ(node("2:5020/128.4")->mail_flavour, 'c');
  EXPECT_EQ(node("2:5020/128.4")->file_flavour, 'f');
  EXPECT_EQ(node("2:5020/128.5"), nullptr);
  // A point directory that is a link to a directory is read as one; a
  // plain file of that name is not a directory to descend into.
  add_node("2:5020/129.4");
  add_node("2:5020/130.4");
  std::string elsewhere = root + "/points129";
  mkdir(elsewhere.c_str(), 0777);
  put(elsewhere + "/00000004.hut");
  ASSERT_EQ(symlink(elsewhere.c_str(), (out + "/139c0081.pnt").c_str()), 0);
  put(out + "/139c0082.pnt", "not a directory");
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/129.4")->mail_flavour, 'h');
  EXPECT_EQ(node("2:5020/130.4")->mail_flavour, 0);
}

TEST_F(ScanTest, FourDimensionalLayout) {
  cfg->aso = 1;
  add_node("2:5020/128");
  add_node("2:5020/128.4");
  for (const char *name : {"2.5020.128.0.dut", "2.5020.128.0.FLO", "2.5020.128.4.out",
                           "2.5020.128.0.out.bak", "2.5020.128.out", "2.-1.128.0.out",
                           "2.5020.128.0.ou", "2.5020.128.0.outx", "2.5020.128.0 .out",
                           "+2.5020.128.0.out", "2.5020.128.0.pnt", "2.5020.129.0.out",
                           "2.5020.128.99999999999.out"})
    put(out + "/" + name, "x");
  put(out + "/2.5020.128.0.stc", "remote.pkt 1234 1600000000");
  scan_for("2:5020/128");
  std::set<queued> want = {{"/out/2.5020.128.0.dut", 'd', 'd', 'm'},
                           {"/out/2.5020.128.0.FLO", 'F', 'd', 'l'},
                           {"remote.pkt", 'h', '0', 's'}};
  EXPECT_EQ(items(), want);
  for (outbound_item *it = queue; it; it = it->next)
    if (it->kind == 's') {
      EXPECT_EQ(it->size, 1234u);
      EXPECT_EQ(it->mtime, 1600000000);
    }
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->mail_flavour, 'd');
  EXPECT_EQ(node("2:5020/128")->file_flavour, 'F');
  EXPECT_EQ(node("2:5020/128.4")->mail_flavour, 'o');
}

TEST_F(ScanTest, ZoneDirectoriesOfTheMarkingScan) {
  add_node("2:5020/128");
  add_node("3:5020/128");
  add_node("10:1/1");
  mkdir((root + "/out.003").c_str(), 0777);
  mkdir((root + "/OUT.00a").c_str(), 0777);
  mkdir((root + "/out.002").c_str(), 0777);  // the default zone under a suffix: not read
  mkdir((root + "/outx").c_str(), 0777);
  mkdir((root + "/out.zz").c_str(), 0777);
  put(out + "/139c0080.out");
  put(root + "/out.003/139c0080.clo");
  put(root + "/OUT.00a/00010001.hut");
  put(root + "/out.002/139c0080.iut");
  put(root + "/outx/139c0080.iut");
  put(root + "/out.zz/139c0080.iut");
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->mail_flavour, 'o');
  EXPECT_EQ(node("3:5020/128")->file_flavour, 'c');
  EXPECT_EQ(node("3:5020/128")->mail_flavour, 0);
  EXPECT_EQ(node("10:1/1")->mail_flavour, 'h');
  // A session for the zone-3 node reads only its zone directory.
  scan_for("3:5020/128");
  EXPECT_EQ(items(), (std::set<queued>{{"/out.003/139c0080.clo", 'c', 'd', 'l'}}));
}

TEST_F(ScanTest, MarkingKeepsTheMostUrgentFlavour) {
  add_node("2:5020/128");
  for (const char *name : {"139c0080.hut", "139c0080.Cut", "139c0080.cut", "139c0080.out",
                           "139c0080.hlo", "139c0080.flo", "139c0080.req", "139c0080.stc"})
    put(out + "/" + name);
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->mail_flavour, 'C');
  EXPECT_EQ(node("2:5020/128")->file_flavour, 'f');
  queue_free(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->mail_flavour, 0);
  EXPECT_EQ(node("2:5020/128")->file_flavour, 0);
}

TEST_F(ScanTest, NodesWithoutEntry) {
  add_node("2:5020/128");
  put(out + "/139c0081.out");
  put(out + "/139c0081.flo");
  put(out + "/139c0083.req");
  put(out + "/139c0084.bsy");  // a flag alone is nothing waiting
  // Without a defnode the files of unknown nodes are left out of the marks,
  // and each node whose mail waits is told of once...
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/129"), nullptr);
  const std::string text = log_text();
  auto times = [&text](const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      n++;
    return n;
  };
  const char *tail = ": mail waits in the outbound, but no node line or defnode covers it";
  EXPECT_EQ(times(std::string("2:5020/129@fidonet") + tail), 1u) << text;
  EXPECT_EQ(times(std::string("2:5020/131@fidonet") + tail), 1u) << text;
  EXPECT_EQ(times(tail), 2u) << text;
  // ...but a session with that node still gets them.
  scan_for("2:5020/129");
  EXPECT_EQ(items(), (std::set<queued>{{"/out/139c0081.out", 'o', 'd', 'm'},
                                       {"/out/139c0081.flo", 'f', 'd', 'l'}}));
  // With a defnode they are marked, on an entry made from it.
  fido_addr def{};
  std::snprintf(def.domain, sizeof def.domain, "defnode");
  def.zone = def.net = def.node = def.point = 0;
  node_add(&def, "*", nullptr, nullptr, nullptr, '-', nullptr, nullptr, -1, -1, 0, -1, 0, -1, "",
           -1, BW_NOT_SET, BW_NOT_SET, 0, cfg.get());
  cfg->has_defnode = 1;
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  ASSERT_NE(node("2:5020/129"), nullptr);
  EXPECT_EQ(node("2:5020/129")->mail_flavour, 'o');
}

// More names than the scan reads at once, in every mix: the marks are
// those of each node's own files, nodes without an entry get none (or one
// from the defnode where something of theirs waits or is busy), and a
// node with only a side file gets no entry made for it.
TEST_F(ScanTest, ManyNodesInOneDirectory) {
  constexpr int kNodes = 150;
  auto text = [](int i) { return "2:5020/" + std::to_string(i + 1); };
  auto known = [](int i) { return i % 3 != 0; };
  for (int i = 0; i < kNodes; i++) {
    if (known(i))
      add_node(text(i).c_str());
    char base[16];
    std::snprintf(base, sizeof base, "/139c%04x", i + 1);
    put(out + base + ".try");
    if (i % 2 == 0)
      put(out + base + ".out");
    if (i % 5 == 0)
      put(out + base + ".flo");
    if (i % 7 == 0)
      put(out + base + ".bsy");
  }
  for (bool defnode : {false, true}) {
    if (defnode) {
      fido_addr def{};
      std::snprintf(def.domain, sizeof def.domain, "defnode");
      def.zone = def.net = def.node = def.point = 0;
      node_add(&def, "*", nullptr, nullptr, nullptr, '-', nullptr, nullptr, -1, -1, 0, -1, 0, -1,
               "", -1, BW_NOT_SET, BW_NOT_SET, 0, cfg.get());
      cfg->has_defnode = 1;
    }
    queue_free(QUEUE_MARKING, cfg.get());
    outbound_scan_all(QUEUE_MARKING, cfg.get());
    for (int i = 0; i < kNodes; i++) {
      const bool waits = i % 2 == 0 || i % 5 == 0;
      // Read from the table itself: a lookup would make the entry.
      auto at = cfg->nodes.entries.find(addr(text(i).c_str()));
      if (!known(i) && !(defnode && (waits || i % 7 == 0))) {
        EXPECT_EQ(at, cfg->nodes.entries.end()) << text(i) << " defnode " << defnode;
        continue;
      }
      ASSERT_NE(at, cfg->nodes.entries.end()) << text(i) << " defnode " << defnode;
      const node_entry *n = at->get();
      EXPECT_EQ(n->mail_flavour, i % 2 == 0 ? 'o' : 0) << text(i) << " defnode " << defnode;
      EXPECT_EQ(n->file_flavour, i % 5 == 0 ? 'f' : 0) << text(i) << " defnode " << defnode;
      EXPECT_EQ(n->busy_mark, i % 7 == 0 ? 'b' : 0) << text(i) << " defnode " << defnode;
    }
  }
}

TEST_F(ScanTest, SharedAddressesMarkEveryMember) {
  add_node("2:5020/999");
  add_node("2:5020/1");
  add_node("2:5020/2");
  share_entry sh;
  sh.shared = addr("2:5020/999");
  sh.members = {addr("2:5020/1"), addr("2:5020/2")};
  cfg->share.push_back(sh);
  put(out + "/139c03e7.cut");
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/999")->mail_flavour, 'c');
  EXPECT_EQ(node("2:5020/1")->mail_flavour, 'c');
  EXPECT_EQ(node("2:5020/2")->mail_flavour, 'c');
  // A queue scan gives one item, for the shared address.
  scan_for("2:5020/999");
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->next, nullptr);
}

TEST_F(ScanTest, StatusFiles) {
  add_node("2:5020/128");
  const std::string stc = out + "/139c0080.stc";
  struct {
    std::string content;
    bool item;
    const char *message;
  } cases[] = {
      {"file.pkt 100 1600000000\n", true, "Status is 'file.pkt 100 1600000000'"},
      {"file.pkt 100 -5   \n", true, "Status is 'file.pkt 100 -5'"},
      {"file.pkt 100\n", false, "Status: cannot parse args"},
      {" file.pkt 100 1600000000\n", false, "Incorrect status (space first), ignored"},
      {"\n", false, "Incorrect status (space first), ignored"},
      {"", false, "Incorrect status (can't fgets), ignored"},
      {std::string(10000, 'a') + " 1 2\n", false, "Status: cannot parse args"},
      {std::string("\x01\xff\x00 junk", 9), false, "Status: cannot parse args"},
  };
  for (const auto &c : cases) {
    put(stc, c.content);
    unlink(log_path.c_str());
    scan_for("2:5020/128");
    EXPECT_EQ(queue != nullptr, c.item) << c.content.substr(0, 40);
    EXPECT_TRUE(logged(c.message)) << c.content.substr(0, 40) << "\n" << log_text();
    if (!c.item) {
      EXPECT_TRUE(logged("Incorrect status")) << c.content.substr(0, 40);
    }
    EXPECT_EQ(get(stc), c.content);  // left in place
    queue_free(queue);
    queue = nullptr;
  }
  put(stc, "file.pkt 100 -5");
  scan_for("2:5020/128");
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->path, "file.pkt");
  EXPECT_EQ(queue->size, 100u);
  EXPECT_EQ(queue->mtime, -5);
  EXPECT_EQ(queue->flavour, 'h');
  EXPECT_EQ(queue->action, '0');
}

TEST_F(ScanTest, HoldFiles) {
  add_node("2:5020/128");
  const std::string hld = out + "/139c0080.hld";
  const time_t now = time(nullptr);
  struct {
    std::string content;
    time_t hold;  // expected hold_until; 0 = file deleted
  } cases[] = {
      {std::to_string(now + 3600), now + 3600},
      {std::to_string(now - 10), 0},
      {"", 0},
      {"soon", 0},
      {"-99", 0},
      {std::to_string(now + 100) + " trailing words\n", now + 100},
  };
  put(out + "/139c0080.out");
  for (const auto &c : cases) {
    put(hld, c.content);
    outbound_scan_all(QUEUE_MARKING, cfg.get());
    node_entry *n = node("2:5020/128");
    EXPECT_EQ(n->hold_until, c.hold) << c.content;
    EXPECT_EQ(exists(hld), c.hold != 0) << c.content;
    // A node on hold is not picked; once the hold is gone it is.
    EXPECT_EQ(outbound_pick_node(cfg.get()) == n, c.hold == 0) << c.content;
    queue_free(QUEUE_MARKING, cfg.get());
  }
  // A hold "file" that is a directory is not removed.
  unlink(hld.c_str());
  ASSERT_EQ(mkdir(hld.c_str(), 0777), 0);
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->hold_until, 0);
  EXPECT_TRUE(exists(hld));
}

TEST_F(ScanTest, BusyFlags) {
  add_node("2:5020/128");
  add_node("2:5020/129");
  add_node("2:5020/130");
  add_node("2:5020/131");
  put(out + "/139c0080.bsy");
  put(out + "/139c0081.csy");
  put(out + "/139c0082.csy");
  put(out + "/139c0082.BSY");
  mkdir((out + "/139c0083.bsy").c_str(), 0777);  // a flag that is a directory
  for (const char *n : {"139c0080", "139c0081", "139c0082", "139c0083"})
    put(out + "/" + n + ".out");
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->busy_mark, 'b');
  EXPECT_EQ(node("2:5020/129")->busy_mark, 'c');
  EXPECT_EQ(node("2:5020/130")->busy_mark, 'b');  // b is never lowered to c
  EXPECT_EQ(node("2:5020/131")->busy_mark, 'b');
  EXPECT_EQ(outbound_pick_node(cfg.get()), nullptr);
  queue_free(QUEUE_MARKING, cfg.get());

  // Old flags go when kill-old-bsy allows; young ones stay and mark.
  cfg->kill_old_bsy = 600;
  const time_t now = time(nullptr);
  set_mtime(out + "/139c0080.bsy", now - 601 - 5);
  set_mtime(out + "/139c0081.csy", now - 60);
  set_mtime(out + "/139c0083.bsy", now - 3600);
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_FALSE(exists(out + "/139c0080.bsy"));
  EXPECT_TRUE(logged("found old .bsy file for 2:5020/128@fidonet"));
  EXPECT_EQ(node("2:5020/128")->busy_mark, 0);
  EXPECT_TRUE(exists(out + "/139c0081.csy"));
  EXPECT_EQ(node("2:5020/129")->busy_mark, 'c');
  EXPECT_TRUE(exists(out + "/139c0083.bsy"));  // a directory cannot be unlinked
}

TEST_F(ScanTest, FileBoxes) {
  std::string obox = root + "/obox", fbox = root + "/fbox", bbox = root + "/bbox";
  for (const std::string &d : {obox, fbox, bbox})
    mkdir(d.c_str(), 0777);
  add_node("2:5020/128", "*", nullptr, obox.c_str(), 'c');
  cfg->filebox = fbox;
  cfg->brakebox = bbox;
  put(obox + "/own.zip");
  put(obox + "/.hidden");
  mkdir((obox + "/subdir").c_str(), 0777);
  for (const char *d : {"/2.5020.128.0", "/2.5020.128.0.H", "/024SS040.00", "/024SS040.00H",
                        "/024SS040.04"})
    mkdir((fbox + d).c_str(), 0777);
  put(fbox + "/2.5020.128.0/long.txt");
  put(fbox + "/2.5020.128.0.H/longhold.txt");
  put(fbox + "/024SS040.00/short.txt");
  put(fbox + "/024SS040.00H/shorthold.txt");
  put(fbox + "/024SS040.04/point.txt");
  for (const char *d : {"/fidonet.2.5020.128.0.Immediate", "/fidonet.2.5020.128.0.Crash",
                        "/fidonet.2.5020.128.0.Direct", "/fidonet.2.5020.128.0.Normal",
                        "/fidonet.2.5020.128.0.Hold"})
    mkdir((bbox + d).c_str(), 0777);
  put(bbox + "/fidonet.2.5020.128.0.Immediate/imm.txt");
  put(bbox + "/fidonet.2.5020.128.0.Hold/hold.txt");
  scan_for("2:5020/128");
  std::set<queued> want = {
      {"/obox/own.zip", 'c', 'd', 0},
      {"/fbox/2.5020.128.0/long.txt", 'f', 'd', 0},
      {"/fbox/2.5020.128.0.H/longhold.txt", 'h', 'd', 0},
      {"/fbox/024SS040.00/short.txt", 'f', 'd', 0},
      {"/fbox/024SS040.00H/shorthold.txt", 'h', 'd', 0},
      {"/bbox/fidonet.2.5020.128.0.Immediate/imm.txt", 'i', 'd', 0},
      {"/bbox/fidonet.2.5020.128.0.Hold/hold.txt", 'h', 'd', 0},
  };
  EXPECT_EQ(items(), want);
  // Empty boxes stay without deletebox.
  EXPECT_TRUE(exists(bbox + "/fidonet.2.5020.128.0.Crash"));

  queue_free(queue);
  queue = nullptr;
  cfg->deletebox = 1;
  unlink((obox + "/own.zip").c_str());
  scan_for("2:5020/128");
  EXPECT_FALSE(exists(bbox + "/fidonet.2.5020.128.0.Crash"));
  EXPECT_TRUE(logged("Empty filebox " + bbox + "/fidonet.2.5020.128.0.Crash deleted"));
  EXPECT_TRUE(exists(bbox + "/fidonet.2.5020.128.0.Hold"));
  EXPECT_TRUE(exists(obox));  // a node's own box is never removed
  // A box holding only dot files counts as empty; its removal fails and is told.
  put(fbox + "/024SS040.04/.lock");
  unlink((fbox + "/024SS040.04/point.txt").c_str());
  queue = outbound_scan_box(queue, &cfg->address[0], (fbox + "/024SS040.04").c_str(), 'f', 1,
                            cfg.get());
  EXPECT_TRUE(exists(fbox + "/024SS040.04/.lock"));
  EXPECT_TRUE(logged("Cannot delete empty filebox " + fbox + "/024SS040.04"));
  // The marking scan sees the boxes too.
  queue_free(queue);
  queue = nullptr;
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->file_flavour, 'i');
  EXPECT_EQ(node("2:5020/128")->mail_flavour, 0);
  // With no common boxes, a node's own box is still marked.
  queue_free(QUEUE_MARKING, cfg.get());
  cfg->filebox.clear();
  cfg->brakebox.clear();
  put(obox + "/own.zip");
  outbound_scan_all(QUEUE_MARKING, cfg.get());
  EXPECT_EQ(node("2:5020/128")->file_flavour, 'c');
}

TEST_F(ScanTest, PointFilebox) {
  std::string fbox = root + "/fbox";
  mkdir(fbox.c_str(), 0777);
  mkdir((fbox + "/024SS040.04").c_str(), 0777);
  put(fbox + "/024SS040.04/point.txt");
  cfg->filebox = fbox;
  scan_for("2:5020/128.4");
  EXPECT_EQ(items(), (std::set<queued>{{"/fbox/024SS040.04/point.txt", 'f', 'd', 0}}));
}

TEST_F(ScanTest, SendIfPassword) {
  std::string fbox = root + "/fbox";
  mkdir(fbox.c_str(), 0777);
  mkdir((fbox + "/2.5020.128.0").c_str(), 0777);
  put(fbox + "/2.5020.128.0/f.txt");
  cfg->filebox = fbox;
  cfg->send_if_pwd = 1;
  add_node("2:5020/128");
  add_node("2:5020/129", "*", "secret");
  put(out + "/139c0080.out");
  put(out + "/139c0081.out");
  struct {
    const char *addr;
    int called;
    size_t items;
  } cases[] = {{"2:5020/128", 0, 0}, {"2:5020/128", 1, 2}, {"2:5020/129", 0, 1},
               {"2:5020/130", 0, 0}};
  for (const auto &c : cases) {
    scan_for(c.addr, c.called);
    EXPECT_EQ(items().size(), c.items) << c.addr << " called " << c.called;
    queue_free(queue);
    queue = nullptr;
  }
}

// Whether anything waits for an address, read for many addresses at once,
// says what the queue of each one would: in every directory layout, for
// nodes, points and other zones, spool entries and file boxes, and with
// send-if-pwd on the answering side.
TEST_F(ScanTest, WaitingAgreesWithTheQueue) {
  struct Layout {
    const char *name;
    int aso;
    std::vector<std::pair<std::string, std::string>> files;  // relative to root, contents
  } layouts[] = {
      {"hex",
       0,
       {{"/out/139c0080.out", ""},
        {"/out/139c0081.flo", ""},
        {"/out/139c0082.bsy", "1"},
        {"/out/139c0083.try", "x"},
        {"/out/139c0084.stc", "remote.pkt 1 1600000000"},
        {"/out/139c0080.pnt/00000004.req", ""},
        {"/out/139c0080.pnt/00000005.bsy", "1"},
        {"/out.003/00010005.hut", ""},
        {"/fbox/2.5020.133.0/f.txt", ""}}},
      {"four-dimensional",
       1,
       {{"/out/2.5020.128.0.out", ""},
        {"/out/2.5020.128.4.req", ""},
        {"/out/2.5020.130.0.bsy", "1"},
        {"/out/2.5020.132.0.stc", "remote.pkt 1 1600000000"},
        {"/out/3.1.5.0.hut", ""},
        {"/fbox/2.5020.133.0/f.txt", ""}}},
  };
  const char *texts[] = {"2:5020/128", "2:5020/129", "2:5020/130", "2:5020/131", "2:5020/132",
                         "2:5020/133", "2:5020/134", "2:5020/128.4", "2:5020/128.5",
                         "2:5020/128.6", "3:1/5", "3:1/6", "4:1/1"};
  for (const auto &l : layouts) {
    cfg->aso = l.aso;
    cfg->filebox = root + "/fbox";
    for (const char *d : {"/out/139c0080.pnt", "/out.003", "/fbox", "/fbox/2.5020.133.0"})
      mkdir((root + d).c_str(), 0777);
    for (const auto &f : l.files) put(root + f.first, f.second);
    std::vector<fido_addr> addrs;
    for (const char *text : texts) addrs.push_back(addr(text));
    for (int send_if_pwd = 0; send_if_pwd < 2; send_if_pwd++) {
      cfg->send_if_pwd = send_if_pwd;
      for (int called = 0; called < 2; called++) {
        std::vector<char> waiting =
            outbound_waiting(addrs.data(), static_cast<int>(addrs.size()), called, cfg.get());
        ASSERT_EQ(waiting.size(), addrs.size());
        int any = 0;
        for (size_t i = 0; i < addrs.size(); i++) {
          outbound_item *q = outbound_scan_addrs(nullptr, &addrs[i], 1, called, cfg.get());
          EXPECT_EQ(waiting[i] != 0, q != nullptr)
              << l.name << " " << texts[i] << " send-if-pwd " << send_if_pwd << " called " << called;
          any += q != nullptr;
          queue_free(q);
        }
        // the layout holds something for the comparison to be about
        EXPECT_EQ(any > 0, send_if_pwd == 0 || called == 1) << l.name;
      }
    }
    (void)std::system(("rm -rf '" + root + "/out' '" + root + "/out.003' '" + root + "/fbox'").c_str());
    mkdir(out.c_str(), 0777);
  }
}

TEST_F(ScanTest, OverlongPathsAreNotQueued) {
  // A path cut to fit would name some other file, which would then be sent
  // and deleted.
  std::string deep = root;
  while (deep.size() < 250)
    deep += "/dddddddddddddddddddddddddd";
  ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
  std::string name(40, 'x');
  put(deep + "/" + name);
  queue = outbound_scan_box(queue, &cfg->address[0], deep.c_str(), 'f', 0, cfg.get());
  EXPECT_EQ(queue, nullptr);
  EXPECT_TRUE(logged("path too long, ignored"));
}

TEST_F(ScanTest, UnreadableDirectories) {
  add_node("2:5020/128");
  put(out + "/139c0080.out");
  chmod(out.c_str(), 0);
  chmod(root.c_str(), 0755);
  put(log_path);
  chmod(log_path.c_str(), 0666);
  // Root reads any directory, so drop to an unprivileged user in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(3);
    fido_addr a = addr("2:5020/128");
    outbound_item *q = outbound_scan_addrs(nullptr, &a, 1, 1, cfg.get());
    outbound_scan_all(QUEUE_MARKING, cfg.get());
    _exit(q == nullptr && node("2:5020/128")->mail_flavour == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(out.c_str(), 0777);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3)
    GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logged("cannot opendir " + out + ": Permission denied"));
  EXPECT_TRUE(exists(out + "/139c0080.out"));
}

// An outbound found empty is not read again only while it stays unchanged:
// mail queued since is found, even with the directory's time set back to
// what it was.
TEST_F(ScanTest, EmptyOutboundIsReadAgainOnceItChanges) {
  add_node("2:5020/128");
  fido_addr a = addr("2:5020/128");
  auto age_out = [&] {
    time_t t = time(nullptr) - 100;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), ts, 0), 0);
  };
  age_out();
  scan_for("2:5020/128");
  EXPECT_EQ(queue, nullptr);
  put(out + "/139c0080.out", "x");
  EXPECT_EQ(outbound_waiting(&a, 1, 1, cfg.get())[0], 1);
  scan_for("2:5020/128");
  EXPECT_EQ(items().size(), 1u);
  queue_free(queue);
  queue = nullptr;
  ASSERT_EQ(unlink((out + "/139c0080.out").c_str()), 0);
  age_out();
  EXPECT_EQ(outbound_waiting(&a, 1, 1, cfg.get())[0], 0);
  scan_for("2:5020/128");
  EXPECT_EQ(queue, nullptr);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  put(out + "/139c0080.out", "x");
  struct timespec back[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), back, 0), 0);
  EXPECT_EQ(outbound_waiting(&a, 1, 1, cfg.get())[0], 1);
  scan_for("2:5020/128");
  EXPECT_EQ(items().size(), 1u);
}
