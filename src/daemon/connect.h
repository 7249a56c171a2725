// Connecting a socket with a bound on the time it may take.
#pragma once

#include <sys/socket.h>

#include <atomic>

// Connects fd to addr. With timeout_seconds above 0 the attempt is given up
// after that many seconds (error ETIMEDOUT); with 0 it lasts as long as the
// system's own connect. The wait also ends when stop is set (the process
// starts exiting; error EINTR). Returns 0, or -1 with errno set. The
// socket's blocking mode is left as it was.
int connect_bounded(int fd, const struct sockaddr *addr, socklen_t len, int timeout_seconds,
                    const std::atomic<int> &stop);
