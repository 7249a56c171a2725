// The NTLM challenge from a proxy: any text after "Authenticate: NTLM ",
// with any authorisation text and any room for the answer, gives a result
// code and never writes past the room it was given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "net/base64.h"
#include "net/ntlm.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  return 0;
}

// Input: one byte of room (times 8), the authorisation text up to a NUL,
// then the challenge text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  size_t space = size_t(in.byte()) * 8;
  std::string auth = in.text();
  std::string challenge(in.rest());
  challenge = challenge.substr(0, challenge.find('\0'));

  // Exactly the room given, so that the sanitizer sees any write past it.
  std::vector<char> out(space ? space : 1);
  int rc = ntlm_authenticate(auth.c_str(), challenge.c_str(), out.data(), space);
  if (rc == 0 && strnlen(out.data(), space) >= space) {
    fprintf(stderr, "fuzz_ntlm: answer not terminated within its room\n");
    abort();
  }
  ntlm_negotiate(auth.c_str(), out.data(), space);

  std::vector<std::uint8_t> raw = base64_decode(challenge);
  if (raw.size() >= 32) {
    ntlm_credentials cred;
    if (ntlm_split(auth, &cred) == 3)
      ntlm_authenticate_message(cred, raw.data() + 24);
  }
  return 0;
}
