// What the spool code needs from a configuration, in one place.
#pragma once

#include <functional>
#include <vector>

#include "core/addr.h"

struct config_set;
struct node_entry;

const domain_list *spool_domains(const config_set *config);
int spool_aso(const config_set *config);
long spool_kill_old_bsy(const config_set *config);
int spool_send_if_pwd(const config_set *config);
int spool_has_defnode(const config_set *config);
// Empty texts when not set.
const char *spool_filebox(const config_set *config);
const char *spool_brakebox(const config_set *config);
int spool_deletebox(const config_set *config);
int spool_deletedirs(const config_set *config);
int spool_try(const config_set *config);
long spool_hold(const config_set *config);

// Shared addresses of the configuration: each shared address with the
// nodes that share it.
struct spool_share {
  const fido_addr *shared;
  const fido_addr *members;
  int n_members;
};
std::vector<spool_share> spool_shares(const config_set *config);

// The node's own outgoing box, or null.
const char *spool_node_obox(const node_entry *n);
// Whether any entry of the node table has a file box of its own.
int spool_any_obox(const config_set *c);
// 1 when the node has no password.
int spool_node_no_pwd(const node_entry *n);
// 1 when the node is not to be called: no host from its node line, the
// nodelist or the defaults, or the nodelist has it Down or on Hold.
int spool_node_no_hosts(const node_entry *n, config_set *config);

// Completes a parsed address from the main addresses and domains.
void spool_complete_addr(fido_addr *addr, const config_set *config);
// Finds the node, adding it with the host list "*" when it has no entry.
void spool_ensure_node(const fido_addr *addr, config_set *config);

// Walks every node in address order.
void spool_each_node(config_set *config, const std::function<void(node_entry *)> &f);
// Clears the marks of the last marking scan on every entry.
void spool_clear_marks(config_set *config);
