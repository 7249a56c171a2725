// The TLS layer over a socketpair: both handshakes, pin checks, and the
// non-blocking reads and writes the session loop relies on (writes held
// until flushed, bytes pending inside TLS that no poll reports).
#include "net/tls.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class TlsTest : public ::testing::Test {
 protected:
  std::string dir, cert, key, pin;
  int fds[2] = {-1, -1};

  void SetUp() override {
    char tmpl[] = "/tmp/quorv-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    cert = dir + "/c.crt";
    key = dir + "/c.key";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj /CN=localhost -keyout " + key + " -out " + cert +
                      " >/dev/null 2>&1 && openssl x509 -noout -fingerprint -sha256 -in " + cert +
                      " > " + dir + "/fp";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream f(dir + "/fp");
    std::string line;
    std::getline(f, line);
    ASSERT_TRUE(tls_parse_fingerprint(line.substr(line.find('=') + 1), &pin)) << line;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  }

  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) close(fd);
    std::filesystem::remove_all(dir);
  }

  // Both handshakes at once; the server's result goes to *server.
  tls_conn *pair(const std::string &client_pin, tls_conn **server, std::string *cwhy,
                 std::string *swhy) {
    std::thread t([&] { *server = tls_accept(fds[1], fds[1], cert, key, 10, swhy); });
    tls_peer_check check;
    check.host = "localhost";
    check.pin = client_pin;
    tls_conn *client = tls_connect(fds[0], fds[0], check, 10, cwhy);
    t.join();
    return client;
  }
};

void wait_for(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  poll(&p, 1, 1000);
}

}  // namespace

TEST_F(TlsTest, PinDecidesAlone) {
  tls_conn *server = nullptr;
  std::string cwhy, swhy;
  tls_conn *client = pair(pin, &server, &cwhy, &swhy);
  ASSERT_NE(client, nullptr) << cwhy;
  ASSERT_NE(server, nullptr) << swhy;
  EXPECT_NE(tls_describe(client).find("certificate matches the pinned fingerprint"),
            std::string::npos);
  tls_close(client);
  tls_close(server);
}

TEST_F(TlsTest, OtherPinRefusedWithBothReasons) {
  std::string other = pin;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  tls_conn *server = nullptr;
  std::string cwhy, swhy;
  tls_conn *client = pair(other, &server, &cwhy, &swhy);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(cwhy, "certificate fingerprint " + pin + " does not match the pinned one");
  EXPECT_FALSE(swhy.empty());
}

TEST_F(TlsTest, NoPinMeansTrustStoreAndName) {
  // A self-signed certificate is in no trust store.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  tls_conn *server = nullptr;
  std::string cwhy, swhy;
  tls_conn *client = pair("", &server, &cwhy, &swhy);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(cwhy.rfind("certificate not accepted: ", 0), 0u) << cwhy;
}

TEST_F(TlsTest, SilentPeerEndsAtTheDeadline) {
  std::string why;
  tls_conn *server = tls_accept(fds[1], fds[1], cert, key, 1, &why);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(why, "handshake not finished within 1 seconds");
}

// Several megabytes each way at once through small writes and reads, the
// way the session loop makes them: every byte arrives, in order, and a
// reader that waits only on poll when nothing is pending never stalls.
TEST_F(TlsTest, NonBlockingStreamBothWays) {
  tls_conn *server = nullptr;
  std::string cwhy, swhy;
  tls_conn *client = pair(pin, &server, &cwhy, &swhy);
  ASSERT_NE(client, nullptr) << cwhy;
  ASSERT_NE(server, nullptr) << swhy;
  const size_t total = 3 * 1024 * 1024;
  std::vector<unsigned char> data(total);
  std::mt19937 rng(7);
  for (auto &b : data) b = static_cast<unsigned char>(rng());

  auto pump = [&](tls_conn *c, int fd, std::vector<unsigned char> *got) {
    size_t sent = 0, offered = 0;  // a refused write is offered again, as the loop does
    std::mt19937 sizes(fd);
    std::vector<unsigned char> buf(40000);
    bool closed = false;
    while ((sent < total || tls_unflushed(c)) || got->size() < total) {
      bool progress = false;
      if (sent < total) {
        size_t n = offered ? offered : std::min<size_t>(total - sent, 1 + sizes() % 5000);
        ssize_t rc = tls_write(c, data.data() + sent, n);
        offered = rc < 0 ? n : 0;
        if (rc > 0) {
          sent += static_cast<size_t>(rc);
          progress = true;
        } else {
          ASSERT_EQ(errno, EAGAIN);
        }
      }
      if (sent == total || !progress) ASSERT_GE(tls_flush(c), 0);
      if (got->size() < total && !closed) {
        size_t want = 1 + sizes() % 6000;
        ssize_t rc = tls_read(c, buf.data(), std::min(want, buf.size()));
        if (rc > 0) {
          got->insert(got->end(), buf.data(), buf.data() + rc);
          progress = true;
        } else {
          ASSERT_EQ(rc, -1);
          ASSERT_EQ(errno, EAGAIN);
        }
      }
      if (!progress && !tls_pending(c))
        wait_for(fd, static_cast<short>(POLLIN | (tls_unflushed(c) ? POLLOUT : 0)));
    }
    ASSERT_EQ(tls_flush(c), 1);
  };
  // Each write sent as it comes, then small writes gathered into records.
  for (bool gather : {false, true}) {
    tls_gather(client, gather);
    tls_gather(server, gather);
    std::vector<unsigned char> at_client, at_server;
    std::thread t([&] { pump(server, fds[1], &at_server); });
    pump(client, fds[0], &at_client);
    t.join();
    EXPECT_TRUE(at_client == data) << gather;
    EXPECT_TRUE(at_server == data) << gather;
  }
  tls_close(client);
  // The goodbye reads as the end of the stream.
  unsigned char b;
  for (int i = 0; i < 100; i++) {
    ssize_t rc = tls_read(server, &b, 1);
    if (rc == 0) break;
    ASSERT_EQ(rc, -1);
    wait_for(fds[1], POLLIN);
    ASSERT_LT(i, 99) << "no end of stream";
  }
  tls_close(server);
}
