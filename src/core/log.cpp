// log_message: console and log-file lines, thresholds and nolog masks.
#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/logfile.h"
#include "core/syslog_sink.h"
#include "core/util.h"
#include "platform/thread.h"

namespace {

constexpr int kMaxText = 1023;

using mask_list = std::vector<std::string>;

// What log_configure set.  Each configuration is a snapshot that is never
// changed or freed (any thread may log while the process ends, and a line
// may still read the one it loaded); a line reads the current one without
// a lock, where copying the settings under the log lock made every line of
// every session wait for the others.
struct log_settings {
  int file_level = 1;
  int console_level = 1;
  std::string path;
  std::shared_ptr<const mask_list> masks;
};

std::atomic<const log_settings *> current_settings{new log_settings};

// The snapshots replaced so far, kept so that none is ever freed.
std::vector<const log_settings *> &retired_settings() {
  static auto *v = new std::vector<const log_settings *>;
  return *v;
}

std::atomic<int> fatal_seen{0};
// The first line the process writes to the log file starts with an empty
// line, which sets the runs apart.
std::atomic<bool> first_file_line{true};

// Set for a session on standard input and output, where standard error may
// be the connection itself: no text may go there.
std::atomic<bool> console_closed{false};

bool console_open() { return !console_closed.load(std::memory_order_relaxed); }

// Copies of the thresholds and of "a path is set", readable without the
// lock: most calls are tracing that no sink takes, and those must cost no
// formatting, no lock and no system call.  log_configure keeps them in step
// with the settings; a line racing a reconfiguration sees either state.
std::atomic<int> quick_file_level{1};
std::atomic<int> quick_console_level{1};
std::atomic<bool> quick_has_path{false};

// Whether the console or the file can take a line of this level; the nolog
// masks are matched later against the formatted text.  Level 0 always goes
// on, as it ends the process whatever happens to its text.
bool some_sink_takes(int level) {
  if (level == 0)
    return true;
  if (level <= quick_console_level.load(std::memory_order_relaxed) && console_open())
    return true;
  if (level < 0 && console_open())
    return false;
  if (level > quick_file_level.load(std::memory_order_relaxed))
    return false;
  if (level >= 0 && syslog_sink_active())
    return true;
  return quick_has_path.load(std::memory_order_relaxed) || getenv("QUORV_LOG") != nullptr;
}

// Takes log_lock unless this thread holds it already: a console listing
// that holds it while walking other tables may still log a line itself.
class log_hold {
 public:
  log_hold() : held_(!lock_held_by_me(log_lock) && lock_acquire(log_lock) == 0) {}
  ~log_hold() {
    if (held_)
      lock_release(log_lock);
  }
  log_hold(const log_hold &) = delete;
  log_hold &operator=(const log_hold &) = delete;

 private:
  bool held_;
};

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

[[noreturn]] void end_process() {
  // A fatal line inside the exit handlers must not start exit() again.
  if (fatal_seen.exchange(1))
    _exit(1);
  exit(1);
}

void console_plain_line(int level, char mark, const struct tm &tm, unsigned tid,
                        const char *text) {
  size_t len = strlen(text);
  if (level < 0 && len > 0 && text[len - 1] == '\r')
    return;
  log_hold hold;
  fprintf(stderr, "%c %02d:%02d [%u] %s%s", mark, tm.tm_hour, tm.tm_min, tid, text,
          level < 0 ? "" : "\n");
  fflush(stderr);
}

// Set around a line that log_no_fault writes.
thread_local bool line_is_no_fault = false;

// The local time of a line.  localtime_r takes the C library's time-zone
// lock, which every line of every session waited for; within one minute of
// the clock only the seconds change, so each thread converts once a minute
// (and a change of zone reaches its lines within one).
void line_time(time_t t, struct tm *out) {
  thread_local time_t base = -1;
  thread_local struct tm base_tm;
  if (base >= 0 && t >= base && t / 60 == base / 60 && base_tm.tm_sec + (t - base) < 60) {
    *out = base_tm;
    out->tm_sec += static_cast<int>(t - base);
    return;
  }
  local_time_of(t, &base_tm);
  base = t;
  *out = base_tm;
}

// Writes one line or several to the log file, or says why it cannot.
void append_line(const char *path, const char *text, size_t len, bool check_path = true) {
  int err = 0;
  if (logfile_append(path, text, len, &err, check_path)) {
    first_file_line = false;
  } else if (console_open()) {
    // In a session on standard input and output, standard error may be the
    // connection itself: a stray text there would reach the peer.
    char buf[128];
    fprintf(stderr, "Cannot open %s: %s!\n", path, strerror_r(err, buf, sizeof buf));
  }
}

// The file lines a session thread holds until it next waits (log_gather):
// one write for all the lines of a turn instead of one each, and one look
// at the path for rotation.  Trivially destructible flag, so that a line
// written while the thread ends never touches the held text after it is
// gone: the text is only used while the flag is set.
thread_local bool gathering = false;
struct held_lines {
  std::string path;
  std::string text;
  // Whether a write of this scope looked at the path: a rotation is
  // followed once per session, before its first lines.
  bool path_checked = false;
  long long since_ms = 0;  // when the oldest line held was written
};

long long monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
thread_local held_lines held;
// More than this is written at once, without waiting for the turn to end.
constexpr size_t kHeldMax = 16384;

void flush_held() {
  if (!gathering || held.text.empty())
    return;
  append_line(held.path.c_str(), held.text.data(), held.text.size(), !held.path_checked);
  held.path_checked = true;
  held.text.clear();
}

void hold_line(const char *path, const char *line, size_t len) {
  if (held.path != path) {
    flush_held();
    held.path = path;
    held.path_checked = false;
  }
  if (held.text.empty())
    held.since_ms = monotonic_ms();
  held.text.append(line, len);
  // The empty line that sets the runs apart belongs to the first line only.
  first_file_line = false;
  if (held.text.size() >= kHeldMax)
    flush_held();
}

void write_line(int level, const char *text) {
  if (level == 0)
    flush_held();  // what led up to the end goes first
  const log_settings &now = *current_settings.load(std::memory_order_acquire);
  int file_level = now.file_level;
  int console_level = now.console_level;
  const mask_list *masks = now.masks.get();
  const char *path = now.path.c_str();

  if (masks) {
    for (const std::string &m : *masks) {
      if (wildcard_match(m.c_str(), text, 1)) {
        if (level == 0)
          end_process();
        return;
      }
    }
  }

  char mark = (level >= 0 && level <= 3) ? "!?+-"[level] : ' ';
  struct tm tm;
  line_time(corrected_time(), &tm);
  unsigned tid = log_thread_id();

  if (level <= console_level && console_open()) {
    if (console_is_terminal()) {
      log_hold hold;
      fprintf(stderr, "%30.30s\r%c %02d:%02d [%u] %s%s", "", mark, tm.tm_hour, tm.tm_min, tid,
              text, level < 0 ? "" : "\n");
      fflush(stderr);
    } else {
      console_plain_line(level, mark, tm, tid, text);
    }
  }
  if (level < 0 && console_open())
    return;

  if (!*path) {
    const char *env = getenv("QUORV_LOG");
    if (env)
      path = env;
  }
  if (*path && level <= file_level) {
    // The whole line is one write, so no lock is needed around it.
    char line[kMaxText + 64];
    int n = snprintf(line, sizeof line, "%s%c %02d %s %02d:%02d:%02d [%u] %s\n",
                     first_file_line.load() ? "\n" : "", mark, tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_hour, tm.tm_min, tm.tm_sec, tid, text);
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
    if (gathering && level != 0) {
      hold_line(path, line, len);
    } else {
      // Lines the thread holds are older than this one.
      flush_held();
      append_line(path, line, len);
    }
  }
  // The system log takes what the log file takes, beside it or without it.
  if (level >= 0 && level <= file_level)
    syslog_sink_write(level, text, line_is_no_fault);
  if (level == 0)
    end_process();
}

}  // namespace

unsigned log_thread_id() { return (unsigned)current_thread_id() & 0xFFFF; }

bool log_wanted(int level) { return some_sink_takes(level); }

bool log_console_takes(int level) {
  return console_open() && level <= quick_console_level.load(std::memory_order_relaxed);
}

static std::string escape_control(const char *text, size_t len) {
  std::string out;
  out.reserve(len + 16);
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (iscntrl(c)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > static_cast<size_t>(kMaxText)) out.resize(kMaxText);
  return out;
}

static void vlog(int level, const char *fmt, va_list ap) {
  if (!some_sink_takes(level))
    return;
  char text[kMaxText + 1];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0)
    text[0] = '\0';
  // A line is one line: a control byte that came from outside (a name, a
  // remote's text) must not move the cursor, colour the terminal or fake
  // a line of its own.  Only the console status lines carry their own.
  if (level >= 0) {
    size_t len = strnlen(text, sizeof text);
    for (size_t i = 0; i < len; i++) {
      if (iscntrl(static_cast<unsigned char>(text[i]))) {
        std::string safe = escape_control(text, len);
        write_line(level, safe.c_str());
        return;
      }
    }
  }
  write_line(level, text);
}

void log_message(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(level, fmt, ap);
  va_end(ap);
}

void log_no_fault(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  line_is_no_fault = true;
  vlog(level, fmt, ap);
  line_is_no_fault = false;
  va_end(ap);
}

void log_fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(0, fmt, ap);
  va_end(ap);
  end_process();
}

void log_console_closed(bool closed) { console_closed.store(closed); }

bool log_console_open() { return console_open(); }

// Lock and thread failures of the layer below are told through the log.
[[maybe_unused]] const bool platform_reports_here = [] {
  platform_set_reporter([](int level, const char *text) { log_message(level, "%s", text); });
  return true;
}();

void log_configure(int file_level, int console_level, const char *path,
                   const std::vector<std::string> *nolog_masks) {
  std::shared_ptr<const mask_list> masks;
  if (nolog_masks && !nolog_masks->empty())
    masks = std::make_shared<const mask_list>(*nolog_masks);
  auto *s = new log_settings;
  s->file_level = file_level;
  s->console_level = console_level;
  s->path = path ? path : "";
  s->masks = std::move(masks);
  log_hold hold;
  retired_settings().push_back(current_settings.exchange(s, std::memory_order_acq_rel));
  quick_file_level.store(file_level, std::memory_order_relaxed);
  quick_console_level.store(console_level, std::memory_order_relaxed);
  quick_has_path.store(!s->path.empty(), std::memory_order_relaxed);
}

bool log_gather(bool on) {
  bool was = gathering;
  if (!on)
    flush_held();
  else if (!was)
    held.path_checked = false;
  gathering = on;
  return was;
}

void log_flush() { flush_held(); }

int log_held_for(int limit_ms) {
  if (!gathering || held.text.empty())
    return -1;
  long long left = held.since_ms + limit_ms - monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

void log_flush_older(int limit_ms) {
  if (log_held_for(limit_ms) == 0)
    flush_held();
}

// A console that is a file, a pipe or the journal gets plain lines: no
// blanks and carriage return to wipe a progress line, and no progress
// words that only redraw themselves (texts ending in a carriage return).
namespace {
std::atomic<int> console_tty_override{-1};
}  // namespace

bool console_is_terminal() {
  int forced = console_tty_override.load(std::memory_order_relaxed);
  if (forced >= 0)
    return forced != 0;
  static const bool tty = isatty(STDERR_FILENO) == 1;
  return tty;
}

void console_force_terminal(int tty) { console_tty_override = tty; }
