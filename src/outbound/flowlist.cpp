// Flow lists read once, with the place of every line remembered.
#include "outbound/flowlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace {

// Works through flow lists line by line and marks finished entries in place. flow_next reads
// through the list's own buffer and records the offset and text of each live line; flow_mark_done
// later finds those lines by path, and mark_line compares the file with the remembered text before
// it writes. Reads and writes give explicit offsets, so the descriptor's own position is neither
// used nor moved. Confirmed paths are also kept in a set, which lets flow_next mark a later
// duplicate as soon as it is read.
constexpr size_t kReadSize = 8192;
constexpr size_t kLineMax = 259;        // no path is longer
constexpr size_t kLineBound = 65536;    // beyond it only the length matters

bool fill(flow_list *l) {
  if (l->buf.size() < kReadSize) l->buf.resize(kReadSize);
  for (;;) {
    // l->next advances only by what read_line has consumed. With the buffer used up it equals the
    // end of the last block, so no byte is skipped or read twice.
    ssize_t n = pread(l->fd, l->buf.data(), l->buf.size(), l->next);
    if (n >= 0) {
      l->buf_pos = 0;
      l->buf_len = static_cast<size_t>(n);
      return n > 0;
    }
    if (errno == EINTR) continue;
    log_message(1, "%s: %s", l->path.c_str(), strerror(errno));
    return false;
  }
}

// One line as it is in the file; false at the end.
bool read_line(flow_list *l, std::string *line, off_t *at) {
  line->clear();
  *at = l->next;
  bool any = false, overlong = false;
  for (;;) {
    if (l->buf_pos == l->buf_len && !fill(l)) break;
    any = true;
    const char *p = l->buf.data() + l->buf_pos;
    size_t left = l->buf_len - l->buf_pos;
    const char *nl = static_cast<const char *>(memchr(p, '\n', left));
    size_t take = nl ? static_cast<size_t>(nl - p) : left;
    // Bytes beyond kLineBound are dropped but still consumed, so l->next stays true to the file.
    // With 65530 bytes held, a take of 100 appends 6 and sets overlong.
    size_t room = kLineBound - std::min(kLineBound, line->size());
    if (take > room) overlong = true;
    line->append(p, std::min(take, room));
    size_t used = take + (nl ? 1 : 0);
    l->buf_pos += used;
    l->next += static_cast<off_t>(used);
    if (nl) break;
  }
  // A last line without a newline still counts; only reaching the end before any byte was seen
  // ends the list.
  if (!any) return false;
  while (!line->empty() && isspace(static_cast<unsigned char>(line->back()))) line->pop_back();
  if (overlong) line->assign(kLineMax + 1, '?');
  return true;
}

// The line "^/out/a.pkt" is found under that text and under "/out/a.pkt". Indices are stored
// rather than pointers, because l->lines may move its elements as it grows.
void index_line(flow_list *l, size_t i) {
  const std::string &t = l->lines[i].text;
  l->by_path[t].push_back(i);
  if (t[0] == '#' || t[0] == '^') l->by_path[t.substr(1)].push_back(i);
}

// Writes the done mark over the first character of the line, after making
// sure the line is still there as it was read.  False when it is not.
bool mark_line(flow_list *l, int fd, flow_line &line) {
  std::string now(line.text.size(), '\0');
  ssize_t n = pread(fd, now.data(), now.size(), line.at);
  if (n != static_cast<ssize_t>(now.size()) || now != line.text) return false;
  if (pwrite(fd, "~", 1, line.at) != 1) {
    log_message(1, "%s: cannot mark a line done: %s", l->path.c_str(), strerror(errno));
    return true;  // the line stays live in the file, as after any failed write
  }
  line.live = false;
  l->live--;
  return true;
}

}  // namespace

flow_list *flow_start(flow_lists *book, const std::string &path, int fd) {
  if (flow_list *old = flow_find(book, path)) flow_forget(book, old);
  auto l = std::make_unique<flow_list>();
  l->path = path;
  l->fd = fd;
  book->all.push_back(std::move(l));
  return book->all.back().get();
}

flow_list *flow_find(flow_lists *book, const std::string &path) {
  for (auto &l : book->all)
    if (l->path == path) return l.get();
  return nullptr;
}

bool flow_next(flow_list *l, std::string *line) {
  if (!l->reading || l->fd < 0) return false;
  off_t at;
  while (read_line(l, line, &at)) {
    if (line->empty() || (*line)[0] == '~') return true;
    l->lines.push_back(flow_line{at, *line, true});
    l->live++;
    size_t i = l->lines.size() - 1;
    // After "/out/a" was confirmed, a new line "#/out/a" is marked and not returned. If the file
    // no longer matches the text, the line is indexed and returned like any other.
    bool confirmed = l->done.count(*line) ||
                     (((*line)[0] == '#' || (*line)[0] == '^') && l->done.count(line->substr(1)));
    if (confirmed && mark_line(l, l->fd, l->lines[i])) continue;
    index_line(l, i);
    return true;
  }
  return false;
}

// The lines and their index stay, so flow_mark_done still works afterwards by opening the list by
// its path.
void flow_end_reading(flow_list *l) {
  l->reading = false;
  l->fd = -1;
  l->buf.clear();
  l->buf.shrink_to_fit();
}

int flow_mark_done(flow_list *l, const std::string &path) {
  if (l->stale) return -1;
  auto it = l->by_path.find(path);
  l->done.insert(path);
  if (it == l->by_path.end()) return 0;
  int fd = l->fd;
  if (fd < 0) fd = open(l->path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    l->stale = true;
    return -1;
  }
  int marked = 0;
  for (size_t i : it->second) {
    flow_line &line = l->lines[i];
    if (!line.live) continue;
    if (!mark_line(l, fd, line)) {
      l->stale = true;
      marked = -1;
      break;
    }
    marked++;
  }
  // Only a descriptor opened here is closed; the session's own must survive.
  if (fd != l->fd) close(fd);
  if (marked >= 0) l->by_path.erase(it);
  return marked;
}

bool flow_has_work(const flow_list *l) { return l->reading || l->live > 0; }

void flow_forget(flow_lists *book, const flow_list *l) {
  book->all.erase(std::remove_if(book->all.begin(), book->all.end(),
                                 [l](const std::unique_ptr<flow_list> &p) { return p.get() == l; }),
                  book->all.end());
}
