// Run options and the command-line scanner.
#pragma once

#include <string>
#include <vector>

#include "core/optscan.h"
#include "service/commands.h"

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


// The letters opt_scan is given for the command line ("x:" takes an argument).
extern const char *const opt_letters;

// Scans argv into the run options (start-up step 1).  Errors are fatal or
// end the process with status 1; -h prints the usage and exits 1, --help
// exits 0, --version prints the version and exits 0.
void parse_command_line(int argc, char **argv);

// What the run options change in every configuration that is read.
struct config_options;
config_options command_line_config_options();

void print_usage();           // usage text, empty line, notice (stdout)
void print_version();         // -v text; with opt_verbose > 1 also the flags
// Blank-separated argument text for the BEGIN line, cut to 127 characters.
std::string build_argument_text(int argc, char **argv);
