// The answering side's challenge, drawn from the session it belongs to.
#include "session/digest.h"
#include "session/session.h"

cram_challenge_t cram_make_challenge(const session_state *s)
{
    // The record is only a source of per-session variety, which its
    // address gives (the kernel's random bytes make the challenge
    // unguessable); hashing the whole record cost more than the rest of
    // the greeting.
    const void *self = s;
    return cram_make_challenge_from(&self, sizeof self, s->peer_host, s->accept_random);
}
