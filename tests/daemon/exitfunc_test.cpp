// The exit handler unblocks session threads by breaking their registered
// handles, waits for them, and gives up on threads that make no progress.
// Each case runs in a child process: the handler changes process-wide state
// for good.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "daemon/daemon.h"
#include "platform/thread.h"

namespace {

std::string read_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  return out;
}

// A session stand-in: blocks reading its handle, then ends as a session
// thread does.
void session_like(int fd, std::atomic<int> *counter) {
  char c;
  while (read(fd, &c, 1) > 0) {
  }
  {
    lock_scope hold(counters_lock);
    (*counter)--;
  }
  event_set(thread_done_event);
}

// Runs body in a child with a log of its own; returns the log text and
// whether the child ended normally with status 0.
std::string in_child(void (*body)(), bool *ok) {
  char tmpl[] = "/tmp/quorv-exitfunc-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
    create_process_locks();
    create_daemon_locks();
    log_configure(12, -1, tmpl, nullptr);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string text = read_file(tmpl);
  unlink(tmpl);
  return text;
}

TEST(Exitfunc, BreaksSocketsAndPipesAndWaitsForTheirThreads) {
  bool ok = false;
  std::string log = in_child(
      [] {
        int sv[2], p[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(2);
        if (pipe2(p, O_CLOEXEC) != 0) _exit(2);
        // A socket read by an answering session, and a pipe transport whose
        // write end is registered (the child's end stays with us here).
        socket_register(sv[0]);
        socket_register(p[1]);
        process_state &ps = the_process();
        ps.n_servers = 1;
        ps.n_clients = 1;
        std::thread(session_like, sv[0], &ps.n_servers).detach();
        std::thread(
            [](int w, int r) {
              // Reads what a pipe command would answer: end of input once
              // our write end is gone.
              char c;
              while (read(r, &c, 1) > 0) {
              }
              (void)w;
              {
                lock_scope hold(counters_lock);
                the_process().n_clients--;
              }
              event_set(thread_done_event);
            },
            p[1], p[0])
            .detach();
        exitfunc(ps);
        if (!ps.exiting) _exit(3);
        // The registered numbers stay taken until their owners close them.
        if (fcntl(sv[0], F_GETFD) < 0 || fcntl(p[1], F_GETFD) < 0) _exit(4);
      },
      &ok);
  EXPECT_TRUE(ok) << log;
  EXPECT_NE(log.find("exitfunc()"), std::string::npos) << log;
  EXPECT_NE(log.find("exitfunc(): all threads finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("threads exit timeout"), std::string::npos) << log;
}

TEST(Exitfunc, GivesUpOnAThreadThatNeverEnds) {
  bool ok = false;
  std::string log = in_child(
      [] {
        process_state ps;
        ps.n_servers = 2;  // no thread will ever lower it
        ps.pidsmgr = 77;
        exitfunc(ps);
      },
      &ok);
  EXPECT_TRUE(ok) << log;
  EXPECT_NE(log.find("exitfunc(): warning, threads exit timeout (4 sec), n_servers 2, "
                     "n_clients 0 pidcmgr 0 pidsmgr 77!"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("all threads finished"), std::string::npos) << log;
}

struct reason_case {
  int reason;
  const char *text;
};

TEST(SigHandler, LogsTheReason) {
  const reason_case cases[] = {
      {0, "Interrupted by keyboard"},     {1, "Interrupted by keyboard"},
      {2, "Interrupted by Close"},        {5, "Interrupted by LogOff"},
      {6, "Interrupted by Shutdown"},     {254, "Interrupted by service stop"},
      {255, "Interrupted by service restart"}, {7, "Interrupted by unknown signal 7"},
  };
  for (const reason_case &c : cases) {
    static int reason;
    reason = c.reason;
    bool ok = false;
    std::string log = in_child([] { SigHandler(reason); }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(log.find("SigHandler(" + std::to_string(c.reason) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find(c.text), std::string::npos) << c.reason << ": " << log;
  }
}

}  // namespace
