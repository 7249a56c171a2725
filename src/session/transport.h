// The connection under a session: the bytes of the stream go through it
// and nothing else does.  A plain socket or a pair of pipes is one kind;
// a layer that enciphers the whole connection (and may need to write
// while the session only reads, or read while it only writes) is another.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

class session_transport {
 public:
  virtual ~session_transport() = default;
  // As read(2)/write(2): bytes moved, 0 at the end of the stream (read),
  // -1 with errno set (EAGAIN when nothing can move now).  Never waits.
  virtual ssize_t read(void *buf, size_t len) = 0;
  virtual ssize_t write(const void *buf, size_t len) = 0;
  // Reads into two buffers at once (the bytes wanted and the room behind
  // them); a transport that cannot fills only the first.
  virtual ssize_t read2(void *a, size_t alen, void *b, size_t blen) {
    (void)b;
    (void)blen;
    return read(a, alen);
  }
  // Whether bytes can be read without waiting for the descriptor: held
  // inside the transport, or waiting in the kernel.
  virtual bool input_pending() = 0;
  // Bytes held inside the transport itself (a poll of the descriptor
  // would not show them).
  virtual bool has_buffered() const { return false; }
  // Written bytes the transport holds back (TLS gathers small writes into
  // whole records) and sending them: 1 nothing held any more, 0 nothing
  // can move now, -1 with errno.  What is held must go before any wait.
  virtual bool unflushed() const { return false; }
  virtual int flush() { return 1; }
  // Lets writes be held back and gathered (only a transport with records
  // does so); whoever turns it on sends what is held before each wait.
  virtual void gather_writes(bool on) { (void)on; }
  // Whether a write moves at most one record, so that a short one says
  // nothing of the room left (as it does for a socket).
  virtual bool record_writes() const { return false; }
  // What protects the connection, for the log; "" for nothing.
  virtual std::string describe() const { return ""; }
  // Descriptors to wait on, and what the transport itself needs from them
  // on top of what the session wants: a handshake or renegotiation may
  // have to write while the session only reads, or read while it writes.
  virtual int fd_in() const = 0;
  virtual int fd_out() const = 0;
  virtual bool wants_read() const { return false; }
  virtual bool wants_write() const { return false; }
  // Pipes have no readiness wait of their own and no socket address.
  virtual bool is_pipe() const = 0;
  // Names for the log lines of failed reads and writes.
  virtual const char *read_name() const { return is_pipe() ? "read" : "recv"; }
  virtual const char *write_name() const { return is_pipe() ? "write" : "send"; }
};

// A socket (the same descriptor both ways) or two pipe ends, non-blocking.
class plain_transport : public session_transport {
 public:
  plain_transport(int in, int out, bool pipe);
  ssize_t read(void *buf, size_t len) override;
  ssize_t write(const void *buf, size_t len) override;
  ssize_t read2(void *a, size_t alen, void *b, size_t blen) override;
  bool input_pending() override;
  int fd_in() const override { return in_; }
  int fd_out() const override { return out_; }
  bool is_pipe() const override { return pipe_; }

 private:
  int in_, out_;
  bool pipe_;
};

struct tls_conn;

// TLS over a socket or a pipe pair: the frames travel unchanged inside it.
// It reads whole records and may hold bytes a poll of the descriptor does
// not show.
class tls_transport : public session_transport {
 public:
  tls_transport(tls_conn *c, int in, int out, bool pipe) : c_(c), in_(in), out_(out), pipe_(pipe) {}
  ssize_t read(void *buf, size_t len) override;
  ssize_t write(const void *buf, size_t len) override;
  bool input_pending() override;
  bool has_buffered() const override;
  bool unflushed() const override;
  int flush() override;
  void gather_writes(bool on) override;
  bool record_writes() const override { return true; }
  std::string describe() const override;
  int fd_in() const override { return in_; }
  int fd_out() const override { return out_; }
  bool is_pipe() const override { return pipe_; }

 private:
  tls_conn *c_;
  int in_, out_;
  bool pipe_;
};
