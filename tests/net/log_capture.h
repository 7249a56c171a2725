// Sends the log of the test process to a file of its own and reads it back,
// so tests can check the messages the code logs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

class log_capture {
public:
  log_capture() {
    char tmpl[] = "/tmp/quorv-net-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
      close(fd);
    path_ = tmpl;
    log_configure(12, -1, path_.c_str(), nullptr);
  }
  ~log_capture() {
    log_configure(1, 1, nullptr, nullptr);
    std::remove(path_.c_str());
  }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string &message) const { return text().find(message) != std::string::npos; }
  // Forgets what was logged so far.
  void clear() const { std::ofstream(path_, std::ios::trunc); }

private:
  std::string path_;
};
