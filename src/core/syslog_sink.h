// The system log as a sink of log lines beside (or instead of) the log
// file: each line goes as one datagram to the local syslog socket, with
// its level turned into a syslog priority.
#pragma once

#include <string>

// The facility code of a name (daemon, mail, news, uucp, user, local0 to
// local7, case-insensitive), or -1.
int syslog_facility_code(const char *name);
// The name of a facility code ("daemon"), or "?".
const char *syslog_facility_name(int code);

// facility -1 switches the sink off.  An empty ident is "quorv", an empty
// socket the system's /dev/log.
void syslog_sink_configure(int facility, const std::string &ident, const std::string &socket);
bool syslog_sink_active();

// Connects now if the sink is on and not connected yet, and logs a warning
// when that fails: lines that go nowhere are said so once, at start and at
// a reload, not at every line.
void syslog_sink_check();

// Sends one line of the given level (0 and up); a line that is no fault
// (a requested stop) goes as a notice whatever its level.  Failures are
// silent: the system log going away costs its lines, never the daemon.
void syslog_sink_write(int level, const char *text, bool no_fault = false);
