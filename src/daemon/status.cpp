// Writing the status file (JSON: running sessions, the queue per node,
// counters since start) and the metrics file (the counters in the text
// format that a metrics collector reads from a directory).  Both are
// replaced whole, at most once a second: a reader never sees half a file.
#include "daemon/status.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "core/log.h"
#include "daemon/daemon.h"
#include "daemon/spoolwatch.h"
#include "platform/thread.h"

namespace {

// A snapshot with nothing new is still written this often, so that a
// reader can tell a live daemon by the time in it.
constexpr long long idle_rewrite_ms = 30000;
// The queue is read from the spool again at most this often, unless the
// spool changed or a session ended.
constexpr long long queue_refresh_ms = 10000;

// Valid UTF-8 passes as it is; any other byte (a file name in another
// code page) is written as the character of the same number, so the
// document always parses.
void json_string(std::string &out, const std::string &s) {
  out += '"';
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      i++;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte (0x80 to
    // 0xbf), or 0xc0 and 0xc1, which could only begin overlong forms.
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The length test comes first and guards the reads of p[i + k] here and below: a sequence cut
    // off by the end of the string is never read past it.
    bool ok = len && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok && len == 3) {
      // No overlong forms, no surrogates.
      ok = !(c == 0xe0 && p[i + 1] < 0xa0) && !(c == 0xed && p[i + 1] >= 0xa0);
    } else if (ok && len == 4) {
      // After 0xf0 a second byte below 0x90 would be an overlong form; after 0xf4 one from 0x90 up
      // would lie beyond U+10FFFF, the last code point.
      ok = !(c == 0xf0 && p[i + 1] < 0x90) && !(c == 0xf4 && p[i + 1] >= 0x90);
    }
    if (ok) {
      out.append(reinterpret_cast<const char *>(p + i), len);
      i += len;
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      i++;
    }
  }
  out += '"';
}

// Always UTC, whatever time zone the process runs in, so the Z is true: 0 gives
// 1970-01-01T00:00:00Z. gmtime_r fills a local struct, since other threads may be converting times
// too.
std::string iso_time(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Leaves a trailing comma by default, so another member must follow; the last one in an object
// passes false. The name is not escaped, and past 53 characters a long value could be cut off by
// the buffer.
void json_number(std::string &out, const char *name, long long v, bool comma = true) {
  char buf[80];
  snprintf(buf, sizeof buf, "\"%s\": %lld%s", name, v, comma ? ", " : "");
  out += buf;
}

// Writes one member without a separator after it; the caller adds that. An empty name means no
// file is under way and gives null.
void json_file(std::string &out, const char *name, const activity_file &f, time_t now) {
  out += '"';
  out += name;
  out += "\": ";
  if (f.name.empty()) {
    out += "null";
    return;
  }
  out += "{\"name\": ";
  json_string(out, f.name);
  out += ", ";
  json_number(out, "size", f.size);
  json_number(out, "offset", f.offset);
  // Both differences are held at zero, so a wall clock set back or an offset behind the start
  // cannot give negative figures.
  long long elapsed = f.start && now > f.start ? now - f.start : 0;
  long long moved = f.offset > f.start_offset ? f.offset - f.start_offset : 0;
  json_number(out, "seconds", elapsed);
  // The rate counts only what moved since start_offset, while the percentage counts the whole
  // file. Resumed at 2000 and now at 5000 of 10000 after 10 seconds: 300 bytes per second, 50.0
  // percent. In the first second the bytes moved stand in for the rate, which avoids dividing by
  // zero.
  json_number(out, "bytes_per_second", elapsed ? moved / elapsed : moved);
  char pct[48];
  snprintf(pct, sizeof pct, "\"percent\": %.1f}",
           f.size > 0 ? 100.0 * static_cast<double>(f.offset) / static_cast<double>(f.size) : 100.0);
  out += pct;
}

// Steady clock, for intervals only: setting the system time neither holds up nor hurries the
// writer. Times shown in the documents come from time() instead.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string status_json(const std::vector<activity_session> &sessions,
                        const activity_counters &c, const std::string &queue_json, time_t now) {
  std::string out = "{\n  ";
  json_number(out, "version", 1);
  out += "\"updated\": ";
  json_string(out, iso_time(now));
  out += ", ";
  json_number(out, "updated_unix", now);
  json_number(out, "pid", getpid());
  out += "\"started\": ";
  json_string(out, iso_time(c.since));
  out += ",\n  \"sessions\": [";
  for (size_t i = 0; i < sessions.size(); i++) {
    const activity_session &s = sessions[i];
    // The comma goes before each session but the first, so the list never ends in one.
    out += i ? ",\n    {" : "\n    {";
    json_number(out, "id", s.id);
    out += "\"direction\": ";
    out += s.outgoing ? "\"out\"" : "\"in\"";
    out += ", \"remote\": ";
    if (s.remote.empty())
      out += "null";
    else
      json_string(out, s.remote);
    out += ", \"peer_ip\": ";
    if (s.peer_ip.empty())
      out += "null";
    else
      json_string(out, s.peer_ip);
    out += ", \"host\": ";
    json_string(out, s.peer_host);
    out += ",\n     ";
    json_number(out, "started_unix", s.started);
    json_number(out, "seconds", now > s.started ? now - s.started : 0);
    json_number(out, "bytes_sent", static_cast<long long>(s.bytes_sent));
    json_number(out, "bytes_received", static_cast<long long>(s.bytes_rcvd));
    json_number(out, "files_sent", s.files_sent);
    json_number(out, "files_received", s.files_rcvd);
    out += "\n     ";
    json_file(out, "sending", s.tx, now);
    out += ",\n     ";
    json_file(out, "receiving", s.rx, now);
    out += '}';
  }
  // With no sessions the bracket closes at once, giving [] on one line.
  out += sessions.empty() ? "],\n" : "\n  ],\n";
  out += "  \"queue\": ";
  // An empty text would leave the member without a value and break the document, hence null.
  out += queue_json.empty() ? "null" : queue_json;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  out += ",\n  \"counters\": {";
  json_number(out, "sessions_ok", static_cast<long long>(c.sessions_ok));
  json_number(out, "sessions_failed", static_cast<long long>(c.sessions_failed));
  json_number(out, "sessions_incoming", static_cast<long long>(c.sessions_in));
  json_number(out, "sessions_outgoing", static_cast<long long>(c.sessions_out));
  json_number(out, "bytes_sent", static_cast<long long>(c.bytes_sent));
  json_number(out, "bytes_received", static_cast<long long>(c.bytes_rcvd));
  json_number(out, "files_sent", static_cast<long long>(c.files_sent));
  json_number(out, "files_received", static_cast<long long>(c.files_rcvd), false);
  out += "}\n}\n";
  return out;
}

std::string status_metrics(const std::vector<activity_session> &sessions,
                           const activity_counters &c, int queue_nodes, time_t now) {
  std::string out;
  char buf[256];
  // Both helpers share buf, which is safe because each appends it before returning. A line over
  // 255 characters would lose its newline and run into the next, so help texts must stay short.
  auto metric = [&](const char *name, const char *type, const char *help) {
    snprintf(buf, sizeof buf, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    out += buf;
  };
  // labels carries its own braces, or is empty for a metric without labels. Samples follow the
  // metric() call of the same name, as the format wants the type announced first.
  auto sample = [&](const char *name, const char *labels, unsigned long long v) {
    snprintf(buf, sizeof buf, "%s%s %llu\n", name, labels, v);
    out += buf;
  };
  metric("quorv_sessions_total", "counter", "Sessions ended since the daemon started, by outcome.");
  sample("quorv_sessions_total", "{outcome=\"ok\"}", c.sessions_ok);
  sample("quorv_sessions_total", "{outcome=\"failed\"}", c.sessions_failed);
  metric("quorv_sessions_direction_total", "counter",
         "Sessions ended since the daemon started, by who called.");
  sample("quorv_sessions_direction_total", "{direction=\"in\"}", c.sessions_in);
  sample("quorv_sessions_direction_total", "{direction=\"out\"}", c.sessions_out);
  metric("quorv_bytes_total", "counter", "Bytes of files moved by ended sessions.");
  sample("quorv_bytes_total", "{direction=\"sent\"}", c.bytes_sent);
  sample("quorv_bytes_total", "{direction=\"received\"}", c.bytes_rcvd);
  metric("quorv_files_total", "counter", "Files moved by ended sessions.");
  sample("quorv_files_total", "{direction=\"sent\"}", c.files_sent);
  sample("quorv_files_total", "{direction=\"received\"}", c.files_rcvd);
  // Running sessions are counted from the snapshot and appear only in this gauge; the totals above
  // come from the counters alone.
  unsigned long long in = 0, outgoing = 0;
  for (const activity_session &s : sessions) (s.outgoing ? outgoing : in)++;
  metric("quorv_sessions_running", "gauge", "Sessions running now.");
  sample("quorv_sessions_running", "{direction=\"in\"}", in);
  sample("quorv_sessions_running", "{direction=\"out\"}", outgoing);
  metric("quorv_queue_nodes", "gauge", "Nodes with something waiting in the outbound.");
  // A negative count converted straight to unsigned would show as an enormous number: -1 would
  // become 18446744073709551615.
  sample("quorv_queue_nodes", "", queue_nodes < 0 ? 0 : static_cast<unsigned long long>(queue_nodes));
  metric("quorv_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.");
  sample("quorv_start_time_seconds", "", static_cast<unsigned long long>(c.since));
  metric("quorv_status_time_seconds", "gauge", "When these figures were taken, in seconds since the epoch.");
  sample("quorv_status_time_seconds", "", static_cast<unsigned long long>(now));
  return out;
}

int status_replace_file(const std::string &path, const std::string &text) {
  // A name of this process's own beside the target: the rename that makes
  // it the file is atomic only within one file system.
  std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
  // O_TRUNC clears what an earlier process with the same pid may have left behind. O_NOFOLLOW
  // makes the open fail if the temporary name is a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno; it is reported as EIO, because trying again could
      // loop forever.
      int err = w < 0 ? errno : EIO;
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so this is checked before the rename:
  // until then the old file is still in place.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return err;
  }
  // Replacing is the point here: this is our own report, not mail.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first, since unlink may overwrite it.
    int err = errno;
    unlink(tmp.c_str());
    return err;
  }
  return 0;
}

namespace {

// Kept per file, so that trouble with one does not silence messages about the other.
struct target {
  std::string path;
  bool failing = false;
};

// Logs only when the outcome changes: ten failures in a row followed by a success give one error
// line and one line of recovery.
void write_target(target &t, const std::string &path, const std::string &text, const char *what) {
  // A new path after a reload starts afresh, so its first failure is logged even if the old path
  // was failing.
  if (t.path != path) {
    t.path = path;
    t.failing = false;
  }
  int err = status_replace_file(path, text);
  if (err && !t.failing)
    log_message(1, "cannot write %s %s: %s", what, path.c_str(), sys_error(err).c_str());
  else if (!err && t.failing)
    log_message(2, "%s %s written again", what, path.c_str());
  t.failing = err != 0;
}

void writer_thread(process_state &ps) {
  // The starting values lie a full interval in the past and the generations at a value not yet
  // seen, so the first pass with a file configured both reads the queue and writes.
  long long last_write = -idle_rewrite_ms, queue_at = -queue_refresh_ms;
  unsigned long last_gen = ~0UL, queue_gen = ~0UL, queue_spool = ~0UL;
  config_set *last_cfg = nullptr;
  std::string queue;
  int queue_nodes = 0;
  target status, metrics;
  for (;;) {
    // Sleeping at the top means every continue below waits too, instead of spinning. It also
    // bounds how long an idle writer takes to notice the exit flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ps.exiting) return;
    // Taken anew on each pass so that a reload is noticed. Every path from here on must release
    // it, the early continues included.
    config_set *cfg = config_acquire(ps.config);
    if (!cfg) continue;
    if (cfg->status_file.empty() && cfg->metrics_file.empty()) {
      config_release(cfg);
      continue;
    }
    activity_counters counters;
    unsigned long gen;
    std::vector<activity_session> sessions = activity_snapshot(*ps.activity, &counters, &gen);
    long long now = now_ms();
    // While a session runs every pass is due, as its byte counts keep moving; the one-second limit
    // below then sets the pace.
    bool due = gen != last_gen || !sessions.empty() || cfg != last_cfg ||
               now - last_write >= idle_rewrite_ms;
    // A skipped pass leaves last_gen alone, so the change stays pending: a session ending 300 ms
    // after a write is reported by the first pass at least 1000 ms after that write.
    if (!due || now - last_write < 1000) {
      config_release(cfg);
      continue;
    }
    // Read before the queue is collected: a change arriving during the collection then shows as a
    // new generation next time. It decides only whether the queue is read again, not whether a
    // write is due.
    unsigned long spool = spool_watch_generation(*ps.watch);
    if (cfg != last_cfg || spool != queue_spool || gen != queue_gen ||
        now - queue_at >= queue_refresh_ms) {
      queue = status_queue_json(cfg, &queue_nodes);
      queue_at = now;
      queue_spool = spool;
      queue_gen = gen;
    }
    time_t t = time(nullptr);
    if (!cfg->status_file.empty())
      write_target(status, cfg->status_file, status_json(sessions, counters, queue, t),
                   "status file");
    if (!cfg->metrics_file.empty())
      write_target(metrics, cfg->metrics_file, status_metrics(sessions, counters, queue_nodes, t),
                   "metrics file");
    // Set even when a write failed, so a failing path is not retried at every 200 ms pass.
    last_write = now;
    last_gen = gen;
    last_cfg = cfg;  // only compared, never used after release
    config_release(cfg);
  }
}

}  // namespace

// The thread keeps a reference to ps, which must therefore outlive it; the process state is never
// freed. A failed start is only logged, and the caller is not told.
void status_writer_start(process_state &ps) {
  if (branch([&ps] { writer_thread(ps); }) < 0) log_message(1, "cannot start the status writer");
}
