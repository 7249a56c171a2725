// Service commands (-t, -S, --service) and the start of the program as a
// registered service.
//
// The service layer (src/README.md) owns the service commands and the
// registry of installed services (registry.h). It may use core and platform
// only: what the command line asked comes in a service_request.
#pragma once

#include <csignal>
#include <string>
#include <vector>

// Service command codes of -t and --service.
enum {
  SVC_NONE = 0, SVC_INSTALL = 1, SVC_UNINSTALL = -1, SVC_START = 2, SVC_STOP = -2,
  SVC_RESTART = 3, SVC_STATUS = 4, SVC_RUN_AS_SERVICE = -4
};

// What the command line asks of this layer.
struct service_request {
  int cmd = SVC_NONE;
  const char *name = nullptr;  // -S, null for the default name
  int quiet = 0;               // -q
  const char *letters = "";    // the command line's option letters (opt_scan)
};

// The name a service command without -S acts on.
extern const char *const default_service_name;

// The name a -S argument stands for: null gives the default name; a name
// that is neither the default name nor the default name, '-' and more text
// gets the default name and '-' in front of it.  "all" is returned as it
// was given (see is_all_services).
std::string normalise_service_name(const char *given);
// True for "all" in any case.
bool is_all_services(const std::string &name);

// The command line an installed service is started with: the program path,
// "--service", then every argument of argv except -i, -u and -t with their
// arguments.  Words holding a blank (and empty words) are put in double
// quotes.
// letters are the option letters the command line is scanned with.
std::string stored_command_line(const std::string &program, int argc, char *const *argv,
                                const char *letters);
// Splits a stored command line back into its words.
std::vector<std::string> split_command_line(const std::string &line);

// Start-up step for req.cmd: performs a service command and returns its
// exit status (0 success, 1 failure), or returns -1 to let the start go on
// (no command, or running as the service, which has then moved to the
// service's working directory; req then holds the service's name, as a copy
// that lives as long as the process, and quiet 1).
int service_step(service_request &req, int argc, char **argv);

// Registers the running service under its name, so that the service
// commands of other processes find it and can send it stop and restart
// requests.  Call once the stop signals are blocked in every thread.  A
// process that does not run as a service has nothing to register and gets
// 1; another live instance of the same service gives the fatal line.
int service_register(const service_request &req);

// The signals the service commands send: a stop request and a restart
// request, arriving at the break handler as reasons 254 and 255.
constexpr int service_stop_signal = SIGUSR1;
constexpr int service_restart_signal = SIGUSR2;
// The break-handler reason for a signal: 254, 255, or -1 for any other one.
int service_signal_reason(int sig);
