// The status document: texts from the wire or the spool that are not
// UTF-8 still give valid JSON, and the file is replaced whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../fixtures/files.h"
#include "daemon/status.h"

TEST(StatusFile, TextsAreEscapedForJson) {
  const struct {
    std::string name;
    std::string json;
  } cases[] = {
      {"plain.pkt", "\"plain.pkt\""},
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {"tab\tnl\n", "\"tab\\u0009nl\\u000a\""},
      {"caf\xc3\xa9.txt", "\"caf\xc3\xa9.txt\""},            // UTF-8 kept
      {"cp866 \x8e\xe4", "\"cp866 \\u008e\\u00e4\""},          // other bytes as characters
      {"cut \xe2\x82", "\"cut \\u00e2\\u0082\""},              // a sequence cut short
      {"overlong \xc0\xaf", "\"overlong \\u00c0\\u00af\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\u00ed\\u00a0\\u0080\""},
  };
  for (const auto &c : cases) {
    activity_session s;
    s.id = 1;
    s.tx.name = c.name;
    s.tx.size = 10;
    std::string doc = status_json({s}, activity_counters{}, "", 1000);
    EXPECT_NE(doc.find("\"sending\": {\"name\": " + c.json + ","), std::string::npos)
        << c.name << "\n" << doc;
  }
}

TEST(StatusFile, ReplacedWholeWithNothingLeftBeside) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorv-status-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/status.json";
  test_files::write_file(path, "old");
  EXPECT_EQ(status_replace_file(path, "new text\n"), 0);
  EXPECT_EQ(test_files::read_file(path), "new text\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A directory that is not there: the error comes back, nothing is left.
  EXPECT_EQ(status_replace_file(dir + "/no/status.json", "x"), ENOENT);
  std::filesystem::remove_all(dir);
}
