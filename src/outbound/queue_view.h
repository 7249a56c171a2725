// What waits in the outbound for each node, read from the spool alone: the
// queue listing of -Q, and anything else that reports on the spool without
// a running daemon.  Collecting only reads; printing is separate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/addr.h"

struct config_set;

// One thing that waits for a node.
struct queue_view_item {
  char kind = 0;      // 'm' mail, 'l' flow list, 'r' file request, 'b' file in a file box
  char flavour = 0;   // flavour letter as found (file boxes: the box's flavour)
  std::string path;
  uint64_t size = 0;  // a flow list: the bytes of the files it names
  int files = 0;      // a flow list: the files it names that exist; else 1
  bool poll = false;  // a flow list that names no file: a poll
};

struct queue_view_node {
  fido_addr addr{};
  std::string address;      // formatted with its domain
  bool known = false;       // a node line, the passwords file or defnode covers it
  std::vector<queue_view_item> items;
  // Totals of the items.  Files count the files of flow lists and boxes.
  int mail_count = 0, file_count = 0, polls = 0, requests = 0;
  uint64_t mail_bytes = 0, file_bytes = 0, request_bytes = 0;
  char busy = 0;            // 'b' a session runs (.bsy), 'c' a call runs (.csy), 0 none
  time_t hold_until = 0;    // 0: not held (a hold that has passed counts as none)
  bool tried = false;       // a .try file exists
  time_t last_try = 0;      // when the .try file was last written
  int try_successes = 0, try_failures = 0;
  std::string try_reason;   // the text of the last try
  bool waiting() const { return !items.empty(); }
};

// Every address that has anything in the outbound or a file box of a known
// node, in address order.  Changes nothing on disk.
std::vector<queue_view_node> queue_view_collect(config_set *config);

// Name of a flavour letter: "immediate", "crash", "direct", "normal", "hold".
const char *queue_view_flavour_name(int letter);

// The listings of the nodes with something waiting.
void queue_view_print_text(FILE *out, const std::vector<queue_view_node> &nodes);
void queue_view_print_json(FILE *out, const std::vector<queue_view_node> &nodes);
