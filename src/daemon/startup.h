// The start-up sequence of the program.
#pragma once

// Runs the program: scans the command line, creates the process-wide locks
// and goes on by mode.  Returns the exit status.
int quorv_main(int argc, char **argv);
