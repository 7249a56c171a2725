// The per-node view of the outbound: collected from the spool files and
// the file boxes without touching them, then printed as text or JSON.
#include "outbound/queue_view.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <map>
#include <strings.h>
#include <sys/stat.h>

#include "config/node.h"
#include "core/util.h"
#include "outbound/hold.h"
#include "outbound/outbound.h"
#include "outbound/spool.h"

namespace {

// Builds a picture of what waits for each address and prints it as text or JSON.
// queue_view_collect walks the spool files, adds the file boxes of the configured nodes, and
// gathers both in a map keyed by address; only then does it sort the items and work out the
// totals. The two printers take the finished vector, skip nodes with nothing waiting, and share
// the helpers for flavour, kind and busy names, so both forms use the same words.
struct addr_less {
  bool operator()(const fido_addr &a, const fido_addr &b) const {
    return fido_addr_compare(&a, &b) < 0;
  }
};
using node_map = std::map<fido_addr, queue_view_node, addr_less>;

// Finds the record of an address, or creates it with its address fields filled in. The reference
// stays valid while other addresses are added, since a std::map does not move its elements.
queue_view_node &entry(node_map &nodes, const fido_addr &addr) {
  auto it = nodes.find(addr);
  if (it == nodes.end()) {
    it = nodes.emplace(addr, queue_view_node()).first;
    it->second.addr = addr;
    it->second.address = fido_addr_to_string(addr);
  }
  return it->second;
}

// A file that went away after the directory was read counts as 0 bytes.
uint64_t file_size(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool ext_is(const char *ext, const char *want) { return strcasecmp(ext, want) == 0; }

void add_spool_file(node_map &nodes, const std::string &path, const char *ext,
                    const fido_addr &addr, time_t now) {
  // The first letter keeps its case, because it becomes the flavour and FLAVOUR_ORDER lists both
  // cases. The other two are compared in lower case.
  int c0 = (unsigned char)ext[0], c1 = std::tolower((unsigned char)ext[1]),
      c2 = std::tolower((unsigned char)ext[2]);
  queue_view_item item;
  item.path = path;
  item.flavour = char(c0);
  // c0 is tested first because strchr would match a zero byte with the terminator. Mail has 'o'
  // where flow lists have 'f', and both are shown as normal.
  if (c0 && std::strchr("icdohICDOH", c0) && c1 == 'u' && c2 == 't') {
    item.kind = 'm';
    item.size = file_size(path);
    item.files = 1;
  } else if (c0 && std::strchr("icdfhICDFH", c0) && c1 == 'l' && c2 == 'o') {
    item.kind = 'l';
    time_t newest;
    item.files = flow_list_files(path.c_str(), &item.size, &newest);
    // The -1 of an unreadable list must not reach the totals, which add these counts up. Such a
    // list is then shown as a poll.
    if (item.files < 0)
      item.files = 0;
    // A list also counts as a poll when every line in it is done or names no existing file.
    item.poll = item.files == 0;
  } else if (ext_is(ext, "req")) {
    item.kind = 'r';
    // The first letter of this extension is no flavour, so the 'r' stored above is replaced.
    item.flavour = 'h';
    item.size = file_size(path);
    item.files = 1;
  } else if (ext_is(ext, "bsy") || ext_is(ext, "csy")) {
    queue_view_node &n = entry(nodes, addr);
    int mark = std::tolower(c0);
    // A .bsy outranks a .csy whichever is met first: once the mark is 'b', nothing replaces it.
    if (n.busy != 'b')
      n.busy = char(mark);
    return;
  } else if (ext_is(ext, "hld")) {
    time_t until = hold_file_until(path.c_str());
    // A hold that has run out is left out and creates no record for the address.
    if (until > now)
      entry(nodes, addr).hold_until = until;
    return;
  } else if (ext_is(ext, "try")) {
    queue_view_node &n = entry(nodes, addr);
    n.tried = try_file_parse(path.c_str(), &n.try_successes, &n.try_failures, &n.try_reason);
    struct stat st;
    // The file stores no time of its own, so its modification time serves as the time of the last
    // try.
    if (n.tried && ::stat(path.c_str(), &st) == 0)
      n.last_try = st.st_mtime;
    return;
  } else {
    return;
  }
  entry(nodes, addr).items.push_back(item);
}

// Adds to the counters, so it must run once per node, after the last item is in.
void add_totals(queue_view_node &n) {
  for (const queue_view_item &it : n.items) {
    switch (it.kind) {
      case 'm':
        n.mail_count++;
        n.mail_bytes += it.size;
        break;
      case 'r':
        n.requests++;
        n.request_bytes += it.size;
        break;
      // Flow lists and box files are counted together here. A poll has no files and no bytes, so
      // it raises only the poll count.
      default:
        if (it.poll) n.polls++;
        n.file_count += it.files;
        n.file_bytes += it.size;
        break;
    }
  }
}

std::string time_text(time_t t) {
  struct tm tm;
  local_time_of(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Distinct flavour names of the items of one kind, most urgent first.
std::string flavours_of(const queue_view_node &n, bool (*pick)(const queue_view_item &),
                        const char *sep, const char *quote) {
  std::string out;
  std::string seen;
  // Going through the letters outside and the items inside gives the order of urgency. Items with
  // flavours h, c and C give "crash, hold": C adds the name, c finds it already seen, and h comes
  // last.
  for (const char *f = FLAVOUR_ORDER; *f; f++) {
    for (const queue_view_item &it : n.items) {
      if (it.flavour != *f || !pick(it)) continue;
      const char *name = queue_view_flavour_name(it.flavour);
      // A plain substring search is enough while no flavour name contains another; a new name has
      // to keep to that.
      if (seen.find(name) != std::string::npos) break;
      seen += name;
      seen += ' ';
      if (!out.empty()) out += sep;
      out += quote;
      out += name;
      out += quote;
      break;
    }
  }
  return out;
}

bool is_mail(const queue_view_item &it) { return it.kind == 'm'; }
// The test on files keeps polls out, so their flavours show up only in the poll line.
bool is_files(const queue_view_item &it) { return it.kind != 'm' && it.kind != 'r' && it.files > 0; }
bool is_poll(const queue_view_item &it) { return it.poll; }

// Null means that there is no busy mark; both printers test for it before using the name.
const char *busy_name(char busy) {
  return busy == 'b' ? "session" : busy == 'c' ? "call" : nullptr;
}

const char *kind_name(const queue_view_item &it) {
  switch (it.kind) {
    case 'm': return "mail";
    case 'r': return "request";
    case 'b': return "filebox";
    default: return it.poll ? "poll" : "flow";
  }
}

const char *const kUnknownHint =
    "no node line and no defnode cover this address: its mail is never sent";

void json_string(FILE *out, const std::string &s) {
  std::fputc('"', out);
  // The bytes are taken as unsigned. Where char is signed, a byte such as 0xe9 would be negative,
  // fall below 0x20 and be escaped as a control character.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      std::fprintf(out, "\\%c", c);
    else if (c < 0x20)
      std::fprintf(out, "\\u%04x", c);
    else
      std::fputc(c, out);
  }
  std::fputc('"', out);
}

}  // namespace

const char *queue_view_flavour_name(int letter) {
  switch (std::tolower(letter)) {
    case 'i': return "immediate";
    case 'c': return "crash";
    case 'd': return "direct";
    case 'h': return "hold";
    default: return "normal";
  }
}

std::vector<queue_view_node> queue_view_collect(config_set *config) {
  node_map nodes;
  // The clock is read once, so all holds are measured against the same moment.
  const time_t now = corrected_time();
  outbound_walk(config, [&](const std::string &path, const char *ext, const fido_addr &addr) {
    add_spool_file(nodes, path, ext, addr, now);
  });
  // File boxes belong to the nodes of the table; an empty one stays.
  spool_each_node(config, [&](node_entry *n) {
    fido_addr a = n->addr;
    // The scan starts from no queue, so the items returned belong to this call alone. What is
    // needed is copied out of them before queue_free deletes them.
    outbound_item *q = outbound_scan_boxes(nullptr, &a, 1, 1, config, true);
    for (outbound_item *it = q; it; it = it->next) {
      queue_view_item item;
      item.kind = 'b';
      // An item without a flavour is shown as normal. A zero would match no letter in flavours_of,
      // and its name would be missing from the summary.
      item.flavour = it->flavour ? it->flavour : 'f';
      item.path = it->path;
      item.size = file_size(it->path);
      item.files = 1;
      entry(nodes, a).items.push_back(item);
    }
    queue_free(q);
  });
  std::vector<queue_view_node> out;
  out.reserve(nodes.size());
  // The map hands the nodes over in address order, which becomes the order of the output.
  for (auto &[addr, n] : nodes) {
    // Directories are read in no fixed order; sorting by path makes two listings of the same spool
    // agree.
    std::sort(n.items.begin(), n.items.end(),
              [](const queue_view_item &a, const queue_view_item &b) { return a.path < b.path; });
    n.known = find_node(&addr, config) != nullptr;
    add_totals(n);
    // The move comes last, after the known flag and totals are set. The key stays intact, and the
    // emptied record in the map is not used again.
    out.push_back(std::move(n));
  }
  return out;
}

void queue_view_print_text(FILE *out, const std::vector<queue_view_node> &nodes) {
  for (const queue_view_node &n : nodes) {
    if (!n.waiting()) continue;
    std::fprintf(out, "%s\n", n.address.c_str());
    if (n.mail_count)
      std::fprintf(out, "  mail:     %d, %" PRIu64 " bytes (%s)\n", n.mail_count, n.mail_bytes,
                   flavours_of(n, is_mail, ", ", "").c_str());
    if (n.file_count)
      std::fprintf(out, "  files:    %d, %" PRIu64 " bytes (%s)\n", n.file_count, n.file_bytes,
                   flavours_of(n, is_files, ", ", "").c_str());
    if (n.polls)
      std::fprintf(out, "  polls:    %d (%s)\n", n.polls, flavours_of(n, is_poll, ", ", "").c_str());
    if (n.requests)
      std::fprintf(out, "  requests: %d, %" PRIu64 " bytes\n", n.requests, n.request_bytes);
    if (busy_name(n.busy)) std::fprintf(out, "  busy:     %s running\n", busy_name(n.busy));
    if (n.hold_until) std::fprintf(out, "  hold:     until %s\n", time_text(n.hold_until).c_str());
    if (n.tried)
      std::fprintf(out, "  last try: %s: %s (%d failed in a row)\n", time_text(n.last_try).c_str(),
                   n.try_reason.empty() ? "-" : n.try_reason.c_str(), n.try_failures);
    if (!n.known) std::fprintf(out, "  hint:     %s\n", kUnknownHint);
    for (const queue_view_item &it : n.items)
      std::fprintf(out, "    %-8s %-9s %12" PRIu64 "  %s\n", kind_name(it),
                   queue_view_flavour_name(it.flavour), it.size, it.path.c_str());
  }
  std::fflush(out);
}

void queue_view_print_json(FILE *out, const std::vector<queue_view_node> &nodes) {
  std::fprintf(out, "{\"nodes\": [");
  bool first = true;
  for (const queue_view_node &n : nodes) {
    if (!n.waiting()) continue;
    // The comma goes before every object but the first. A loop index would not do, because skipped
    // nodes print nothing.
    std::fprintf(out, "%s\n  {\"address\": ", first ? "" : ",");
    first = false;
    json_string(out, n.address);
    std::fprintf(out, ", \"known\": %s,\n", n.known ? "true" : "false");
    // The quote argument turns the flavour names into JSON strings; with no mail the array is
    // simply empty.
    std::fprintf(out, "   \"mail\": {\"count\": %d, \"bytes\": %" PRIu64 ", \"flavours\": [%s]},\n",
                 n.mail_count, n.mail_bytes, flavours_of(n, is_mail, ", ", "\"").c_str());
    std::fprintf(out, "   \"files\": {\"count\": %d, \"bytes\": %" PRIu64 ", \"flavours\": [%s]},\n",
                 n.file_count, n.file_bytes, flavours_of(n, is_files, ", ", "\"").c_str());
    std::fprintf(out, "   \"polls\": {\"count\": %d, \"flavours\": [%s]},\n", n.polls,
                 flavours_of(n, is_poll, ", ", "\"").c_str());
    std::fprintf(out, "   \"requests\": {\"count\": %d, \"bytes\": %" PRIu64 "},\n", n.requests,
                 n.request_bytes);
    const char *busy = busy_name(n.busy);
    // The quotes are printed only around a name, so an idle node gets a bare null and not the
    // string "null".
    std::fprintf(out, "   \"busy\": %s%s%s, ", busy ? "\"" : "", busy ? busy : "null",
                 busy ? "\"" : "");
    // The JSON form gives plain seconds where the text form gives local time. The cast fits the
    // argument to %lld whatever the width of time_t.
    if (n.hold_until)
      std::fprintf(out, "\"hold_until\": %lld, ", (long long)n.hold_until);
    else
      std::fprintf(out, "\"hold_until\": null, ");
    if (n.tried) {
      std::fprintf(out, "\"last_try\": {\"time\": %lld, \"reason\": ", (long long)n.last_try);
      json_string(out, n.try_reason);
      std::fprintf(out, ", \"successes\": %d, \"failures\": %d},\n", n.try_successes,
                   n.try_failures);
    } else {
      std::fprintf(out, "\"last_try\": null,\n");
    }
    // The hint can end with a comma because the items array always follows it.
    if (!n.known) {
      std::fprintf(out, "   \"hint\": ");
      json_string(out, kUnknownHint);
      std::fprintf(out, ",\n");
    }
    std::fprintf(out, "   \"items\": [");
    for (size_t i = 0; i < n.items.size(); i++) {
      const queue_view_item &it = n.items[i];
      std::fprintf(out, "%s\n     {\"kind\": \"%s\", \"flavour\": \"%s\", \"bytes\": %" PRIu64
                        ", \"files\": %d, \"path\": ",
                   i ? "," : "", kind_name(it), queue_view_flavour_name(it.flavour), it.size,
                   it.files);
      json_string(out, it.path);
      std::fputc('}', out);
    }
    std::fprintf(out, "]}");
  }
  std::fprintf(out, "\n]}\n");
  std::fflush(out);
}
