// The session fed a byte stream: the input is what the peer sends, as
// frames, in either role, before and after the login, with a plain
// password, with the challenge-response login and with the stream cipher.
//
// A real session runs over one end of a socketpair; a peer thread on the
// other end sends the input and reads whatever the session writes, then
// closes.  The challenge of an answering session is new each time, so in
// that mode the peer waits for it and puts the right digest in place of
// the password text of the first M_PWD; with the cipher it enciphers every
// byte behind the login frame, as a real peer would.  The fuzzer thus
// reaches the logged-in session with every login.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <filesystem>

#include "common.h"
#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "session/digest.h"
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
};

// Bits 3 and 4: 2:5020/1 (password), /2 (password, challenge required),
// /3 (none).
int called_index(uint8_t mode) { return ((mode >> 3) & 3) % 3; }

constexpr int peer_wait_ms = 5000;

struct frame_view {
  bool whole = false;
  bool command = false;
  size_t size = 0;  // header included
  const unsigned char *payload = nullptr;
  size_t payload_len = 0;
};

frame_view frame_at(const std::string &s, size_t pos) {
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

// The challenge our answering side offers, from its first frames; nullopt
// once its address list went out without one, or the session ended.
cram_challenge_t wait_for_challenge(int fd) {
  std::string seen;
  size_t pos = 0;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, peer_wait_ms) <= 0)
      return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return std::nullopt;
    seen.append(buf, size_t(n));
    for (frame_view f; (f = frame_at(seen, pos)).whole; pos += f.size) {
      if (!f.command || f.payload_len == 0)
        continue;
      std::string text(reinterpret_cast<const char *>(f.payload) + 1, f.payload_len - 1);
      if (f.payload[0] == M_ADR)
        return std::nullopt;
      if (f.payload[0] == M_NUL && text.starts_with("OPT ")) {
        size_t at = text.find("CRAM-MD5-");
        if (at != std::string::npos)
          return cram_parse_challenge(text.substr(at, text.find(' ', at) - at));
      }
    }
  }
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
    if (mode & MODE_CIPHER) {
      crypt_keys tx, rx;
      // The peer calls when we answer.
      crypt_session_keys(&tx, &rx, password.c_str(), !calling);
      std::string rest = input.substr(pos);
      crypt_encode(reinterpret_cast<unsigned char *>(rest.data()), rest.size(), &tx);
      out += rest;
    } else {
      out += input.substr(pos);
    }
    break;
  }
  return out;
}

// Sends everything while taking what the session writes, then reads until
// the session closes its end.
void peer_run(int fd, std::string input, uint8_t mode) {
  cram_challenge_t challenge;
  if (!(mode & MODE_CALLING) && (mode & MODE_CRAM))
    challenge = wait_for_challenge(fd);
  std::string out = peer_bytes(input, mode, challenge);
  size_t done = 0;
  if (out.empty())
    shutdown(fd, SHUT_WR);
  char buf[65536];
  bool open = true;
  while (open) {
    struct pollfd p = {fd, short(POLLIN | (done < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, peer_wait_ms) <= 0)
      break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        open = false;
    }
    if (open && done < out.size() && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        done += size_t(n);
      else if (errno != EAGAIN && errno != EINTR)
        done = out.size();
      if (done == out.size())
        shutdown(fd, SHUT_WR);
    }
  }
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
  // A netmail packet and a file attach for 2:5020/1, a file for 2:5020/3.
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
  fuzz_write_file(fuzz_path("out/139c0003.hlo"), "^" + fuzz_path("files/hello.txt") + "\n");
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
      "node 2:5020/1 - secret c\n"
      "node 2:5020/2 - secret2 c -md\n"
      "node 2:5020/3 - - c\n");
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
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    perror("socketpair");
    abort();
  }
  std::thread peer(peer_run, sv[1], std::move(input), mode);
  node_entry *called = mode & MODE_CALLING ? nodes[called_index(mode)] : nullptr;
  session_run(sv[0], sv[0], called, nullptr, nullptr, nullptr, nullptr, config);
  shutdown(sv[0], SHUT_RDWR);
  peer.join();
  close(sv[0]);
  close(sv[1]);
  int after = open_descriptors();
  if (after > before) {
    fprintf(stderr, "fuzz_session: %d descriptors left open\n", after - before);
    abort();
  }
  return 0;
}
