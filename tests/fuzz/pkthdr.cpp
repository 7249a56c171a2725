// The mail packet header: addresses read from any 58 bytes must write back
// to a header that reads the same, and the check of a received packet
// against the remote's addresses must take any file, short ones included.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "config/config.h"
#include "core/addr.h"
#include "inbound/inbound.h"
#include "session/session.h"

namespace {

config_set *config;
// Built once at start and shared by all inputs, so anything a run changed in it would carry over
// into the next one.
session_state *session;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_pkthdr: %s\n", what);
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
      "check-pkthdr bad\n");
  session = new session_state();
  fido_addr a;
  // Parsing looks the domain up in config->domains, so the configuration has to be loaded first.
  fido_addr_parse("2:5020/1@fidonet", &a, &config->domains);
  session->remote_akas.push_back(a);
  fido_addr_parse("2:5020/1.7@fidonet", &a, &config->domains);
  session->remote_akas.push_back(a);
  session->remote_aka_count = session->remote_aka_total = 2;
  session->auth = 2;
  session->inbound_dir = fuzz_path("in");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Zero-filled because an input may be shorter than a header: with 10 bytes of data, the rest of
  // h stays zero.
  unsigned char h[PKT_HEADER_SIZE] = {};
  memcpy(h, data, size < sizeof h ? size : sizeof h);
  int v[8];
  if (pkt_header_read(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7])) {
    unsigned char w[PKT_HEADER_SIZE];
    // The write changes addresses inside an existing header and refuses one of the wrong type, so
    // w starts as a copy of the header that was just read.
    memcpy(w, h, sizeof w);
    check(pkt_header_write(w, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]) == 1,
          "a header that reads does not write");
    int r[8];
    check(pkt_header_read(w, &r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &r[7]) == 1,
          "a written header does not read");
    // Compares the eight numbers, not the raw bytes: one address can be stored in more than one
    // way, as with a point origin whose net sits in the auxiliary field.
    check(memcmp(v, r, sizeof v) == 0, "a written header reads other addresses");
  }

  std::string file = fuzz_path("in/packet.dt");
  // The file gets the input at its real length, without the zero padding of h, so short files
  // reach the check too.
  fuzz_write_file(file, std::string_view(reinterpret_cast<const char *>(data), size));
  std::string target = fuzz_path("in/0000abcd.pkt");
  check_pkthdr(session, "0000abcd.pkt", file.c_str(), target, config);
  // A mismatch may turn 0000abcd.pkt into 0000abcd.bad; both suffixes have three letters, so the
  // length must hold.
  check(target.size() == fuzz_path("in/0000abcd.pkt").size(), "the target name changed length");
  return 0;
}
