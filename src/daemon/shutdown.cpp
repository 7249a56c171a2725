// Orderly end of the process. Stop signals are blocked in every thread and
// taken by one thread in sigwait, so no code ever runs in signal context.
// Every end of the process goes through the exit handler, which unblocks
// the threads by breaking their handles, waits for them, removes the busy
// flags and the pid file, and then ends the process without running static
// destructors, which could pull objects from under a thread still alive.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "core/log.h"
#include "core/util.h"
#include "daemon/cmdline.h"
#include "daemon/daemon.h"
#include "daemon/servmgr.h"
#include "outbound/bsy.h"
#include "platform/thread.h"
#include "service/commands.h"

// Defined with the registries (state.cpp); used here only.
void registered_each_locked(const std::function<void(int)> &fn);
void children_each_locked(const std::function<void(int)> &fn);
int listening_take_locked(const std::function<void(int)> &fn, int *out);

namespace {

// Makes blocked reads, writes, polls and accepts on fd return, without
// freeing the descriptor number (its owner still closes it; freeing it here
// would let a new descriptor take the number under the owner's feet).
// A pipe handle is turned into /dev/null, so its number stays taken until
// its owner closes it.
void break_handle(process_state &ps, int fd) {
  if (shutdown(fd, SHUT_RDWR) == 0) return;
  if (errno != ENOTSOCK) return;
  if (ps.null_fd < 0) ps.null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (ps.null_fd >= 0) dup3(ps.null_fd, fd, O_CLOEXEC);
}

// Claims the end of the process for the calling thread. A thread that loses
// the race waits: the owner ends the process.
void claim_exit(process_state &ps) {
  int me = current_thread_id();
  int expected = 0;
  if (ps.exit_owner.compare_exchange_strong(expected, me) || expected == me) return;
  for (;;) pause();
}

// The last line of every run, so that a normal stop reads as one.
void log_end(const process_state &ps, int status) {
  const char *why = ps.end_why.load();
  if (!why) why = status == 0 ? "normal end" : "error";
  log_message(2, "quorv ended (%s), exit status %d", why, status);
}

void on_process_exit(int status, void *) {
  process_state &ps = the_process();
  claim_exit(ps);
  exitfunc(ps);
  log_end(ps, status);
  std::fflush(nullptr);
  _exit(status);
}

const char *reason_text(int reason) {
  switch (reason) {
    case 0:
    case 1: return "Interrupted by keyboard";
    case 2: return "Interrupted by Close";
    case 5: return "Interrupted by LogOff";
    case 6: return "Interrupted by Shutdown";
    case 254: return "Interrupted by service stop";
    case 255: return "Interrupted by service restart";
    default: return nullptr;
  }
}

bool has_controlling_terminal() {
  int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, service_stop_signal);
  sigaddset(&set, service_restart_signal);
  return set;
}

void break_thread(void *arg) {
  process_state &ps = *static_cast<process_state *>(arg);
  sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    int reason;
    if (sig == SIGINT) {
      reason = 0;
    } else if (sig == SIGTERM) {
      reason = 2;
    } else if (service_signal_reason(sig) >= 0) {
      reason = service_signal_reason(sig);
    } else if (!has_controlling_terminal()) {
      // No terminal can hang up on a detached daemon: a SIGHUP is someone
      // asking for a reload (systemctl reload, kill -HUP).
      log_message(2, "SIGHUP: reload requested");
      config_request_reload(ps.config);
      servmgr_wake(ps);
      event_set(client_wakeup_event);
      continue;
    } else {
      // A service outlives the logon session that started it, and so does
      // a daemon started under nohup.
      if (ps.options.service_cmd == SVC_RUN_AS_SERVICE || ps.hangup_ignored) continue;
      reason = 5;
    }
    int none = -1;
    ps.stop_reason.compare_exchange_strong(none, reason);
    SigHandler(reason);
    daemon_exit(0);
  }
}

}  // namespace

void SigHandler(int reason) {
  log_message(10, "SigHandler(%lu)", (unsigned long)reason);
  const char *text = reason_text(reason);
  // A stop someone asked for keeps its line and level, but is no fault.
  if (text)
    log_no_fault(1, "%s", text);
  else
    log_message(1, "Interrupted by unknown signal %lu", (unsigned long)reason);
  const char *none = nullptr;
  the_process().end_why.compare_exchange_strong(none, text ? text : "Interrupted by unknown signal");
}

void exitfunc(process_state &ps) {
  log_message(7, "exitfunc()");
  ps.exiting = 1;
  config_keep_released_sets(ps.config);

  for (int idle = 0;;) {
    if (ps.n_servers == 0 && ps.n_clients == 0 && ps.pidcmgr == 0 && ps.pidsmgr == 0) {
      log_message(8, "exitfunc(): all threads finished");
      break;
    }
    {
      int fds[max_listen_sockets];
      int n = listening_take_locked([&ps](int fd) { break_handle(ps, fd); }, fds);
      for (int i = 0; i < n; i++) log_message(5, "Closing server socket # %i", fds[i]);
    }
    if (ps.pidcmgr != 0) event_set(client_wakeup_event);
    registered_each_locked([&ps](int fd) { break_handle(ps, fd); });
    children_each_locked([](int pid) { kill(pid, SIGTERM); });
    if (event_wait(thread_done_event, 1) == 0) {
      log_message(9, "Thread finished");
      idle = 0;
      continue;
    }
    if (++idle >= 4) {
      log_message(5,
                  "exitfunc(): warning, threads exit timeout (%i sec), n_servers %i, "
                  "n_clients %i pidcmgr %i pidsmgr %i!",
                  4, ps.n_servers.load(), ps.n_clients.load(), ps.pidcmgr.load(),
                  ps.pidsmgr.load());
      break;
    }
  }

  config_set *cfg = config_acquire(ps.config);
  if (cfg) bsy_remove_all(cfg);
  if (cfg) {
    if (!cfg->pid_file.empty() && getpid() == ps.daemon_pid) delete_file(cfg->pid_file.c_str());
    config_release(cfg);
  }
  // Destroying only marks them gone (the objects stay valid), so a thread
  // that outlived the wait cannot trip over them.
  destroy_daemon_locks();
  destroy_process_locks();
}

int install_break_handlers(process_state &ps) {
  // Blocked and taken by sigwait, SIGHUP would arrive even where whoever
  // started us had it ignored; what they meant is kept here instead.
  struct sigaction hup;
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN)
    ps.hangup_ignored = true;
  sigset_t set = stop_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 0;
  signal(SIGPIPE, SIG_IGN);
  if (on_exit(on_process_exit, nullptr) != 0) return 0;
  if (branch(break_thread, &ps, 0) < 0) return 0;
  return 1;
}

void daemon_exit(int status) {
  // Not through exit(): destructors registered after start-up would run
  // before the exit handler, under threads that still use their objects.
  process_state &ps = the_process();
  claim_exit(ps);
  exitfunc(ps);
  log_end(ps, status);
  std::fflush(nullptr);
  _exit(status);
}
