// Events on received files: flag files, commands with macros, file-request
// processors (SRIF), and the running of external commands.
//
// The events layer (src/README.md) owns hooks, file-request processors,
// histories and status lines. It may use inbound, outbound, config, core and
// platform; what a session did is handed to it.
#pragma once

#include <string>
#include <vector>

struct session_state;
struct config_set;
struct event_entry;
struct outbound_item;

// Entries of a session's delayed list (session_state::event_list): the kind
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
                              session_state *s, config_set *cfg);

// Expands the macros of a command for the received path and runs it now
// (immediate) or puts it on the delayed list.
void exec_event(std::vector<std::string> *delayed, const char *command, const char *path,
                session_state *s, int immediate);

// The command line exec_event would run; uses_path tells whether *F or *N
// occurred, path_unsafe whether the received path failed the check.
std::string expand_event_macros(const char *command, const char *path, const session_state *s,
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
void evt_file_received(session_state *s, const char *path, config_set *cfg);

// Connects the after-session seams of the session and inbound code to this
// module.  Called once at start-up.
void events_install_hooks();
