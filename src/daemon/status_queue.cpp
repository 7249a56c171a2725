// The queue part of the status file: the listing of -Q, collected from the
// spool by the same code.
#include <cstdio>
#include <cstdlib>

#include "daemon/status.h"
#include "outbound/queue_view.h"

std::string status_queue_json(config_set *config, int *nodes) {
  std::vector<queue_view_node> view = queue_view_collect(config);
  int waiting = 0;
  for (const queue_view_node &n : view)
    if (n.waiting()) waiting++;
  if (nodes) *nodes = waiting;
  char *text = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&text, &len);
  if (!mem) return std::string();
  queue_view_print_json(mem, view);
  std::fclose(mem);
  std::string out(text, len);
  std::free(text);
  return out;
}
