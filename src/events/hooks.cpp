// Connects the seams of the session code to the event module.
// Kept apart so that code using only the event operations does not pull in
// the session loop.
#include "events/events.h"
#include "session/session.h"

namespace {

void hook_run_delayed(session_state *s, config_set *) { evt_run_delayed(&s->event_list); }

void hook_parse_response(session_state *s, const char *path, config_set *cfg) {
  s->queue = parse_response(s->queue, path, 1, s, cfg);
}

}  // namespace

void events_install_hooks() {
  session_evt_run_delayed_hook = hook_run_delayed;
  session_parse_response_hook = hook_parse_response;
}
