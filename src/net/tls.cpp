// TLS contexts, certificate checks and non-blocking I/O over the handles
// of a connection (a socket, or the two pipes of a pipe command).
#include "net/tls.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <vector>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/log.h"
#include "core/util.h"

struct tls_conn {
  SSL *ssl = nullptr;
  std::string pin;        // calling side: the pinned fingerprint, if any
  std::string host;       // calling side: the name checked
  std::string seen_pin;   // fingerprint of the certificate the peer showed
  bool pin_mismatch = false;
  // The last read found no whole record: what OpenSSL holds is only the
  // start of one, and nothing can be read until the connection brings more.
  bool read_starved = false;
  bool broken = false;    // a fatal error: no goodbye may be sent
  // Written bytes gathered into the next record, and how many of them.
  bool gather = false;
  std::vector<unsigned char> held;
  size_t held_len = 0;
  // The handle records are written to, whether it is a socket, and whether
  // the record being written has others of the same write behind it.
  int out_fd = -1;
  bool out_socket = false;
  bool more = false;
  std::vector<unsigned char> queued;  // records not yet sent, in order
  size_t queued_len = 0;
  BIO_METHOD *out_method = nullptr;  // outlives the connection's write side
};

namespace {

std::string sys_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// The first error OpenSSL queued (its root cause), or fallback; clears the queue.
std::string ssl_reason(const char *fallback) {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e) {
    const char *r = ERR_reason_error_string(e);
    if (r) {
      text = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? fallback : text;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The read buffer of a session: room for several whole records.
constexpr size_t SESSION_READ_BUFFER = 64 * 1024;

// A key file that asks for a passphrase must fail, not wait for a terminal.
int no_passphrase(char *, int, int, void *) { return 0; }

SSL_CTX *new_context(const SSL_METHOD *method) {
  SSL_CTX *ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Nothing may arrive after the handshake that a read would have to
  // answer with a write: no renegotiation, no session tickets.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Writes behave like send: a part may go, and the rest is offered again
  // from wherever the caller keeps it.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records (often several) with one read of the connection.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, SESSION_READ_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
  // AES-GCM first, the 128-bit key before the 256-bit one: as safe for
  // this use, and a quarter fewer rounds for every byte of mail.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                "TLS_CHACHA20_POLY1305_SHA256");
  return ctx;
}

SSL_CTX *server_context(const std::string &cert, const std::string &key, std::string *why) {
  SSL_CTX *ctx = new_context(TLS_server_method());
  if (!ctx) {
    *why = ssl_reason("cannot create a TLS context");
    return nullptr;
  }
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    *why = "cannot load the certificate " + cert + ": " + ssl_reason("unreadable");
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      *why = "the key " + key + " does not belong to the certificate " + cert;
      ERR_clear_error();
    } else {
      *why = "cannot load the key " + key + ": " + ssl_reason("unreadable");
    }
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    *why = "the key " + key + " does not belong to the certificate " + cert;
    ERR_clear_error();
  } else {
    return ctx;
  }
  SSL_CTX_free(ctx);
  return nullptr;
}

// What tells a renewed file from the one loaded.
file_identity stamp_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? identity_of(st) : file_identity{};
}

}  // namespace

// The answering side's context for the files last asked for.
struct tls_server_cache {
  std::mutex lock;
  std::string cert, key;
  file_identity cert_stamp, key_stamp;
  SSL_CTX *ctx = nullptr;
  // The files as they were when they last failed to load, so a broken
  // renewal is reported once and not at every connection.
  bool failed = false;
  file_identity failed_cert, failed_key;
  std::string failed_why;
};

namespace {

// A reference to the context for the configured files; nullptr with the reason.
SSL_CTX *current_server_context(tls_server_cache &cache, const std::string &cert,
                                const std::string &key, std::string *why) {
  std::lock_guard<std::mutex> hold(cache.lock);
  file_identity cs = stamp_of(cert), ks = stamp_of(key);
  bool same_files = cache.ctx && cache.cert == cert && cache.key == key;
  if (!(same_files && cs == cache.cert_stamp && ks == cache.key_stamp)) {
    bool known_failure = cache.failed && cache.cert == cert && cache.key == key &&
                         cs == cache.failed_cert && ks == cache.failed_key;
    if (!known_failure) {
      std::string reason;
      SSL_CTX *fresh = server_context(cert, key, &reason);
      if (fresh) {
        if (cache.ctx) {
          SSL_CTX_free(cache.ctx);
          if (same_files) log_message(2, "TLS: renewed certificate %s loaded", cert.c_str());
        }
        cache.ctx = fresh;
        cache.cert = cert;
        cache.key = key;
        cache.cert_stamp = cs;
        cache.key_stamp = ks;
        cache.failed = false;
      } else {
        cache.failed = true;
        cache.failed_cert = cs;
        cache.failed_key = ks;
        cache.failed_why = reason;
        if (!same_files) {
          // Other files than the loaded ones: the old context is not theirs.
          if (cache.ctx) SSL_CTX_free(cache.ctx);
          cache.ctx = nullptr;
          cache.cert = cert;
          cache.key = key;
        } else {
          log_message(1, "TLS: %s; the certificate loaded before stays in use", reason.c_str());
        }
      }
    }
    if (!cache.ctx || cache.cert != cert || cache.key != key) {
      *why = cache.failed_why;
      return nullptr;
    }
  }
  SSL_CTX_up_ref(cache.ctx);
  return cache.ctx;
}

std::string hex_fingerprint(X509 *cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    if (i) out += ':';
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// With a pin the chain does not matter (self-signed certificates are the
// rule), only the certificate the peer itself shows; a mismatch stops the
// handshake there, so the peer learns why.
int check_pin(int, X509_STORE_CTX *store) {
  SSL *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  tls_conn *c = ssl ? static_cast<tls_conn *>(SSL_get_app_data(ssl)) : nullptr;
  if (!c) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  c->seen_pin = hex_fingerprint(X509_STORE_CTX_get_current_cert(store));
  if (c->seen_pin == c->pin) return 1;
  c->pin_mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

bool is_ip_literal(const std::string &host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK || fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0);
}

// Each flight of the handshake is several small records written one by
// one, and a session's records are whole frames or gathered groups of
// them: held back for the peer's acknowledgement, the next would wait for
// its delayed ACK (some 40 ms at every turn of the conversation).
void set_nodelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Records go out through a write side of our own.  A long write is cut
// into records of 16 KiB; each sent with a system call of its own, the
// calls (and the packets of each, with the delay off) cost more than a
// copy of the records.  So every record with others of the same write
// behind it is queued here, and the last one goes out with all of them in
// one call.  What the connection does not take stays queued and counts as
// written: it is sent before anything else, and before any wait (as
// gathered writes are).
constexpr size_t RECORD_MAX = 16384;  // the most one record carries
// What the write side queues at most: a batch of the session (about
// 125 KiB) in records.
constexpr size_t QUEUE_MAX = 9 * (RECORD_MAX + 256);
// The write side's type number: one of the range left to applications,
// never asked for by type.
constexpr int OUT_BIO_TYPE = 0xc0;

ssize_t send_out(tls_conn *c, const void *buf, size_t n) {
  struct iovec iov[2] = {{c->queued.data(), c->queued_len}, {const_cast<void *>(buf), n}};
  int first = c->queued_len ? 0 : 1;
  if (!c->out_socket) return writev(c->out_fd, iov + first, 2 - first);
  struct msghdr mh {};
  mh.msg_iov = iov + first;
  mh.msg_iovlen = static_cast<size_t>(2 - first);
  return sendmsg(c->out_fd, &mh, MSG_NOSIGNAL);
}

bool queue_out(tls_conn *c, const void *buf, size_t n) {
  if (c->queued_len + n > QUEUE_MAX) return false;
  if (c->queued.empty()) c->queued.resize(QUEUE_MAX);
  memcpy(c->queued.data() + c->queued_len, buf, n);
  c->queued_len += n;
  return true;
}

int out_write(BIO *b, const char *buf, int n) {
  auto *c = static_cast<tls_conn *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t len = static_cast<size_t>(n);
  if (c->more && queue_out(c, buf, len)) return n;
  ssize_t rc = send_out(c, buf, len);
  if (rc < 0) {
    if (!BIO_sock_should_retry(-1)) return -1;
    rc = 0;
  }
  size_t sent = static_cast<size_t>(rc);
  size_t of_queue = sent < c->queued_len ? sent : c->queued_len;
  // The queue's storage exists only once something was queued.
  if (c->queued_len > 0)
    memmove(c->queued.data(), c->queued.data() + of_queue, c->queued_len - of_queue);
  c->queued_len -= of_queue;
  size_t of_buf = sent - of_queue;
  if (of_buf == len || queue_out(c, buf + of_buf, len - of_buf)) return n;
  if (of_buf > 0) return static_cast<int>(of_buf);
  BIO_set_retry_write(b);
  return -1;
}

// Sends what is queued: 1 all of it, 0 the connection takes nothing now,
// -1 with errno.
int send_queued(tls_conn *c) {
  while (c->queued_len > 0) {
    ssize_t rc = send_out(c, nullptr, 0);
    if (rc < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      c->broken = true;
      return -1;
    }
    size_t sent = static_cast<size_t>(rc);
    memmove(c->queued.data(), c->queued.data() + sent, c->queued_len - sent);
    c->queued_len -= sent;
  }
  return 1;
}

long out_ctrl(BIO *, int cmd, long, void *) {
  // OpenSSL flushes after each flight and alert; there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int out_create(BIO *b) {
  BIO_set_init(b, 1);
  return 1;
}

// The write side's methods, made for each connection and freed with it: a
// method made once for the process would be a global of its own.
BIO_METHOD *out_method() {
  BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | OUT_BIO_TYPE, "connection out");
  if (m && (BIO_meth_set_write(m, out_write) != 1 || BIO_meth_set_ctrl(m, out_ctrl) != 1 ||
            BIO_meth_set_create(m, out_create) != 1)) {
    BIO_meth_free(m);
    m = nullptr;
  }
  return m;
}

bool is_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// The handles go non-blocking here, since the handshake waits with a deadline.
bool attach(tls_conn *c, int in, int out) {
  if (!nonblocking(in) || !nonblocking(out)) return false;
  set_nodelay(out);  // fails harmlessly on a pipe
  c->out_method = out_method();
  BIO *wb = c->out_method ? BIO_new(c->out_method) : nullptr;
  if (!wb) return false;
  c->out_fd = out;
  c->out_socket = is_socket(out);
  BIO_set_data(wb, c);
  SSL_set0_wbio(c->ssl, wb);
  return SSL_set_rfd(c->ssl, in) == 1;
}

std::string failure_text(tls_conn *c, int err, int saved_errno) {
  if (c->pin_mismatch) {
    ERR_clear_error();
    return "certificate fingerprint " + (c->seen_pin.empty() ? std::string("?") : c->seen_pin) +
           " does not match the pinned one";
  }
  if (c->pin.empty() && !c->host.empty()) {
    long vr = SSL_get_verify_result(c->ssl);
    if (vr != X509_V_OK) {
      ERR_clear_error();
      return std::string("certificate not accepted: ") + X509_verify_cert_error_string(vr);
    }
  }
  if (err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return "connection closed by foreign host";
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return saved_errno ? sys_text(saved_errno) : "connection closed by foreign host";
  }
  return ssl_reason("handshake failed");
}

long long deadline_after(int timeout_seconds) {
  return now_ms() + (timeout_seconds > 0 ? timeout_seconds : 300) * 1000LL;
}

std::string not_finished_text(int timeout_seconds) {
  return "handshake not finished within " + std::to_string(timeout_seconds) + " seconds";
}

// Takes the handshake as far as it goes without waiting: 1 finished, 0 to
// wait for what *wait says, -1 failed with the reason.
int handshake_step(tls_conn *c, int in, int out, bool client, struct pollfd *wait,
                   std::string *why) {
  ERR_clear_error();
  errno = 0;
  int rc = client ? SSL_connect(c->ssl) : SSL_accept(c->ssl);
  if (rc == 1) return 1;
  int saved = errno;
  int err = SSL_get_error(c->ssl, rc);
  if (err == SSL_ERROR_WANT_WRITE) {
    *wait = {out, POLLOUT, 0};
  } else if (err == SSL_ERROR_WANT_READ) {
    *wait = {in, POLLIN, 0};
  } else {
    c->broken = true;
    *why = failure_text(c, err, saved);
    return -1;
  }
  return 0;
}

// Waits for what a step asked for, until the deadline, in slices so that a
// connection the exit handler closed is noticed.  The events seen (0 for
// none yet), or -1 with the reason.
int wait_slice(struct pollfd *p, long long deadline, std::string *why) {
  long long left = deadline - now_ms();
  if (left < 0) left = 0;
  int r = poll(p, 1, left > 1000 ? 1000 : static_cast<int>(left));
  if (r < 0 && errno != EINTR) {
    *why = sys_text(errno);
    return -1;
  }
  return r > 0 ? p->revents : 0;
}

// Runs the handshake to its end, the deadline, or a failure.
bool handshake(tls_conn *c, int in, int out, bool client, long long deadline, int timeout_seconds,
               std::string *why) {
  for (;;) {
    struct pollfd p;
    int r = handshake_step(c, in, out, client, &p, why);
    if (r != 0) return r > 0;
    if (now_ms() >= deadline) {
      *why = not_finished_text(timeout_seconds);
      return false;
    }
    int seen = wait_slice(&p, deadline, why);
    if (seen < 0) return false;
    if (seen & POLLNVAL) {
      *why = "connection closed";
      return false;
    }
  }
}

bool is_tcp(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
         (domain == AF_INET || domain == AF_INET6);
}

}  // namespace

// An answering handshake in progress.  Over TCP no TLS state is made until
// the caller's first record is whole in the socket's receive queue: a
// caller that says nothing, or stops within its ClientHello, then costs
// only what the kernel keeps.
struct tls_accepting {
  int in = -1, out = -1;
  tls_server_cache *cache = nullptr;
  std::string cert, key;
  int timeout_seconds = 0;
  long long deadline = 0;
  bool first_record = false;  // still waiting for the first record
  int need = 5;               // the record header first, then the whole record
  int waited_for = 0;         // the receive low-water mark of the last wait
  bool lowat = false;         // the low-water mark was moved
  tls_conn *c = nullptr;
};

namespace {

void restore_lowat(tls_accepting *a) {
  if (!a->lowat) return;
  int one = 1;
  setsockopt(a->in, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  a->lowat = false;
}

// 1 when the handshake should go on (the record is there, or the bytes are
// not a handshake record and OpenSSL is to say why), 0 to wait for input,
// -1 with the reason when the caller closed.  woken: the last wait
// reported input.
int first_record_step(tls_accepting *a, bool woken, std::string *why) {
  int fd = a->in;
  int woken_for = woken ? a->waited_for : 0;
  unsigned char hdr[5];
  ssize_t got = recv(fd, hdr, sizeof hdr, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) {
    *why = "connection closed by foreign host";
    return -1;
  }
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    *why = sys_text(errno);
    return -1;
  }
  if (got == 5) {
    int body = hdr[3] << 8 | hdr[4];
    // Anything but a plausible handshake record goes to OpenSSL at once.
    if (hdr[0] != 0x16 || hdr[1] != 3 || body == 0 || body > 16384 + 2048) return 1;
    a->need = 5 + body;
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued >= a->need) return 1;
  }
  // Input reported and still short of what was waited for: the caller
  // closed within the record, or the mark is not kept and waiting on
  // would spin.  OpenSSL takes it from here.
  if (woken_for == a->need) return 1;
  // The wait ends when the record is whole (or at an end), not at every
  // segment of it.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &a->need, sizeof a->need) != 0) return 1;
  a->lowat = true;
  a->waited_for = a->need;
  return 0;
}

tls_conn *start(SSL_CTX *ctx, std::string *why) {
  auto *c = new tls_conn;
  c->ssl = SSL_new(ctx);
  if (!c->ssl) {
    *why = ssl_reason("cannot create a TLS connection");
    delete c;
    return nullptr;
  }
  SSL_set_app_data(c->ssl, c);
  return c;
}

void discard(tls_conn *c) {
  if (!c) return;
  SSL_free(c->ssl);
  BIO_meth_free(c->out_method);
  delete c;
  ERR_clear_error();
}

}  // namespace

bool tls_item_prefix(const std::string &text, std::string *rest) {
  size_t n = strlen(TLS_ITEM_PREFIX);
  if (text.size() < n || strncasecmp(text.c_str(), TLS_ITEM_PREFIX, n) != 0) return false;
  if (rest) *rest = text.substr(n);
  return true;
}

bool tls_parse_fingerprint(const std::string &text, std::string *canonical) {
  std::string t = text;
  if (t.size() > 7 && strncasecmp(t.c_str(), "sha256:", 7) == 0) t.erase(0, 7);
  std::string digits;
  for (char ch : t) {
    if (ch == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(ch))) return false;
    digits += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  }
  if (digits.size() != 64) return false;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i) out += ':';
    out += digits.substr(i, 2);
  }
  *canonical = out;
  return true;
}

std::string tls_check_server_files(const std::string &cert, const std::string &key) {
  std::string why;
  SSL_CTX *ctx = server_context(cert, key, &why);
  if (!ctx) return why;
  SSL_CTX_free(ctx);
  return "";
}

tls_conn *tls_connect(int in, int out, const tls_peer_check &check, int timeout_seconds,
                      std::string *why) {
  SSL_CTX *ctx = new_context(TLS_client_method());
  if (!ctx) {
    *why = ssl_reason("cannot create a TLS context");
    return nullptr;
  }
  if (check.pin.empty() && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    *why = "cannot load the system's trusted certificates: " + ssl_reason("unknown error");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  tls_conn *c = start(ctx, why);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  if (!c) return nullptr;
  c->pin = check.pin;
  c->host = check.host;
  bool ok = attach(c, in, out);
  bool ip = is_ip_literal(check.host);
  if (ok && !ip && !check.host.empty())
    ok = SSL_set_tlsext_host_name(c->ssl, check.host.c_str()) == 1;
  if (ok && !check.pin.empty()) {
    SSL_set_verify(c->ssl, SSL_VERIFY_PEER, check_pin);
  } else if (ok) {
    SSL_set_verify(c->ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip)
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), check.host.c_str()) == 1;
    else
      ok = SSL_set1_host(c->ssl, check.host.c_str()) == 1;
  }
  if (!ok) {
    *why = ssl_reason("cannot set up the certificate check");
    discard(c);
    return nullptr;
  }
  if (!handshake(c, in, out, true, deadline_after(timeout_seconds), timeout_seconds, why)) {
    discard(c);
    return nullptr;
  }
  // The pin again on the finished handshake, whatever path the check took.
  if (!check.pin.empty()) {
    std::string fp = hex_fingerprint(SSL_get0_peer_certificate(c->ssl));
    if (fp != check.pin) {
      *why = "certificate fingerprint " + (fp.empty() ? std::string("?") : fp) +
             " does not match the pinned one";
      discard(c);
      return nullptr;
    }
  }
  return c;
}

tls_server_cache *tls_server_cache_new() { return new tls_server_cache; }

void tls_server_cache_free(tls_server_cache *cache) {
  if (!cache) return;
  if (cache->ctx) SSL_CTX_free(cache->ctx);
  delete cache;
}

namespace {

// While the handshake runs, the connection keeps only the buffers it uses:
// a read buffer of one record, and none between flights.  After it, a
// session reads whole records ahead, several at a time.
void handshake_buffers(SSL *ssl) {
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl, 0);
  SSL_set_default_read_buffer_len(ssl, 0);
}

void session_buffers(SSL *ssl) {
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_free_buffers(ssl);  // only when empty: a read buffer with bytes in it stays
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, SESSION_READ_BUFFER);
}

}  // namespace

tls_accepting *tls_accept_start(int in, int out, tls_server_cache &cache, const std::string &cert,
                                const std::string &key, int timeout_seconds) {
  auto *a = new tls_accepting;
  a->in = in;
  a->out = out;
  a->cache = &cache;
  a->cert = cert;
  a->key = key;
  a->timeout_seconds = timeout_seconds;
  a->deadline = deadline_after(timeout_seconds);
  a->first_record = is_tcp(in);
  return a;
}

long long tls_accept_deadline(const tls_accepting *a) { return a->deadline; }

int tls_accept_step(tls_accepting *a, short revents, struct pollfd *wait, tls_conn **conn,
                    std::string *why) {
  if (revents & POLLNVAL) {
    *why = "connection closed";
    return -1;
  }
  if (a->first_record) {
    int r = first_record_step(a, (revents & (POLLIN | POLLHUP | POLLERR)) != 0, why);
    if (r == 0) {
      if (now_ms() >= a->deadline) {
        *why = not_finished_text(a->timeout_seconds);
        return -1;
      }
      *wait = {a->in, POLLIN, 0};
      return 0;
    }
    restore_lowat(a);
    if (r < 0) return -1;
    a->first_record = false;
  }
  if (!a->c) {
    SSL_CTX *ctx = current_server_context(*a->cache, a->cert, a->key, why);
    if (!ctx) return -1;
    a->c = start(ctx, why);
    SSL_CTX_free(ctx);
    if (!a->c) return -1;
    handshake_buffers(a->c->ssl);
    if (!attach(a->c, a->in, a->out)) {
      *why = ssl_reason("cannot attach the connection");
      return -1;
    }
  }
  int r = handshake_step(a->c, a->in, a->out, false, wait, why);
  if (r == 0 && now_ms() >= a->deadline) {
    *why = not_finished_text(a->timeout_seconds);
    return -1;
  }
  if (r > 0) {
    session_buffers(a->c->ssl);
    *conn = a->c;
    a->c = nullptr;
  }
  return r;
}

void tls_accept_free(tls_accepting *a) {
  if (!a) return;
  restore_lowat(a);
  discard(a->c);
  delete a;
}

tls_conn *tls_accept(int in, int out, tls_server_cache &cache, const std::string &cert,
                     const std::string &key, int timeout_seconds, std::string *why) {
  tls_accepting *a = tls_accept_start(in, out, cache, cert, key, timeout_seconds);
  tls_conn *c = nullptr;
  short seen = 0;
  for (;;) {
    struct pollfd p;
    if (tls_accept_step(a, seen, &p, &c, why) != 0) break;
    int r = wait_slice(&p, a->deadline, why);
    if (r < 0) break;
    seen = static_cast<short>(r);
  }
  tls_accept_free(a);
  return c;
}

// The error queue is kept empty (every failure clears it), as SSL_get_error
// needs; clearing it before each call would cost more than the call.
ssize_t tls_read(tls_conn *c, void *buf, size_t n) {
  errno = 0;
  int rc = SSL_read(c->ssl, buf, n > INT_MAX ? INT_MAX : static_cast<int>(n));
  int saved = errno;
  if (rc > 0) {
    c->read_starved = false;
    return rc;
  }
  switch (SSL_get_error(c->ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      c->read_starved = true;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      c->broken = true;
      if (ERR_peek_error() == 0) {
        if (saved == 0) return 0;
        errno = saved;
        return -1;
      }
      [[fallthrough]];
    default:
      c->broken = true;
      log_message(1, "TLS: %s", ssl_reason("broken record stream").c_str());
      errno = EPROTO;
      return -1;
  }
}

namespace {

// One SSL_write, with the results of send.
ssize_t write_record(tls_conn *c, const void *buf, size_t n) {
  errno = 0;
  c->more = n > RECORD_MAX;
  int rc = SSL_write(c->ssl, buf, n > INT_MAX ? INT_MAX : static_cast<int>(n));
  int saved = errno;
  c->more = false;
  if (rc > 0) return rc;
  switch (SSL_get_error(c->ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      c->broken = true;
      if (ERR_peek_error() == 0) {
        errno = saved ? saved : EPIPE;
        return -1;
      }
      [[fallthrough]];
    default:
      c->broken = true;
      log_message(1, "TLS: %s", ssl_reason("broken record stream").c_str());
      errno = EPROTO;
      return -1;
  }
}

}  // namespace

int tls_flush(tls_conn *c) {
  while (c->held_len > 0) {
    // The same bytes are offered again after a refusal: the buffer stays put.
    ssize_t rc = write_record(c, c->held.data(), c->held_len);
    if (rc < 0) return errno == EAGAIN ? 0 : -1;
    size_t done = static_cast<size_t>(rc);
    memmove(c->held.data(), c->held.data() + done, c->held_len - done);
    c->held_len -= done;
  }
  return send_queued(c);
}

bool tls_unflushed(const tls_conn *c) { return c->held_len > 0 || c->queued_len > 0; }

void tls_gather(tls_conn *c, bool on) { c->gather = on; }

ssize_t tls_write(tls_conn *c, const void *buf, size_t n) {
  if (!c->gather && c->held_len == 0) return write_record(c, buf, n);
  if (c->held_len > 0 && (c->held_len + n > RECORD_MAX || !c->gather)) {
    int r = tls_flush(c);
    if (r <= 0) {
      if (r == 0) errno = EAGAIN;
      return -1;
    }
  }
  if (c->gather && c->held_len + n <= RECORD_MAX) {
    if (c->held.empty()) c->held.resize(RECORD_MAX);
    memcpy(c->held.data() + c->held_len, buf, n);
    c->held_len += n;
    return static_cast<ssize_t>(n);
  }
  return write_record(c, buf, n);
}

bool tls_pending(const tls_conn *c) {
  if (SSL_pending(c->ssl) > 0) return true;
  return !c->read_starved && SSL_has_pending(c->ssl);
}

std::string tls_describe(const tls_conn *c) {
  std::string text = std::string(SSL_get_version(c->ssl)) + ", " + SSL_get_cipher_name(c->ssl);
  if (!c->pin.empty())
    text += ", certificate matches the pinned fingerprint";
  else if (!c->host.empty())
    text += ", certificate verified for " + c->host;
  return text;
}

void tls_close(tls_conn *c) {
  if (!c) return;
  if (!c->broken) {
    ERR_clear_error();
    if (tls_flush(c) >= 0) SSL_shutdown(c->ssl);
  }
  discard(c);
}
