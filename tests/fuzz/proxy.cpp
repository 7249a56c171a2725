// HTTP proxy replies: the status line, a 407 with an NTLM challenge and a
// body, and the second reply after the answer, for each kind of
// authorisation, with and without SOCKS behind the proxy.
#include "common.h"
#include "tunnel.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  return 0;
}

// Input: one byte choosing the set-up, then the proxy's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  uint8_t mode = in.byte();
  tunnel_params p;
  static const char *const proxies[] = {
      "127.0.0.1:3128",
      "127.0.0.1:3128/user/secret",
      "127.0.0.1:3128/user/secret/host/DOMAIN",
      "[::1]:3128/dom/ain/user/secret/host/DOMAIN",
  };
  p.proxy = proxies[mode % 4];
  if (mode & 4)
    p.socks = "127.0.0.2:1080";
  p.timeout = 5;
  p.oport = "24554";
  tunnel_against(in.rest(), p);
  return 0;
}
