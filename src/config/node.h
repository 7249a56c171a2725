// The node table: every remote system this daemon knows, with how to reach
// it, its passwords, poll flavour, file boxes and per-node options.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/addr.h"

struct config_set;

enum : int {
    NODE_PWD_SIZE = 41,     // password text, terminator included
    NODE_HOST_CHARS = 254,  // one host of a host list
    NODE_PORT_CHARS = 31,   // one port of a host list
    BW_NOT_SET = -100,      // bw_send / bw_recv not given
};

enum : int { NODE_UNLISTED = 0, NODE_LISTED = 1, NODE_FROM_PASSWORDS = 2 };

struct alignas(64) node_entry {
    // What every lookup and every mark of an outbound scan reads comes
    // first, in the entry's first two cache lines: a hub's scan meets each
    // node once or twice, and more lines per entry are more misses per node.
    fido_addr addr{};
    int listed = NODE_UNLISTED;
    time_t expires = 0;
    // Outbound-scan marks.  The hold and busy marks are also refreshed by
    // session scans while the client manager reads them, hence atomic.
    std::atomic<time_t> hold_until{0};
    std::atomic<int> busy_mark{0};  // 0, 'b' or 'c'
    int mail_flavour = 0;
    int file_flavour = 0;
    std::string hosts;  // empty: no host list; "-": no host
    char pwd[NODE_PWD_SIZE] = "-";
    // Second and third passwords: nullptr none, `pwd` when the same as the
    // password, otherwise a text of this entry.
    const char *pkt_pwd = nullptr;
    const char *out_pwd = nullptr;
    char flavour = 'f';
    std::string obox;  // empty: none
    std::string ibox;  // empty: none
    std::string pipe;  // empty: none
    int nr = 0;
    int nd = 0;
    int md = 0;           // 1 -md, -1 -nomd
    int hc = 0;           // 1 -hc, -1 -nohc
    int restrict_ip = 0;  // 1 -ip, 2 -sip
    int noproxy = 0;
    // Compression to use when the remote offers both: 0 the default (BZ2),
    // 1 GZ, 2 BZ2 (-zpref); the same numbers as the transfer methods.
    int zpref = 0;
    int bw_send = BW_NOT_SET;
    int bw_recv = BW_NOT_SET;
    int af = 0;            // AF_INET (2) after -4, AF_INET6 after -6, 0 any family
    int af_order = 0;      // 6 after -64, 4 after -46
    int tls = 0;           // 1 after -tls or -tls-pin: every call over TLS
    std::string tls_pin;   // SHA-256 fingerprint of -tls-pin, canonical form

    // Owned storage behind pkt_pwd / out_pwd; entries live on the heap and
    // are never copied, so the pointers into them stay valid.
    std::string pkt_pwd_text;
    std::string out_pwd_text;

    node_entry() = default;
    node_entry(const node_entry &) = delete;
    node_entry &operator=(const node_entry &) = delete;
};

// Orders entries by address; also compares an entry with a bare address so
// a lookup needs no entry of its own.
struct node_entry_order {
    using is_transparent = void;
    bool operator()(const std::unique_ptr<node_entry> &a,
                    const std::unique_ptr<node_entry> &b) const {
        return fido_addr_compare(&a->addr, &b->addr) < 0;
    }
    bool operator()(const std::unique_ptr<node_entry> &a, const fido_addr &b) const {
        return fido_addr_compare(&a->addr, &b) < 0;
    }
    bool operator()(const fido_addr &a, const std::unique_ptr<node_entry> &b) const {
        return fido_addr_compare(&a, &b->addr) < 0;
    }
};

// Entries by address, the domain without case as the table's order sees
// it.  Open addressing with the hash kept in the slot: a lookup reads one
// slot and, for a match, the entry itself, where a node-based map would
// chase a bucket, the node before, the node and then the entry, each a
// likely cache miss once a hub's table outgrows the cache.  Entries are
// never removed, so no slot is ever emptied again but by clear().
class node_index {
  public:
    node_entry *find(const fido_addr &a) const;
    // Hints only: prefetch_slot starts reading the slot a lookup with hash
    // h begins at; prefetch_entry, a while later, reads that slot and
    // starts reading the first two lines of the entry it holds.
    void prefetch_slot(size_t h) const;
    void prefetch_entry(size_t h) const;
    // n's address is not in the index yet.
    void insert(node_entry *n);
    void clear();
    static size_t hash(const fido_addr &a);

  private:
    struct slot {
        size_t hash;
        node_entry *entry;  // nullptr: free
    };
    void grow();
    std::vector<slot> slots_;
    size_t used_ = 0;
};

// Kept in address order at all times: a hub's outbound scan adds entries
// one by one for thousands of unknown nodes, so no insertion may cost more
// than a bisection.  Lookups go through the hash index beside it, so that
// a scan of a large outbound costs no more per node than one of a small
// outbound.  An entry's address never changes once it is in the table,
// and entries are never removed from it.
struct node_table {
    std::set<std::unique_ptr<node_entry>, node_entry_order> entries;
    node_index index;
    // The entries in the order they were added, for walks that need no
    // order: a vector is read straight through, where the set's walk
    // chases a pointer per entry.
    std::vector<node_entry *> added;
    // Some entry has had a node's own file box: until one has, a marking
    // scan need not visit every entry for boxes.  Never cleared but with
    // the table, since an entry keeps its box.
    std::atomic<bool> any_obox{false};
    void clear() {
        index.clear();
        added.clear();
        entries.clear();
        any_obox = false;
    }
};

// Not-set values of node_add's arguments: nullptr for texts, '-' for the
// flavour, -1 for nr, nd, restrict_ip, noproxy and af, 0 for md and hc.
node_entry *node_add(const fido_addr *addr, const char *hosts, const char *pwd,
                     const char *pkt_pwd, const char *out_pwd, char flavour,
                     const char *obox, const char *ibox, int nr, int nd, int md,
                     int restrict_ip, int hc, int noproxy, const char *pipe,
                     int af, int bw_send, int bw_recv, int af_order,
                     config_set *config);

// The entry for an address, with the defnode values applied; nullptr if none.
node_entry *find_node(const fido_addr *addr, config_set *config);

// The entries of n addresses, each as find_node gives it, under one taking
// of the lock, with the index and the entries read ahead of the lookups:
// on a table larger than the cache the misses of one lookup then overlap
// those of the next ones instead of following them.
void find_nodes(const fido_addr *const *addrs, size_t n, node_entry **out, config_set *config);

// Calls fn for every entry in address order until it returns non-zero;
// returns that value, or 0.
int for_each_node(int (*fn)(node_entry *node, void *arg), void *arg,
                  config_set *config);

// Calls fn for every entry, in no particular order, with the table locked
// throughout: for brief work on every entry, such as clearing the marks of
// a scan, that makes no lookup of its own.
void for_each_node_locked(void (*fn)(node_entry *node, void *arg), void *arg,
                          config_set *config);

// The n-th item (from 1) of a host list: 1 on success, -1 when there is no
// such item, 0 when its port is invalid.
int host_list_item(int n, std::string *host, std::string *port,
                   const char *hosts, const fido_addr *addr,
                   const config_set *config);

// One item of a host list to call.  An item written tls://host[:port]
// is called over TLS, and so is every item when tls_default is set
// (-tls); a TLS item without a port calls the TLS port.
struct host_item {
    std::string host;
    std::string port;
    bool tls = false;
};
int host_list_entry(int n, host_item *item, const char *hosts, bool tls_default,
                    const fido_addr *addr, const config_set *config);
