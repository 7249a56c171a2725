// The TLS layer over a socketpair: both handshakes, pin checks, and the
// non-blocking reads and writes the session loop relies on (writes held
// until flushed, bytes pending inside TLS that no poll reports).
#include "net/tls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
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
  tls_server_cache *cache = tls_server_cache_new();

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
    tls_server_cache_free(cache);
    for (int fd : fds)
      if (fd >= 0) close(fd);
    std::filesystem::remove_all(dir);
  }

  // Both handshakes at once; the server's result goes to *server.
  tls_conn *pair(const std::string &client_pin, tls_conn **server, std::string *cwhy,
                 std::string *swhy) {
    std::thread t([&] { *server = tls_accept(fds[1], fds[1], *cache, cert, key, 10, swhy); });
    tls_peer_check check;
    check.host = "localhost";
    check.pin = client_pin;
    tls_conn *client = tls_connect(fds[0], fds[0], check, 10, cwhy);
    t.join();
    return client;
  }

  void stream_both_ways(bool tcp);
};

// A connected pair of TCP sockets on loopback: [0] calls, [1] answers.
bool tcp_pair(int out[2]) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  out[0] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && out[0] >= 0 && connect(out[0], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  out[1] = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (l >= 0) close(l);
  return ok && out[1] >= 0;
}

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
  tls_conn *server = tls_accept(fds[1], fds[1], *cache, cert, key, 1, &why);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(why, "handshake not finished within 1 seconds");
}

// Several megabytes each way at once through small writes and reads (and
// some larger than a record), the way the session loop makes them: every byte arrives, in order, and a
// reader that waits only on poll when nothing is pending never stalls.
// Over TCP too.  The records of one long write are queued and go out
// with the last of them: nothing may stay behind, in the queue or in the
// kernel.
TEST_F(TlsTest, NonBlockingStreamBothWays) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "socketpair");
    if (tcp) {
      close(fds[0]);
      close(fds[1]);
      ASSERT_TRUE(tcp_pair(fds));
    }
    stream_both_ways(tcp);
  }
}

void TlsTest::stream_both_ways(bool tcp) {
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
        // Mostly frame-sized writes, now and then one of several records.
        size_t size = sizes() % 8 ? 1 + sizes() % 5000 : 1 + sizes() % 40000;
        size_t n = offered ? offered : std::min<size_t>(total - sent, size);
        ssize_t rc = tls_write(c, data.data() + sent, n);
        offered = rc < 0 ? n : 0;
        if (rc > 0) {
          sent += static_cast<size_t>(rc);
          progress = true;
        } else {
          ASSERT_EQ(errno, EAGAIN);
        }
      }
      if (sent == total || !progress) {
        ASSERT_GE(tls_flush(c), 0);
      }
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
  // One write of several records and then nothing more: the last of them
  // pushes them all out, with no later write to do it.
  {
    const size_t n = 40000;
    size_t sent = 0;
    while (sent < n) {
      ssize_t rc = tls_write(client, data.data() + sent, n - sent);
      if (rc > 0) sent += static_cast<size_t>(rc);
      else wait_for(fds[0], POLLOUT);
    }
    while (tls_flush(client) == 0) wait_for(fds[0], POLLOUT);
    if (tcp) {
      // The window is open: nothing may wait in the kernel for more.
      int unsent = -1;
      ASSERT_EQ(ioctl(fds[0], SIOCOUTQNSD, &unsent), 0);
      EXPECT_EQ(unsent, 0);
    }
    std::vector<unsigned char> buf(n);
    size_t got = 0;
    while (got < n) {
      ssize_t rc = tls_read(server, buf.data() + got, n - got);
      if (rc > 0) {
        got += static_cast<size_t>(rc);
        continue;
      }
      ASSERT_EQ(errno, EAGAIN);
      struct pollfd p = {fds[1], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "records held back: " << got << " of " << n;
    }
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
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

namespace {

// The first flight of a TLS client, made in memory.
std::string client_hello() {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  BIO *rb = BIO_new(BIO_s_mem()), *wb = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rb, wb);
  SSL_connect(ssl);
  char *data = nullptr;
  long n = BIO_get_mem_data(wb, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Copies between a and b until either ends; the first `slow` bytes from a
// go out in pieces of `piece` with a pause after each.
void relay(int a, int b, size_t slow, size_t piece) {
  size_t passed = 0;
  std::vector<char> buf(65536);
  for (;;) {
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; i++) {
      if (!p[i].revents) continue;
      int from = i ? b : a, to = i ? a : b;
      ssize_t n = read(from, buf.data(), buf.size());
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        size_t chunk = static_cast<size_t>(n - off);
        bool pieces = !i && passed < slow;
        if (pieces) chunk = std::min(chunk, piece);
        if (write(to, buf.data() + off, chunk) != static_cast<ssize_t>(chunk)) return;
        off += static_cast<ssize_t>(chunk);
        if (pieces) {
          passed += chunk;
          usleep(100 * 1000);
        }
      }
    }
  }
}

}  // namespace

// Over TCP the answering side makes no TLS state before the caller's first
// record is whole: a hello that comes in pieces still gets its session,
// one that stops or is not TLS ends as it would have (the end at once,
// silence at the deadline), each with its reason.
TEST_F(TlsTest, FirstRecordOverTcp) {
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], 0x16);
  std::string garbage(3000, '\0');
  std::mt19937 rng(3);
  for (auto &ch : garbage) ch = static_cast<char>(rng() % 0x16);  // never a handshake record
  struct {
    const char *name;
    bool real_client;     // a whole handshake through a relay that cuts the hello up
    std::string sent;     // else these bytes, then silence or an end
    bool then_close;
    const char *why;      // the answering side's reason ("" for none expected)
  } cases[] = {
      {"hello in pieces", true, "", false, ""},
      {"half a hello, then silence", false, hello.substr(0, hello.size() / 2), false,
       "handshake not finished within 1 seconds"},
      {"half a hello, then the end", false, hello.substr(0, hello.size() / 2), true, nullptr},
      {"the header alone, then the end", false, hello.substr(0, 5), true, nullptr},
      {"nothing, then the end", false, "", true, "connection closed by foreign host"},
      {"garbage", false, garbage, false, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    int tcp[2];
    ASSERT_TRUE(tcp_pair(tcp));
    std::string swhy;
    tls_conn *server = nullptr;
    std::thread t([&] { server = tls_accept(tcp[1], tcp[1], *cache, cert, key, 1, &swhy); });
    if (c.real_client) {
      std::thread r([&] { relay(fds[1], tcp[0], hello.size(), 40); });
      tls_peer_check check;
      check.pin = pin;
      std::string cwhy;
      tls_conn *client = tls_connect(fds[0], fds[0], check, 10, &cwhy);
      t.join();
      EXPECT_NE(client, nullptr) << cwhy;
      EXPECT_NE(server, nullptr) << swhy;
      tls_close(client);
      shutdown(fds[0], SHUT_RDWR);
      r.join();
    } else {
      ASSERT_EQ(write(tcp[0], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
      if (c.then_close) shutdown(tcp[0], SHUT_WR);
      t.join();
      EXPECT_EQ(server, nullptr);
      EXPECT_FALSE(swhy.empty());
      if (c.why) EXPECT_EQ(swhy, c.why);
      else EXPECT_EQ(swhy.find("not finished"), std::string::npos) << swhy;
    }
    tls_close(server);
    close(tcp[0]);
    close(tcp[1]);
  }
}
