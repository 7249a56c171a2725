// The answering side's challenge, drawn from the session it belongs to.
#include "session/digest.h"
#include "session/session.h"

cram_challenge_t cram_make_challenge(const session_state *s)
{
    // The raw record is only a source of per-session variety; its bytes
    // need not mean anything.
    return cram_make_challenge_from(s, sizeof *s, s->peer_host, s->accept_random);
}
