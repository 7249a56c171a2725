// Standard-input mode: one answering session over the process's
// standard input and output.
#pragma once

#include <string>

struct config_set;
struct session_context;

// The remote address text: the -a value, else the first word of the
// SSH_CONNECTION value, else empty.
std::string stdin_remote_ip(const char *opt_ip, const char *ssh_connection);

// Runs the session (the caller then exits with status 0).  protected_node
// is the -f text and remote_ip the -a text (null when not given); ctx is
// what the process hands the session.
int stdin_session(config_set *cfg, const char *protected_node, const char *remote_ip,
                  const session_context &ctx);
