// The one logging call of the program, and its settings.
#pragma once

#include <string>
#include <vector>

// Levels: 0 fatal (the process ends with status 1), 1 error/warning,
// 2 important, 3 ordinary, 4..12 tracing; negative levels are console text
// without a line feed of its own.  Never returns for level 0.
void log_message(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A line whose level also carries faults, for an event that is none (a
// stop someone asked for): files and console see it as log_message writes
// it, the system log gets it as a notice.  Not for level 0.
void log_no_fault(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void log_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether a line of this level would be written anywhere (before the nolog
// masks): lets a caller skip building the arguments of tracing lines.
bool log_wanted(int level);

// Whether standard error is a terminal: only then does the console get
// progress redraws and carriage returns.
bool console_is_terminal();
// For tests: 1 or 0 decides what console_is_terminal says, -1 asks the
// system again.
void console_force_terminal(int tty);

// Whether a line of this level would reach the console.
bool log_console_takes(int level);

// Replaces the file threshold, console threshold, log path (copied; null or
// empty = none, then QUORV_LOG is used) and nolog masks (copied, so a
// configuration being unloaded never leaves the log pointing into it; null =
// no masks).
void log_configure(int file_level, int console_level, const char *path,
                   const std::vector<std::string> *nolog_masks);

// Holds the calling thread's log-file lines and writes them together, in
// order and in one piece, at the next log_flush, when gathering is turned
// off, before a fatal line, or when much is held.  For a session, which
// writes them before every wait that lasts: the lines of a short session
// cost one write instead of one each, and only its first write looks
// whether the path still names the open file (a rotation is followed from
// the next session on).
// Console and system-log lines are not held.  Returns whether the thread
// gathered before.
bool log_gather(bool on);
void log_flush();
// How much longer the calling thread's oldest held line may wait before
// it has waited limit_ms (0: no longer), or -1 when nothing is held; and
// the flush of what is held once the oldest line has waited that long.
int log_held_for(int limit_ms);
void log_flush_older(int limit_ms);

// Gathers the thread's lines for a scope, and writes them at its end.
class log_gather_scope {
 public:
  log_gather_scope() : was_(log_gather(true)) {}
  ~log_gather_scope() { log_gather(was_); }
  log_gather_scope(const log_gather_scope &) = delete;
  log_gather_scope &operator=(const log_gather_scope &) = delete;

 private:
  bool was_;
};

// With true, keeps every line off standard error: in a session on standard
// input and output it may be the connection itself.
void log_console_closed(bool closed);
// False while the console is kept closed.
bool log_console_open();

// Low 16 bits of the calling thread's id, as shown in every line.
unsigned log_thread_id();

#define QUORV_ASSERT(cond)                                                     \
  do {                                                                         \
    if (!(cond))                                                               \
      log_message(0, "%s: %i: %s: assertion failed", __FILE__, __LINE__, #cond); \
  } while (0)
