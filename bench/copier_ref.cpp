// The reference of the session memory benchmark: a minimal
// thread-per-connection copier that writes what each connection sends into
// a file of its own through a 64 KiB buffer.  It prints its port and runs
// until it is killed.
//
//   copier_ref directory
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: copier_ref directory\n");
    return 2;
  }
  std::string dir = argv[1];
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lst, 4096) != 0 ||
      getsockname(lst, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    perror("listener");
    return 2;
  }
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  std::atomic<int> serial{0};
  for (;;) {
    int c = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string path = dir + "/" + std::to_string(serial++);
    std::thread([c, path] {
      int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      auto buf = std::make_unique<char[]>(65536);
      ssize_t n;
      while (out >= 0 && (n = read(c, buf.get(), 65536)) > 0)
        if (write(out, buf.get(), static_cast<size_t>(n)) != n) break;
      if (out >= 0) close(out);
      close(c);
    }).detach();
  }
}
