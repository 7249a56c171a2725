// Starting an external command with pipes on its standard handles, the
// transport of nodes reached through a pipe command.
#pragma once

#include <sys/types.h>

// Starts the command with a pipe on each standard handle whose out pointer
// is given: *in_w receives the write end of the child's standard input,
// *out_r and *err_r the read ends of its standard output and error. Handles
// not asked for are left as the daemon's own. Every end kept by the daemon
// is close-on-exec. Returns the child's process id, or -1 (nothing left
// open). The caller reaps the child (wait_child).
pid_t spawn_piped(const char *cmd, int *in_w, int *out_r, int *err_r);

// Waits for a child started by spawn_piped: up to grace_seconds for it to
// end by itself, then asks it to stop (SIGTERM) and finally kills it, so no
// zombie and no orphaned transport is left behind. Returns its exit status
// as waitpid reports it, or -1.
int wait_child(pid_t pid, int grace_seconds);
