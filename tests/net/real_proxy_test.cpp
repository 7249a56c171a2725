// Tunnels through the HTTP proxy and SOCKS server sysops actually run
// (squid and dante from the distribution), started by the test on loopback
// with their own configuration in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "log_capture.h"
#include "net/tunnel.h"

namespace {

namespace fs = std::filesystem;

// A port nobody listens on right now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback port held bound but never listening: connections to it are
// refused, and no server of another test can take it meanwhile.
class refused_port {
public:
  refused_port() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  refused_port(const refused_port &) = delete;
  refused_port &operator=(const refused_port &) = delete;
  ~refused_port() { close(fd_); }
  int port() const { return port_; }

private:
  int fd_;
  int port_;
};

// What the file holds; empty when it is gone. Plain reads: a /proc file
// of a process that ends meanwhile fails its read, and a stream would throw.
std::string read_file(const fs::path &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, std::size_t(n));
  close(fd);
  return text;
}

// The parent process id in /proc/PID/stat (after the name in parentheses,
// which may itself hold any character).
pid_t parent_of(const std::string &pid) {
  std::string stat = read_file(fs::path("/proc") / pid / "stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos)
    return -1;
  char state;
  int ppid;
  if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2)
    return -1;
  return ppid;
}

// What a server says in its own log once it listens, and the helper it
// must have running before it can answer what the test asks.
struct readiness {
  fs::path log;
  std::vector<std::string> listening;  // texts the log shows then
  std::string helper;                  // program path of a child process; empty: none
};

// A server program in its own process group, stopped with the whole group
// (it starts helpers and children of its own).
class server_process {
public:
  server_process(const std::vector<std::string> &argv, const fs::path &out, int port, readiness r)
      : port_(port), ready_when_(std::move(r)) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char *> args;
      for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  server_process(const server_process &) = delete;
  server_process &operator=(const server_process &) = delete;
  ~server_process() {
    if (pid_ <= 0)
      return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && !exited(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(-pid_, SIGKILL);  // helpers left behind, or a server that would not stop
    if (!reaped_)
      waitpid(pid_, nullptr, 0);
  }

  // Waits until the server listens on its port (its log says so and a
  // connection is taken) with its helper running, or has died.
  bool ready() {
    for (int i = 0; !ready_ && i < 600 && !exited(); i++) {
      if (listening() && helper_running()) {
        int fd = connect_loopback(port_);
        if (fd >= 0) {
          close(fd);
          ready_ = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready_;
  }
  // The server died because someone else had taken its port before it.
  bool lost_port() { return exited() && read_file(ready_when_.log).find("Address already in use") != std::string::npos; }
  int port() const { return port_; }

private:
  bool exited() {
    if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_)
      reaped_ = true;
    return reaped_;
  }
  bool listening() const {
    std::string log = read_file(ready_when_.log);
    for (const auto &text : ready_when_.listening)
      if (log.find(text) == std::string::npos)
        return false;
    return true;
  }
  bool helper_running() const {
    if (ready_when_.helper.empty())
      return true;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
      std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || parent_of(pid) != pid_)
        continue;
      // Squid names its helpers "(program)" in their argument lists.
      std::string cmdline = read_file(entry.path() / "cmdline");
      std::string name = cmdline.substr(0, cmdline.find('\0'));
      if (name == ready_when_.helper || name == "(" + fs::path(ready_when_.helper).filename().string() + ")")
        return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ready_ = false;
  int port_;
  readiness ready_when_;
};

// Starts a server on a port chosen now. Someone else may take that port
// before the server binds it (every test draws ports from the same range,
// and so do outgoing connections); the server then gives up, and it is
// started again on another port.
template <class Start>
std::unique_ptr<server_process> start_on_free_port(Start start) {
  std::unique_ptr<server_process> server;
  for (int attempt = 0; attempt < 5; attempt++) {
    server = start(free_port());
    if (server->ready() || !server->lost_port())
      break;
  }
  return server;
}

class temp_dir {
public:
  temp_dir() {
    char tmpl[] = "/tmp/quorv-proxy-XXXXXX";
    path_ = mkdtemp(tmpl);
    // The servers drop to their unprivileged users and still write here.
    chmod(path_.c_str(), 0777);
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }
  void write(const std::string &name, const std::string &text, mode_t mode = 0644) const {
    std::ofstream(path_ / name) << text;
    chmod((path_ / name).c_str(), mode);
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  fs::path path_;
};

enum class squid_auth { none, basic, ntlm };

// Squid without a cache, answering on loopback only. Each one has a name of
// its own: squids of one name share memory segments, and one starting while
// another runs can find them taken and give up.
std::unique_ptr<server_process> start_squid(const temp_dir &dir, squid_auth auth) {
  static int started = 0;
  const std::string name = "quorvtest" + std::to_string(getpid()) + "n" + std::to_string(++started);
  const std::string d = dir.path().string();
  std::string helper;
  std::string auth_conf;
  if (auth == squid_auth::basic) {
    // Test account "user", password "secret".
    dir.write("passwd", "user:$1$quorvtst$cBg7wqHnT583/o0cTWp7r.\n");
    helper = "/usr/lib/squid/basic_ncsa_auth";
    auth_conf = "auth_param basic program " + helper + " " + d + "/passwd\n" +
                "auth_param basic children 1 startup=1\n"
                "auth_param basic realm quorv\n";
  } else if (auth == squid_auth::ntlm) {
    helper = "/usr/lib/squid/ntlm_fake_auth";
    auth_conf = "auth_param ntlm program " + helper + "\n" +
                "auth_param ntlm children 1 startup=1\n";
  }
  return start_on_free_port([&](int port) {
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port) + "\n" +
                       "pid_filename " + d + "/squid.pid\n" +
                       "cache_log " + d + "/cache.log\n" +
                       "access_log stdio:" + d + "/access.log\n" +
                       "coredump_dir " + d + "\n"
                       "cache deny all\n"
                       "cache_mem 8 MB\n"
                       "shutdown_lifetime 0 seconds\n"
                       "dns_nameservers 127.0.0.1\n"
                       "icp_port 0\n"
                       "htcp_port 0\n"
                       "pinger_enable off\n"
                       "netdb_filename none\n"
                       "visible_hostname quorv-test\n"
                       "acl local src 127.0.0.1/32\n" +
                       auth_conf;
    if (auth != squid_auth::none)
      conf += "acl authed proxy_auth REQUIRED\nhttp_access allow local authed\n";
    else
      conf += "http_access allow local\n";
    conf += "http_access deny all\n";
    dir.write("squid.conf", conf);
    std::error_code ec;
    fs::remove(dir.path() / "cache.log", ec);  // what an earlier attempt wrote
    return std::make_unique<server_process>(
        std::vector<std::string>{"/usr/sbin/squid", "-N", "-n", name, "-f", d + "/squid.conf"},
        dir.path() / "squid.out", port,
        readiness{dir.path() / "cache.log",
                  {"Accepting HTTP Socket connections", "local=127.0.0.1:" + std::to_string(port) + " "},
                  helper});
  });
}

// Dante on loopback; with a user name it checks "quorvtest"/"secret"
// against password files bound over the system's in a private mount
// namespace, so the machine's accounts stay untouched.
std::unique_ptr<server_process> start_dante(const temp_dir &dir, bool username) {
  const std::string d = dir.path().string();
  if (username) {
    dir.write("passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
              "quorvtest:x:64999:65534::/nonexistent:/usr/sbin/nologin\n");
    dir.write("shadow",
              "root:*:19000:0:99999:7:::\n"
              "nobody:*:19000:0:99999:7:::\n"
              "quorvtest:$6$quorvtst$apMbxmF9l81mcKc/FZhwfej5qQW/u6jNoWDUt4aP3.MAMSyOTuRji3JbdN2iUxff4uyi31WHEO7ij3.CJbghP1"
              ":19000:0:99999:7:::\n",
              0600);
  }
  return start_on_free_port([&](int port) {
    dir.write("danted.conf", "logoutput: " + d + "/danted.log\n" +
                                 "internal: 127.0.0.1 port = " + std::to_string(port) + "\n" +
                                 "external: lo\n"
                                 "clientmethod: none\n"
                                 "socksmethod: " + (username ? "username" : "none") + "\n" +
                                 "user.privileged: root\n"
                                 "user.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: ::1/128 }\n"
                                 "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
    std::error_code ec;
    fs::remove(dir.path() / "danted.log", ec);  // what an earlier attempt left
    fs::remove(dir.path() / "danted.pid", ec);
    std::string run = "exec /usr/sbin/danted -f " + d + "/danted.conf -p " + d + "/danted.pid";
    // Dante writes this once its port is bound.
    readiness r{dir.path() / "danted.log", {"Dante/server", " running"}, ""};
    if (username) {
      run = "mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d + "/shadow /etc/shadow && " + run;
      return std::make_unique<server_process>(
          std::vector<std::string>{"/usr/bin/unshare", "--mount", "/bin/sh", "-c", run},
          dir.path() / "danted.out", port, r);
    }
    return std::make_unique<server_process>(std::vector<std::string>{"/bin/sh", "-c", run},
                                            dir.path() / "danted.out", port, r);
  });
}

// The far end of the tunnel: greets, then echoes what the caller sends.
struct target {
  explicit target(int family = AF_INET)
      : peer([this](int fd) {
          fake::write_all(fd, "SESSION");
          echoed = fake::read_n(fd, 4);
          fake::write_all(fd, echoed);
        }, family) {}
  std::string echoed;
  fake::peer peer;
};

struct result {
  int rc;
  int err;
  std::string seen;
};

// Connects to the first hop, sets up the tunnel to the target and, when it
// stands, talks through it.
result call(int first_hop, const std::string &host, const std::string &port, tunnel_params p, target *) {
  int fd = connect_loopback(first_hop);
  EXPECT_GE(fd, 0);
  p.timeout = 20;
  p.oport = "24554";
  errno = 0;
  result r{tunnel_setup(fd, host.c_str(), port.c_str(), p), errno, ""};
  if (r.rc == 0) {
    r.seen = fake::read_n(fd, 7);
    fake::write_all(fd, "PING");
    r.seen += fake::read_n(fd, 4);
  }
  close(fd);
  return r;
}

std::string hostport(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(RealSquid, Connect) {
  temp_dir dir;
  auto squid = start_squid(dir, squid_auth::none);
  ASSERT_TRUE(squid->ready()) << dir.read("squid.out") << dir.read("cache.log");
  target t;
  tunnel_params p;
  p.proxy = hostport(squid->port());
  auto r = call(squid->port(), "127.0.0.1", std::to_string(t.peer.port()), p, &t);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.seen, "SESSIONPING");

  // A target nobody answers on: squid's refusal is the proxy's reply.
  log_capture log;
  p.proxy = hostport(squid->port());
  refused_port closed;
  r = call(squid->port(), "127.0.0.1", std::to_string(closed.port()), p, nullptr);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, EACCES);
  EXPECT_TRUE(log.has("Connection rejected by proxy (HTTP/1.1 503 Service Unavailable)")) << log.text();
}

TEST(RealSquid, Basic) {
  temp_dir dir;
  auto squid = start_squid(dir, squid_auth::basic);
  ASSERT_TRUE(squid->ready()) << dir.read("squid.out") << dir.read("cache.log");
  struct {
    const char *auth;
    int rc;
  } cases[] = {{"/user/secret", 0}, {"/user/wrong", 1}, {"", 1}, {"/nobody/secret", 1}};
  for (auto &c : cases) {
    log_capture log;
    target t;
    tunnel_params p;
    p.proxy = hostport(squid->port()) + c.auth;
    auto r = call(squid->port(), "127.0.0.1", std::to_string(t.peer.port()), p, &t);
    EXPECT_EQ(r.rc, c.rc) << c.auth;
    if (c.rc == 0) {
      EXPECT_EQ(r.seen, "SESSIONPING");
    } else {
      EXPECT_TRUE(log.has("Connection rejected by proxy (HTTP/1.1 407 Proxy Authentication Required)"))
          << log.text();
      // The target is never reached; let its accept wait end.
      close(t.peer.connect_client());
    }
    EXPECT_FALSE(log.has("secret")) << log.text();
  }
}

TEST(RealSquid, Ntlm) {
  temp_dir dir;
  auto squid = start_squid(dir, squid_auth::ntlm);
  ASSERT_TRUE(squid->ready()) << dir.read("squid.out") << dir.read("cache.log");
  log_capture log;
  target t;
  tunnel_params p;
  p.proxy = hostport(squid->port()) + "/User/Password/computer/domain";
  auto r = call(squid->port(), "127.0.0.1", std::to_string(t.peer.port()), p, &t);
  EXPECT_EQ(r.rc, 0) << log.text() << dir.read("cache.log");
  EXPECT_EQ(r.seen, "SESSIONPING");
  EXPECT_FALSE(log.has("Password")) << log.text();
  // The helper read domain and user name out of the AUTHENTICATE message;
  // squid has written its access log once it has stopped.
  squid.reset();
  std::string access = dir.read("access.log");
  auto tunnel = access.find("TCP_TUNNEL/200");
  ASSERT_NE(tunnel, std::string::npos) << access;
  std::string line = access.substr(tunnel, access.find('\n', tunnel) - tunnel);
  EXPECT_NE(line.find("DOMAIN"), std::string::npos) << line;
  EXPECT_NE(line.find("user"), std::string::npos) << line;
}

TEST(RealDante, Socks4And5) {
  temp_dir dir;
  auto dante = start_dante(dir, false);
  ASSERT_TRUE(dante->ready()) << dir.read("danted.out") << dir.read("danted.log");
  struct {
    const char *tail;
    bool open;
    int rc;
    const char *message;
  } cases[] = {
      {"", true, 0, "connected to socks4"},
      {"/", true, 0, "Socks5, Auth=0"},
      {"/user/pass", true, 0, "Socks5, Auth=0"},
      {"", false, 1, "connection rejected by socks4 server (91)"},
      {"/", false, 1, "Connection refused (socks5)"},
  };
  for (auto &c : cases) {
    log_capture log;
    target t;
    tunnel_params p;
    p.socks = hostport(dante->port()) + c.tail;
    refused_port closed;
    int port = c.open ? t.peer.port() : closed.port();
    auto r = call(dante->port(), "127.0.0.1", std::to_string(port), p, &t);
    EXPECT_EQ(r.rc, c.rc) << c.tail << " " << c.open << "\n" << log.text();
    EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
    if (c.rc == 0) {
      EXPECT_EQ(r.seen, "SESSIONPING");
    } else {
      close(t.peer.connect_client());
    }
  }
}

TEST(RealDante, UserAndPassword) {
  temp_dir dir;
  auto dante = start_dante(dir, true);
  ASSERT_TRUE(dante->ready()) << dir.read("danted.out") << dir.read("danted.log");
  struct {
    const char *tail;
    int rc;
    const char *message;
  } cases[] = {
      {"/quorvtest/secret", 0, "Socks5, Auth=2"},
      {"/quorvtest/wrong", 1, "Authentication failed (socks5 returns 0101)"},
      {"/", 1, "Auth. method not supported by socks5 server"},
  };
  for (auto &c : cases) {
    log_capture log;
    target t;
    tunnel_params p;
    p.socks = hostport(dante->port()) + c.tail;
    auto r = call(dante->port(), "127.0.0.1", std::to_string(t.peer.port()), p, &t);
    EXPECT_EQ(r.rc, c.rc) << c.tail << "\n" << log.text() << dir.read("danted.log");
    EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
    if (c.rc == 0) {
      EXPECT_EQ(r.seen, "SESSIONPING");
    } else {
      close(t.peer.connect_client());
    }
    EXPECT_FALSE(log.has("secret") || log.has("wrong")) << log.text();
  }
}

TEST(RealSquidDante, Chained) {
  temp_dir squid_dir, dante_dir;
  auto squid = start_squid(squid_dir, squid_auth::basic);
  auto dante = start_dante(dante_dir, false);
  ASSERT_TRUE(squid->ready()) << squid_dir.read("cache.log");
  ASSERT_TRUE(dante->ready()) << dante_dir.read("danted.log");
  for (const char *tail : {"", "/"}) {
    log_capture log;
    target t;
    tunnel_params p;
    p.proxy = hostport(squid->port()) + "/user/secret";
    p.socks = hostport(dante->port()) + tail;
    auto r = call(squid->port(), "127.0.0.1", std::to_string(t.peer.port()), p, &t);
    EXPECT_EQ(r.rc, 0) << tail << "\n" << log.text();
    EXPECT_EQ(r.seen, "SESSIONPING");
    EXPECT_TRUE(log.has(std::string("connected to socks") + (*tail ? "5" : "4"))) << log.text();
  }
}

TEST(RealServers, Ipv6Targets) {
  temp_dir squid_dir, dante_dir;
  auto squid = start_squid(squid_dir, squid_auth::none);
  auto dante = start_dante(dante_dir, false);
  ASSERT_TRUE(squid->ready()) << squid_dir.read("cache.log");
  ASSERT_TRUE(dante->ready()) << dante_dir.read("danted.log");
  struct {
    const char *what;
    bool http;
    const char *socks_tail;
    const char *host;
    int rc;
    const char *message;
  } cases[] = {
      {"CONNECT in brackets", true, nullptr, "::1", 0, "request: CONNECT [::1]:"},
      {"bracketed already", true, nullptr, "[::1]", 0, "request: CONNECT [::1]:"},
      {"socks5 address type 4", false, "/", "::1", 0, "Socks5, Auth=0"},
      {"socks4 cannot", false, "", "::1", 1, "socks4 cannot reach an IPv6 address (::1)"},
  };
  for (auto &c : cases) {
    log_capture log;
    target t(AF_INET6);
    tunnel_params p;
    int hop;
    if (c.http) {
      p.proxy = hostport(squid->port());
      hop = squid->port();
    } else {
      p.socks = hostport(dante->port()) + c.socks_tail;
      hop = dante->port();
    }
    auto r = call(hop, c.host, std::to_string(t.peer.port()), p, &t);
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << log.text();
    EXPECT_TRUE(log.has(c.message)) << c.what << "\n" << log.text();
    if (c.rc == 0) {
      EXPECT_EQ(r.seen, "SESSIONPING") << c.what;
    } else {
      close(t.peer.connect_client());
    }
  }
}

}  // namespace
