// The getopt-style scanner of command lines, shared by the run options and
// the service layer that rebuilds a command line for an installed service.
#pragma once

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
