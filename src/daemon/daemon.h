// Process-wide state of the running daemon: which threads are alive, the
// shutdown flag, the sockets the exit handler must unblock, and the calls
// that end the process in order.
//
// The daemon layer (src/README.md) is the top: the command line, start-up,
// the managers, the process state and the exit handler. Any library may be
// used from here, and nothing below may include a daemon header.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/handshakes.h"
#include "core/addr.h"
#include "daemon/cmdline.h"
#include "daemon/spoolwatch.h"
#include "net/tls.h"
#include "platform/thread.h"
#include "session/activity.h"
#include "session/context.h"

// What the client manager keeps of the calls of this run, for the calls
// that follow and for the exit status of a poll run.
struct call_record {
  // Set by a call that saw the outbound change while it ran: what was
  // written meanwhile may be for other nodes, or more for this one.
  std::atomic<bool> rescan_after_call{false};
  // Calls that did not connect or whose session failed: a poll run tells
  // its caller through its exit status.
  std::atomic<int> failed{0};
  // Nodes a poll run leaves with mail waiting (busy or on hold).
  int left_waiting = 0;
  // When each node's last call ended (monotonic milliseconds). A scan
  // started by a change of the outbound does not call a node again within
  // call-delay of its last call when nothing was written after that call
  // ended: what was written during it may be the session's own poll or
  // flow list, and a failing session must not lead straight into the next.
  std::mutex recent_mtx;
  std::map<std::string, long long> recent;
  // Nodes taken for a call but found busy: their mail is still waiting
  // when a poll run ends. Guarded by counters_lock.
  std::vector<fido_addr> skipped_busy;
};

// The state of the running process: made once at start-up (quorv_main) and
// handed to the managers, which hand each session what it needs of it.
struct process_state {
  run_options options;
  config_slot config;  // the configuration in force
  // Counters and flags that loops test without a lock are atomics, so a
  // stale read costs at most one more pass of a wait and never a torn value.
  std::atomic<int> n_servers{0};    // running answering sessions (counters_lock)
  std::atomic<int> n_clients{0};    // running calls (counters_lock)
  std::atomic<int> pidcmgr{0};      // client manager thread id, 0 when not running
  std::atomic<int> pidsmgr{0};      // daemon pid while the server manager runs
  std::atomic<int> daemon_pid{0};   // daemon pid recorded at start, never cleared
  std::atomic<int> exiting{0};      // set once the exit handler has started
  std::atomic<int> stop_reason{-1}; // reason given by the break handler, -1 none
  // SIGHUP was ignored when the process started (nohup): the hang-up of
  // its terminal is not to stop it. Set before the signal thread starts.
  bool hangup_ignored = false;

  call_record calls;                              // the client manager's
  spool_watch_state *const watch = spool_watch_new();  // the outbound watch, never freed
  // What the running sessions are doing, for the status file. Never freed:
  // sessions may end while the process goes down.
  activity_registry *const activity = new activity_registry;
  // The certificate the answering sessions present, kept across reloads.
  // Never freed: handshakes may still run while the process ends.
  tls_server_cache *const tls_server = tls_server_cache_new();
  // The TLS handshakes of answered calls in progress (handshakes.cpp).
  // Never freed: its thread may still be on its way out while the process
  // ends.
  handshake_queue *const handshakes = handshake_queue_new();
  // Ends the server manager's wait when written (an eventfd it makes when
  // it starts and never closes); -1 before.
  std::atomic<int> servmgr_wake_fd{-1};

  // The end of the process (shutdown.cpp): the thread id that owns it (0
  // while none), why it ends (a stop reason's text, null for the default
  // of the status), and what broken pipe handles are turned into (used by
  // the owner only).
  std::atomic<int> exit_owner{0};
  std::atomic<const char *> end_why{nullptr};
  int null_fd = -1;
};

// The state of this process. Only what nobody can hand it to reaches it
// here: the signal thread, the exit handler that on_exit runs, and
// daemon_exit, which any thread may call.
process_state &the_process();

// What a session of this process is handed when it is made; challenge_random
// is drawn for each accepted connection.
session_context session_context_of(const process_state &ps, uint32_t challenge_random = 0);

// The locks and events of the managers and the exit handler: counters_lock
// guards the counts of running sessions and the registries below; a
// session thread sets thread_done_event when it ends, and
// client_wakeup_event ends the client manager's wait. Made by
// create_daemon_locks after create_process_locks; destroy_daemon_locks at
// the end of exitfunc only marks them gone.
extern lock_obj counters_lock;
extern event_obj thread_done_event, client_wakeup_event;
void create_daemon_locks();
void destroy_daemon_locks();

// Registry of the handles of running sessions (sockets and pipe write ends);
// the exit handler breaks them so blocked reads and writes fail.
void socket_register(int fd);
void socket_unregister(int fd);
bool socket_is_registered(int fd);

// Processes at the other end of pipe transports. The exit handler asks
// them to stop, since a command that ignores the end of its input would
// otherwise keep its session waiting. Unregister before reaping, so the
// id cannot belong to another process by then.
void child_register(int pid);
void child_unregister(int pid);

// Listening sockets of the server manager (at most 16).
constexpr int max_listen_sockets = 16;
bool listen_socket_add(int fd);
// Forgets every listening socket without closing it (the caller owns them).
void listen_sockets_clear();
int listen_socket_count();

// Logs a stop reason.
void SigHandler(int reason);

// The exit handler: waits for the threads of ps, removes busy flags and
// pid file.
void exitfunc(process_state &ps);

// Registers the exit handler and starts the signal thread; blocks the stop
// signals in the calling thread first, so every thread started afterwards
// inherits the mask. Returns 1 on success, 0 on failure. Stop signals and
// the reasons they give: SIGINT 0 (keyboard), SIGTERM 2 (close), SIGHUP 5
// (logoff, with a controlling terminal only; ignored when running as a
// service or when SIGHUP was ignored at start; without a terminal it is
// a reload request), and the service layer's
// stop and restart requests 254 and 255 (service/commands.h).
int install_break_handlers(process_state &ps);

// Ends the process with the given status after the exit handler has run.
// Safe to call from any thread and more than once: only the first caller
// runs the exit handler, the others wait for the process to end.
[[noreturn]] void daemon_exit(int status);

#include <string>

// The system's text for an error number (thread-safe).
std::string sys_error(int err);
