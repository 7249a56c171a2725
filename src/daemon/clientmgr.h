// The client manager: finds the nodes with something waiting and calls
// them, each call in a thread of its own.
#pragma once

// Runs until shutdown, or in poll mode until nothing is left to call. Ends
// the process itself unless the server manager runs too.
struct process_state;
void clientmgr(process_state &ps);

// Exit statuses of a poll run (-p) besides 0 (everything queued went
// through) and 1 (a fatal error).
constexpr int poll_status_failed = 2;   // a call or a session failed
constexpr int poll_status_waiting = 3;  // nothing failed, but nodes busy or on hold still have mail
