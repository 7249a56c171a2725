// Flow lists read once: lines as the reader gives them, done marks written
// over the first character of the lines, later lines of a confirmed path, and a list that
// changed under the session.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../fixtures/files.h"
#include "outbound/flowlist.h"
#include "spool_fixture.h"

using test_files::read_file;
using test_files::write_file;

class FlowListTest : public SpoolTest {
 protected:
  std::string path;
  int fd = -1;
  flow_lists book;
  flow_list *list = nullptr;

  void open_list(const std::string &text) {
    path = out + "/139c0001.flo";
    write_file(path, text);
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    list = flow_start(&book, path, fd);
  }
  std::vector<std::string> read_all() {
    std::vector<std::string> got;
    std::string line;
    while (flow_next(list, &line)) got.push_back(line);
    return got;
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    SpoolTest::TearDown();
  }
};

TEST_F(FlowListTest, LinesAsTheReaderGivesThem) {
  std::string longline(70000, 'x');
  open_list("/a/one  \r\n\n~/done\n^/a/two\n" + longline + "\n#/a/three");
  std::vector<std::string> want = {"/a/one", "", "~/done", "^/a/two", std::string(260, '?'),
                                   "#/a/three"};
  EXPECT_EQ(read_all(), want);
  EXPECT_TRUE(flow_has_work(list));
  flow_end_reading(list);
  EXPECT_TRUE(flow_has_work(list));  // four live lines, one of them no path can match
}

TEST_F(FlowListTest, MarksOnlyTheConfirmedLines) {
  const struct {
    const char *confirm;
    int marked;
    const char *after;
  } cases[] = {
      {"/a/one", 1, "~a/one\n^/a/two\n#/a/three\n/a/one2\n"},
      {"/a/two", 1, "/a/one\n~/a/two\n#/a/three\n/a/one2\n"},
      {"/a/three", 1, "/a/one\n^/a/two\n~/a/three\n/a/one2\n"},
      {"^/a/two", 1, "/a/one\n~/a/two\n#/a/three\n/a/one2\n"},  // the whole text names it too
      {"/a/on", 0, "/a/one\n^/a/two\n#/a/three\n/a/one2\n"},
  };
  for (const auto &c : cases) {
    open_list("/a/one\n^/a/two\n#/a/three\n/a/one2\n");
    read_all();
    EXPECT_EQ(flow_mark_done(list, c.confirm), c.marked) << c.confirm;
    EXPECT_EQ(read_file(path), c.after) << c.confirm;
    close(fd);
    fd = -1;
  }
}

TEST_F(FlowListTest, LaterLinesOfAConfirmedPathAreDoneWhenRead) {
  open_list("/a/one\n/a/two\n^/a/one\n/a/three\n");
  std::string line;
  ASSERT_TRUE(flow_next(list, &line));
  EXPECT_EQ(flow_mark_done(list, "/a/one"), 1);
  std::vector<std::string> rest = read_all();
  EXPECT_EQ(rest, (std::vector<std::string>{"/a/two", "/a/three"}));
  EXPECT_EQ(read_file(path), "~a/one\n/a/two\n~/a/one\n/a/three\n");
}

TEST_F(FlowListTest, EmptyOnceEveryLineIsDone) {
  open_list("/a/one\n~old\n/a/two\n");
  read_all();
  flow_end_reading(list);
  close(fd);
  fd = -1;
  EXPECT_EQ(flow_mark_done(list, "/a/one"), 1);  // the list opened again for the mark
  EXPECT_TRUE(flow_has_work(list));
  EXPECT_EQ(flow_mark_done(list, "/a/two"), 1);
  EXPECT_FALSE(flow_has_work(list));
  EXPECT_EQ(read_file(path), "~a/one\n~old\n~a/two\n");
}

TEST_F(FlowListTest, AListRewrittenUnderTheSessionIsLeftToARescan) {
  open_list("/a/one\n/a/two\n");
  read_all();
  write_file(path, "/new/file\n/a/two\n");  // the same length, other text
  EXPECT_EQ(flow_mark_done(list, "/a/one"), -1);
  EXPECT_TRUE(list->stale);
  EXPECT_EQ(read_file(path), "/new/file\n/a/two\n");
  EXPECT_EQ(flow_mark_done(list, "/a/two"), -1);  // stays with the rescan
}
