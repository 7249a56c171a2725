// Marking scan of a hub-sized outbound: builds an outbound of N nodes (mail
// and flow files for every node, points, busy and hold files for some),
// then reports the scan's time per 1,000 nodes as a ratio of a plain listing
// of the same directories measured in the same run, the same figure for a
// tenth of the nodes (a ratio near 1 between the two means the scan grows
// linearly), and the heap memory the first scan added (its queue and the
// node marks it keeps), measured on the heap itself rather than as the
// process peak, which the building of the tree sets.  Times are medians of
// the runs with the lowest and highest in brackets.
//
//   outbound_scan [nodes] [defnode]      (the tree is built under $TMPDIR)
//
// With "defnode" the nodes have no entries of their own: a defnode line
// stands for them, and the scan creates their entries as it meets them.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/node.h"
#include "core/log.h"
#include "outbound/outbound.h"
#include "platform/thread.h"

namespace {

using clock_type = std::chrono::steady_clock;

void touch(const std::string &path, const char *data = "") {
  if (FILE *f = std::fopen(path.c_str(), "w")) {
    std::fputs(data, f);
    std::fclose(f);
  }
}

struct outbound_tree {
  std::string root;
  std::unique_ptr<config_set> cfg;
  int nodes = 0;
};

// Nets of 500 nodes each; every 10th node has a point with mail, every
// 50th a busy flag, every 70th a hold file in the future.
bool use_defnode = false;

void add_entry(fido_addr a, config_set *cfg) {
  node_add(&a, "*", nullptr, nullptr, nullptr, '-', nullptr, nullptr, -1, -1, 0, -1, 0, -1, "",
           -1, BW_NOT_SET, BW_NOT_SET, 0, cfg);
}

void build(outbound_tree &t, int nodes) {
  // TMPDIR may name a memory file system: removing a tree of 200,000
  // files from a disk mounted with online discard takes minutes.
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorv-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  t.root = tmpl;
  t.nodes = nodes;
  std::string out = t.root + "/out";
  mkdir(out.c_str(), 0777);
  t.cfg = std::make_unique<config_set>();
  domain_entry d;
  d.name = "fidonet";
  d.outbound_parent = t.root;
  d.outbound_base = "out";
  d.default_zone = 2;
  t.cfg->domains.push_back(d);
  fido_addr me{};
  std::snprintf(me.domain, sizeof me.domain, "fidonet");
  me.zone = 2, me.net = 1, me.node = 1, me.point = 0;
  t.cfg->address.push_back(me);
  if (use_defnode) {
    fido_addr def{};
    std::snprintf(def.domain, sizeof def.domain, "defnode");
    def.zone = def.net = def.node = def.point = 0;
    add_entry(def, t.cfg.get());
    t.cfg->has_defnode = 1;
  }
  char name[64];
  long later = long(time(nullptr)) + 86400;
  for (int i = 0; i < nodes; i++) {
    fido_addr a = me;
    a.net = 5000 + i / 500;
    a.node = i % 500 + 1;
    if (!use_defnode)
      add_entry(a, t.cfg.get());
    std::snprintf(name, sizeof name, "/%04x%04x", a.net, a.node);
    std::string base = out + name;
    touch(base + ".out", "packet");
    touch(base + ".flo", "/nonexistent/file\n");
    if (i % 10 == 0) {
      a.point = 1;
      if (!use_defnode)
        add_entry(a, t.cfg.get());
      mkdir((base + ".pnt").c_str(), 0777);
      touch(base + ".pnt/00000001.cut");
    }
    if (i % 50 == 0)
      touch(base + ".bsy", "1\n");
    if (i % 70 == 0)
      touch(base + ".hld", std::to_string(later).c_str());
  }
}

// The reference: reading the names of the same directories, nothing more.
long list_tree(const std::string &dir) {
  long n = 0;
  DIR *d = opendir(dir.c_str());
  if (!d)
    return 0;
  while (struct dirent *de = readdir(d)) {
    n++;
    std::string name = de->d_name;
    if (name.size() == 12 && name.compare(8, 4, ".pnt") == 0)
      n += list_tree(dir + "/" + name);
  }
  closedir(d);
  return n;
}

constexpr int kRuns = 7;

// Median, lowest and highest of the runs, in milliseconds.
struct timing {
  double median = 0, lo = 0, hi = 0;
};

timing runs_of(const std::function<void()> &fn) {
  std::vector<double> v;
  for (int i = 0; i < kRuns; i++) {
    auto t0 = clock_type::now();
    fn();
    v.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

long heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return long(m.uordblks + m.hblkhd);
}

long peak_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A field of /proc/self/status in KiB.
long status_kib(const char *field) {
  long v = 0;
  if (FILE *f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, field, n) == 0) v = std::atol(line + n);
    std::fclose(f);
  }
  return v;
}

// Starts a new resident peak at the present size, so that the peak read
// after the scan is the scan's own.
void reset_peak() {
  if (FILE *f = std::fopen("/proc/self/clear_refs", "we")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

struct result {
  double first_ms;
  timing scan, list;
  long heap_added;
  long peak_added_kib;
};

result measure(int nodes) {
  outbound_tree t;
  build(t, nodes);
  // Warm the caches and the node table once; the first scan is the one
  // whose memory counts (and, with a defnode, the one that creates the
  // entries).
  list_tree(t.root + "/out");
  result r{};
  queue_free(QUEUE_MARKING, t.cfg.get());
  long before = heap_in_use();
  reset_peak();
  long rss = status_kib("VmRSS:");
  auto t0 = clock_type::now();
  outbound_scan_all(QUEUE_MARKING, t.cfg.get());
  r.first_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  r.peak_added_kib = status_kib("VmHWM:") - rss;
  r.heap_added = heap_in_use() - before;
  r.scan = runs_of([&] {
    queue_free(QUEUE_MARKING, t.cfg.get());
    outbound_scan_all(QUEUE_MARKING, t.cfg.get());
  });
  r.list = runs_of([&] { list_tree(t.root + "/out"); });
  std::string cmd = "rm -rf '" + t.root + "'";
  (void)std::system(cmd.c_str());
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  int nodes = argc > 1 ? std::atoi(argv[1]) : 10000;
  use_defnode = argc > 2 && std::string(argv[2]) == "defnode";
  if (nodes < 10) {
    std::fprintf(stderr, "usage: outbound_scan [nodes (at least 10)] [defnode]\n");
    return 1;
  }
  create_process_locks();
  log_configure(0, 0, nullptr, nullptr);
  result small = measure(nodes / 10);
  result full = measure(nodes);
  double per1k_small = small.scan.median * 1000.0 / (nodes / 10);
  double per1k_full = full.scan.median * 1000.0 / nodes;
  std::printf("marking scan of %d nodes (%d files and directories), medians of %d runs\n", nodes,
              nodes * 2 + nodes / 10 * 2 + nodes / 50 + nodes / 70, kRuns);
  std::printf("  %.2f ms per 1,000 nodes (%.2f-%.2f); a plain listing of the same directories "
              "%.2f ms per 1,000 nodes (%.2f-%.2f): %.2fx the listing\n",
              per1k_full, full.scan.lo * 1000.0 / nodes, full.scan.hi * 1000.0 / nodes,
              full.list.median * 1000.0 / nodes, full.list.lo * 1000.0 / nodes,
              full.list.hi * 1000.0 / nodes, full.scan.median / full.list.median);
  std::printf("  %d nodes: %.2f ms per 1,000 nodes (%.2f-%.2f), %.2fx its listing; cost per "
              "node at %d over at %d nodes: %.2fx\n",
              nodes / 10, per1k_small, small.scan.lo * 1000.0 / (nodes / 10),
              small.scan.hi * 1000.0 / (nodes / 10), small.scan.median / small.list.median,
              nodes, nodes / 10, per1k_full / per1k_small);
  std::printf("  first scan%s: %.2f ms per 1,000 nodes (%d nodes: %.2f; growth %.2fx)\n",
              use_defnode ? ", creating the entries" : "", full.first_ms * 1000.0 / nodes,
              nodes / 10, small.first_ms * 1000.0 / (nodes / 10),
              (full.first_ms / nodes) / (small.first_ms / (nodes / 10)));
  std::printf("  memory of the first scan itself: resident peak %ld KiB above the size before "
              "it, heap still held after it %ld KiB (process peak %ld KiB, most of it the "
              "benchmark's own tree)\n",
              full.peak_added_kib, full.heap_added / 1024, peak_kib());
  return 0;
}
