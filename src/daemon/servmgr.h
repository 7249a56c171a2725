// The server manager: listens on every configured address and answers each
// connection with a session of its own thread.
#pragma once

// Runs until shutdown or a fatal socket error; clears pidsmgr and sets
// thread_done_event when it ends.
void servmgr();
