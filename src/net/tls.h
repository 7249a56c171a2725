// TLS beneath the session protocol: the frames of a session travel
// unchanged inside it.  The answering side presents the certificate and key
// of the configuration; the calling side checks the certificate it gets,
// either against the system's trust store and the host name it dialled, or
// against a pinned SHA-256 fingerprint (most systems use self-signed
// certificates).  Everything here is non-blocking: the handshake runs with
// a deadline, reads and writes behave like recv and send on a non-blocking
// socket.
#pragma once

#include <poll.h>
#include <string>
#include <sys/types.h>

// The port of TLS listen addresses and TLS host-list items without one.
inline constexpr const char *QUORX_TLS_DEFAULT_PORT = "24553";

// The prefix of a listen address or host-list item that says TLS.
inline constexpr const char *TLS_ITEM_PREFIX = "tls://";

// True when text begins with the TLS prefix (any case); *rest is what follows.
bool tls_item_prefix(const std::string &text, std::string *rest);

// A pinned fingerprint: 64 hexadecimal digits, with or without colons,
// optionally after "sha256:" (so the output of `openssl x509 -fingerprint
// -sha256` can be pasted).  The canonical form is upper case with colons.
bool tls_parse_fingerprint(const std::string &text, std::string *canonical);

// "" when the certificate chain and the key load and belong together,
// else the reason.
std::string tls_check_server_files(const std::string &cert, const std::string &key);

struct tls_conn;

// What the calling side checks.
struct tls_peer_check {
  std::string host;  // the name (or address) dialled; certificates must name it
  std::string pin;   // canonical fingerprint; when set, only the pin counts
};

// Handshakes on connected handles (in and out are the same for a socket).
// nullptr on failure with the reason in *why; nothing is logged here.
tls_conn *tls_connect(int in, int out, const tls_peer_check &check, int timeout_seconds,
                      std::string *why);

// The answering side's certificate and key as loaded, shared by the
// handshakes that are given it (a process keeps one for all its sessions,
// across configuration reloads); thread-safe.
struct tls_server_cache;
tls_server_cache *tls_server_cache_new();
void tls_server_cache_free(tls_server_cache *cache);

// The answering side, with the certificate and key files of the
// configuration, waiting for the handshake to end.  Renewed files are picked up by the next handshake given
// the same cache; when they do not load, the ones loaded before stay in use
// and the reason is logged once.
tls_conn *tls_accept(int in, int out, tls_server_cache &cache, const std::string &cert,
                     const std::string &key, int timeout_seconds, std::string *why);

// The answering side's handshake in steps, for a thread that runs many at
// once and waits on all of them together.  The deadline runs from the
// start.  A step takes the handshake as far as it goes without waiting;
// revents are the events of the last wait on *wait (0 before the first,
// or when the wait ended without any): 1 finished, with the connection in
// *conn; 0 wait for *wait (until the deadline, then step again); -1 failed
// with the reason in *why (nothing is logged).  Free it in any case.
struct tls_accepting;
tls_accepting *tls_accept_start(int in, int out, tls_server_cache &cache, const std::string &cert,
                                const std::string &key, int timeout_seconds);
int tls_accept_step(tls_accepting *a, short revents, struct pollfd *wait, tls_conn **conn,
                    std::string *why);
long long tls_accept_deadline(const tls_accepting *a);  // CLOCK_MONOTONIC, in ms
void tls_accept_free(tls_accepting *a);

// Like recv and send on a non-blocking socket: bytes moved, 0 when the peer
// closed (read), or -1 with errno (EAGAIN when nothing can move now,
// EPROTO for a broken TLS stream, whose reason is logged).
//
// A write refused with EAGAIN must be offered again with the same bytes
// (as an output buffer that keeps what is still to be sent does).  A write
// longer than a record may be taken with some of its records still queued
// for the connection: tls_flush sends them, and must be called before the
// caller waits for anything.
ssize_t tls_read(tls_conn *c, void *buf, size_t n);
ssize_t tls_write(tls_conn *c, const void *buf, size_t n);

// With gathering on, writes smaller than a record are gathered and go out
// as whole records (each record costs a cipher pass, its overhead and a
// system call): a write may then be taken without being sent yet, and the
// caller must send what is held with tls_flush before it waits for
// anything.  Off (the default), every write goes out as it comes.
void tls_gather(tls_conn *c, bool on);

// Sends what writes left held or queued: 1 when nothing is left any more,
// 0 when the connection takes nothing now, -1 with errno.
int tls_flush(tls_conn *c);
bool tls_unflushed(const tls_conn *c);

// Whether bytes can be read without new data from the connection.
bool tls_pending(const tls_conn *c);

// Protocol, cipher and how the peer was checked, for the log.
std::string tls_describe(const tls_conn *c);

// Says goodbye to the peer (without waiting for its answer) and frees.
void tls_close(tls_conn *c);
