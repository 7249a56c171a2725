// The phase table: the one place that decides what a frame from the
// remote may do in each phase of a session, and the budgets that bound
// what a remote can make us spend before it has logged in.
#pragma once

#include <cstdint>

#include "session/session.h"

// What a command frame does in a phase.
enum frame_reaction : uint8_t {
  R_TAKE,          // its handler runs
  R_IGNORE,        // logged and dropped
  R_DROP,          // dropped without a word (the session is ending)
  R_REFUSE_ADR,    // a second address list: M_ERR, the session ends
  R_END,           // the session ends at once, without a log line
  R_DOUBLE_PWD,    // a password after the login: warned about, nothing changes
  R_CALLER_PWD,    // a password sent to the calling side: logged, nothing changes
};

// The reaction to id (0..M_MAX) in a phase; calling is the side that
// placed the call.
frame_reaction phase_reaction(bool calling, session_phase phase, int id);

// Name of a phase for log lines.
const char *phase_name(session_phase phase);

// Limits on what a remote controls.
constexpr int PRELOGIN_MAX_FRAMES = 300;
constexpr int64_t PRELOGIN_MAX_BYTES = 256 * 1024;
constexpr int64_t QUEUED_OUTPUT_BOUND = 64 * 1024;
constexpr int MAX_REMOTE_AKAS = 64;
constexpr int CHATTER_LOGGED_MAX = 20;

// Counts one received frame of frame_bytes (header included) against the
// budget before the login.  0 when the budget is spent: the session ends.
int phase_count_frame(session_state *s, int frame_bytes);

// Runs one received command frame through the phase table.  arg is the
// NUL-terminated text, len its length.  0 ends the session.
int phase_dispatch(session_state *s, int id, char *arg, int len, config_set *cfg);

// Whether a text received after the login is still logged in full; past
// the allowance it is only counted (see phase_log_chatter_count).
bool phase_chatter_logged(session_state *s);

// Logs how many texts were counted without being logged, if any.
void phase_log_chatter_count(session_state *s);

// Whether the queued command output is over its bound, so that no more
// input is taken until it drains.
inline bool output_over_bound(const session_state *s) {
  return s->queued_bytes > QUEUED_OUTPUT_BOUND;
}
