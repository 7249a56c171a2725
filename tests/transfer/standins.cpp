// Stand-ins for the frame queue and rate limiter while their code is not
// in this tree; weak, so the real ones win as soon as they link in.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "session/frames.h"
#include "session/rate.h"

__attribute__((weak)) void msg_send(session_state *s, int id, const char *t1, const char *t2) {
  std::string text = std::string(t1 ? t1 : "") + (t2 ? t2 : "");
  msg_queue_entry e;
  e.id = static_cast<uint8_t>(id);
  e.frame_len = static_cast<int32_t>(text.size() + 3);
  unsigned len = static_cast<unsigned>(text.size() + 1) | 0x8000u;
  e.frame = {static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF),
             static_cast<unsigned char>(id)};
  e.frame.insert(e.frame.end(), text.begin(), text.end());
  e.frame.push_back(0);
  s->msg_queue.push_back(std::move(e));
  s->msg_queue_len++;
}

__attribute__((weak)) void msg_send_fmt(session_state *s, int id, const char *fmt, ...) {
  char buf[340];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  msg_send(s, id, buf, nullptr);
}

__attribute__((weak)) void rate_setup_file(session_state *, config_set *, rate_limiter *,
                                           const char *) {}
__attribute__((weak)) void show_progress(const char *, int64_t, int64_t) {}
