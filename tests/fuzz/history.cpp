// Histories: the binary session log and the incoming and outgoing history
// records of one ended session, from any remote address, texts of any
// length and content, counters and times at and beyond their field widths.
// Every record keeps its fixed size, whatever goes into it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "events/history.h"
#include "session/session.h"

namespace {

config_set *config;

void check_size(const std::string &path, size_t want) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && size_t(st.st_size) != want) {
    fprintf(stderr, "fuzz_history: %s holds %lld bytes, not %zu\n", path.c_str(),
            (long long)st.st_size, want);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  config = fuzz_config(
      "domain fidonet @DIR@/out 2\n"
      "address 2:5020/999\n"
      "sysname s\nsysop s\nlocation l\nnodeinfo n\n"
      "inbound @DIR@/in\n"
      "node 2:5020/1 - secret\n"
      "binlog @DIR@/binlog\n"
      "fdinhist @DIR@/inhist\n"
      "fdouthist @DIR@/outhist\n");
  return 0;
}

// Input: flags, then counters and times (8 bytes each), then the remote's
// address, system name and location as NUL-separated texts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  uint8_t flags = in.byte();
  session_state s;
  s.bytes_rcvd = in.number(8);
  s.bytes_sent = in.number(8);
  s.files_rcvd = int(in.number(4));
  s.files_sent = int(in.number(4));
  // Times past 2038 too: the 32-bit fields must cut them, not overflow.
  s.start_time = time_t(in.number(4)) + (flags & 8 ? time_t(1) << 32 : 0);
  config->tzoff = flags & 1 ? int(int16_t(in.number(2))) * 60 : -1;
  fido_addr a;
  std::string addr = in.text();
  if (fido_addr_parse(addr.c_str(), &a, &config->domains))
    s.remote_akas.push_back(a);
  s.remote_sysname = in.text();
  s.remote_location = in.text();
  if (flags & 2) {
    fido_addr called;
    fido_addr_parse("2:5020/1@fidonet", &called, &config->domains);
    s.called_node = find_node(&called, config);
  }

  for (const char *name : {"binlog", "inhist", "outhist"})
    remove(fuzz_path(name).c_str());
  write_histories(flags & 4 ? 1 : 0, &s, config);
  check_size(fuzz_path("binlog"), BINLOG_RECORD_SIZE);
  check_size(fuzz_path("inhist"), HISTORY_RECORD_SIZE);
  check_size(fuzz_path("outhist"), HISTORY_RECORD_SIZE);

  history_facts f;
  f.outgoing = flags & 2;
  f.called = s.remote_akas.empty() ? nullptr : &s.remote_akas[0];
  f.remote = f.called;
  f.local_start = s.start_time;
  f.local_end = time_t(s.bytes_rcvd);
  f.duration = time_t(s.bytes_sent);
  f.bytes_rcvd = s.bytes_rcvd;
  f.bytes_sent = s.bytes_sent;
  f.files_rcvd = s.files_rcvd;
  f.files_sent = s.files_sent;
  f.sysname = s.remote_sysname;
  f.location = s.remote_location;
  unsigned char bin[BINLOG_RECORD_SIZE + 1], hist[HISTORY_RECORD_SIZE + 1];
  bin[BINLOG_RECORD_SIZE] = hist[HISTORY_RECORD_SIZE] = 0xA5;
  history_binlog_record(bin, flags & 4 ? 1 : 0, f);
  history_inout_record(hist, f);
  if (bin[BINLOG_RECORD_SIZE] != 0xA5 || hist[HISTORY_RECORD_SIZE] != 0xA5) {
    fprintf(stderr, "fuzz_history: a record ran past its size\n");
    abort();
  }
  return 0;
}
