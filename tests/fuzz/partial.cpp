// The partial-file description: one line (network name, size, time, the
// remote's address) beside the data of a file received in part.  Any
// line must be matched, kept, swept or removed with its data file, and an
// offer of a file must then resume, start again or be refused cleanly.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common.h"
#include "config/config.h"
#include "core/addr.h"
#include "inbound/inbound.h"
#include "session/session.h"

namespace {

config_set *config;
std::string tmp;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  config = fuzz_config(
      "domain fidonet @DIR@/out 2\n"
      "address 2:5020/999\n"
      "sysname s\nsysop s\nlocation l\nnodeinfo n\n"
      "inbound @DIR@/in\n"
      "temp-inbound @DIR@/tmp\n"
      "minfree 1\n");
  tmp = fuzz_path("tmp");
  return 0;
}

// Input: one byte of options, then the description file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  uint8_t mode = in.byte();
  config->kill_dup_partial_files = mode & 1;
  config->kill_old_partial_files = mode & 2 ? 3600 : 0;

  fuzz_empty_dir(tmp);
  std::string hr = tmp + "/0000abcd.hr", dt = tmp + "/0000abcd.dt";
  fuzz_write_file(hr, in.rest());
  if (!(mode & 4))
    fuzz_write_file(dt, std::string(mode & 8 ? 2000 : 100, 'x'));
  if (mode & 16) {
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, hr.c_str(), old, 0);
    utimensat(AT_FDCWD, dt.c_str(), old, 0);
  }

  session_state s;
  fido_addr a;
  for (const char *text : {"2:5020/1@fidonet", "2:5020/2@fidonet"}) {
    fido_addr_parse(text, &a, &config->domains);
    s.remote_akas.push_back(a);
  }
  s.remote_aka_count = mode & 32 ? 2 : 1;  // the second address busy or not
  s.remote_aka_total = 2;
  s.auth = mode & 64 ? 2 : 1;
  s.inbound_dir = fuzz_path("in");
  s.rx.net_name = mode & 128 ? "0000abcd.pkt" : "file.zip";
  s.rx.size = 1234;
  s.rx.mtime = 1000000000;

  std::string found;
  find_tmp_pair(&found, &s.rx, &s, config, false);
  if (FILE *fp = open_tmp_file(&s, config))
    fclose(fp);
  remove_rx_tmp(&s, config);
  sweep_partials(&s, config);
  return 0;
}
