// Test driver: runs the calling side of one session for a node of a
// configuration over descriptors it inherited (a socketpair end, or a
// pair of pipes), so end-to-end tests can talk to a real `quorv -i`.
//
//   quorv_call [-m] [-r] [-t] [-b bytes] [-a ip] [-h host] [-i infd] [-o outfd] config node
//
// -m / -r as for the daemon (no CRAM-MD5 / no cipher), -a the numeric
// remote address to assume, -h the host name dialled; -t starts TLS first,
// checked as for a call of the node, and -b makes the socket's send buffer
// that small, so the session meets a full socket often.  The session's log
// goes where the configuration says.  Exit status 0 when the session ran,
// 2 on a usage or set-up error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "net/tls.h"
#include "outbound/bsy.h"
#include "platform/thread.h"
#include "session/session.h"

static int usage() {
  fprintf(stderr, "usage: quorv_call [-m] [-r] [-t] [-b bytes] [-a ip] [-h host] [-i infd] [-o outfd] "
                  "config node\n");
  return 2;
}

int main(int argc, char **argv) {
  const char *ip = nullptr, *host = nullptr;
  int in = 0, out = 1, sndbuf = 0;
  bool tls = false;
  session_context ctx;
  int c;
  while ((c = getopt(argc, argv, "mrtb:a:h:i:o:")) != -1) {
    switch (c) {
      case 't': tls = true; break;
      case 'b': sndbuf = atoi(optarg); break;
      case 'm': ctx.no_md5 = ctx.no_crypt = true; break;
      case 'r': ctx.no_crypt = true; break;
      case 'a': ip = optarg; break;
      case 'h': host = optarg; break;
      case 'i': in = atoi(optarg); break;
      case 'o': out = atoi(optarg); break;
      default: return usage();
    }
  }
  if (argc - optind != 2) return usage();
  signal(SIGPIPE, SIG_IGN);
  create_process_locks();
  config_set *cfg = read_config(argv[optind]);
  if (!cfg) {
    fprintf(stderr, "quorv_call: cannot read %s\n", argv[optind]);
    return 2;
  }
  log_configure(cfg->loglevel, 0, cfg->log.c_str(), &cfg->nolog);
  bsy_init();
  fido_addr a;
  if (!fido_addr_parse(argv[optind + 1], &a, &cfg->domains)) {
    fprintf(stderr, "quorv_call: bad address %s\n", argv[optind + 1]);
    config_release(cfg);
    return 2;
  }
  fido_addr_complete(&a, cfg->address.data(), static_cast<int>(cfg->address.size()), &cfg->domains);
  node_entry *node = find_node(&a, cfg);
  if (!node) {
    fprintf(stderr, "quorv_call: no node %s in the configuration\n", argv[optind + 1]);
    config_release(cfg);
    return 2;
  }
  if (sndbuf > 0) setsockopt(out, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  tls_conn *conn = nullptr;
  if (tls) {
    tls_peer_check check;
    check.host = host ? host : "";
    check.pin = node->tls_pin;
    std::string why;
    conn = tls_connect(in, out, check, cfg->timeout, &why);
    if (!conn) {
      fprintf(stderr, "quorv_call: TLS failed: %s\n", why.c_str());
      config_release(cfg);
      return 2;
    }
  }
  session_run(in, out, node, nullptr, host, nullptr, ip, cfg, conn, ctx);
  tls_close(conn);
  config_release(cfg);
  return 0;
}
