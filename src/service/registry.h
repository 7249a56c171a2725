// The registry of installed services: files under a state directory, one
// entry per service with its command line and working directory, and the
// lock through which a live instance tells that it runs.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct service_entry {
  std::string command;  // the stored command line
  std::string path;     // working directory of the service
};

// QUORV_STATE_DIR, else /var/lib/quorv for root, else
// $XDG_STATE_HOME/quorv or ~/.local/state/quorv; empty when none is known.
std::string service_state_dir();

// A name that can be a file name in the state directory: no '/', no
// control character, not too long.
bool service_name_usable(const std::string &name);

// 1 and the entry when the service is installed, 0 when it is not.
int registry_read(const std::string &name, service_entry *out);
// Stores a new entry; 1 on success, 0 when it cannot be stored (an entry
// already there is never replaced).
int registry_write(const std::string &name, const service_entry &entry);
// Removes the entry; 1 when it was there and is gone.
int registry_remove(const std::string &name);
// Removes the state directory when nothing is left in it.
void registry_prune();
// Names of the installed services, sorted.
std::vector<std::string> registry_list();

// Pid of the live instance registered for the service, 0 when none.
pid_t service_instance(const std::string &name);
// Takes the registration for the calling process and keeps it for the
// life of the process.  1 on success, 0 when another live instance holds
// it, -1 (errno set) when the lock cannot be made.
int service_lock_take(const std::string &name);
// Removes the lock file of a service that no instance holds.
void service_lock_prune(const std::string &name);

// Starts the words (the first is the program path) as a process detached
// from the terminal: new session, standard handles on /dev/null.  Returns
// its pid, or -1 with errno when it cannot be run.
pid_t spawn_detached(const std::vector<std::string> &words);
