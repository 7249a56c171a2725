// Frames on the wire and the queue of outgoing command frames.
//
// Header: 16 bits big-endian; bit 15 set for a command frame, bits 14-0
// the payload length.  A command payload is the id byte and the argument
// text.  Command frames are queued (and enciphered, when the cipher is on)
// at the moment they are built, so they leave in exactly that order.
#pragma once

#include "session/session.h"

// Queues one command frame carrying text1 followed by text2 (null = empty);
// texts longer than one frame can carry are cut to fit.
void msg_send(session_state *s, int id, const char *text1, const char *text2);

// Formats into 340 bytes (cut to 339 characters) and queues it.
void msg_send_fmt(session_state *s, int id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// One step of the sender: writes pending output, or fills the output buffer
// from the queue, or builds one data frame.
//   0: fatal, end the session; 1: progress or nothing to do;
//   2: the output would block or the peer took nothing.
int send_next(session_state *s, config_set *cfg);

// Fills the empty output buffer from the queue, or else with the next data
// frame when one is due.  0: fatal, the session ends.
int frames_fill(session_state *s, config_set *cfg);

// Marks n bytes of the output buffer as gone to the peer.
void output_advance(session_state *s, size_t n);

// The connection of a session (a plain one over its handles if none was set).
session_transport *transport_of(session_state *s);

// Whether the transport holds written bytes back (TLS gathers small writes
// into records), and sending them; results as send_next.  What is held
// must go out before the loop waits.
bool output_held(const session_state *s);
int send_flush(session_state *s);

// Whether bytes from the peer wait to be read, read ahead or in the socket.
bool input_waiting(const session_state *s);

// Logs and records the send error held back in held_send_error, if any.
void report_held_send_error(session_state *s);

// Text shown instead of a plain password in log lines.
const char *pwd_for_log(const char *text);

// Progress line on the console ("%-20.20s %3.0f%%\r").
void show_progress(const char *net_name, int64_t pos, int64_t size);
