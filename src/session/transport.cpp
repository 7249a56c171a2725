// The transports under a session: a plain socket or the two ends of a
// pipe pair, and TLS over either.
#include "session/transport.h"

#include "net/tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// The loop hands the kernel whole frames or gathered batches of them, never
// a byte at a time; held back for the peer's acknowledgement, a file's first
// data frame after its M_FILE waited for a delayed ACK, some 40 ms per file.
plain_transport::plain_transport(int in, int out, bool pipe) : in_(in), out_(out), pipe_(pipe) {
  if (!pipe_) {
    int on = 1;
    setsockopt(out_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly off TCP
  }
}

ssize_t plain_transport::read(void *buf, size_t len) {
  if (pipe_) return ::read(in_, buf, len);
  return ::recv(in_, buf, len, MSG_DONTWAIT);
}

ssize_t plain_transport::read2(void *a, size_t alen, void *b, size_t blen) {
  if (pipe_ || blen == 0) return read(a, alen);
  struct iovec iov[2] = {{a, alen}, {b, blen}};
  struct msghdr mh {};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  return ::recvmsg(in_, &mh, MSG_DONTWAIT);
}

ssize_t plain_transport::write(const void *buf, size_t len) {
  if (pipe_) return ::write(out_, buf, len);
  return ::send(out_, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool plain_transport::input_pending() {
  int n = 0;
  return ioctl(in_, FIONREAD, &n) == 0 && n > 0;
}

ssize_t tls_transport::read(void *buf, size_t len) { return tls_read(c_, buf, len); }

ssize_t tls_transport::write(const void *buf, size_t len) { return tls_write(c_, buf, len); }

bool tls_transport::has_buffered() const { return tls_pending(c_); }

bool tls_transport::unflushed() const { return tls_unflushed(c_); }

int tls_transport::flush() { return tls_flush(c_); }

void tls_transport::gather_writes(bool on) { tls_gather(c_, on); }

std::string tls_transport::describe() const { return tls_describe(c_); }

bool tls_transport::input_pending() {
  if (tls_pending(c_)) return true;
  int n = 0;
  return ioctl(in_, FIONREAD, &n) == 0 && n > 0;
}
