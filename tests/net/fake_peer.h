// A scripted TCP peer on loopback for tunnel tests: it accepts one
// connection on a free port and runs a script against it in its own thread.
// Every read waits at most a few seconds, so a broken test ends instead of
// hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace fake {

constexpr int wait_ms = 10000;

// Reads until the text ends with `end` (or the peer stops talking).
inline std::string read_until(int fd, const std::string &end) {
  std::string got;
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
      break;
    char c;
    if (recv(fd, &c, 1, 0) != 1)
      break;
    got += c;
  }
  return got;
}

inline std::string read_n(int fd, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
      break;
    char buf[512];
    std::size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
    ssize_t r = recv(fd, buf, want, 0);
    if (r <= 0)
      break;
    got.append(buf, std::size_t(r));
  }
  return got;
}

// Waits until the other side closes (or the wait ends); what arrived.
inline std::string read_to_close(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
      break;
    char buf[512];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0)
      break;
    got.append(buf, std::size_t(r));
  }
  return got;
}

inline void write_all(int fd, const std::string &s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0)
      return;
    off += std::size_t(w);
  }
}

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s += char(c);
  return s;
}

class peer {
public:
  explicit peer(std::function<void(int)> script, int family = AF_INET) {
    listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    bind(listener_, reinterpret_cast<sockaddr *>(&ss), len);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    family_ = family;
    thread_ = std::thread([this, script] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0)
        return;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      script(fd);
      close(fd);
    });
  }
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;
  ~peer() {
    finish();
    close(listener_);
  }

  int port() const { return port_; }
  std::string hostport() const {
    return (family_ == AF_INET6 ? std::string("[::1]:") : std::string("127.0.0.1:")) +
           std::to_string(port_);
  }

  // A client socket connected to the peer (owned by the caller).
  int connect_client() const {
    int fd = socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family_ == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port_);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port_);
      len = sizeof *a;
    }
    connect(fd, reinterpret_cast<sockaddr *>(&ss), len);
    return fd;
  }

  // Waits for the script to end.
  void finish() {
    if (thread_.joinable())
      thread_.join();
  }

private:
  int listener_ = -1;
  int port_ = 0;
  int family_ = AF_INET;
  std::thread thread_;
};

}  // namespace fake
