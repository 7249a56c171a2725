// Receiving files: answers the remote's offers (skip masks, already have,
// refuse, resume by M_GET), handles the end of its batch and keeps the
// link status (.stc) files of ND mode.
#pragma once

struct session_state;
struct config_set;
struct fido_addr;
struct skip_entry;

int recv_FILE(session_state *s, char *args, int args_len, config_set *cfg);
int recv_EOB(session_state *s, char *args, int args_len, config_set *cfg);

// Closes a half-received file; partial packets and empty partials go,
// other partials stay for resumption.
void rx_interrupted(session_state *s, config_set *cfg);

// The first skip entry that refuses s->rx, or null.
const skip_entry *skip_mask_find(session_state *s, config_set *cfg);

// Writes the link status file of addr (text not empty) or removes it
// (text empty).  1 on success, 0 on failure.
int ND_set_status(const char *text, const fido_addr *addr, session_state *s, config_set *cfg);

// Data frame for s->rx (the receive path of the session loop): writes the
// payload (decompressing when a method is in force), completes the file
// when it reaches its size and queues M_GOT.  1 to go on, 0 to end the
// session.
int recv_data_block(session_state *s, const char *data, int len, config_set *cfg);

// Received files wait in s->rx_unsynced until their data is on disk; this
// syncs them, places them in the inbound and queues their M_GOTs.  0 ends
// the session (M_ERR queued; the pairs stay).
int flush_received(session_state *s, config_set *cfg);
// Called by the session loop between reads: flushes when no input waits
// (the burst is over) or the oldest waiting file has waited too long.
int rx_sync_point(session_state *s, bool input_waiting, config_set *cfg);

// The session waits longer than a pause in a stream: the bytes gathered
// for the file being received go to it (0 ends the session, M_ERR queued).
int rx_gathered_out(session_state *s, config_set *cfg);
// The session has waited a while: the gathering memory is given back, and
// the file being received is made resumable.
void rx_gather_idle(session_state *s);
// True when rx_gather_idle has something to do after a short wait.
bool rx_idle_work(const session_state *s);
