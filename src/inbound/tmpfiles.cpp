// Temporary pairs of files being received.
#include "inbound/inbound.h"

int find_tmp_name(char *, const xfer_file *, session_state *, config_set *) { return 0; }
FILE *open_tmp_file(session_state *, config_set *) { return nullptr; }
int remove_rx_tmp(session_state *, config_set *) { return 0; }
void remove_tmp_pair(const char *) {}
void sweep_partials(session_state *, config_set *) {}
uint32_t getfree(const char *) { return 4294967295u; }
