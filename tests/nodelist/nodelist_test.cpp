// The nodelist index: systems, statuses and the hosts of their IP flags
// read from a small list, the newest weekly file found by its base name,
// and the index built again when the file changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "../fixtures/files.h"
#include "nodelist/nodelist.h"

namespace {

std::string fixture() { return std::string(QUORV_FIXTURES) + "/nodelist/NODELIST.352"; }

struct temp_dir {
  std::string path;
  temp_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorv-nodelist-XXXXXX";
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    path = templ;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

TEST(Nodelist, LookupsOfTheFixture) {
  nodelist_index idx(test_files::read_file(fixture()), 2);
  const struct {
    int zone, net, node, point;
    bool found;
    nodelist_status status;
    const char *hosts;
  } cases[] = {
      {9, 9, 0, 0, true, NL_ZONE, "zone9.example.org"},
      {9, 91, 0, 0, true, NL_REGION, "region91.example.org:24555"},
      {9, 910, 0, 0, true, NL_HOST, "net910.example.org"},
      {9, 910, 1, 0, true, NL_NODE, "127.0.0.1"},                 // INA, IBN
      {9, 910, 2, 0, true, NL_NODE, "127.0.0.2:24600"},           // INA, IBN:port
      {9, 910, 3, 0, true, NL_NODE, "n3.example.org:24601"},      // IBN:host:port
      {9, 910, 4, 0, true, NL_NODE, "first.example.org,second.example.org:24602"},
      {9, 910, 5, 0, true, NL_NODE, "a.example.org,b.example.org"},  // one IBN, two INA
      {9, 910, 6, 0, true, NL_NODE, ""},                          // no IBN: not ours
      {9, 910, 100, 0, true, NL_HUB, "[::1]:24603"},
      {9, 910, 101, 0, true, NL_PVT, "127.0.0.3"},
      {9, 910, 102, 0, true, NL_DOWN, "127.0.0.4"},
      {9, 910, 103, 0, true, NL_HOLD, "127.0.0.5"},
      {9, 910, 104, 0, true, NL_NODE, "bbs.example.org"},         // name field, no INA
      {9, 910, 105, 0, true, NL_NODE, "good.example.org"},        // unsafe hosts dropped
      {9, 910, 105, 1, true, NL_POINT, "127.0.0.6"},
      {9, 910, 7, 0, false, NL_NODE, ""},                         // unknown keyword
      {9, 920, 0, 0, true, NL_HOST, ""},
      {9, 920, 1, 0, true, NL_NODE, "n920.example.org"},          // after the U flag
      {9, 910, 99, 0, false, NL_NODE, ""},
      {2, 910, 1, 0, false, NL_NODE, ""},
  };
  for (const auto &c : cases) {
    const nodelist_entry *e = idx.find(c.zone, c.net, c.node, c.point);
    std::string what = std::to_string(c.zone) + ":" + std::to_string(c.net) + "/" +
                       std::to_string(c.node) + "." + std::to_string(c.point);
    ASSERT_EQ(e != nullptr, c.found) << what;
    if (!e) continue;
    EXPECT_EQ(e->status, c.status) << what;
    EXPECT_EQ(nodelist_host_list(*e), c.hosts) << what;
  }
  // The first listing of 9:910/1 wins over the later duplicate.
  EXPECT_EQ(idx.find(9, 910, 1, 0)->line, 7);
  EXPECT_EQ(idx.bad_lines(), 1);
  EXPECT_EQ(idx.first_bad_line(), 21);
}

TEST(Nodelist, SegmentsAndPointlists) {
  const struct {
    const char *text;
    int zone, net, node, point;
    const char *hosts;
  } cases[] = {
      // A net's own segment has no Zone line: the domain's zone applies.
      {"Host,5020,Net,Place,Sysop,-Unpublished-,300,IBN:h.example.org\n,1,N,P,S,-,300,INA:n.example.org,IBN\n",
       2, 5020, 1, 0, "n.example.org"},
      // Boss-format pointlist: plain lines are the boss's points.
      {"Boss,2:5020/1\n,1,P,P,S,-,300,INA:p1.example.org,IBN\n,2,P,P,S,-,300,IBN:p2.example.org\n",
       2, 5020, 1, 2, "p2.example.org"},
      // Lines end in LF only, flags in any case, trailing blanks.
      {"Zone,3,Z,P,S,-,300,ibn:z3.example.org  \n", 3, 3, 0, 0, "z3.example.org"},
      // Nothing after the end-of-file mark counts.
      {"Zone,4,Z,P,S,-,300\x1a\n,1,N,P,S,-,300,IBN:late.example.org\n", 4, 4, 1, 0, nullptr},
  };
  for (const auto &c : cases) {
    nodelist_index idx(c.text, 2);
    const nodelist_entry *e = idx.find(c.zone, c.net, c.node, c.point);
    if (!c.hosts) {
      EXPECT_EQ(e, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(nodelist_host_list(*e), c.hosts) << c.text;
  }
}

TEST(Nodelist, NewestWeeklyFileAndRebuildOnChange) {
  temp_dir d;
  std::string base = d.path + "/nodelist";
  test_files::write_file(base + ".345", ",1,Old,P,S,-,300,IBN:old.example.org\n", 1000000);
  test_files::write_file(base + ".352", ",1,New,P,S,-,300,IBN:new.example.org\n", 2000000);
  test_files::write_file(base + ".txt", ",1,Other,P,S,-,300,IBN:other.example.org\n", 3000000);
  nodelist_file nl(base, 2, 0);
  std::string file;
  auto idx = nl.get(&file);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(file, base + ".352");
  EXPECT_EQ(nodelist_host_list(*idx->find(2, 0, 1, 0)), "new.example.org");
  EXPECT_EQ(nl.generation(), 1);

  // Unchanged: the same index, no new reading.
  EXPECT_EQ(nl.get().get(), idx.get());
  EXPECT_EQ(nl.generation(), 1);

  // A difference applied in place (same name, new contents).
  test_files::write_file(base + ".352", ",1,New,P,S,-,300,IBN:changed.example.org:24555\n", 2000100);
  auto again = nl.get();
  EXPECT_EQ(nodelist_host_list(*again->find(2, 0, 1, 0)), "changed.example.org:24555");
  EXPECT_EQ(nl.generation(), 2);
  // The old index stays valid for whoever still holds it.
  EXPECT_EQ(nodelist_host_list(*idx->find(2, 0, 1, 0)), "new.example.org");

  // Next week's list beside it.
  test_files::write_file(base + ".359", "Down,1,New,P,S,-,300,IBN:next.example.org\n", 2600000);
  auto next = nl.get(&file);
  EXPECT_EQ(file, base + ".359");
  EXPECT_EQ(next->find(2, 0, 1, 0)->status, NL_DOWN);

  // The list gone for a moment: the last index stays in use.
  std::filesystem::remove(base + ".359");
  std::filesystem::remove(base + ".352");
  std::filesystem::remove(base + ".345");
  EXPECT_EQ(nl.get().get(), next.get());
}

TEST(Nodelist, NoFileNoIndex) {
  temp_dir d;
  nodelist_file nl(d.path + "/missing", 2, 0);
  EXPECT_EQ(nl.get(), nullptr);
  mkdir((d.path + "/dir").c_str(), 0700);
  nodelist_file dir(d.path + "/dir", 2, 0);
  EXPECT_EQ(dir.get(), nullptr);
}
