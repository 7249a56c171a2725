// The server manager: listens on every configured address and answers each
// connection with a session of its own thread.
#pragma once

// Runs until shutdown or a fatal socket error; clears pidsmgr and sets
// thread_done_event when it ends.  Returns false when it ended on an error
// (a listener that cannot be opened at start-up, a failed wait) rather
// than on a shutdown.
struct process_state;
bool servmgr(process_state &ps);

// Ends the server manager's wait at once, so that it runs its reload check.
// Safe from any thread.
void servmgr_wake(process_state &ps);
