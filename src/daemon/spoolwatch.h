// Watching the outbound spool with inotify, so that the client manager
// scans as soon as a tosser has written new mail instead of at its next
// rescan.  The periodic rescan stays: inotify does not see what other
// machines write on a network file system.
#pragma once

#include <atomic>

struct config_set;

// What the watch knows; one for the process, made with the process state
// and never destroyed, since the watching thread runs until the process ends.
struct spool_watch_state;
spool_watch_state *spool_watch_new();

// Watches the outbound directories and file boxes of the configuration
// (again after a reload); starts the watching thread on first use.  False
// when inotify cannot be used at all.  The thread ends once stop is set
// (the process's exiting flag).
bool spool_watch_sync(spool_watch_state &watch, config_set *config, const std::atomic<int> &stop);

// Counts the bursts of changes seen so far: a burst of writes (a tosser
// writing many packets) is one change, told a moment after its last
// write and at most about a second after its first.  Each change also
// sets client_wakeup_event.
unsigned long spool_watch_generation(const spool_watch_state &watch);

// Monotonic milliseconds of the last relevant write seen (0 for none), on
// the clock of spool_watch_now_ms.
long long spool_watch_last_change_ms(const spool_watch_state &watch);
long long spool_watch_now_ms();

// True once watching works.
bool spool_watch_active(const spool_watch_state &watch);
