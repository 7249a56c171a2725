// The service commands of -t and the start of the program as an installed
// service.  A service is an entry in the registry (registry.cpp) holding
// the command line that starts it; starting runs that command line detached
// from the terminal, and a started instance registers itself under its name
// once it can take stop requests, so "running" is always a live process.
#include "service/commands.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "core/optscan.h"
#include "service/registry.h"

const char *const default_service_name = "quorv-service";

namespace {

// How long a starting instance may take to register itself, and a stopping
// one to end (its exit handler alone may wait several seconds for hung
// sessions).
constexpr int kStartWaitSeconds = 60;
constexpr int kStopWaitSeconds = 60;

// How a command talks: on the console, quiet (errors become fatal lines),
// or not at all (the stop inside an uninstall). Made by the command and
// handed down to every step of it.
enum voice { LOUD, QUIET, SILENT };

struct speaker {
  voice v;

  // The line end of the texts that end in %s.
  const char *tail() const { return v == LOUD ? "\n" : ""; }

  void __attribute__((format(printf, 2, 3))) say(const char *fmt, ...) const {
    if (v != LOUD) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_message(-1, "%s", text);
  }

  void __attribute__((format(printf, 2, 3))) fail(const char *fmt, ...) const {
    if (v == SILENT) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (v == LOUD) {
      log_message(-1, "%s", text);
      return;
    }
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';  // a log line ends itself
    log_message(0, "%s", text);
  }
};

void pause_a_little() {
  struct timespec ts = {0, 50 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

std::string program_path(const char *argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, (size_t)n);
  if (argv0 && realpath(argv0, buf)) return buf;
  return "";
}

std::string quote_word(const std::string &w) {
  if (w.empty() || w.find(' ') != std::string::npos) return "\"" + w + "\"";
  return w;
}

// Runs the stored command line and waits until the new instance has
// registered itself.  An instance that ends first (a bad configuration, say)
// or never registers has not started.
bool start_instance(const std::string &name, const service_entry &entry) {
  pid_t pid = spawn_detached(split_command_line(entry.command));
  if (pid < 0) return false;
  for (int i = 0; i < kStartWaitSeconds * 20; i++) {
    if (service_instance(name) != 0) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    pause_a_little();
  }
  // Not registered, so no service command could ever stop it.
  kill(pid, SIGTERM);
  return false;
}

bool wait_gone(const std::string &name) {
  for (int i = 0; i < kStopWaitSeconds * 20; i++) {
    if (service_instance(name) == 0) return true;
    pause_a_little();
  }
  return false;
}

// Sends the request and waits for the instance to end.  1 when it is gone.
bool end_instance(const std::string &name, pid_t pid, int sig) {
  if (pid < 0) return false;
  if (kill(pid, sig) != 0 && errno != ESRCH) return false;
  if (!wait_gone(name)) return false;
  service_lock_prune(name);
  return true;
}

std::vector<std::string> targets(const std::string &name) {
  if (is_all_services(name)) return registry_list();
  return {name};
}

bool start_one(const speaker &sp, const std::string &name) {
  if (service_instance(name) != 0) {
    sp.say("'%s': already started\n", name.c_str());
    return true;
  }
  service_entry entry;
  if (registry_read(name, &entry) && start_instance(name, entry)) {
    sp.say("'%s': started\n", name.c_str());
    return true;
  }
  sp.fail("'%s': starting failed!\n", name.c_str());
  return false;
}

bool stop_one(const speaker &sp, const std::string &name) {
  pid_t pid = service_instance(name);
  if (pid == 0) {
    service_lock_prune(name);
    sp.say("'%s': %s\n", name.c_str(), "already stopped");
    return true;
  }
  if (!end_instance(name, pid, service_stop_signal)) {
    sp.fail("'%s': stopping failed!\n", name.c_str());
    return false;
  }
  sp.say("'%s': %s\n", name.c_str(), "stopped");
  return true;
}

bool restart_one(const speaker &sp, const std::string &name) {
  pid_t pid = service_instance(name);
  if (pid == 0) {
    sp.say("'%s': already stopped\n", name.c_str());
    return true;
  }
  // Without an entry there is nothing to start again: leave it running.
  service_entry entry;
  if (registry_read(name, &entry) && end_instance(name, pid, service_restart_signal) &&
      start_instance(name, entry)) {
    sp.say("'%s': restarted\n", name.c_str());
    return true;
  }
  sp.fail("'%s': restarting failed!\n", name.c_str());
  return false;
}

// True when the service runs.
bool status_one(const speaker &sp, const std::string &name) {
  bool running = service_instance(name) != 0;
  sp.say("'%s': %s\n", name.c_str(), running ? "started" : "stopped");
  return running;
}

// The status of the named services as the init scripts' convention has
// it: 0 when every one of them runs, 3 when one does not (or none is
// installed).
int status(const speaker &sp, const char *header, const std::string &name) {
  sp.say("%s", header);
  std::vector<std::string> names = targets(name);
  bool all = !names.empty();
  for (const std::string &n : names) all = status_one(sp, n) && all;
  return all ? 0 : 3;
}

int install(const speaker &sp, const std::string &name, int argc, char **argv,
            const char *letters) {
  if (is_all_services(name)) {
    sp.fail("Invalid service name!%s", sp.tail());
    return 1;
  }
  if (registry_read(name, nullptr)) {
    sp.say("Service already %sinstalled...\n", "");
    return 0;
  }
  service_entry entry;
  std::string program = program_path(argv[0]);
  char cwd[PATH_MAX];
  bool ok = !program.empty() && getcwd(cwd, sizeof cwd) != nullptr;
  if (ok) {
    entry.command = stored_command_line(program, argc, argv, letters);
    entry.path = cwd;
    // A word with a double quote of its own would not come back as it was.
    std::vector<std::string> words = split_command_line(entry.command);
    ok = !words.empty() && words[0] == program && registry_write(name, entry);
  }
  if (!ok) {
    sp.fail("Unable to store data in registry...%s", sp.tail());
    return 1;
  }
  if (start_instance(name, entry)) {
    sp.say("'%s' installed and started...\n", name.c_str());
    return 0;
  }
  sp.say("'%s' installed...\n", name.c_str());
  sp.fail("Unable to start service!\n");
  return 1;
}

bool uninstall_one(const speaker &sp, const std::string &name) {
  if (!registry_read(name, nullptr)) {
    sp.say("Service already %sinstalled...\n", "UN");
    return true;
  }
  if (!registry_remove(name)) {
    sp.fail("Unable to store data in registry...%s", sp.tail());
    return false;
  }
  sp.say("'%s' uninstalled...\n", name.c_str());
  bool stopped = stop_one(speaker{SILENT}, name);
  registry_prune();
  return stopped;
}

int uninstall(const speaker &sp, const std::string &name) {
  if (!is_all_services(name)) return uninstall_one(sp, name) ? 0 : 1;
  std::vector<std::string> names = registry_list();
  if (names.empty()) {
    sp.say("No installed services.\n");
    return 0;
  }
  bool ok = true;
  for (const std::string &n : names) ok = uninstall_one(sp, n) && ok;
  return ok ? 0 : 1;
}

int control(const speaker &sp, const char *header,
            bool (*one)(const speaker &, const std::string &), const std::string &name) {
  sp.say("%s", header);
  bool ok = true;
  for (const std::string &n : targets(name)) ok = one(sp, n) && ok;
  return ok ? 0 : 1;
}

// The start of an installed service: its name, and its working directory.
void become_service(service_request &req, const std::string &name, const char *argv0) {
  req.name = checked_strdup(name.c_str());
  req.quiet = 1;
  service_entry entry;
  std::string dir;
  if (registry_read(name, &entry)) dir = entry.path;
  if (dir.empty()) {
    dir = program_path(argv0);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash ? slash : 1);
  }
  if (!dir.empty() && chdir(dir.c_str()) != 0)
    log_message(1, "cannot change directory to %s: %s", dir.c_str(), strerror(errno));
}

}  // namespace

std::string normalise_service_name(const char *given) {
  std::string def = default_service_name;
  if (!given) return def;
  std::string name = given;
  if (is_all_services(name) || name == def) return name;
  if (name.size() > def.size() + 1 && name.compare(0, def.size(), def) == 0 &&
      name[def.size()] == '-')
    return name;
  return def + "-" + name;
}

bool is_all_services(const std::string &name) { return nocase_compare(name.c_str(), "all") == 0; }

std::string stored_command_line(const std::string &program, int argc, char *const *argv,
                                const char *letters) {
  std::vector<std::string> kept;
  std::string cur;  // the option letters kept from the current word
  int cur_word = -1;
  auto flush = [&] {
    if (cur.size() > 1) kept.push_back(cur);
    cur.clear();
    cur_word = -1;
  };
  opt_scanner s;
  for (;;) {
    if (s.pos == 1 && s.ind < argc && strcmp(argv[s.ind], "--") == 0) {
      flush();
      kept.push_back("--");
    }
    int c = opt_scan(&s, argc, argv, letters);
    if (c == -1) break;
    if (s.word != cur_word) {
      flush();
      cur = "-";
      cur_word = s.word;
    }
    // The long switches: --service goes in front anyway, --help never
    // reaches an install.
    if (c == '-') continue;
    bool drop = s.letter == 'i' || s.letter == 'u' || s.letter == 't';
    if (!s.arg) {
      if (!drop) cur += (char)s.letter;
      continue;
    }
    bool attached = s.ind == s.word + 1;
    if (!drop) {
      cur += (char)s.letter;
      if (attached) cur += s.arg;
    }
    flush();
    if (!drop && !attached) kept.push_back(s.arg);
  }
  flush();
  for (int i = s.ind; i < argc; i++) kept.push_back(argv[i]);

  std::string line = quote_word(program) + " --service";
  for (const std::string &w : kept) line += " " + quote_word(w);
  return line;
}

std::vector<std::string> split_command_line(const std::string &line) {
  std::vector<std::string> words;
  std::string w;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(w);
      w.clear();
      in_word = false;
    } else {
      w += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(w);
  return words;
}

int service_step(service_request &req, int argc, char **argv) {
  std::string name = normalise_service_name(req.name);
  if (req.cmd == SVC_NONE) return -1;
  speaker sp{req.quiet ? QUIET : LOUD};
  bool usable = service_name_usable(name);
  if (req.cmd == SVC_RUN_AS_SERVICE) {
    sp.v = QUIET;
    if (!usable || is_all_services(name)) sp.fail("Invalid service name!%s", sp.tail());
    become_service(req, name, argv[0]);
    return -1;
  }
  // The name becomes a file name: nothing in it may lead out of the state
  // directory.
  if (!usable && !is_all_services(name)) {
    sp.fail("Invalid service name!%s", sp.tail());
    return 1;
  }
  switch (req.cmd) {
    case SVC_INSTALL: return install(sp, name, argc, argv, req.letters);
    case SVC_UNINSTALL: return uninstall(sp, name);
    case SVC_START: return control(sp, "Starting service(s):\n", start_one, name);
    case SVC_STOP: return control(sp, "Stopping service(s):\n", stop_one, name);
    case SVC_RESTART: return control(sp, "Restarting service(s):\n", restart_one, name);
    case SVC_STATUS: return status(sp, "Status of quorv service(s):\n", name);
  }
  return 1;
}

int service_register(const service_request &req) {
  // Taking the lock again for the same name only finds it held by us.
  if (req.cmd != SVC_RUN_AS_SERVICE) return 1;
  const char *name = req.name ? req.name : default_service_name;
  int r = service_lock_take(name);
  if (r == 0) log_message(0, "Service '%s' is already running", name);
  // An instance nobody can find could never be stopped by a service command.
  if (r < 0) log_message(0, "Unable to register service '%s': %s", name, strerror(errno));
  return 1;
}

int service_signal_reason(int sig) {
  if (sig == service_stop_signal) return 254;
  if (sig == service_restart_signal) return 255;
  return -1;
}
