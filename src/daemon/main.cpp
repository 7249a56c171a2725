// Program entry: hands the command line to the start-up sequence.
#include "daemon/startup.h"

int main(int argc, char **argv) { return quorv_main(argc, argv); }
