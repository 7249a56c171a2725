// Placeholders until the spool code lands: every operation reports that
// nothing was found or done.
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"

// Gives callers of the outbound, hold and bsy interfaces something to link against, with neutral
// results. Functions that would extend or sort a queue return the one they were given, so a caller
// that assigns the result back keeps its list. Results passed through pointers are still written,
// so callers never read uninitialised values. Only queue_free does real work, releasing a list
// item by item.
outbound_item queue_marking_item;
// Normal is paired with 'f', while the other four use their lower-case initial.
const flavour_name_entry flavour_names[5] = {
    {"Immediate", 'i'}, {"Crash", 'c'}, {"Direct", 'd'}, {"Normal", 'f'}, {"Hold", 'h'},
};
// Every flavour gets the same rank, which agrees with flavour_more_urgent never preferring one
// over another.
int flavour_rank(int) { return 12; }
int flavour_more_urgent(int, int) { return 0; }
// Writes just the terminator, so out needs room for at least one byte and reads as an empty
// string.
void outbound_base_path(char *out, const fido_addr *, const domain_list *, int) { out[0] = 0; }
std::string outbound_base_path(const fido_addr *, const config_set *) { return {}; }
int outbound_create_poll(const fido_addr *, int, config_set *) { return 0; }
outbound_item *queue_add_file(outbound_item *q, const char *, const fido_addr *, int, int, int,
                              config_set *) { return q; }
outbound_item *queue_append_file(outbound_item *q, const char *, const fido_addr *, int, int, int,
                                 config_set *) { return q; }
outbound_item *outbound_scan_dir(outbound_item *q, const char *, const fido_addr *, config_set *) {
  return q;
}
outbound_item *outbound_scan_box(outbound_item *q, const fido_addr *, const char *, int, int,
                                 config_set *) { return q; }
outbound_item *outbound_scan_boxes(outbound_item *q, const fido_addr *, int, int, config_set *) {
  return q;
}
outbound_item *outbound_scan_addrs(outbound_item *q, const fido_addr *, int, int, config_set *) {
  return q;
}
void outbound_scan_all(outbound_item *, config_set *) {}
outbound_item *queue_sort(outbound_item *q, const fido_addr *, int) { return q; }
// Null even for a filled queue: a loop that takes items until null ends at once, and the items
// stay with the queue.
outbound_item *queue_take_next(outbound_item *) { return nullptr; }
void queue_sizes(outbound_item *, uint64_t *m, uint64_t *f) { *m = *f = 0; }
int queue_count_requests(const outbound_item *) { return 0; }
void queue_free(outbound_item *q, config_set *) {
  // The marking value is not a list to delete, so it must be caught before the loop.
  if (q == QUEUE_MARKING)
    return;
  while (q) {
    // The link is read before the delete, since q's memory is gone afterwards. A null q skips the
    // loop.
    outbound_item *n = q->next;
    delete q;
    q = n;
  }
}
node_entry *outbound_pick_node(config_set *) { return nullptr; }
node_entry *outbound_take_node(config_set *) { return nullptr; }
void outbound_print_nodes(FILE *, config_set *) {}
std::string filebox_short_name(const fido_addr *) { return {}; }

void bsy_init() {}
int bsy_create(const fido_addr *, int, config_set *) { return 0; }
int bsy_test(const fido_addr *, int, config_set *) { return 0; }
void bsy_remove(const fido_addr *, int, config_set *) {}
void bsy_touch(config_set *) {}
void bsy_remove_all(config_set *) {}
// Matches bsy_create, which records nothing.
int bsy_registry_size() { return 0; }
void bsy_touch_forget() {}

void outbound_hold_node(const fido_addr *, time_t, config_set *) {}
void try_file_read(const fido_addr *, int *s, int *f, config_set *) { *s = *f = 0; }
void try_file_write(const fido_addr *, int, int, const char *, config_set *) {}
void try_record_failure(const fido_addr *, const char *, int, config_set *) {}
void try_record_success(const fido_addr *, const char *, config_set *) {}
int outbound_poll_node(const char *, config_set *) { return 0; }
