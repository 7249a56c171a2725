// Checks of a configuration that read_config leaves to a run: whether the
// log file can be written and whether the passwords file is kept private.
// Used by -n and --check, which must tell a sysop before the daemon runs.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "core/log.h"
#include "core/util.h"

namespace {

// 1 when the log file can be appended to (or created), else 0 after the
// message.  Nothing is written and nothing is created.
int check_log_file(const std::string &path) {
  if (path.empty()) return 1;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  int err = errno;
  if (err == ENOENT) {
    std::string dir = dir_of(path);
    if (access(dir.c_str(), W_OK | X_OK) == 0) return 1;
    err = errno;
    config_notice("log file %s cannot be created: %s: %s", path.c_str(), dir.c_str(),
                strerror(err));
    return 0;
  }
  config_notice("log file %s cannot be opened: %s", path.c_str(), strerror(err));
  return 0;
}

void check_passwords_file(const std::string &path) {
  if (path.empty()) return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;  // read_config has said why
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    config_notice("warning: passwords file %s is readable by group or others (mode %04o)",
                path.c_str(), (unsigned)(st.st_mode & 07777));
}

}  // namespace

int config_check_files(const config_set *config) {
  int ok = 1;
  std::string log = config->log;
  if (log.empty()) {
    const char *env = getenv("QUORV_LOG");
    if (env) log = env;
  }
  if (!check_log_file(log)) ok = 0;
  check_passwords_file(config->passwords);
  return ok;
}
