// Events on received files: flag files, commands with macros, file-request
// processors (SRIF), and the running of external commands.
//
// The events layer (src/README.md) owns hooks, file-request processors,
// histories and status lines. It may use inbound, outbound, config, core and
// platform; what a session did is handed to it as an events_view.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "inbound/inbound.h"

struct config_set;
struct event_entry;
struct node_entry;
struct outbound_item;

// What the events know of a session: what the inbound knows, and who the
// remote said it is, where it called from, what was sent, the session's
// queue and the lists of work left for after the session. The session
// record is one (session/session.h), so a session hands itself in.
struct events_view : inbound_view {
  node_entry *called_node = nullptr;   // node we called, null when answering
  std::string peer_host;
  std::string peer_ip;
  int remote_listed = 0;
  std::string remote_sysname;          // <= 120 characters each
  std::string remote_sysop;
  std::string remote_location;
  outbound_item *queue = nullptr;      // first item; owned by the session
  std::vector<std::string> srif_responses;
  std::vector<std::string> event_list;
  int files_sent = 0;
  uint64_t bytes_sent = 0;
  time_t start_time = 0;
};

// Entries of a session's delayed list (events_view::event_list): the kind
// letter followed by the text, "e<command line>" or "f<flag file path>".
// New entries go to the front; an equal entry is never added twice.
constexpr char EVT_COMMAND = 'e';
constexpr char EVT_FLAG = 'f';

// Handles the flag events whose mask matches the received path; 1 when at
// least one exec event matches it.
int evt_match(std::vector<std::string> *delayed, const char *path,
              const std::vector<event_entry> &events);

// Handles the exec events matching the received path (commands, and file
// requests when process_now is set, or deferred to srif_responses when
// not); returns the queue with the requested files appended.
outbound_item *parse_response(outbound_item *queue, const char *path, int process_now,
                              events_view *s, config_set *cfg);

// Expands the macros of a command for the received path and runs it now
// (immediate) or puts it on the delayed list.
void exec_event(std::vector<std::string> *delayed, const char *command, const char *path,
                events_view *s, int immediate);

// The command line exec_event would run; uses_path tells whether *F or *N
// occurred, path_unsafe whether the received path failed the check.
std::string expand_event_macros(const char *command, const char *path, const events_view *s,
                                bool *uses_path, bool *path_unsafe);

// 1 when a received path may be handed to a shell (letters, digits, ._-:/@).
int safe_event_path(const char *path);

// Runs and empties the delayed list, front first.
void evt_run_delayed(std::vector<std::string> *delayed);

// Runs a command line through /bin/sh -c and returns its exit code.  A
// leading '@' (or "@@") starts it detached in a new session without
// waiting: -1.  -1 also when it cannot be started.
int run_command(const char *command);

// What happens after a file has been placed in the inbound: the flag events,
// then the exec processing with the session's queue.
void evt_file_received(events_view *s, const char *path, config_set *cfg);
