// Runs a tunnel set-up against a canned reply: the reply bytes wait in a
// socketpair whose far end is then shut for writing, so every read ends
// at once (with data or end of stream) and the requests we send are taken
// by the far end's buffer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/tunnel.h"

inline int tunnel_against(std::string_view reply, const tunnel_params &params,
                          const char *host = "127.0.0.1") {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    perror("socketpair");
    abort();
  }
  int size = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  size_t done = 0;
  while (done < reply.size()) {
    ssize_t n = send(sv[1], reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      perror("send");
      abort();
    }
    done += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);
  int rc = tunnel_setup(sv[0], host, "24554", params);
  close(sv[0]);
  close(sv[1]);
  return rc;
}
