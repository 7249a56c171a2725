// Hold, try and poll files: the side files next to a node's outbound files
// that decide when the node is called.
#pragma once

#include <ctime>
#include <string>

#include "core/addr.h"

struct config_set;

// Writes the .hld file and sets the node's hold_until.
void outbound_hold_node(const fido_addr *addr, time_t until, config_set *config);

// The time a .hld file holds its node until; 0 when it gives none.
time_t hold_file_until(const char *path);

// Counts of the .try file; both 0 when there is none.
void try_file_read(const fido_addr *addr, int *success, int *failure, config_set *config);
// Counts and text of the .try file at path; false when it gives none.
bool try_file_parse(const char *path, int *success, int *failure, std::string *text);
void try_file_write(const fido_addr *addr, int success, int failure, const char *text,
                    config_set *config);
// reason: 1 connection, 2 and 3 reported by the remote, 4 local or transport.
void try_record_failure(const fido_addr *addr, const char *text, int reason, config_set *config);
void try_record_success(const fido_addr *addr, const char *text, config_set *config);

// Parses the address text and creates its poll (a .dlo file); 1 when the
// poll exists afterwards.
int outbound_poll_node(const char *text, config_set *config);
