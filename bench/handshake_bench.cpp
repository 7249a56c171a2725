// Handshake-only sessions per second against a running daemon, as a ratio
// to plain TCP connect-and-close against a listener that only accepts and
// closes, measured in the same run.
//
//   handshake_bench config node host port count
//
// The configuration is the calling system's (nothing queued for the node,
// so each session is the handshake and the closing batch only).
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "outbound/bsy.h"
#include "platform/thread.h"
#include "session/session.h"

namespace {

int dial(const sockaddr_in &to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    perror("connect");
    exit(2);
  }
  return fd;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: handshake_bench config node host port count\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  create_process_locks();
  config_set *cfg = read_config(argv[1]);
  if (!cfg) return 2;
  current_config = cfg;
  log_configure(1, 0, nullptr, nullptr);
  bsy_init();
  fido_addr a;
  if (!fido_addr_parse(argv[2], &a, &cfg->domains)) return 2;
  fido_addr_complete(&a, cfg->address.data(), static_cast<int>(cfg->address.size()), &cfg->domains);
  node_entry *node = find_node(&a, cfg);
  if (!node) return 2;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(atoi(argv[4]));
  inet_pton(AF_INET, argv[3], &to.sin_addr);
  int count = atoi(argv[5]);

  // The reference: a listener that accepts and closes at once.
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ref = {};
  ref.sin_family = AF_INET;
  ref.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof ref;
  if (bind(lst, reinterpret_cast<sockaddr *>(&ref), sizeof ref) != 0 || listen(lst, 5) != 0 ||
      getsockname(lst, reinterpret_cast<sockaddr *>(&ref), &len) != 0) {
    perror("listener");
    return 2;
  }
  std::thread acceptor([lst, count] {
    for (int i = 0; i < count; i++) {
      int c = accept(lst, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; i++) {
    int fd = dial(ref);
    char b;
    while (read(fd, &b, 1) > 0) {
    }
    close(fd);
  }
  double plain = seconds_since(t0);
  acceptor.join();
  close(lst);

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; i++) {
    int fd = dial(to);
    session_run(fd, fd, node, nullptr, argv[3], argv[4], argv[3], cfg);
    close(fd);
  }
  double sessions = seconds_since(t0);

  printf("connect-close: %.0f/s, handshake sessions: %.0f/s, ratio %.4f\n", count / plain,
         count / sessions, plain / sessions);
  return 0;
}
