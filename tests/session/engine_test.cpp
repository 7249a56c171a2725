// The protocol engine in memory: no socket, no temporary directory.  The
// phase table is checked id by id in every phase of both roles, and whole
// sessions run between two engines wired to each other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "outbound/outbound.h"
#include "session/engine.h"
#include "session/frames.h"
#include "session/phases.h"
#include "session/session.h"
#include "../fixtures/files.h"

namespace {

// The world of an in-memory session: a fixed clock, no names to look up,
// busy flags in a set shared by the engines of one test.
class memory_services : public session_services {
 public:
  std::set<std::string> *flags;
  explicit memory_services(std::set<std::string> *f) : flags(f) {}
  time_t now() override { return 1700000000; }
  int resolve(const char *, const char *, const struct addrinfo *, struct addrinfo **res) override {
    *res = nullptr;
    return EAI_NONAME;
  }
  void release_addrinfo(struct addrinfo *) override {}
  static std::string key(const fido_addr *a) { return fido_addr_to_string(*a); }
  int take_flag(const fido_addr *a, config_set *) override { return flags->insert(key(a)).second ? 1 : 0; }
  int flag_present(const fido_addr *a, config_set *) override { return flags->count(key(a)) ? 1 : 0; }
  void release_flag(const fido_addr *a, config_set *) override { flags->erase(key(a)); }
  void touch_flags(config_set *) override {}
  // What a placed file would start, recorded instead of run.
  std::vector<std::string> placed;
  void file_placed(session_state *, const char *path, config_set *) override { placed.push_back(path); }
};

// A file system in memory: the files by path, the partials of files being
// received, the remote's queue, and a record of what the session left
// behind.  One per engine: each side has its own.
class memory_files : public session_files {
 public:
  struct file {
    std::string data;
    time_t mtime = 0;
    uint64_t ino = 0;
  };
  std::map<std::string, file> disk;
  std::map<std::string, std::string> partials;  // by the path given to s->rx
  std::vector<std::string> outgoing;            // the queue: paths, deleted once sent
  std::vector<std::string> left;                // what the session left behind, in order

  void put(const std::string &path, const std::string &data, time_t mtime) {
    disk[path] = file{data, mtime, ++serial_};
  }
  file_identity id_of(const file &f) const {
    file_identity id;
    id.known = true;
    id.ino = f.ino;
    id.size = static_cast<int64_t>(f.data.size());
    id.mtime_sec = f.mtime;
    return id;
  }

  class reader : public sent_file {
   public:
    explicit reader(std::string data) : data_(std::move(data)) {}
    ssize_t read_at(const struct iovec *pieces, int count, int64_t at) override {
      ssize_t got = 0;
      for (int i = 0; i < count; i++) {
        size_t from = std::min(data_.size(), static_cast<size_t>(at) + static_cast<size_t>(got));
        size_t n = std::min(pieces[i].iov_len, data_.size() - from);
        memcpy(pieces[i].iov_base, data_.data() + from, n);
        got += static_cast<ssize_t>(n);
        if (n < pieces[i].iov_len) break;
      }
      return got;
    }

   private:
    std::string data_;
  };
  class writer : public received_file {
   public:
    explicit writer(std::string *data) : data_(data) {}
    int64_t held() override { return static_cast<int64_t>(data_->size()); }
    bool append(const void *data, size_t n) override {
      data_->append(static_cast<const char *>(data), n);
      return true;
    }
    void write_back(int64_t, int64_t) override {}
    bool close() override { return true; }

   private:
    std::string *data_;
  };

  std::unique_ptr<sent_file> open_to_send(const std::string &path, sent_facts *facts) override {
    auto it = disk.find(path);
    if (it == disk.end()) {
      errno = ENOENT;
      return nullptr;
    }
    facts->size = static_cast<int64_t>(it->second.data.size());
    facts->mtime = it->second.mtime;
    facts->id = id_of(it->second);
    return std::make_unique<reader>(it->second.data);
  }
  bool still_names(const std::string &path, const file_identity &id) override {
    auto it = disk.find(path);
    return it == disk.end() || !id.known || id_of(it->second) == id;
  }
  void renew_time(const std::string &path) override { left.push_back("renewed " + path); }

  bool in_inbound(session_state *s, std::string *found, config_set *) override {
    auto it = disk.find(s->inbound_dir + "/" + s->rx.net_name);
    if (it == disk.end() || static_cast<int64_t>(it->second.data.size()) != s->rx.size) return false;
    *found = it->first;
    return true;
  }
  std::unique_ptr<received_file> receive(session_state *s, config_set *) override {
    s->rx.path = "partial/" + s->rx.net_name;
    return std::make_unique<writer>(&partials[s->rx.path]);
  }
  void discard(session_state *s, config_set *) override { partials.erase(s->rx.path); }
  bool sync_data(const std::vector<xfer_file> &) override { return true; }
  bool sync_names(session_state *, const std::string &) override { return true; }
  bool keep_partial(const std::string &) override { return true; }
  bool place(xfer_file *x, session_state *s, config_set *cfg) override {
    auto it = partials.find(x->path);
    if (it == partials.end()) return false;
    std::string to = s->inbound_dir + "/" + x->net_name;
    put(to, it->second, x->mtime);
    partials.erase(it);
    s->files_rcvd++;
    s->bytes_rcvd += static_cast<uint64_t>(x->size);
    services_of(s)->file_placed(s, to.c_str(), cfg);
    return true;
  }

  outbound_item *queue_of(outbound_item *queue, const fido_addr *addrs, int n, int,
                          config_set *cfg) override {
    for (const std::string &path : outgoing)
      if (n > 0) queue = queue_append_file(queue, path.c_str(), &addrs[0], 'f', 'd', 0, cfg);
    outgoing.clear();
    return queue;
  }
  outbound_item *boxes_of(outbound_item *queue, const fido_addr *, int, int, config_set *) override {
    return queue;
  }
  std::vector<char> waiting(const fido_addr *, int n, int, config_set *) override {
    return std::vector<char>(static_cast<size_t>(n), outgoing.empty() ? 0 : 1);
  }
  void sizes(outbound_item *queue, uint64_t *mail, uint64_t *files) override {
    *mail = *files = 0;
    for (outbound_item *q = queue; q; q = q->next)
      if (disk.count(q->path)) *files += disk[q->path].data.size();
  }
  bool list_open(session_state *, const std::string &) override {
    errno = ENOENT;  // this system writes no flow lists
    return false;
  }
  bool list_next(session_state *, std::string *) override { return false; }
  void list_close(session_state *) override {}
  int spool_done(session_state *, const char *, const char *path, char action,
                 config_set *) override {
    if (path && action == 'd') disk.erase(path);
    return 1;
  }
  bool link_status(const fido_addr *, const char *, config_set *) override { return true; }

  outbound_item *responses(outbound_item *queue, const char *, session_state *, config_set *) override {
    return queue;
  }
  void remove_sent(const std::string &path) override { disk.erase(path); }
  void sweep_partials(session_state *, config_set *) override {}
  void call_failed(const fido_addr *, const char *text, int, config_set *) override {
    left.push_back(std::string("call failed: ") + text);
  }
  void call_succeeded(const fido_addr *, const char *, config_set *) override {
    left.push_back("call succeeded");
  }
  void restore_poll(const fido_addr *, char flavour, config_set *) override {
    left.push_back(std::string("poll ") + flavour);
  }
  void hold(const fido_addr *, time_t, config_set *) override { left.push_back("held"); }
  void histories(session_state *, bool ok, config_set *) override {
    left.push_back(ok ? "history: ok" : "history: failed");
  }
  void run_delayed(std::vector<std::string> *commands) override { commands->clear(); }

 private:
  uint64_t serial_ = 0;
};

// An in-memory world with its own files.
class memory_world : public memory_services {
 public:
  memory_files disk;
  explicit memory_world(std::set<std::string> *f) : memory_services(f) {}
  session_files *files() override { return &disk; }
};

// A configuration read from memory: its outbound does not exist, so
// nothing waits there, and nothing is written anywhere.
config_set *config_of(const std::string &text) {
  int fd = memfd_create("quorv-config", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return nullptr;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  config_set *cfg = read_config(path.c_str());
  close(fd);
  return cfg;
}

// dir: where the system keeps its outbound and inbound; empty for one
// that has neither.
std::string system_text(const char *address, const std::vector<std::string> &nodes,
                        const std::string &dir = "") {
  std::string t = "domain fidonet " + (dir.empty() ? "/nonexistent/quorv-engine" : dir) + "/out 2\n";
  t += std::string("address ") + address + "\n";
  t += "sysname \"In memory\"\nsysop \"Nobody\"\nlocation Nowhere\nnodeinfo 115200,TCP\n";
  // The inbound must be a directory; /proc is one that takes no files.
  if (dir.empty())
    t += "inbound /proc\ninbound-nonsecure /proc\ntemp-inbound /proc\n";
  else
    t += "inbound " + dir + "/in\ninbound-nonsecure " + dir + "/in\ntemp-inbound " + dir + "/tmp\n";
  t += "conlog 0\n";
  for (const auto &n : nodes) t += n + "\n";
  return t;
}

std::vector<unsigned char> cmd(int id, const std::string &text) {
  size_t len = text.size() + 1;
  std::vector<unsigned char> f(2 + len);
  f[0] = static_cast<unsigned char>(0x80 | (len >> 8));
  f[1] = static_cast<unsigned char>(len & 0xFF);
  f[2] = static_cast<unsigned char>(id);
  if (!text.empty()) memcpy(f.data() + 3, text.data(), text.size());
  return f;
}

// Command frames of a byte stream as (id, text); data frames as id -1.
std::vector<std::pair<int, std::string>> frames_in(const std::vector<unsigned char> &b) {
  std::vector<std::pair<int, std::string>> out;
  size_t i = 0;
  while (i + 2 <= b.size()) {
    size_t len = static_cast<size_t>((b[i] & 0x7F) * 256 + b[i + 1]);
    if (i + 2 + len > b.size()) break;
    if ((b[i] & 0x80) && len > 0)
      out.emplace_back(b[i + 2], std::string(b.begin() + static_cast<long>(i) + 3,
                                             b.begin() + static_cast<long>(i + 2 + len)));
    else
      out.emplace_back(-1, std::string());
    i += 2 + len;
  }
  return out;
}

bool has_frame(const std::vector<unsigned char> &b, int id, const std::string &text) {
  for (const auto &f : frames_in(b))
    if (f.first == id && f.second == text) return true;
  return false;
}

// A directory tree for the tests that move files, removed with its contents.
struct temp_tree {
  std::string root;
  bool make(const std::vector<std::string> &dirs) {
    char tmpl[] = "/tmp/quorv-engine-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    for (const auto &d : dirs)
      if (mkdir((root + d).c_str(), 0700) != 0) return false;
    return true;
  }
  ~temp_tree() {
    if (!root.empty()) (void)!system(("rm -rf '" + root + "'").c_str());
  }
};

// --- the phase table, id by id ---

// Every handler only records that it ran.
int ran_id = -1;
template <int ID>
int recording(session_state *, char *, int, config_set *) {
  ran_id = ID;
  return 1;
}
const msg_handler_fn recorders[M_MAX + 1] = {
    recording<0>, recording<1>, recording<2>, recording<3>, recording<4>, recording<5>,
    recording<6>, recording<7>, recording<8>, recording<9>, recording<10>,
};

// What the remote gets for a frame: its handler runs (H), it is dropped
// (-), a second address list is refused (A), the session ends at once (E),
// a password after the login draws a warning (W).
const char *const answering_expect[PHASE_COUNT] = {
    // NUL ADR PWD FILE OK EOB GOT ERR BSY GET SKIP
    "HH--E--HH--",  // opening
    "HAH-E--HH--",  // waiting for the password
    "HAWHEHHHHHH",  // logged in
    "-------HH--",  // ending
};
const char *const calling_expect[PHASE_COUNT] = {
    "HH-----HH--",
    "HA--H--HH--",
    "HA-H-HHHHHH",
    "-------HH--",
};

struct Phases : ::testing::Test {
  std::set<std::string> flags;
  memory_services env{&flags};
  config_set *cfg = nullptr;
  void SetUp() override {
    cfg = config_of(system_text("2:5020/1", {"node 2:5020/2 - Secret9"}));
    ASSERT_NE(cfg, nullptr);
  }
  void TearDown() override {
    if (cfg) config_release(cfg);
  }
};

TEST_F(Phases, EachIdInEachPhase) {
  for (int calling = 0; calling < 2; calling++) {
    fido_addr called{};
    ASSERT_TRUE(fido_addr_parse("2:5020/2@fidonet", &called, &cfg->domains));
    node_entry *node = calling ? find_node(&called, cfg) : nullptr;
    if (calling) {
      ASSERT_NE(node, nullptr);
    }
    const char *const *expect = calling ? calling_expect : answering_expect;
    for (int phase = 0; phase < PHASE_COUNT; phase++) {
      for (int id = 0; id <= M_MAX; id++) {
        session_engine e(cfg, node, &env);
        e.state().handlers = recorders;
        e.state().phase = static_cast<session_phase>(phase);
        if (phase == PHASE_LOGGED_IN) {
          e.state().auth = 1;
          e.state().eob_sent = 1;  // our batch is out: only the frame under test answers
        }
        ran_id = -1;
        auto f = cmd(id, id == M_PWD ? "-" : "text");
        bool going = e.feed(f.data(), f.size());
        std::vector<unsigned char> out;
        e.take_output(&out);
        std::string where = std::string(calling ? "calling" : "answering") + ", phase " +
                            phase_name(static_cast<session_phase>(phase)) + ", id " +
                            msg_names[id];
        char want = expect[phase][id];
        switch (want) {
          case 'H':
            EXPECT_EQ(ran_id, id) << where;
            EXPECT_TRUE(going) << where;
            break;
          case '-':
            EXPECT_EQ(ran_id, -1) << where;
            EXPECT_TRUE(going) << where;
            EXPECT_TRUE(out.empty()) << where;
            break;
          case 'A':
            EXPECT_EQ(ran_id, -1) << where;
            EXPECT_FALSE(going) << where;
            EXPECT_TRUE(has_frame(out, M_ERR, "Bad address")) << where;
            break;
          case 'E':
            EXPECT_EQ(ran_id, -1) << where;
            EXPECT_FALSE(going) << where;
            break;
          case 'W':
            EXPECT_EQ(ran_id, -1) << where;
            EXPECT_TRUE(going) << where;
            EXPECT_TRUE(has_frame(out, M_NUL,
                                  "MSG Warning: double of password is received (M_PWD more one)!"))
                << where;
            break;
        }
        e.state().handlers = nullptr;
      }
    }
  }
}

TEST_F(Phases, FramesWithoutAnIdGoOnInEveryPhase) {
  for (int phase = 0; phase < PHASE_COUNT; phase++) {
    session_engine e(cfg, nullptr, &env);
    e.state().handlers = recorders;
    e.state().phase = static_cast<session_phase>(phase);
    ran_id = -1;
    std::vector<unsigned char> f = {0x80, 0x00};  // zero length
    auto unknown = cmd(11, "what");
    f.insert(f.end(), unknown.begin(), unknown.end());
    EXPECT_TRUE(e.feed(f.data(), f.size())) << phase;
    EXPECT_EQ(ran_id, -1) << phase;
    e.state().handlers = nullptr;
  }
}

// Before the login a remote has a budget of frames and one of bytes; data
// frames, which are dropped unread then, count against it as well.
TEST_F(Phases, BudgetBeforeLogin) {
  std::vector<unsigned char> data_frame(2 + MAX_FRAME_PAYLOAD, 'd');
  data_frame[0] = MAX_FRAME_PAYLOAD >> 8;
  data_frame[1] = MAX_FRAME_PAYLOAD & 0xFF;
  struct Case {
    const char *name;
    std::vector<unsigned char> frame;
    int allowed;
  } cases[] = {
      {"short texts, by their number", cmd(M_NUL, "SYS chatter"), PRELOGIN_MAX_FRAMES},
      {"long data frames, by their bytes", data_frame,
       static_cast<int>(PRELOGIN_MAX_BYTES / (2 + MAX_FRAME_PAYLOAD))},
  };
  for (const auto &c : cases) {
    session_engine e(cfg, nullptr, &env);
    e.open();
    std::vector<unsigned char> junk;
    for (int i = 0; i < c.allowed; i++) junk.insert(junk.end(), c.frame.begin(), c.frame.end());
    EXPECT_TRUE(e.feed(junk.data(), junk.size())) << c.name;
    EXPECT_FALSE(e.feed(c.frame.data(), c.frame.size())) << c.name;
    std::vector<unsigned char> out;
    e.take_output(&out);
    EXPECT_TRUE(has_frame(out, M_ERR, "Too much traffic before login")) << c.name;
  }
}

TEST_F(Phases, OutputOverItsBoundStopsTheInput) {
  session_engine e(cfg, nullptr, &env);
  e.state().phase = PHASE_LOGGED_IN;
  e.state().auth = 1;
  std::vector<unsigned char> flood;
  auto pwd = cmd(M_PWD, "-");
  for (int i = 0; i < 5000; i++) flood.insert(flood.end(), pwd.begin(), pwd.end());
  EXPECT_TRUE(e.feed(flood.data(), flood.size()));
  // every warning waits: no more than the bound (and one frame) is queued
  EXPECT_LE(e.state().queued_bytes, QUEUED_OUTPUT_BOUND + 100);
  EXPECT_FALSE(engine_wants_input(&e.state()));
  // once the remote takes its answers, the rest of the flood is read
  std::vector<unsigned char> out;
  size_t total = 0;
  for (int i = 0; i < 100 && e.take_output(&out); i++) {
    total += out.size();
    out.clear();
    if (engine_wants_input(&e.state()) && e.state().queued_bytes == 0) break;
  }
  EXPECT_GT(total, static_cast<size_t>(QUEUED_OUTPUT_BOUND));
}

// The loop over a real connection: a remote that takes its answers, but
// too slowly for the queue ever to fall under its bound, is dropped once
// the queue has stayed over it for the timeout, with a line that says so.
// The remote reads all the while, so the wait for the socket never times
// out on its own.
TEST(SessionLoop, OutputOverItsBoundForTheTimeoutEndsTheSession) {
  struct clocked_world : memory_world {
    using memory_world::memory_world;
    time_t now() override { return time(nullptr); }
  };
  std::set<std::string> flags;
  clocked_world env{&flags};
  config_set *cfg = config_of(system_text("2:5020/1", {"node 2:5020/2 - -"}) + "timeout 2\n");
  ASSERT_NE(cfg, nullptr);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;  // the answers wait in the session, not in the kernel
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
  int log_fd = memfd_create("quorv-log", MFD_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  std::string log_path = "/proc/self/fd/" + std::to_string(log_fd);
  log_configure(5, 0, log_path.c_str(), nullptr);

  int result = -1;
  std::atomic<bool> over{false};
  std::thread session([&] {
    result = session_run(sv[0], sv[0], nullptr, nullptr, nullptr, nullptr, nullptr, cfg, nullptr, {},
                         &env);
    over = true;
  });
  std::vector<unsigned char> flood;
  for (const auto &f : {cmd(M_NUL, "VER slow/1.0 quorx/1.1"), cmd(M_ADR, " 2:5020/2@fidonet"),
                        cmd(M_PWD, "-")})
    flood.insert(flood.end(), f.begin(), f.end());
  auto pwd = cmd(M_PWD, "-");
  for (int i = 0; i < 40000; i++) flood.insert(flood.end(), pwd.begin(), pwd.end());
  size_t written = 0;
  for (int tick = 0; tick < 1500 && !over; tick++) {  // 30 s at the most
    if (written < flood.size()) {
      ssize_t n = write(sv[1], flood.data() + written, flood.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
    }
    unsigned char buf[512];
    (void)!read(sv[1], buf, sizeof buf);
    usleep(20000);
  }
  bool ended_by_itself = over;
  shutdown(sv[1], SHUT_RDWR);
  session.join();
  close(sv[0]);
  close(sv[1]);
  log_configure(1, 1, nullptr, nullptr);
  config_release(cfg);
  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = pread(log_fd, buf, sizeof buf, static_cast<off_t>(log.size()))) > 0)
    log.append(buf, static_cast<size_t>(n));
  close(log_fd);
  EXPECT_TRUE(ended_by_itself);
  EXPECT_EQ(result, 0);
  EXPECT_NE(log.find("wait for the remote, reading paused"), std::string::npos) << log;
  EXPECT_NE(log.find("remote does not take its answers"), std::string::npos) << log;
  EXPECT_EQ(log.find("timeout!"), std::string::npos) << log;
}

// Texts a remote may repeat at will after the login are logged in full a
// bounded number of times; the rest are counted, and the count is logged
// when the session ends.
TEST_F(Phases, RepeatedTextsAreCountedAfterTheirAllowance) {
  int fd = memfd_create("quorv-log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  log_configure(5, 0, path.c_str(), nullptr);
  const int sent = CHATTER_LOGGED_MAX + 57;
  {
    session_engine e(cfg, nullptr, &env);
    e.state().phase = PHASE_LOGGED_IN;
    e.state().auth = 1;
    e.state().eob_sent = 1;
    std::vector<unsigned char> stream;
    for (int i = 0; i < sent; i++) {
      auto f = cmd(M_NUL, "ZYX said " + std::to_string(i));
      stream.insert(stream.end(), f.begin(), f.end());
    }
    EXPECT_TRUE(e.feed(stream.data(), stream.size()));
    e.close();
  }
  log_configure(1, 1, nullptr, nullptr);
  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(log.size()))) > 0) log.append(buf, static_cast<size_t>(n));
  close(fd);
  std::set<int> shown;
  size_t at = 0;
  while ((at = log.find("ZYX said ", at)) != std::string::npos) {
    at += 9;
    shown.insert(atoi(log.c_str() + at));
  }
  EXPECT_EQ(shown.size(), static_cast<size_t>(CHATTER_LOGGED_MAX));
  EXPECT_EQ(*shown.rbegin(), CHATTER_LOGGED_MAX - 1);
  EXPECT_NE(log.find(std::to_string(sent - CHATTER_LOGGED_MAX) +
                     " texts from the remote were counted without being logged"),
            std::string::npos)
      << log;
}

// --- whole sessions between two engines ---

struct Pair {
  std::set<std::string> flags;
  memory_services env{&flags};
  // Each side's own world, when it is not env.
  session_services *a_world = nullptr, *b_world = nullptr;
  config_set *a_cfg = nullptr, *b_cfg = nullptr;
  std::unique_ptr<session_engine> a, b;  // answering, calling
  std::vector<unsigned char> a_said, b_said;

  ~Pair() {
    a.reset();
    b.reset();
    if (a_cfg) config_release(a_cfg);
    if (b_cfg) config_release(b_cfg);
  }

  // a_dir, b_dir: where each keeps its spool and inbound (none by default).
  bool make(const std::vector<std::string> &a_nodes, const std::vector<std::string> &b_nodes,
            const std::string &a_dir = "", const std::string &b_dir = "") {
    a_cfg = config_of(system_text("2:5020/1", a_nodes, a_dir));
    b_cfg = config_of(system_text("2:5020/2", b_nodes, b_dir));
    if (!a_cfg || !b_cfg) return false;
    fido_addr called{};
    if (!fido_addr_parse("2:5020/1@fidonet", &called, &b_cfg->domains)) return false;
    node_entry *node = find_node(&called, b_cfg);
    if (!node) return false;
    a = std::make_unique<session_engine>(a_cfg, nullptr, a_world ? a_world : &env);
    b = std::make_unique<session_engine>(b_cfg, node, b_world ? b_world : &env);
    return true;
  }

  // Moves bytes both ways, in pieces of odd sizes, until neither side has
  // anything to say.
  void run(size_t piece) {
    a->open();
    b->open();
    for (int round = 0; round < 10000; round++) {
      std::vector<unsigned char> from_a, from_b;
      a->step();
      b->step();
      a->take_output(&from_a);
      b->take_output(&from_b);
      if (from_a.empty() && from_b.empty()) break;
      a_said.insert(a_said.end(), from_a.begin(), from_a.end());
      b_said.insert(b_said.end(), from_b.begin(), from_b.end());
      for (size_t i = 0; i < from_a.size(); i += piece)
        b->feed(from_a.data() + i, std::min(piece, from_a.size() - i));
      for (size_t i = 0; i < from_b.size(); i += piece)
        a->feed(from_b.data() + i, std::min(piece, from_b.size() - i));
    }
  }
};

TEST(WholeSession, BothRolesInMemory) {
  struct Case {
    const char *name;
    std::vector<std::string> a_nodes, b_nodes;
    size_t piece;
    bool secure, crypt;
  } cases[] = {
      {"no password", {}, {"node 2:5020/1 - -"}, 4096, false, false},
      {"password, challenge and cipher", {"node 2:5020/2 - Secret9"}, {"node 2:5020/1 - Secret9"},
       7, true, true},
      {"password, one byte at a time", {"node 2:5020/2 - Secret9"}, {"node 2:5020/1 - Secret9"},
       1, true, true},
  };
  for (const auto &c : cases) {
    Pair p;
    ASSERT_TRUE(p.make(c.a_nodes, c.b_nodes)) << c.name;
    p.run(c.piece);
    session_state &a = p.a->state(), &b = p.b->state();
    EXPECT_TRUE(engine_succeeded(&a)) << c.name;
    EXPECT_TRUE(engine_succeeded(&b)) << c.name;
    EXPECT_EQ(a.phase, PHASE_LOGGED_IN) << c.name;
    EXPECT_EQ(b.phase, PHASE_LOGGED_IN) << c.name;
    EXPECT_EQ(a.auth, c.secure ? 2 : 1) << c.name;
    EXPECT_EQ(b.auth, c.secure ? 2 : 1) << c.name;
    EXPECT_EQ(a.crypt == 4, c.crypt) << c.name;
    EXPECT_EQ(b.crypt == 4, c.crypt) << c.name;
    ASSERT_EQ(a.remote_aka_count, 1) << c.name;
    EXPECT_EQ(fido_addr_to_string(a.remote_akas[0]), "2:5020/2@fidonet") << c.name;
    // the flags of the remote's address are held during the session only
    EXPECT_FALSE(p.flags.empty()) << c.name;
    p.a->close();
    p.b->close();
    EXPECT_TRUE(p.flags.empty()) << c.name;
  }
}

// A file goes from the calling side to the answering one through the
// engines alone: its data frames cross in pieces that split frames and
// headers, deciphered on the way when the cipher is on; it is placed,
// confirmed, and removed from the sender's spool, and the commands it
// would start are asked of the services.
TEST(WholeSession, FileCrossesBetweenTwoEngines) {
  struct Case {
    const char *name;
    const char *pwd;
    size_t piece;
    size_t size;
  } cases[] = {
      {"plain, in large pieces", "-", 65536, 100000},
      {"cipher, in pieces of 7", "Secret9", 7, 70000},
      {"cipher, one byte at a time", "Secret9", 1, 5000},
  };
  for (const auto &c : cases) {
    temp_tree dir;
    ASSERT_TRUE(dir.make({"/a", "/a/out", "/a/in", "/a/tmp", "/b", "/b/out", "/b/in", "/b/tmp"}))
        << c.name;
    const std::string &root = dir.root;
    std::string body;
    for (size_t i = 0; i < c.size; i++) body += static_cast<char>((i * 131 + i / 977) & 0xFF);
    std::string src = root + "/b/send me.bin";
    test_files::write_file(src, body);
    test_files::write_file(root + "/b/out/139c0001.flo", "^" + src + "\n");
    {
      Pair p;
      ASSERT_TRUE(p.make({std::string("node 2:5020/2 - ") + c.pwd},
                         {std::string("node 2:5020/1 - ") + c.pwd}, root + "/a", root + "/b"))
          << c.name;
      p.run(c.piece);
      session_state &a = p.a->state(), &b = p.b->state();
      EXPECT_TRUE(engine_succeeded(&a)) << c.name;
      EXPECT_TRUE(engine_succeeded(&b)) << c.name;
      EXPECT_EQ(b.crypt == 4, std::string(c.pwd) != "-") << c.name;
      EXPECT_EQ(a.files_rcvd, 1) << c.name;
      EXPECT_EQ(b.files_sent, 1) << c.name;
      std::string placed = root + "/a/in/send me.bin";
      EXPECT_EQ(test_files::read_file(placed), body) << c.name;
      EXPECT_EQ(p.env.placed, std::vector<std::string>{placed}) << c.name;
      if (b.crypt != 4) {
        // the answer names the file as it was offered
        std::string offer, got;
        for (const auto &f : frames_in(p.b_said))
          if (f.first == M_FILE) offer = f.second;
        for (const auto &f : frames_in(p.a_said))
          if (f.first == M_GOT) got = f.second;
        EXPECT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(offer.substr(0, offer.rfind(' ')), got) << c.name;
      }
      p.a->close();
      p.b->close();
    }
    EXPECT_FALSE(test_files::exists(src)) << c.name;
  }
}

// Both roles, each with a file for the other, in memory alone: the
// configurations name an outbound that does not exist, and the files live
// in each side's memory_files.  Each file is offered, crosses in pieces
// that split frames (deciphered on the way when the cipher is on), is
// placed whole under the name offered, confirmed, and removed from its
// sender's queue; the caller records a good call.
TEST(WholeSession, FilesBothWaysInMemory) {
  struct Case {
    const char *name;
    const char *pwd;
    size_t piece;
  } cases[] = {
      {"plain, in large pieces", "-", 65536},
      {"cipher, in pieces of 7", "Secret9", 7},
      {"cipher, one byte at a time", "Secret9", 1},
  };
  for (const auto &c : cases) {
    std::string to_b(3000, 0), to_a(70000, 0);
    for (size_t i = 0; i < to_b.size(); i++) to_b[i] = static_cast<char>(i * 7 + 3);
    for (size_t i = 0; i < to_a.size(); i++) to_a[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    Pair p;
    memory_world a_env{&p.flags}, b_env{&p.flags};
    a_env.disk.put("/spool/for-b.txt", to_b, 1700000100);
    a_env.disk.outgoing = {"/spool/for-b.txt"};
    b_env.disk.put("/spool/for-a.bin", to_a, 1700000200);
    b_env.disk.outgoing = {"/spool/for-a.bin"};
    p.a_world = &a_env;
    p.b_world = &b_env;
    ASSERT_TRUE(p.make({std::string("node 2:5020/2 - ") + c.pwd}, {std::string("node 2:5020/1 - ") + c.pwd}))
        << c.name;
    p.run(c.piece);
    session_state &a = p.a->state(), &b = p.b->state();
    EXPECT_TRUE(engine_succeeded(&a)) << c.name;
    EXPECT_TRUE(engine_succeeded(&b)) << c.name;
    EXPECT_EQ(a.crypt == 4, std::string(c.pwd) != "-") << c.name;
    EXPECT_EQ(a.files_sent, 1) << c.name;
    EXPECT_EQ(a.files_rcvd, 1) << c.name;
    EXPECT_EQ(b.files_sent, 1) << c.name;
    EXPECT_EQ(b.files_rcvd, 1) << c.name;
    std::string in_a = a.inbound_dir + "/for-a.bin";
    std::string in_b = b.inbound_dir + "/for-b.txt";
    ASSERT_EQ(a_env.disk.disk.count(in_a), 1u) << c.name;
    ASSERT_EQ(b_env.disk.disk.count(in_b), 1u) << c.name;
    EXPECT_TRUE(a_env.disk.disk[in_a].data == to_a) << c.name;
    EXPECT_TRUE(b_env.disk.disk[in_b].data == to_b) << c.name;
    EXPECT_EQ(a_env.disk.disk[in_a].mtime, 1700000200) << c.name;
    EXPECT_EQ(a_env.placed, std::vector<std::string>{in_a}) << c.name;
    EXPECT_EQ(b_env.placed, std::vector<std::string>{in_b}) << c.name;
    // confirmed, so gone from the sender; nothing is left half received
    EXPECT_EQ(a_env.disk.disk.count("/spool/for-b.txt"), 0u) << c.name;
    EXPECT_EQ(b_env.disk.disk.count("/spool/for-a.bin"), 0u) << c.name;
    EXPECT_TRUE(a_env.disk.partials.empty()) << c.name;
    EXPECT_TRUE(b_env.disk.partials.empty()) << c.name;
    if (b.crypt != 4) {
      EXPECT_TRUE(has_frame(p.b_said, M_FILE, "for-a.bin 70000 1700000200 0")) << c.name;
      EXPECT_TRUE(has_frame(p.a_said, M_GOT, "for-a.bin 70000 1700000200")) << c.name;
      EXPECT_TRUE(has_frame(p.a_said, M_FILE, "for-b.txt 3000 1700000100 0")) << c.name;
      EXPECT_TRUE(has_frame(p.b_said, M_GOT, "for-b.txt 3000 1700000100")) << c.name;
    }
    p.a->close();
    p.b->close();
    EXPECT_EQ(a_env.disk.left, std::vector<std::string>{"history: ok"}) << c.name;
    EXPECT_EQ(b_env.disk.left, (std::vector<std::string>{"history: ok", "call succeeded"})) << c.name;
    EXPECT_TRUE(p.flags.empty()) << c.name;
    p.a.reset();
    p.b.reset();
  }
}

TEST(WholeSession, SecondAddressListAfterTheLoginIsRefused) {
  Pair p;
  ASSERT_TRUE(p.make({"node 2:5020/9999 - Other9"}, {"node 2:5020/1 - -"}));
  p.a->open();
  auto opening = cmd(M_NUL, "VER quorv/1.1 quorx/1.1");
  auto adr = cmd(M_ADR, " 2:5020/2@fidonet");
  auto pwd = cmd(M_PWD, "-");
  for (auto *f : {&opening, &adr, &pwd}) ASSERT_TRUE(p.a->feed(f->data(), f->size()));
  EXPECT_EQ(p.a->state().phase, PHASE_LOGGED_IN);
  auto second = cmd(M_ADR, " 2:5020/9999@fidonet");
  EXPECT_FALSE(p.a->feed(second.data(), second.size()));
  std::vector<unsigned char> out;
  p.a->take_output(&out);
  EXPECT_TRUE(has_frame(out, M_ERR, "Bad address"));
  EXPECT_EQ(p.a->state().remote_aka_count, 1);
  EXPECT_EQ(p.flags.count("2:5020/9999@fidonet"), 0u);
}

// Of the addresses taken (no more than the cap), a busy flag is held for
// those a node entry or defnode speaks for, and for those mail waits for.
TEST(WholeSession, FlagsOnlyWhereSomethingIsGuarded) {
  struct Case {
    const char *name;
    std::vector<std::string> nodes;
    const char *waiting;  // an outbound file of the answering side, or null
    size_t flags;
    const char *flagged;  // one address that must hold a flag
  } cases[] = {
      {"nobody knows them", {"node 2:5020/2 - -"}, nullptr, 1, "2:5020/2@fidonet"},
      {"defnode covers all", {"node 2:5020/2 - -", "defnode -"}, nullptr,
       static_cast<size_t>(MAX_REMOTE_AKAS), "3:1/7@fidonet"},
      {"mail waits for one", {"node 2:5020/2 - -"}, "out.003/00010005.out", 2, "3:1/5@fidonet"},
  };
  for (const auto &c : cases) {
    temp_tree dir;
    ASSERT_TRUE(dir.make({"/a", "/a/out", "/a/out.003", "/a/in", "/a/tmp"})) << c.name;
    if (c.waiting) test_files::write_file(dir.root + "/a/" + c.waiting, std::string(60, 'p'));
    Pair p;
    ASSERT_TRUE(p.make(c.nodes, {"node 2:5020/1 - -"}, dir.root + "/a")) << c.name;
    p.a->open();
    std::string list = " 2:5020/2";
    for (int i = 0; i < 300; i++) list += " 3:1/" + std::to_string(i);
    auto adr = cmd(M_ADR, list);
    ASSERT_TRUE(p.a->feed(adr.data(), adr.size())) << c.name;
    EXPECT_EQ(p.a->state().remote_aka_count, MAX_REMOTE_AKAS) << c.name;
    EXPECT_EQ(p.flags.size(), c.flags) << c.name;
    EXPECT_EQ(p.flags.count(c.flagged), 1u) << c.name;
    EXPECT_EQ(p.flags.count("3:1/64@fidonet"), 0u) << c.name;  // past the cap
  }
}

}  // namespace
