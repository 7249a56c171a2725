// Sending files from the outbound spool.
#include "session/send.h"

int start_file_transfer(session_state *, outbound_item *, config_set *) { return 0; }
int remove_from_spool(session_state *, const char *, const char *, char, config_set *) { return 1; }
std::string select_tx_compression(session_state *, config_set *) { return ""; }
int recv_GOT(session_state *, char *, int, config_set *) { return 1; }
int recv_GET(session_state *, char *, int, config_set *) { return 1; }
int recv_SKIP(session_state *, char *, int, config_set *) { return 1; }
std::string net_name_for(const char *, bool, long long) { return ""; }
unsigned long aso_name_hash(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) { return 0; }
void process_kill_list(session_state *, char) {}
