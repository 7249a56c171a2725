/*
 * Gives the fuzz targets a scratch directory, a quiet process and a parsed configuration. The
 * directory is made on the first call of fuzz_dir(), which also registers its removal at exit, and
 * the other paths are built on it. fuzz_setup() has to come first in a target, because it creates
 * the directory while TMPDIR can still be read and then clears the environment.
 */
#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "core/log.h"
#include "platform/thread.h"

namespace {

std::string make_dir() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorv-fuzz-XXXXXX";
  if (!mkdtemp(templ.data())) {
    perror("mkdtemp");
    abort();
  }
  return templ;
}

// The string is never freed, so remove_dir can still read it while the process exits.
std::string &dir_holder() {
  static std::string *dir = new std::string(make_dir());
  return *dir;
}

void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_holder(), ec);
}

}  // namespace

const std::string &fuzz_dir() {
  static bool registered = (atexit(remove_dir), true);
  (void)registered;
  return dir_holder();
}

std::string fuzz_path(std::string_view name) { return fuzz_dir() + "/" + std::string(name); }

void fuzz_setup() {
  const char *level = getenv("QUORV_FUZZ_LOG");
  int console = level ? atoi(level) : -1000;
  // TMPDIR is needed once, for the scratch directory.
  fuzz_dir();
  clearenv();
  create_process_locks();
  log_configure(-1000, console, nullptr, nullptr);
}

config_set *fuzz_config(std::string_view text) {
  std::string t(text);
  for (size_t at; (at = t.find("@DIR@")) != std::string::npos;)
    t.replace(at, 5, fuzz_dir());
  for (const char *d : {"out", "in", "tmp"})
    std::filesystem::create_directories(fuzz_path(d));
  std::string path = fuzz_path("base.conf");
  fuzz_write_file(path, t);
  config_options quiet;
  quiet.quiet = 1;
  config_set *c = read_config(path.c_str(), quiet);
  if (!c) {
    fprintf(stderr, "fuzz: the target's configuration does not read\n");
    abort();
  }
  return c;
}

void fuzz_write_file(const std::string &path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}

void fuzz_empty_dir(const std::string &dir, bool keep_dirs) {
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(dir, ec)) {
    // A link to a directory is removed as a link and never entered, so nothing behind it is
    // deleted.
    if (keep_dirs && e.is_directory(ec) && !e.is_symlink(ec))
      fuzz_empty_dir(e.path().string(), true);
    else
      std::filesystem::remove_all(e.path(), ec);
  }
}
