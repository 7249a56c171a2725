// The client manager: finds the nodes with something waiting and calls
// them, each call in a thread of its own.
#pragma once

// Runs until shutdown, or in poll mode until nothing is left to call. Ends
// the process itself unless the server manager runs too.
void clientmgr();
