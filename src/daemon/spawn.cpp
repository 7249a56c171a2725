// Starting a pipe-transport command. The child gets its standard handles
// through spawn file actions, so the daemon's own handles are never swapped
// and no other thread can see them change; every descriptor the daemon
// keeps is close-on-exec, so the child inherits nothing but its three pipes.
#include "daemon/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "daemon/daemon.h"
#include "core/util.h"

extern char **environ;

namespace {

struct pipe_pair {
  int fd[2] = {-1, -1};
  ~pipe_pair() { close_both(); }
  void close_both() {
    for (int &f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

// Characters that need the shell: quoting, redirection, expansion, lists.
bool needs_shell(const char *cmd) {
  return std::strpbrk(cmd, "\"'\\<>|&^@$;`*?()[]{}~") != nullptr;
}

std::vector<std::string> split_words(const char *cmd) {
  std::vector<std::string> words;
  for (int n = 1;; n++) {
    auto w = get_word(cmd, n, GW_ENV | GW_COMMENT, GW_BLANKS, GW_BLANKS);
    if (!w) break;
    words.push_back(std::move(*w));
  }
  return words;
}

}  // namespace

pid_t spawn_piped(const char *cmd, int *in_w, int *out_r, int *err_r) {
  pipe_pair in, out, err;
  if (in_w && pipe2(in.fd, O_CLOEXEC) != 0) {
    log_message(1, "Cannot create input pipe (stdin): %s", sys_error(errno).c_str());
    return -1;
  }
  if (out_r && pipe2(out.fd, O_CLOEXEC) != 0) {
    log_message(1, "Cannot create output pipe (stdout): %s", sys_error(errno).c_str());
    return -1;
  }
  if (err_r && pipe2(err.fd, O_CLOEXEC) != 0) {
    log_message(1, "Cannot create error pipe (stderr): %s", sys_error(errno).c_str());
    return -1;
  }

  std::vector<std::string> words;
  if (needs_shell(cmd)) {
    words = {"/bin/sh", "-c", cmd};
  } else {
    words = split_words(cmd);
  }
  if (words.empty()) {
    log_message(1, "Cannot execute '%s': %s", cmd, sys_error(ENOENT).c_str());
    return -1;
  }
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // dup2 onto 0/1/2 clears close-on-exec on the child's copy only.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_w) posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  if (out_r) posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  if (err_r) posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);

  // The daemon blocks its stop signals in every thread; the child must not
  // start with them blocked, or it could never be asked to stop.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log_message(1, "Cannot execute '%s': %s", cmd, sys_error(rc).c_str());
    return -1;
  }

  log_message(2, "External command '%s' started, pid %i", cmd, (int)pid);
  if (in_w) {
    ::close(in.fd[0]);
    in.fd[0] = -1;
    *in_w = in.fd[1];
    in.fd[1] = -1;
  }
  if (out_r) {
    ::close(out.fd[1]);
    out.fd[1] = -1;
    *out_r = out.fd[0];
    out.fd[0] = -1;
  }
  if (err_r) {
    ::close(err.fd[1]);
    err.fd[1] = -1;
    *err_r = err.fd[0];
    err.fd[0] = -1;
  }
  return pid;
}

namespace {

// Polls for the child's end for up to the given number of milliseconds.
bool reap_within(pid_t pid, int ms, int *status) {
  for (int waited = 0;; waited += 50) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more
    if (waited >= ms) return false;
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

int wait_child(pid_t pid, int grace_seconds) {
  if (pid <= 0) return -1;
  int status = -1;
  if (reap_within(pid, grace_seconds * 1000, &status)) return status;
  kill(pid, SIGTERM);
  if (reap_within(pid, 2000, &status)) return status;
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}
