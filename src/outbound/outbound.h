// The outbound spool: names of the files kept for each remote address,
// flavours, and the scans that turn the spool into node marks (for the
// client manager) or into a session's send queue.
//
// The spool is shared with tossers and other mailers, so every name and
// format here is fixed by what those programs expect.
//
// The outbound layer (src/README.md) owns the spool and its busy, hold and
// try files. It may use config, core and platform, and knows no session and
// no inbound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/addr.h"

struct config_set;
struct node_entry;

// Longest path kept for a spool file, terminator excluded.
inline constexpr int OUTBOUND_PATH_MAX = 259;

// Flavour letters from the most urgent to the least; upper case ranks just
// before its lower-case twin.
inline constexpr const char FLAVOUR_ORDER[] = "IiCcDdOoFfHh";

// Rank of a flavour letter in FLAVOUR_ORDER; 12 (after every letter) for 0
// or any letter that is not a flavour.
int flavour_rank(int letter);

// 1 when flavour a is strictly more urgent than flavour b.
int flavour_more_urgent(int a, int b);

// Names of the brake-box subdirectories, in scan order.
struct flavour_name_entry {
  const char *name;
  char letter;
};
extern const flavour_name_entry flavour_names[5];

// Writes the base path (directory and name without extension) of an address
// into out (OUTBOUND_PATH_MAX + 1 bytes); empty when the address's domain is
// not configured.
void outbound_base_path(char *out, const fido_addr *addr, const domain_list *domains, int aso);
// The same for the domains and layout of a configuration.
std::string outbound_base_path(const fido_addr *addr, const config_set *config);

// Creates the empty flow file (a poll) of the flavour; an existing flow file
// is left as it is.  1 when the flow file exists afterwards.
int outbound_create_poll(const fido_addr *addr, int flavour, config_set *config);

// One file (or link-status record) queued for a session.
struct outbound_item {
  outbound_item *next = nullptr;
  outbound_item *prev = nullptr;
  fido_addr addr{};
  char flavour = 0;  // as found in the file name, case kept
  char action = 0;   // d delete, s delete after a good session, a kill list, 0 keep
  char kind = 0;     // m mail, l flow list, r request, s status, 0 plain file
  std::string path;  // at most OUTBOUND_PATH_MAX characters
  uint64_t size = 0; // 0 while not known
  time_t mtime = 0;  // 0 while not known
  int taken = 0;
};

// The marking handle: passed in place of a queue it makes the add step mark
// node_entry fields instead of creating items.
extern outbound_item queue_marking_item;
inline outbound_item *const QUEUE_MARKING = &queue_marking_item;

outbound_item *queue_add_file(outbound_item *queue, const char *path, const fido_addr *addr,
                              int flavour, int action, int kind, config_set *config);
outbound_item *queue_append_file(outbound_item *queue, const char *path, const fido_addr *addr,
                                 int flavour, int action, int kind, config_set *config);

outbound_item *outbound_scan_dir(outbound_item *queue, const char *dir, const fido_addr *mask,
                                 config_set *config);
outbound_item *outbound_scan_box(outbound_item *queue, const fido_addr *addr, const char *box,
                                 int flavour, int delete_empty, config_set *config);
// keep_empty: never remove an empty box, whatever deletebox says (a look
// at the queue changes nothing).
outbound_item *outbound_scan_boxes(outbound_item *queue, const fido_addr *addrs, int n,
                                   int called, config_set *config, bool keep_empty = false);
// A session's queue: the outbound directories and then the file boxes of
// the addresses.
outbound_item *outbound_scan_addrs(outbound_item *queue, const fido_addr *addrs, int n,
                                   int called, config_set *config);
// For each of addrs, whether anything waits for it in the outbound or its
// file boxes (what a session's queue would hold).  Each outbound directory
// the addresses share is read once, however many of them it serves.
std::vector<char> outbound_waiting(const fido_addr *addrs, int n, int called, config_set *config);
// The marking scan of every domain and every node's boxes.  Waiting mail
// of an address that no node line or defnode covers is logged once per scan.
void outbound_scan_all(outbound_item *marking, config_set *config);
// Calls f for every file of every domain's outbound (point directories
// included) whose name is a spool name: its path, its extension and the
// address the name gives.  Reads nothing but the directories and changes
// nothing, whatever the node table says.
using outbound_visitor =
    std::function<void(const std::string &path, const char *ext, const fido_addr &addr)>;
void outbound_walk(const config_set *config, const outbound_visitor &f);

outbound_item *queue_sort(outbound_item *queue, const fido_addr *addrs, int n);
outbound_item *queue_take_next(outbound_item *queue);
// Bytes of mail and bytes of everything else; sizes of flow lists are
// computed once and kept in the items.
void queue_sizes(outbound_item *queue, uint64_t *mail_bytes, uint64_t *file_bytes);
int queue_count_requests(const outbound_item *queue);
// Reads a flow list: the number of live lines that name an existing file,
// their bytes and the newest modification time; -1 when it cannot be read.
int flow_list_files(const char *path, uint64_t *bytes, time_t *newest);
// Frees every item; with the marking handle clears the marks of every node
// of the configuration instead.
void queue_free(outbound_item *queue, config_set *config = nullptr);

node_entry *outbound_pick_node(config_set *config);
node_entry *outbound_take_node(config_set *config);
// The printq listing of the node marks.  Takes log_lock itself around the
// write (the listing is built before, since node lookups may log): the
// caller must not hold log_lock.
void outbound_print_nodes(FILE *out, config_set *config);

// The base-32 short file-box name of an address (eleven characters).
std::string filebox_short_name(const fido_addr *addr);
