// SOCKS replies: version 4, and version 5 without and with user name and
// password, to IPv4, IPv6 and host name targets.
#include "common.h"
#include "tunnel.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  return 0;
}

// Input: one byte choosing the set-up, then the server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  uint8_t mode = in.byte();
  tunnel_params p;
  static const char *const servers[] = {
      "127.0.0.1:1080",
      "127.0.0.1:1080/",
      "127.0.0.1:1080/user",
      "127.0.0.1:1080/user/secret",
  };
  p.socks = servers[mode % 4];
  p.timeout = 5;
  p.oport = "24554";
  // A host name is only ever sent by version 5; version 4 would look it up.
  static const char *const hosts[] = {"127.0.0.1", "::1", "f1.n5020.z2.example.net"};
  const char *host = hosts[(mode >> 2) % 3];
  if (mode % 4 == 0 && host == hosts[2])
    host = hosts[0];
  tunnel_against(in.rest(), p, host);
  return 0;
}
