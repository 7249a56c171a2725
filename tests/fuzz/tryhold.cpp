// Try and hold files: the counters of failed and good calls (.try, binary,
// with the last reason) and the time a node is held until (.hld, decimal
// text), as other programs may leave them: any bytes, any length.  They
// are read by the marking scan and by a session's queue, and updated after
// a failed and after a good call.
#include <cstdio>
#include <string>

#include "common.h"
#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"

namespace {

config_set *config;
fido_addr node_addr;
std::string out;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  config = fuzz_config(
      "domain fidonet @DIR@/out 2\n"
      "address 2:5020/999\n"
      "sysname s\nsysop s\nlocation l\nnodeinfo n\n"
      "inbound @DIR@/in\n"
      "node 2:5020/1 - secret\n"
      "try 3\n"
      "hold 1h\n");
  fido_addr_parse("2:5020/1@fidonet", &node_addr, &config->domains);
  out = fuzz_path("out");
  return 0;
}

// Input: the length of the try file, its bytes, then the hold file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  size_t try_len = in.byte();
  std::string_view try_bytes = in.bytes(try_len);
  std::string_view hold_bytes = in.rest();

  fuzz_empty_dir(out);
  std::string base = out + "/139c0001";
  fuzz_write_file(base + ".try", try_bytes);
  fuzz_write_file(base + ".hld", hold_bytes);
  fuzz_write_file(base + ".flo", "");

  outbound_scan_all(QUEUE_MARKING, config);
  queue_free(QUEUE_MARKING, config);
  outbound_item *q = outbound_scan_addrs(nullptr, &node_addr, 1, 1, config);
  queue_free(q);

  int good, bad;
  try_file_read(&node_addr, &good, &bad, config);
  try_record_failure(&node_addr, "connection refused", 1, config);
  try_record_success(&node_addr, "CONNECT/BND", config);
  if (node_entry *n = find_node(&node_addr, config))
    n->hold_until = 0;
  return 0;
}
