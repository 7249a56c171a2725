// A small outbound tree in a temporary directory, with a configuration
// built in memory and the log written to a file the test can read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "platform/thread.h"

// Gives every test built on it a working place of its own and clears it away afterwards. SetUp
// creates the directories and points the log at root before it fills cfg, and the domain entry has
// to be in cfg before addr() is first called, since addr() parses against cfg->domains. add_node()
// and node() both go through addr(), so a text without a domain or zone leads to the same node
// whether it is added or looked up. The file helpers take full paths, so tests join names to root
// or out.
class SpoolTest : public ::testing::Test {
 protected:
  std::string root;  // contains out/, the default-zone outbound
  std::string out;   // root + "/out"
  std::string log_path;
  std::unique_ptr<config_set> cfg;

  void SetUp() override {
    create_process_locks();
    char tmpl[] = "/tmp/quorv-spool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    out = root + "/out";
    log_path = root + "/test.log";
    mkdir(out.c_str(), 0777);
    log_configure(12, 0, log_path.c_str(), nullptr);
    cfg = std::make_unique<config_set>();
    domain_entry d;
    d.name = "fidonet";
    d.outbound_parent = root;
    d.outbound_base = "out";
    d.default_zone = 2;
    cfg->domains.push_back(d);
    cfg->address.push_back(addr("2:5020/1"));
  }

  void TearDown() override {
    // The log leaves the test directory before that directory is deleted.
    log_configure(1, 1, nullptr, nullptr);
    // A test may have taken permissions away from a directory, and rm could not empty it then, so
    // the owner's rights come back first.
    std::string cmd = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
    (void)std::system(cmd.c_str());
  }

  fido_addr addr(const char *text) {
    fido_addr a;
    EXPECT_TRUE(fido_addr_parse(text, &a, &cfg->domains)) << text;
    if (a.domain[0] == 0)
      std::snprintf(a.domain, sizeof a.domain, "fidonet");
    // Matches default_zone in the domain entry above.
    if (a.zone == -1)
      a.zone = 2;
    return a;
  }

  node_entry *add_node(const char *text, const char *hosts = "*", const char *pwd = nullptr,
                       const char *obox = nullptr, char flavour = '-') {
    fido_addr a = addr(text);
    node_entry *n = node_add(&a, hosts, pwd, nullptr, nullptr, flavour, obox, nullptr, -1, -1, 0,
                             -1, 0, -1, "", -1, BW_NOT_SET, BW_NOT_SET, 0, cfg.get());
    n->listed = NODE_LISTED;
    return n;
  }

  node_entry *node(const char *text) {
    fido_addr a = addr(text);
    return find_node(&a, cfg.get());
  }

  static void put(const std::string &path, const std::string &data = "") {
    std::ofstream f(path, std::ios::binary);
    f << data;
  }

  // A missing file reads as an empty string, so logged() is simply false when no log was written.
  static std::string get(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // lstat does not follow links, so a dangling symbolic link counts as existing.
  static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  static void set_mtime(const std::string &path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), tv);
  }

  static time_t mtime_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }

  std::string log_text() { return get(log_path); }
  bool logged(const std::string &text) { return log_text().find(text) != std::string::npos; }
};
