// Receiving files into the temporary pairs of the inbound.
#include "session/recv.h"

int recv_FILE(session_state *, char *, int, config_set *) { return 1; }
int recv_EOB(session_state *, char *, int, config_set *) { return 1; }
void rx_interrupted(session_state *, config_set *) {}
const skip_entry *skip_mask_find(session_state *, config_set *) { return nullptr; }
int ND_set_status(const char *, const fido_addr *, session_state *, config_set *) { return 1; }
int recv_data_block(session_state *, const char *, int, config_set *) { return 1; }
