// One answering session on standard input and output, for an inet-style
// superserver or an SSH forced command.
#include "session/stdin_session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "core/addr.h"
#include "core/log.h"
#include "session/session.h"

std::string stdin_remote_ip(const char *opt_ip, const char *ssh_connection) {
  if (opt_ip) return opt_ip;
  if (!ssh_connection) return "";
  std::string v = ssh_connection;
  size_t sp = v.find(' ');
  if (sp != std::string::npos) v.resize(sp);
  return v;
}

static bool same_file(int a, int b) {
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int stdin_session(config_set *cfg, const char *protected_node, const char *remote_ip,
                  const session_context &ctx) {
  fido_addr protected_addr{};
  bool have_protected = false;
  if (protected_node) {
    if (fido_addr_parse(protected_node, &protected_addr, &cfg->domains)) {
      fido_addr_complete(&protected_addr, cfg->address.data(), static_cast<int>(cfg->address.size()),
                         &cfg->domains);
      char buf[128];
      fido_addr_format(buf, &protected_addr, 0);
      log_message(3, "Session with %s", buf);
      have_protected = true;
    } else {
      log_message(1, "`%s' cannot be parsed as a Fido-style address", protected_node);
    }
  }
  std::string ip = stdin_remote_ip(remote_ip, getenv("SSH_CONNECTION"));
  // The session gets its own copies of the standard handles; the standard
  // handles themselves go to the null device so that nothing stray (a
  // library message, a console log line) can reach the peer.
  int in = fcntl(0, F_DUPFD_CLOEXEC, 3);
  int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0) {
    log_message(1, "cannot duplicate standard handles: %s", strerror(errno));
    return 0;
  }
  // Standard error is left alone unless it is the connection too, as an
  // inet-style superserver hands it over; then an error text written there
  // would land in the middle of the peer's frames.
  bool err_is_conn = same_file(2, in) || same_file(2, out);
  int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul >= 0) {
    dup2(nul, 0);
    dup2(nul, 1);
    if (err_is_conn) dup2(nul, 2);
    if (nul > 2) close(nul);
  }
  session_run(in, out, nullptr, have_protected ? &protected_addr : nullptr, nullptr, nullptr,
              ip.empty() ? nullptr : ip.c_str(), cfg, nullptr, ctx);
  close(out);
  if (in != out) close(in);
  return 0;
}
