// A session's send queue (order, sizes, consumption) and the client
// manager's use of the node marks (choosing the next node, the listing).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config/node.h"
#include "core/log.h"
#include "core/util.h"
#include "outbound/outbound.h"
#include "outbound/spool.h"
#include "platform/thread.h"

namespace {

bool addr_is_empty(const fido_addr &a) {
  return a.domain[0] == 0 && a.zone == -1 && a.net == -1 && a.node == -1 && a.point == -1;
}

int kind_rank(char kind) {
  switch (kind) {
  case 's':
    return 0;
  case 'r':
    return 1;
  case 'm':
    return 2;
  case 'l':
    return 3;
  default:
    return 4;
  }
}

}  // namespace

// The order is: taken items first; then items without an address; then the
// remote's addresses in the order it gave them, addresses it did not give
// last; within each, status records, requests, mail, flow lists, plain
// files.  A stable sort by that key keeps equal items in queue order, which
// is what an insertion sort from the front would give, without its
// quadratic cost on a long queue.
outbound_item *queue_sort(outbound_item *queue, const fido_addr *addrs, int n) {
  if (!queue || queue == QUEUE_MARKING)
    return queue;
  struct keyed {
    outbound_item *item;
    int taken, group, kind;
  };
  std::vector<keyed> v;
  for (outbound_item *it = queue; it; it = it->next) {
    keyed k{it, it->taken ? 0 : 1, 0, 0};
    if (!it->taken) {
      if (addr_is_empty(it->addr)) {
        k.group = 0;
      } else {
        k.group = n + 1;
        for (int i = 0; i < n; i++)
          if (fido_addr_compare(&addrs[i], &it->addr) == 0) {
            k.group = i + 1;
            break;
          }
      }
      k.kind = kind_rank(it->kind);
    }
    v.push_back(k);
  }
  std::stable_sort(v.begin(), v.end(), [](const keyed &a, const keyed &b) {
    if (a.taken != b.taken)
      return a.taken < b.taken;
    if (a.group != b.group)
      return a.group < b.group;
    return a.kind < b.kind;
  });
  for (size_t i = 0; i < v.size(); i++) {
    v[i].item->prev = i ? v[i - 1].item : nullptr;
    v[i].item->next = i + 1 < v.size() ? v[i + 1].item : nullptr;
  }
  return v.front().item;
}

outbound_item *queue_take_next(outbound_item *queue) {
  if (queue == QUEUE_MARKING)
    return nullptr;
  for (outbound_item *it = queue; it; it = it->next)
    if (!it->taken) {
      it->taken = 1;
      return it;
    }
  return nullptr;
}

namespace {

// Sizes a flow list once: the files it names that exist.
void size_flow_list(outbound_item *it) {
  uint64_t bytes = 0;
  time_t newest = 0;
  if (flow_list_files(it->path.c_str(), &bytes, &newest) < 0)
    return;
  it->size = bytes;
  it->mtime = newest;
}

}  // namespace

int flow_list_files(const char *path, uint64_t *bytes, time_t *newest) {
  *bytes = 0;
  *newest = 0;
  FILE *f = std::fopen(path, "re");
  if (!f)
    return -1;
  int files = 0;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  while ((got = ::getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, size_t(got));
    // Trailing blanks (a CR of a DOS-style list) are not part of the name,
    // as for the sender that reads the same list.
    while (!line.empty() && std::isspace((unsigned char)line.back()))
      line.pop_back();
    if (line.empty() || line[0] == '~' || line[0] == '$')
      continue;
    size_t skip = line[0] == '#' || line[0] == '^' ? 1 : 0;
    std::string name = line.substr(skip);
    // Too long for the sender, or holding a NUL: names no file it would send.
    if (name.size() > size_t(OUTBOUND_PATH_MAX) || name.find('\0') != std::string::npos)
      continue;
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    files++;
    *bytes += uint64_t(st.st_size);
    if (st.st_mtime > *newest)
      *newest = st.st_mtime;
  }
  std::free(buf);
  std::fclose(f);
  return files;
}

void queue_sizes(outbound_item *queue, uint64_t *mail_bytes, uint64_t *file_bytes) {
  *mail_bytes = 0;
  *file_bytes = 0;
  if (queue == QUEUE_MARKING)
    return;
  for (outbound_item *it = queue; it; it = it->next) {
    if (it->kind == 'l') {
      if (!it->size)
        size_flow_list(it);
      *file_bytes += it->size;
    } else if (it->kind == 's') {
      *file_bytes += it->size;
    } else {
      if (!it->size) {
        struct stat st;
        if (::stat(it->path.c_str(), &st) == 0) {
          it->size = uint64_t(st.st_size);
          it->mtime = st.st_mtime;
        }
      }
      (it->kind == 'm' ? *mail_bytes : *file_bytes) += it->size;
    }
  }
}

int queue_count_requests(const outbound_item *queue) {
  if (queue == QUEUE_MARKING)
    return 0;
  int n = 0;
  for (const outbound_item *it = queue; it; it = it->next)
    if (it->kind == 'r')
      n++;
  return n;
}

void queue_free(outbound_item *queue, config_set *config) {
  if (queue == QUEUE_MARKING) {
    if (!config)
      return;
    spool_clear_marks(config);
    return;
  }
  while (queue) {
    outbound_item *next = queue->next;
    delete queue;
    queue = next;
  }
}

node_entry *outbound_pick_node(config_set *config) {
  const time_t now = corrected_time();
  int best = 0;
  node_entry *chosen = nullptr;
  spool_each_node(config, [&](node_entry *n) {
    if (n->busy_mark || spool_node_no_hosts(n, config) || n->hold_until >= now)
      return;
    int own = flavour_more_urgent(n->mail_flavour, n->file_flavour) ? n->mail_flavour
                                                                     : n->file_flavour;
    if (flavour_more_urgent(own, best)) {
      best = own;
      chosen = n;
    }
  });
  if (!best || std::tolower(best) == 'h')
    return nullptr;
  return chosen;
}

node_entry *outbound_take_node(config_set *config) {
  node_entry *n = outbound_pick_node(config);
  if (n) {
    n->mail_flavour = 0;
    n->file_flavour = 0;
    n->busy_mark = 'c';
  }
  return n;
}

// The listing is built first and written in one piece under log_lock, so
// no node lookup (which may log) happens while log_lock is held.
void outbound_print_nodes(FILE *out, config_set *config) {
  std::string text;
  spool_each_node(config, [&text](node_entry *n) {
        // One reading of each mark a session scan may change meanwhile.
        const int busy_mark = n->busy_mark;
        const time_t hold_until = n->hold_until;
        if (!n->mail_flavour && !n->file_flavour && !busy_mark)
          return;
        char addr[128];
        fido_addr_format(addr, &n->addr, 0);
        char hold[64] = "";
        if (hold_until > 0) {
          struct tm tm;
          local_time_of(hold_until, &tm);
          std::strftime(hold, sizeof hold, " (hold until %Y/%m/%d %H:%M:%S)", &tm);
        }
        const char *busy = busy_mark == 'c' ? "\tcall" : busy_mark == 'b' ? "\tbusy" : "";
        char line[320];
        std::snprintf(line, sizeof line, "%c %c%c %s%s%s\n", text.empty() ? '$' : ' ',
                      n->mail_flavour ? n->mail_flavour : '-',
                      n->file_flavour ? n->file_flavour : '-', addr, hold, busy);
        text += line;
  });
  if (text.empty())
    return;
  lock_scope guard(log_lock);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
