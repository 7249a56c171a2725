// The configuration reader: the input is a main file and the files it
// includes, each section after a line "#@ NAME" being the file NAME (that
// line is a comment to the reader, so a seed reads as a configuration on
// its own).  What reads is dumped as well.
//
// The reader opens what include and passwords name, and the log follows
// log and loglevel while a first configuration is read.  Inside this
// process both stay in the scratch directory: the reading is done there,
// inputs naming a file elsewhere are passed over, and a stand-in current
// configuration keeps the log where it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "config/config.h"
#include "core/util.h"

namespace {

std::string work_dir;
int start_dir = -1;  // the fuzzer's own paths are relative to it
FILE *sink;
// A set standing for one in force, so a reading does not reconfigure the
// log as the first one of a daemon would.
config_set *in_force;
config_set *base_config;  // kept: its directories are what seeds name

using section = std::pair<std::string, std::string>;  // name, text

bool is_section_name(const std::string &name) {
  if (name.empty() || name.size() > 32)
    return false;
  for (unsigned char c : name)
    if (!isalnum(c) && c != '.' && c != '_' && c != '-')
      return false;
  return name != "." && name != "..";
}

std::vector<section> split_sections(std::string_view input) {
  std::vector<section> out{{"main.conf", ""}};
  size_t p = 0;
  while (p < input.size()) {
    size_t e = input.find('\n', p);
    size_t end = e == std::string_view::npos ? input.size() : e + 1;
    std::string_view line = input.substr(p, end - p);
    std::string name;
    if (line.starts_with("#@ ")) {
      name = std::string(line.substr(3));
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    }
    if (out.size() < 8 && is_section_name(name))
      out.emplace_back(name, "");
    else
      out.back().second.append(line);
    p = end;
  }
  return out;
}

// Lines as the reader cuts them (pieces of at most 1024 characters), and
// the words of each that name a file to open.
bool opens_only_here(const std::string &text) {
  size_t p = 0;
  while (p < text.size()) {
    size_t len = 0;
    while (p + len < text.size() && text[p + len] != '\n' && len < 1024)
      len++;
    std::string line = text.substr(p, len);
    p += len;
    if (p < text.size() && text[p] == '\n')
      p++;
    auto keyword = get_word(line.c_str(), 1, GW_ENV | GW_COMMENT, GW_BLANKS, GW_BLANKS);
    if (!keyword || (nocase_compare(keyword->c_str(), "include") != 0 &&
                     nocase_compare(keyword->c_str(), "passwords") != 0))
      continue;
    for (int n = 2;; n++) {
      auto w = get_word(line.c_str(), n, GW_ENV | GW_COMMENT, GW_BLANKS, GW_BLANKS);
      if (!w)
        break;
      if (w->find('/') != std::string::npos)
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  // Directories and a passwords file that seeds may name.
  base_config = fuzz_config("domain fidonet @DIR@/out 2\naddress 2:5020/999\n"
              "sysname s\nsysop s\nlocation l\nnodeinfo n\ninbound @DIR@/in\n");
  work_dir = fuzz_path("work");
  for (const char *d : {"work", "work/out", "work/in", "work/in/insecure", "work/tmp",
                        "work/box", "work/fbox"})
    mkdir(fuzz_path(d).c_str(), 0700);
  fuzz_write_file(work_dir + "/quorv.passwords", "2:5020/1 secret\n2:5020/2 in,out,pkt\n");
  start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_dir < 0) {
    perror("open .");
    abort();
  }
  in_force = new config_set;
  sink = fopen("/dev/null", "we");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<section> files =
      split_sections(std::string_view(reinterpret_cast<const char *>(data), size));
  for (const section &f : files)
    if (!opens_only_here(f.second))
      return 0;
  for (const section &f : files)
    fuzz_write_file(work_dir + "/" + f.first, f.second);
  if (chdir(work_dir.c_str()) != 0) {
    perror("chdir");
    abort();
  }
  config_options quiet;  // as a daemon started with -q reads it
  quiet.quiet = 1;
  config_set *c = read_config("main.conf", quiet, in_force);
  if (fchdir(start_dir) != 0) {
    perror("fchdir");
    abort();
  }
  if (c) {
    dump_config(c, sink);
    config_release(c);
  }
  for (const section &f : files)
    unlink((work_dir + "/" + f.first).c_str());
  return 0;
}
