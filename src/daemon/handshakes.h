// The answering side's TLS handshakes, all in one thread that waits on
// them together.  A session starts only once its handshake is complete:
// a caller that stalls its handshake holds no session thread, no stack and
// no memory arena of a thread of its own, only the handshake's state.
#pragma once

#include <functional>
#include <string>

struct process_state;
struct handshake_queue;
handshake_queue *handshake_queue_new();
struct tls_accepting;
struct tls_conn;

// Called in the handshake thread when a handshake ends: with the
// connection, or with null and the reason ("" when the process ends).  It
// must not wait for anything.
using handshake_done = std::function<void(tls_conn *conn, const std::string &why)>;

// Runs the handshake a until it ends, its deadline passes, or the process
// ends; then done is called, once.  false when the handshake thread could
// not be started: a and done are then the caller's still.
bool handshake_add(process_state &ps, tls_accepting *a, const handshake_done &done);
