// Where a node is called: its own host list, the nodelist, or the default
// host list of an unlisted node, and whether it may be called at all.
#pragma once

#include <string>

struct config_set;
struct node_entry;

struct node_hosts {
    std::string hosts;   // a host list as host_list_item reads it; "-" none
    std::string source;  // for the log and the dump: where the list came from
    bool callable = false;
};

// The host list a call to the node uses. A `node` line that names hosts
// decides; otherwise the first nodelist that lists the node gives the hosts
// of its IBN flags, and a node it lists as Down or on Hold is not called;
// otherwise the entry's own list (from defnode or a poll) is used.
node_hosts node_effective_hosts(const node_entry *n, config_set *config);
