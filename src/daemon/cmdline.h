// Run options and the command-line scanner.
#pragma once

#include <string>
#include <vector>

// Written only by the scanner and the start-up sequence.  Texts are owned
// copies that live as long as the process; null means "not given".
extern int opt_client, opt_server, opt_poll, opt_inetd, opt_no_md5, opt_no_crypt,
    opt_quiet, opt_verbose, opt_dump, opt_check_only, opt_reload, opt_service_cmd;
// --check (check the configuration, quiet on success), -Q (queue view),
// --json (the queue view as JSON).
extern int opt_check, opt_queue, opt_json;
extern const char *opt_service_name;
extern const char *opt_remote_ip;
extern const char *opt_protected_node;
extern std::vector<std::string> &opt_poll_nodes;
// First non-option argument (points into argv), or null.
extern const char *config_path;
// "/Linux": appended to the version texts and the protocol's version.
extern const char *const platform_suffix;

// Service command codes of opt_service_cmd.
enum {
  SVC_NONE = 0, SVC_INSTALL = 1, SVC_UNINSTALL = -1, SVC_START = 2, SVC_STOP = -2,
  SVC_RESTART = 3, SVC_STATUS = 4, SVC_RUN_AS_SERVICE = -4
};

// The getopt-style scanner.  Returns the option letter, '?' after a reported
// error (or for '-?'), or -1 at the end of the options.
struct opt_scanner {
  int ind = 1;              // next argument
  int pos = 1;              // position inside the current argument
  const char *arg = nullptr;
  int letter = 0;           // letter last looked at
  int word = 0;             // index of the word that letter came from
};
int opt_scan(opt_scanner *s, int argc, char *const *argv, const char *letters);
// The letters opt_scan is given for the command line ("x:" takes an argument).
extern const char *const opt_letters;

// Scans argv into the run options (start-up step 1).  Errors are fatal or
// end the process with status 1; -h prints the usage and exits 1, --help
// exits 0, --version prints the version and exits 0.
void parse_command_line(int argc, char **argv);

void print_usage();           // usage text, empty line, notice (stdout)
void print_version();         // -v text; with opt_verbose > 1 also the flags
// Blank-separated argument text for the BEGIN line, cut to 127 characters.
std::string build_argument_text(int argc, char **argv);
