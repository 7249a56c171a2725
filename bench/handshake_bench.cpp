// Short complete sessions per second against a running daemon, several
// callers at once, as a ratio of plain TCP connect-and-close by as many
// threads against a listener that only accepts and closes, measured in the
// same run; then sessions made back to back by one caller, and how many
// of them completed (a session refused as busy did not).
//
//   handshake_bench node host port count runs config...
//
// Each config is one calling system (an address of its own, so that the
// callers do not keep each other busy, and nothing queued for the node, so
// that each session is the handshake and the closing batch).  Every caller
// logs to the first configuration's log file at its log level.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "outbound/bsy.h"
#include "platform/thread.h"
#include "session/session.h"

namespace {

using clk = std::chrono::steady_clock;

int dial(const sockaddr_in &to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    perror("connect");
    exit(2);
  }
  return fd;
}

double seconds_since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// Runs body(i) in n threads at once; the seconds until all are done.
template <class F>
double in_parallel(int n, F body) {
  std::vector<std::thread> threads;
  auto t0 = clk::now();
  for (int i = 0; i < n; i++) threads.emplace_back(body, i);
  for (auto &t : threads) t.join();
  return seconds_since(t0);
}

struct caller {
  config_set *cfg;
  node_entry *node;
};

// Counts the lines of the log that end a session as it did.
long count_lines(const std::string &path, const char *what) {
  std::ifstream in(path);
  std::string line;
  long n = 0;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) n++;
  return n;
}

struct stats {
  std::vector<double> v;
  double median() {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double lo() { return *std::min_element(v.begin(), v.end()); }
  double hi() { return *std::max_element(v.begin(), v.end()); }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: handshake_bench node host port count runs config...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  create_process_locks();
  bsy_init();
  std::vector<caller> callers;
  for (int i = 6; i < argc; i++) {
    config_set *cfg = read_config(argv[i]);
    if (!cfg) return 2;
    fido_addr a;
    if (!fido_addr_parse(argv[1], &a, &cfg->domains)) return 2;
    fido_addr_complete(&a, cfg->address.data(), static_cast<int>(cfg->address.size()),
                       &cfg->domains);
    node_entry *node = find_node(&a, cfg);
    if (!node) {
      fprintf(stderr, "%s: no entry for %s\n", argv[i], argv[1]);
      return 2;
    }
    callers.push_back({cfg, node});
  }
  std::string log_path = callers[0].cfg->log;
  log_configure(callers[0].cfg->loglevel, 0, log_path.c_str(), nullptr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(atoi(argv[3]));
  inet_pton(AF_INET, argv[2], &to.sin_addr);
  int count = atoi(argv[4]);
  int runs = atoi(argv[5]);
  int n = static_cast<int>(callers.size());
  int each = count / n;
  if (each < 1 || runs < 1) {
    fprintf(stderr, "count must be at least the number of callers, runs at least 1\n");
    return 2;
  }

  // The reference: a listener that accepts and closes at once.
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ref = {};
  ref.sin_family = AF_INET;
  ref.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof ref;
  if (bind(lst, reinterpret_cast<sockaddr *>(&ref), sizeof ref) != 0 || listen(lst, 4096) != 0 ||
      getsockname(lst, reinterpret_cast<sockaddr *>(&ref), &len) != 0) {
    perror("listener");
    return 2;
  }
  std::atomic<bool> stop{false};
  std::thread acceptor([lst, &stop] {
    while (!stop) {
      int c = accept(lst, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  });

  stats plain, sessions, ratio;
  long total = static_cast<long>(each) * n;
  for (int r = 0; r < runs; r++) {
    double p = in_parallel(n, [&](int) {
      for (int k = 0; k < each; k++) {
        int fd = dial(ref);
        char b;
        while (read(fd, &b, 1) > 0) {
        }
        close(fd);
      }
    });
    double s = in_parallel(n, [&](int i) {
      for (int k = 0; k < each; k++) {
        int fd = dial(to);
        session_run(fd, fd, callers[i].node, nullptr, argv[2], argv[3], argv[2], callers[i].cfg);
        close(fd);
      }
    });
    plain.v.push_back(total / p);
    sessions.v.push_back(total / s);
    ratio.v.push_back(p / s);
  }
  stop = true;
  close(dial(ref));
  acceptor.join();
  close(lst);
  long ok_before = count_lines(log_path, ", OK, S/R");
  long done_before = count_lines(log_path, "done (");
  printf("%d callers at once, log level %d: connect-close %.0f/s (%.0f-%.0f), sessions %.0f/s "
         "(%.0f-%.0f), ratio %.4f (%.4f-%.4f), %d runs; %ld of %ld sessions OK\n",
         n, callers[0].cfg->loglevel, plain.median(), plain.lo(), plain.hi(), sessions.median(),
         sessions.lo(), sessions.hi(), ratio.median(), ratio.lo(), ratio.hi(), runs, ok_before,
         done_before);

  // One caller coming back at once after each session.
  stats complete;
  int row = std::max(each, 100);
  for (int r = 0; r < runs; r++) {
    long ok0 = count_lines(log_path, ", OK, S/R");
    for (int k = 0; k < row; k++) {
      int fd = dial(to);
      session_run(fd, fd, callers[0].node, nullptr, argv[2], argv[3], argv[2], callers[0].cfg);
      close(fd);
    }
    long ok = count_lines(log_path, ", OK, S/R") - ok0;
    complete.v.push_back(100.0 * static_cast<double>(ok) / row);
  }
  printf("%d sessions back to back from one caller: %.1f%% complete (%.1f-%.1f), %d runs\n", row,
         complete.median(), complete.lo(), complete.hi(), runs);
  return 0;
}
