// The phase table and the gate every received command frame passes.
//
// A handler runs only where the table says its message means something;
// no handler checks the phase itself.  Moving between phases also happens
// here, after the handler that earned it: an accepted address list leads
// to the password stage, a completed login to the logged-in phase.
#include "session/phases.h"

#include <cinttypes>
#include <string>

#include "core/log.h"
#include "core/util.h"
#include "session/frames.h"

namespace {

constexpr frame_reaction T = R_TAKE, I = R_IGNORE, X = R_DROP, A = R_REFUSE_ADR, E = R_END,
                         D = R_DOUBLE_PWD, C = R_CALLER_PWD;

// Rows: phases; columns: NUL ADR PWD FILE OK EOB GOT ERR BSY GET SKIP.
constexpr frame_reaction answering_table[PHASE_COUNT][M_MAX + 1] = {
    /* opening   */ {T, T, I, I, E, I, I, T, T, I, I},
    /* auth      */ {T, A, T, I, E, I, I, T, T, I, I},
    /* logged in */ {T, A, D, T, E, T, T, T, T, T, T},
    /* ending    */ {X, X, X, X, X, X, X, T, T, X, X},
};
constexpr frame_reaction calling_table[PHASE_COUNT][M_MAX + 1] = {
    /* opening   */ {T, T, C, I, I, I, I, T, T, I, I},
    /* auth      */ {T, A, C, I, T, I, I, T, T, I, I},
    /* logged in */ {T, A, C, T, I, T, T, T, T, T, T},
    /* ending    */ {X, X, X, X, X, X, X, T, T, X, X},
};

std::string shown_text(int id, const char *arg) {
  return escape_for_log(id == M_PWD ? pwd_for_log(arg) : arg, 1);
}

}  // namespace

frame_reaction phase_reaction(bool calling, session_phase phase, int id) {
  if (id < 0 || id > M_MAX || phase < 0 || phase >= PHASE_COUNT) return R_IGNORE;
  return calling ? calling_table[phase][id] : answering_table[phase][id];
}

const char *phase_name(session_phase phase) {
  static const char *const names[PHASE_COUNT] = {"opening", "auth", "logged in", "ending"};
  return phase >= 0 && phase < PHASE_COUNT ? names[phase] : "?";
}

int phase_count_frame(session_state *s, int frame_bytes) {
  if (s->phase >= PHASE_LOGGED_IN) return 1;
  s->prelogin_frames++;
  s->prelogin_bytes += frame_bytes;
  if (s->prelogin_frames <= PRELOGIN_MAX_FRAMES && s->prelogin_bytes <= PRELOGIN_MAX_BYTES) return 1;
  log_message(1, "remote sent %d frames (%" PRId64 " bytes) without logging in, more than the %d frames "
              "and %" PRId64 " bytes allowed: session dropped",
              s->prelogin_frames, s->prelogin_bytes, PRELOGIN_MAX_FRAMES, PRELOGIN_MAX_BYTES);
  msg_send(s, M_ERR, "Too much traffic before login", nullptr);
  return 0;
}

bool phase_chatter_logged(session_state *s) {
  if (s->phase != PHASE_LOGGED_IN) return true;
  if (s->chatter_logged < CHATTER_LOGGED_MAX) {
    s->chatter_logged++;
    return true;
  }
  if (s->chatter_counted++ == 0)
    log_message(2, "remote keeps talking: further texts are counted, not logged");
  return false;
}

void phase_log_chatter_count(session_state *s) {
  if (s->chatter_counted > 0)
    log_message(2, "%d texts from the remote were counted without being logged", s->chatter_counted);
  s->chatter_counted = 0;
}

int phase_dispatch(session_state *s, int id, char *arg, int len, config_set *cfg) {
  if (id < 0) {
    if (phase_chatter_logged(s)) log_message(1, "zero length command from remote (must be at least 1)");
    return 1;
  }
  if (id > M_MAX) {
    if (phase_chatter_logged(s)) log_message(1, "unknown msg type from remote: %u", static_cast<unsigned>(id));
    return 1;
  }
  bool calling = s->called_node != nullptr;
  frame_reaction r = phase_reaction(calling, s->phase, id);
  // Frames that carry a session forward are always logged; what a remote
  // can repeat at will is logged only within its allowance.
  bool chatter = id == M_NUL || r == R_IGNORE || r == R_DOUBLE_PWD || r == R_CALLER_PWD;
  bool logged = !chatter || phase_chatter_logged(s);
  if (logged && r != R_DROP && log_wanted(5))
    log_message(5, "rcvd msg %s %s", msg_names[id], shown_text(id, arg).c_str());
  switch (r) {
    case R_TAKE:
      break;
    case R_IGNORE:
      if (logged)
        log_message(1, "M_%s %s login ignored: %s", msg_names[id],
                    s->phase >= PHASE_LOGGED_IN ? "after" : "before", shown_text(id, arg).c_str());
      return 1;
    case R_DROP:
      log_message(7, "M_%s ignored, the session is ending", msg_names[id]);
      return 1;
    case R_REFUSE_ADR:
      log_message(1, "second address list from the remote refused: `%s'", shown_text(id, arg).c_str());
      msg_send(s, M_ERR, "Bad address", nullptr);
      return 0;
    case R_END:
      return 0;
    case R_DOUBLE_PWD:
      if (logged) log_message(2, "Double M_PWD from remote! Ignored.");
      msg_send(s, M_NUL, "MSG Warning: double of password is received (M_PWD more one)!", nullptr);
      return 1;
    case R_CALLER_PWD:
      if (logged)
        log_message(1, "unexpected password from the remote on outgoing call: `%s'",
                    shown_text(id, arg).c_str());
      return 1;
  }
  if (id == M_ERR || id == M_BSY) s->remote_farewell = 1;
  s->chatter_quiet = logged ? 0 : 1;
  int rc = (s->handlers ? s->handlers : msg_handlers)[id](s, arg, len, cfg);
  s->chatter_quiet = 0;
  if (rc == 0) return 0;
  if (id == M_ADR && s->phase == PHASE_OPENING) s->phase = PHASE_AUTH;
  if (s->auth != 0 && s->phase < PHASE_LOGGED_IN) s->phase = PHASE_LOGGED_IN;
  return rc;
}
