// Flow lists worked off by one session: each list is read once, through a
// buffer, and the place of every line is remembered as it is read, so
// marking a sent file's line done writes one byte where that line starts
// and never reads the list again.  A hub's list of thousands of files then
// costs time in proportion to its length, not to its square.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct flow_line {
  off_t at = 0;      // where the line starts in the list
  std::string text;  // as read (trailing blanks cut), to check before writing
  bool live = true;
};

struct flow_list {
  std::string path;
  int fd = -1;       // the session's descriptor while the list is read; not owned
  bool reading = true;
  bool stale = false;  // the list no longer holds what was read: callers rescan it
  off_t next = 0;      // where the next unread byte is
  std::vector<char> buf;
  size_t buf_pos = 0, buf_len = 0;
  std::vector<flow_line> lines;
  // Live lines by the path they name (and by their whole text, which a
  // path starting with an action character may equal).
  std::unordered_map<std::string, std::vector<size_t>> by_path;
  // Paths confirmed in this session: a later line naming one is done too.
  std::unordered_set<std::string> done;
  long live = 0;  // live lines read so far, including those no path matches
};

// The flow lists of one session.
struct flow_lists {
  std::vector<std::unique_ptr<flow_list>> all;
};

// Starts reading the list at path through fd (positioned nowhere in
// particular: the list keeps its own offset).  Replaces a list of the same
// path that was read before.
flow_list *flow_start(flow_lists *book, const std::string &path, int fd);
// The list of that path this session knows, or null.
flow_list *flow_find(flow_lists *book, const std::string &path);
// The next line without its line end and trailing blanks, as the old reader
// gave it (an overlong line comes back as 260 '?').  False at the end or on
// a read error (logged).
bool flow_next(flow_list *list, std::string *line);
// Reading is over: the descriptor is given up.
void flow_end_reading(flow_list *list);
// Marks done every live line naming path, and the lines naming it read
// later.  Returns the number marked, or -1 when the list has changed under
// the session (the list is then stale and the caller must rescan it).
int flow_mark_done(flow_list *list, const std::string &path);
// Whether a live line is left, or may still be read.
bool flow_has_work(const flow_list *list);
// Forgets the list (after it was deleted, or when the session ends).
void flow_forget(flow_lists *book, const flow_list *list);
