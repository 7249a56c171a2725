// What every fuzz target shares: a private scratch directory, a silent
// log, a configuration read from a fixed text, and small file helpers.
// Nothing a target does may touch a file outside fuzz_dir().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct config_set;

// Created on first use (under TMPDIR), removed when the process exits.
const std::string &fuzz_dir();
// fuzz_dir() + "/" + name.
std::string fuzz_path(std::string_view name);

// Call once from LLVMFuzzerInitialize: drops the environment (so no
// %NAME% expansion or QUORV_LOG reaches outside), silences the log unless
// QUORV_FUZZ_LOG is set to a console level, and creates the process locks.
void fuzz_setup();

// Reads a configuration from text, "@DIR@" replaced by fuzz_dir(); the
// directories out, in and tmp exist beside it.  Aborts when it does not
// read: that is a fault of the target, not of the input.
config_set *fuzz_config(std::string_view text);

void fuzz_write_file(const std::string &path, std::string_view data);
// Removes everything inside dir (not dir itself); with keep_dirs only the
// files, leaving the directories below it in place.
void fuzz_empty_dir(const std::string &dir, bool keep_dirs = false);

// Takes bytes off the front of the input.
struct fuzz_input {
  const uint8_t *p;
  size_t n;
  fuzz_input(const uint8_t *data, size_t size) : p(data), n(size) {}
  uint8_t byte() {
    if (n == 0)
      return 0;
    n--;
    return *p++;
  }
  uint64_t number(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
      v = v << 8 | byte();
    return v;
  }
  // Up to the next NUL (dropped) or the end.
  std::string text() {
    std::string t;
    while (n > 0) {
      char c = char(byte());
      if (c == 0)
        break;
      t.push_back(c);
    }
    return t;
  }
  std::string_view bytes(size_t count) {
    if (count > n)
      count = n;
    std::string_view r(reinterpret_cast<const char *>(p), count);
    p += count;
    n -= count;
    return r;
  }
  std::string_view rest() {
    std::string_view r(reinterpret_cast<const char *>(p), n);
    p += n;
    n = 0;
    return r;
  }
};
