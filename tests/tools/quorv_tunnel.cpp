// Test driver: connects to a proxy or SOCKS server on loopback, sets up the
// tunnel to a target and then runs a command with the tunnelled socket as
// its standard input and output (for instance the calling-side session
// driver), so end-to-end tests can run real sessions through real proxies.
//
//   quorv_tunnel [-p proxy] [-s socks] [-t timeout] [-l logfile] host port -- command...
//
// Exit status: the command's, or 3 when the tunnel cannot be set up, 2 on a
// usage error.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "net/resolve.h"
#include "net/tunnel.h"

static int usage() {
  fprintf(stderr, "usage: quorv_tunnel [-p proxy] [-s socks] [-t timeout] [-l log] host port -- command...\n");
  return 2;
}

int main(int argc, char **argv) {
  tunnel_params params;
  params.timeout = 20;
  params.oport = "24554";
  const char *logfile = nullptr;
  int c;
  while ((c = getopt(argc, argv, "+p:s:t:l:")) != -1) {
    switch (c) {
    case 'p':
      params.proxy = optarg;
      break;
    case 's':
      params.socks = optarg;
      break;
    case 't':
      params.timeout = atoi(optarg);
      break;
    case 'l':
      logfile = optarg;
      break;
    default:
      return usage();
    }
  }
  if (argc - optind < 4 || strcmp(argv[optind + 2], "--") != 0)
    return usage();
  const char *host = argv[optind], *port = argv[optind + 1];
  char **command = argv + optind + 3;
  log_configure(12, -1, logfile, nullptr);

  bool socks = params.proxy.empty();
  addrinfo_holder list;
  tunnel_hop hop;
  if (tunnel_resolve_hop(socks ? params.socks.c_str() : params.proxy.c_str(), socks, 0, &list, &hop))
    return 3;
  int fd = -1;
  for (addrinfo *ai = list.get(); ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    fprintf(stderr, "quorv_tunnel: cannot connect to %s: %s\n", hop.host.c_str(), strerror(errno));
    return 3;
  }
  if (tunnel_setup(fd, host, port, params) != 0) {
    fprintf(stderr, "quorv_tunnel: tunnel failed: %s\n", strerror(errno));
    return 3;
  }
  if (dup2(fd, 0) < 0 || dup2(fd, 1) < 0)
    return 3;
  close(fd);
  execv(command[0], command);
  fprintf(stderr, "quorv_tunnel: cannot run %s: %s\n", command[0], strerror(errno));
  return 3;
}
