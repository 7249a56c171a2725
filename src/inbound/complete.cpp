// Placement of completed files in the inbound.
#include "inbound/inbound.h"

int complete_received_file(xfer_file *, session_state *, config_set *) { return 0; }
int already_have(const char *, int64_t, time_t, const char *, std::string *, int) { return 0; }
std::string inbound_name(const char *, const char *, int) { return ""; }
std::string unescape_name(std::string_view t) { return std::string(t); }
void sanitize_name(std::string &) {}
int next_name(std::string &, size_t &, int) { return 0; }
int pkt_header_read(const unsigned char *, int *, int *, int *, int *, int *, int *, int *, int *) { return 0; }
int pkt_header_write(unsigned char *, int, int, int, int, int, int, int, int) { return 0; }
int check_pkthdr(session_state *, const char *, const char *, std::string &, config_set *) { return 1; }
int rename_noreplace(const char *, const char *) { return -1; }
