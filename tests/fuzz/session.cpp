// The session engine fed a byte stream: the input is what the peer sends,
// as frames, in either role, before and after the login, with a plain
// password, with the challenge-response login and with the stream cipher.
//
// The engine runs in memory, with a fixed clock, no name lookup, packet
// names counted from a fixed number and busy flags kept in a set; only the spool is on disk (scratch directory), as
// received files and the outbound need one.  The challenge of an
// answering engine is new each time, so in that mode it is read from the
// engine's opening frames and the right digest is put in place of the
// password text of the first M_PWD; with the cipher every byte behind the
// login frame is enciphered, as a real peer would.  The fuzzer thus
// reaches the logged-in session with every login.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "session/digest.h"
#include "session/engine.h"
#include "session/phases.h"
#include "session/session.h"

namespace {

config_set *config;
node_entry *nodes[3];
const char *const node_pwds[3] = {"secret", "secret2", "-"};

// Input: one byte of mode, then the peer's frames.
enum : uint8_t {
  MODE_CALLING = 1,   // we call the node of called_index(); else we answer
  MODE_CRAM = 2,      // answering: the first M_PWD carries the digest of its text
  MODE_CIPHER = 4,    // what follows the login frame is enciphered
  MODE_OUTBOUND = 32, // mail and a file wait for the nodes
  MODE_SLOW = 64,     // the peer takes little of what is sent between its frames
  MODE_PIECES = 128,  // the stream arrives a few bytes at a time, not in reads of 4 KiB
};

// Bits 3 and 4: 2:5020/1 (password), /2 (password, challenge required),
// /3 (none).
int called_index(uint8_t mode) { return ((mode >> 3) & 3) % 3; }

// The world of a session in memory.
class fuzz_services : public session_services {
 public:
  std::set<std::string> flags;
  time_t now() override { return 1766400000; }
  int resolve(const char *, const char *, const struct addrinfo *, struct addrinfo **res) override {
    *res = nullptr;
    return EAI_NONAME;
  }
  void release_addrinfo(struct addrinfo *) override {}
  int take_flag(const fido_addr *a, config_set *) override {
    return flags.insert(fido_addr_to_string(*a)).second ? 1 : 0;
  }
  int flag_present(const fido_addr *a, config_set *) override {
    return flags.count(fido_addr_to_string(*a)) ? 1 : 0;
  }
  void release_flag(const fido_addr *a, config_set *) override { flags.erase(fido_addr_to_string(*a)); }
  void touch_flags(config_set *) override {}
  // Packets get the names 5020a000.pkt, 5020a001.pkt...: an input can
  // then confirm, skip or ask again for what it was offered.
  uint32_t packet_number() override { return 0x5020a000 + packets++; }

 private:
  uint32_t packets = 0;
};

struct frame_view {
  bool whole = false;
  bool command = false;
  size_t size = 0;  // header included
  const unsigned char *payload = nullptr;
  size_t payload_len = 0;
};

template <class Bytes>
frame_view frame_at(const Bytes &s, size_t pos) {
  frame_view f;
  if (pos + 2 > s.size()) {
    f.size = s.size() - pos;
    return f;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + pos;
  f.command = (p[0] & 0x80) != 0;
  f.payload_len = size_t(p[0] & 0x7F) << 8 | p[1];
  f.payload = p + 2;
  f.whole = pos + 2 + f.payload_len <= s.size();
  f.size = f.whole ? 2 + f.payload_len : s.size() - pos;
  return f;
}

std::string command_frame(int id, const std::string &text) {
  size_t len = 1 + text.size();
  std::string f;
  f += char(0x80 | (len >> 8));
  f += char(len & 0xFF);
  f += char(id);
  f += text;
  return f;
}

// The challenge in the opening frames of an answering engine; nullopt
// when it offered none.
cram_challenge_t challenge_in(const std::vector<unsigned char> &opening) {
  frame_view f;
  for (size_t pos = 0; (f = frame_at(opening, pos)).whole; pos += f.size) {
    if (!f.command || f.payload_len == 0)
      continue;
    std::string text(reinterpret_cast<const char *>(f.payload) + 1, f.payload_len - 1);
    if (f.payload[0] == M_NUL && text.starts_with("OPT ")) {
      size_t at = text.find("CRAM-MD5-");
      if (at != std::string::npos)
        return cram_parse_challenge(text.substr(at, text.find(' ', at) - at));
    }
  }
  return std::nullopt;
}

// The bytes the peer sends: the input with the login frame completed and
// what follows it enciphered.
std::string peer_bytes(const std::string &input, uint8_t mode, const cram_challenge_t &challenge) {
  bool calling = mode & MODE_CALLING;
  int login_id = calling ? M_OK : M_PWD;
  std::string out;
  size_t pos = 0;
  while (pos < input.size()) {
    frame_view f = frame_at(input, pos);
    std::string frame = input.substr(pos, f.size);
    pos += f.size;
    if (!f.whole || !f.command || f.payload_len == 0 || f.payload[0] != login_id) {
      out += frame;
      continue;
    }
    std::string text(reinterpret_cast<const char *>(f.payload) + 1, f.payload_len - 1);
    std::string password = calling ? node_pwds[called_index(mode)] : text.substr(0, text.find('\0'));
    if (!calling && (mode & MODE_CRAM) && challenge) {
      std::string digest = cram_digest(password.c_str(), challenge);
      if (!digest.empty())
        frame = command_frame(M_PWD, digest);
    }
    out += frame;
    std::string rest = input.substr(pos);
    if (mode & MODE_CIPHER) {
      crypt_keys tx, rx;
      // The peer calls when we answer.
      crypt_session_keys(&tx, &rx, password.c_str(), !calling);
      crypt_encode(reinterpret_cast<unsigned char *>(rest.data()), rest.size(), &tx);
    }
    out += rest;
    break;
  }
  return out;
}

void fail(const char *what) {
  fprintf(stderr, "fuzz_session: %s\n", what);
  abort();
}

// Open descriptors of the process: a session must give back every one it
// took, or a daemon answering for months runs out of them.
int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d))
      n++;
    closedir(d);
  }
  return n;
}

void reset_spool(uint8_t mode) {
  // Directories stay: making them again costs more than the session.
  for (const char *d : {"out", "in", "tmp"})
    fuzz_empty_dir(fuzz_path(d), true);
  for (node_entry *n : nodes) {
    n->hold_until = 0;
    n->busy_mark = 0;
  }
  if (!(mode & MODE_OUTBOUND))
    return;
  // A netmail packet and a file attach for 2:5020/1, two files for 2:5020/3.
  std::string packet(58, '\0');
  packet[18] = 2;
  packet += std::string(40, 'x') + std::string("\0\0", 2);
  fuzz_write_file(fuzz_path("out/139c0001.out"), packet);
  fuzz_write_file(fuzz_path("files/hello.txt"), "hello, world\n");
  // Fixed times, so that inputs can name the files as they are offered.
  struct timespec when[2] = {{1766400000, 0}, {1766400000, 0}};
  utimensat(AT_FDCWD, fuzz_path("out/139c0001.out").c_str(), when, 0);
  utimensat(AT_FDCWD, fuzz_path("files/hello.txt").c_str(), when, 0);
  fuzz_write_file(fuzz_path("out/139c0001.flo"), fuzz_path("files/hello.txt") + "\n");
  // For 2:5020/3, whose rate is not limited, a file of several frames:
  // sent compressed when the peer takes that, else in batches of frames.
  std::string bulk;
  for (int i = 0; bulk.size() < 9000; i++)
    bulk += "line " + std::to_string(i) + " of the bulk file\n";
  fuzz_write_file(fuzz_path("files/bulk.dat"), bulk);
  utimensat(AT_FDCWD, fuzz_path("files/bulk.dat").c_str(), when, 0);
  fuzz_write_file(fuzz_path("out/139c0003.hlo"),
                  "^" + fuzz_path("files/hello.txt") + "\n^" + fuzz_path("files/bulk.dat") + "\n");
}

// What the engine may queue at most: its bound, passed by the answers to
// the one frame that crossed it.
constexpr int64_t queued_limit = QUEUED_OUTPUT_BOUND + 2 * 65536;

void run_session(uint8_t mode, const std::string &input, fuzz_services *env) {
  node_entry *called = mode & MODE_CALLING ? nodes[called_index(mode)] : nullptr;
  session_engine e(config, called, env);
  e.open();
  std::vector<unsigned char> said;
  e.take_output(&said);
  cram_challenge_t challenge;
  if (!called && (mode & MODE_CRAM))
    challenge = challenge_in(said);
  std::string bytes = peer_bytes(input, mode, challenge);

  size_t piece = mode & MODE_PIECES ? 5 : 4096;
  size_t take = mode & MODE_SLOW ? 256 : SIZE_MAX;
  size_t pos = 0;
  // Once the input is all in, the engine may still send (a file, its
  // end of batch); the peer then closes, as one that has said all would.
  int quiet_rounds = 0;
  for (int round = 0; round < 100000 && quiet_rounds < 2; round++) {
    if (pos < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - pos);
      bool going = e.feed(reinterpret_cast<unsigned char *>(bytes.data()) + pos, n);
      pos += n;
      if (!going)
        break;
    }
    if (e.state().queued_bytes > queued_limit)
      fail("queued output past its bound");
    if (!e.step())
      break;
    said.clear();
    if (!e.take_output(&said, take))
      break;
    quiet_rounds = pos >= bytes.size() && said.empty() ? quiet_rounds + 1 : 0;
  }
  e.close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup();
  std::filesystem::create_directories(fuzz_path("files"));
  std::filesystem::create_directories(fuzz_path("in/insecure"));
  config = fuzz_config(
      "domain fidonet @DIR@/out 2\n"
      "address 2:5020/999\n"
      "address 2:5020/999.1\n"
      "sysname \"Fuzz Node\"\nsysop \"Jane Doe\"\nlocation Somewhere\nnodeinfo TCP,INA\n"
      "inbound @DIR@/in\n"
      "inbound-nonsecure @DIR@/in/insecure\n"
      "temp-inbound @DIR@/tmp\n"
      "timeout 10\n"
      "zallow *.pkt *.dat\n"
      "zminsize 64\n"
      "node 2:5020/1 - secret c\n"
      "node 2:5020/2 - secret2 c -md\n"
      "node 2:5020/3 - - c -bw 0 -zpref gz\n");
  for (int i = 0; i < 3; i++) {
    fido_addr a;
    std::string text = "2:5020/" + std::to_string(i + 1) + "@fidonet";
    fido_addr_parse(text.c_str(), &a, &config->domains);
    nodes[i] = find_node(&a, config);
    if (!nodes[i]) {
      fprintf(stderr, "fuzz_session: node %s missing\n", text.c_str());
      abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  uint8_t mode = in.byte();
  std::string input(in.rest());
  reset_spool(mode);

  int before = open_descriptors();
  fuzz_services env;
  run_session(mode, input, &env);
  if (!env.flags.empty())
    fail("busy flags left after the session");
  if (open_descriptors() > before)
    fail("descriptors left open after the session");
  return 0;
}
