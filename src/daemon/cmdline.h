// Run options and the command-line scanner.
#pragma once

#include <string>
#include <vector>

#include "core/optscan.h"
#include "service/commands.h"

// The run options as the command line gives them; part of the process
// state (daemon.h).  Texts are owned copies that live as long as the
// process; null means "not given".
struct run_options {
  int client = 0, server = 0, poll = 0, inetd = 0, no_md5 = 0, no_crypt = 0, quiet = 0,
      verbose = 0, dump = 0, check_only = 0, reload = 0, service_cmd = SVC_NONE;
  // --check (check the configuration, quiet on success), -Q (queue view),
  // --json (the queue view as JSON).
  int check = 0, queue = 0, json = 0;
  const char *service_name = nullptr;
  const char *remote_ip = nullptr;
  const char *protected_node = nullptr;
  std::vector<std::string> poll_nodes;
  // First non-option argument (points into argv), or null.
  const char *config_path = nullptr;
};



// The letters opt_scan is given for the command line ("x:" takes an argument).
extern const char *const opt_letters;

// Scans argv into the run options (start-up step 1).  Errors are fatal or
// end the process with status 1; -h prints the usage and exits 1, --help
// exits 0, --version prints the version and exits 0.
void parse_command_line(run_options &opts, int argc, char **argv);

// What the run options change in every configuration that is read.
struct config_options;
config_options config_options_of(const run_options &opts);

void print_usage();           // usage text, empty line, notice (stdout)
void print_version(int verbose);  // -v text; with verbose > 1 also the flags
// Blank-separated argument text for the BEGIN line, cut to 127 characters.
std::string build_argument_text(int argc, char **argv);
