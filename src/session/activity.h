// What the running sessions are doing, for the status file: each session
// reports its state here now and then, and a reader takes a copy of all of
// them.  Session threads never wait for a reader for longer than a copy.
//
// The registry belongs to whoever runs the sessions (the daemon keeps one
// in its process state) and reaches a session in its session_context; a
// session handed none reports nowhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct session_state;

struct activity_file {
  std::string name;     // name on the wire; empty: no file in transfer
  int64_t size = 0;
  int64_t offset = 0;   // bytes of it sent or received so far
  int64_t start_offset = 0;  // where this transfer began (a resumed file)
  time_t start = 0;     // when this transfer began
};

struct activity_session {
  int id = 0;
  bool outgoing = false;
  std::string remote;   // the remote's main address once it is known
  std::string peer_ip;  // empty through a proxy or a pipe
  std::string peer_host;
  time_t started = 0;
  activity_file tx, rx;
  uint64_t bytes_sent = 0, bytes_rcvd = 0;
  int files_sent = 0, files_rcvd = 0;
};

struct activity_counters {
  time_t since = 0;  // process start
  uint64_t sessions_ok = 0, sessions_failed = 0;
  uint64_t sessions_in = 0, sessions_out = 0;
  uint64_t bytes_sent = 0, bytes_rcvd = 0;
  uint64_t files_sent = 0, files_rcvd = 0;
};

// The running sessions and the counters of the ended ones; reached only
// through the calls below.
struct activity_registry {
  std::mutex mtx;
  std::map<int, activity_session> running;
  activity_counters counters;
  int next_id = 0;
  std::atomic<unsigned long> generation{0};
};

// Session side, from the session's own thread.  report is cheap enough to
// call on every turn of the session loop (it copies at most a few times a
// second, and at once when a file starts or ends); end adds the session
// to the counters.
// A null registry: nothing is reported.
void activity_begin(activity_registry *r, const session_state *s);
void activity_report(activity_registry *r, const session_state *s);
void activity_end(activity_registry *r, const session_state *s, bool ok);

// Reader side: a copy of every running session in the order they began,
// and the counters.  *generation changes whenever a session begins, ends,
// learns its remote's address or starts or ends a file.
std::vector<activity_session> activity_snapshot(activity_registry &r, activity_counters *counters,
                                                unsigned long *generation);
