// The registry of running sessions behind the status file.  A session
// copies its state in only when something a reader shows has changed, or
// a quarter of a second has passed, so the loop of a fast transfer pays
// for a clock read and two string comparisons.
#include "session/activity.h"

#include <ctime>

#include "core/addr.h"
#include "session/session.h"

namespace {

constexpr long long report_interval_ms = 250;

// What this thread's session last copied in; each session runs in one
// thread from its beginning to its end.
struct last_report {
  int id = 0;
  long long at_ms = 0;
  std::string tx, rx;
  bool has_remote = false;
};
thread_local last_report last;

long long coarse_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void take_file(activity_file *to, const xfer_file &from) {
  if (from.net_name.empty()) {
    *to = activity_file();
    return;
  }
  if (to->name != from.net_name || to->start != from.start) {
    to->name = from.net_name;
    to->start_offset = from.offset;
  }
  if (from.offset < to->start_offset) to->start_offset = from.offset;
  to->size = from.size;
  to->offset = from.offset;
  to->start = from.start;
}

void take(activity_session *a, const session_state *s) {
  a->outgoing = s->called_node != nullptr;
  if (!s->remote_akas.empty() && a->remote.empty()) a->remote = fido_addr_to_string(s->remote_akas[0]);
  if (a->peer_ip != s->peer_ip) a->peer_ip = s->peer_ip;
  if (a->peer_host != s->peer_host) a->peer_host = s->peer_host;
  take_file(&a->tx, s->tx);
  take_file(&a->rx, s->rx);
  // Bytes so far: the files done, and what has moved of those in transfer.
  a->bytes_sent = s->bytes_sent + static_cast<uint64_t>(a->tx.offset - a->tx.start_offset);
  a->bytes_rcvd = s->bytes_rcvd + static_cast<uint64_t>(a->rx.offset - a->rx.start_offset);
  a->files_sent = s->files_sent;
  a->files_rcvd = s->files_rcvd;
}

}  // namespace

void activity_begin(activity_registry *r, const session_state *s) {
  last = last_report();
  if (!r) return;
  activity_registry &R = *r;
  std::lock_guard<std::mutex> hold(R.mtx);
  if (!R.counters.since) R.counters.since = time(nullptr);
  int id = ++R.next_id;
  last.id = id;
  activity_session &a = R.running[id];
  a.id = id;
  a.started = s->start_time ? s->start_time : time(nullptr);
  take(&a, s);
  R.generation++;
}

void activity_report(activity_registry *r, const session_state *s) {
  if (!r) return;
  activity_registry &R = *r;
  long long now = coarse_ms();
  bool has_remote = !s->remote_akas.empty();
  bool changed = s->tx.net_name != last.tx || s->rx.net_name != last.rx || has_remote != last.has_remote;
  if (!changed && now - last.at_ms < report_interval_ms) return;
  last.at_ms = now;
  if (changed) {
    last.tx = s->tx.net_name;
    last.rx = s->rx.net_name;
    last.has_remote = has_remote;
  }
  std::lock_guard<std::mutex> hold(R.mtx);
  auto it = R.running.find(last.id);
  if (it == R.running.end()) return;
  take(&it->second, s);
  if (changed) R.generation++;
}

void activity_end(activity_registry *r, const session_state *s, bool ok) {
  if (!r) return;
  activity_registry &R = *r;
  std::lock_guard<std::mutex> hold(R.mtx);
  auto it = R.running.find(last.id);
  if (it == R.running.end()) return;
  activity_counters &c = R.counters;
  (ok ? c.sessions_ok : c.sessions_failed)++;
  (s->called_node ? c.sessions_out : c.sessions_in)++;
  c.bytes_sent += s->bytes_sent;
  c.bytes_rcvd += s->bytes_rcvd;
  c.files_sent += static_cast<uint64_t>(s->files_sent > 0 ? s->files_sent : 0);
  c.files_rcvd += static_cast<uint64_t>(s->files_rcvd > 0 ? s->files_rcvd : 0);
  R.running.erase(it);
  R.generation++;
}

std::vector<activity_session> activity_snapshot(activity_registry &R, activity_counters *counters,
                                                unsigned long *generation) {
  std::lock_guard<std::mutex> hold(R.mtx);
  if (!R.counters.since) R.counters.since = time(nullptr);
  std::vector<activity_session> out;
  out.reserve(R.running.size());
  for (const auto &[id, a] : R.running) out.push_back(a);
  if (counters) *counters = R.counters;
  if (generation) *generation = R.generation.load();
  return out;
}
