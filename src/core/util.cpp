// Shared helpers: checked allocation, texts, patterns, files and time.
#include "core/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <time.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"

// ---- Memory -----------------------------------------------------------------

void *checked_alloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p)
    log_message(0, "Not enough memory (failed to allocate %lu byte(s))", (unsigned long)size);
  // Makes a use of uninitialised memory stand out.
  memset(p, 0xEE, size);
  return p;
}

void *checked_realloc(void *block, size_t size) {
  void *p = realloc(block, size ? size : 1);
  if (!p)
    log_message(0, "Not enough memory (failed to realloc %p to %lu byte(s))", block,
                (unsigned long)size);
  return p;
}

char *checked_strdup(const char *text) {
  if (!text)
    return nullptr;
  size_t n = strlen(text) + 1;
  char *p = static_cast<char *>(checked_alloc(n));
  memcpy(p, text, n);
  return p;
}

char *checked_strcat(char **text, const char *tail) {
  if (!tail)
    tail = "";
  size_t have = *text ? strlen(*text) : 0;
  size_t add = strlen(tail);
  char *p = static_cast<char *>(checked_realloc(*text, have + add + 1));
  memcpy(p + have, tail, add + 1);
  *text = p;
  return p;
}

void checked_free(void *block) { free(block); }

static void out_of_memory() { log_message(0, "Not enough memory"); }

void install_new_handler() { std::set_new_handler(out_of_memory); }

// ---- Texts ----------------------------------------------------------------------

char *copy_bounded(char *dest, const char *src, size_t size) {
  if (!size)
    return dest;
  size_t n = src ? strnlen(src, size - 1) : 0;
  memcpy(dest, src, n);
  memset(dest + n, 0, size - n);
  return dest;
}

char *append_bounded(char *dest, const char *src, size_t size) {
  size_t have = strnlen(dest, size);
  if (!src || have + 1 >= size)
    return dest;
  size_t n = strnlen(src, size - 1 - have);
  memcpy(dest + have, src, n);
  dest[have + n] = '\0';
  return dest;
}

char *strlower(char *text) {
  for (char *p = text; p && *p; p++)
    *p = (char)tolower((unsigned char)*p);
  return text;
}

char *strupper(char *text) {
  for (char *p = text; p && *p; p++)
    *p = (char)toupper((unsigned char)*p);
  return text;
}

void strlower(std::string &text) {
  for (char &c : text)
    c = (char)tolower((unsigned char)c);
}

void strupper(std::string &text) {
  for (char &c : text)
    c = (char)toupper((unsigned char)c);
}

int nocase_compare(const char *a, const char *b) { return strcasecmp(a, b); }
int nocase_ncompare(const char *a, const char *b, size_t n) { return strncasecmp(a, b, n); }

const char *last_slash(const char *path) {
  const char *r = nullptr;
  for (const char *p = path; p && *p; p++)
    if (*p == '/' || *p == '\\')
      r = p;
  return r;
}

const char *base_name(const char *path) {
  const char *r = path;
  for (const char *p = path; p && *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':')
      r = p + 1;
  return r;
}

std::string escape_for_log(std::string_view text, int flags) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = (unsigned char)ch;
    if (c == '\\' || ((flags & 1) && iscntrl(c)) || ((flags & 2) && isspace(c))) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string replace_all_nocase(std::string_view text, std::string_view from,
                               std::string_view to) {
  std::string out;
  if (from.empty())
    return std::string(text);
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= from.size() &&
        strncasecmp(text.data() + i, from.data(), from.size()) == 0 &&
        // strncasecmp stops at a NUL; make sure the lengths really matched
        memchr(text.data() + i, '\0', from.size()) == nullptr) {
      out.append(to);
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

char *split_args(int count, char **out, char *text, const char *name) {
  int found = 0;
  char *s = text;
  for (int i = 0; s && i < count; i++) {
    while (*s && isspace((unsigned char)*s))
      s++;
    if (!*s)
      break;
    out[i] = s;
    found++;
    while (*s && !isspace((unsigned char)*s))
      s++;
    if (!*s)
      break;
    *s++ = '\0';
  }
  if (found < count) {
    log_message(1, "%s: cannot parse args", name ? name : "");
    return nullptr;
  }
  return s;
}

int64_t parse_number(const char *text, const char **error) {
  const char *dummy;
  if (!error)
    error = &dummy;
  *error = nullptr;
  if (!text) {
    *error = "Invalid argument (NULL instead string)";
    return 0;
  }
  bool negative = *text == '-';
  const char *p = text;
  if (*p == '-' || *p == '+')
    p++;
  uint64_t limit = negative ? (uint64_t)INT32_MAX + 1 : (uint64_t)UINT32_MAX;
  uint64_t v = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (!overflow) {
      v = v * 10 + (uint64_t)(*p - '0');
      if (v > limit)
        overflow = true;
    }
  }
  if (overflow) {
    *error = negative ? "Out of range: number too small" : "Out of range: number too big";
    v = limit;
  }
  return negative ? -(int64_t)v : (int64_t)v;
}

int64_t parse_file_time(const char *text, const char **error) {
  const char *dummy;
  if (!error)
    error = &dummy;
  *error = nullptr;
  if (!text) {
    *error = "Invalid argument (NULL instead string)";
    return 0;
  }
  bool negative = *text == '-';
  const char *p = text;
  if (*p == '-' || *p == '+')
    p++;
  uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  uint64_t v = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    uint64_t d = (uint64_t)(*p - '0');
    if (!overflow && v > (limit - d) / 10)
      overflow = true;
    if (!overflow)
      v = v * 10 + d;
  }
  if (overflow) {
    *error = negative ? "Out of range: number too small" : "Out of range: number too big";
    v = limit;
  }
  if (negative)
    return v == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)v;
  return (int64_t)v;
}

const char *const GW_BLANKS = " \t\n\r";

// A name longer than this gives the empty text, like a missing variable.
static constexpr size_t kMaxEnvName = 257;

static bool in_set(const char *set, char c) { return c && strchr(set, c); }

static int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads one backslash escape at s (just after the backslash); returns the
// position after it.  A backslash at the very end of the line gives nothing.
static const char *read_escape(const char *s, std::string &w) {
  char c = *s;
  switch (c) {
  case '\0': return s;
  case 'a': w += '\a'; return s + 1;
  case 'b': w += '\b'; return s + 1;
  case 't': w += '\t'; return s + 1;
  case 'n': w += '\n'; return s + 1;
  case 'f': w += '\f'; return s + 1;
  case 'r': w += '\r'; return s + 1;
  case 'E': w += '\033'; return s + 1;
  case 'x':
  case 'X': {
    if (hex_value(s[1]) < 0) {
      w += c;
      return s + 1;
    }
    unsigned v = 0;
    for (s++; hex_value(*s) >= 0; s++)
      v = (v * 16 + (unsigned)hex_value(*s)) & 0xFF;
    w += (char)v;
    return s;
  }
  default:
    if (c >= '0' && c <= '9') {
      unsigned v = 0;
      for (; *s >= '0' && *s <= '9'; s++)
        v = (v * 8 + (unsigned)(*s - '0')) & 0xFF;
      w += (char)v;
      return s;
    }
    w += c;
    return s + 1;
  }
}

std::optional<std::string> get_word(const char *line, int n, int flags,
                                    const char *separators, const char *skip) {
  if (!line || n < 1)
    return std::nullopt;
  if (!separators)
    separators = "";
  if (!skip)
    skip = "";
  const char *s = line;
  for (int count = 1;; count++) {
    while (in_set(skip, *s))
      s++;
    if (!*s || ((flags & GW_COMMENT) && *s == '#'))
      return std::nullopt;
    std::string w;
    bool quoted = false;
    while (*s && *s != '\n' && *s != '\r' && !(!quoted && in_set(separators, *s))) {
      char c = *s;
      if (c == '"') {
        quoted = !quoted;
        s++;
      } else if ((flags & GW_ENV) && c == '%') {
        if (s[1] == '%') {
          w += '%';
          s += 2;
          continue;
        }
        // Only a name closed by a second '%' is a reference; any other '%'
        // (a rate of "50%", a '%' ending the word) is text.
        const char *e = s + 1;
        std::string name;
        while (*e && *e != '%' && *e != '"' && !isspace((unsigned char)*e) &&
               (quoted || !in_set(separators, *e)))
          name += (char)toupper((unsigned char)*e++);
        if (name.empty() || *e != '%') {
          w += '%';
          s++;
          continue;
        }
        s = e + 1;
        if (name.size() <= kMaxEnvName) {
          const char *v = getenv(name.c_str());
          if (v)
            w += v;
        }
      } else if (!(flags & GW_NOESC) && c == '\\') {
        s = read_escape(s + 1, w);
      } else {
        w += c;
        s++;
      }
    }
    if (count == n)
      return w;
    if (in_set(separators, *s))
      s++;
    else
      return std::nullopt;  // end of the line (or a line break) ended the word
  }
}

// ---- Patterns ------------------------------------------------------------------

// Letter case is folded for ASCII only, as toupper does in the C locale the
// daemon runs in; done here, as it is called for every character of every
// name matched against a mask.
static bool same_char(unsigned char a, unsigned char b, int nocase) {
  if (a == b)
    return true;
  if (!nocase)
    return false;
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  return upper(a) == upper(b);
}

// Reads one class member at q (an escaped or plain byte); false at the end
// of the pattern.
static bool class_member(const unsigned char *&q, unsigned &value) {
  if (*q == '\\') {
    if (!q[1])
      return false;
    value = q[1];
    q += 2;
    return true;
  }
  if (!*q)
    return false;
  value = *q++;
  return true;
}

// Matches the class at p ('['); returns the pattern position after its ']'
// and sets matched, or null when no ']' closes it.
static const unsigned char *match_class(const unsigned char *p, unsigned char c, bool &matched) {
  const unsigned char *q = p + 1;
  bool negate = false;
  if (*q == '!') {
    negate = true;
    q++;
  }
  bool in = false;
  for (bool first = true;; first = false) {
    if (!*q)
      return nullptr;
    if (*q == ']' && !first) {
      matched = in != negate;
      return q + 1;
    }
    unsigned lo, hi;
    if (!class_member(q, lo))
      return nullptr;
    hi = lo;
    if (q[0] == '-' && q[1] && q[1] != ']') {
      q++;
      if (!class_member(q, hi))
        return nullptr;
    }
    if (c >= lo && c <= hi)
      in = true;
  }
}

// Matches the one-character token at p against c; sets next to the pattern
// position after the token.  False at the end of the pattern.
static bool match_token(const unsigned char *p, unsigned char c, int nocase,
                        const unsigned char *&next) {
  switch (*p) {
  case '\0':
    return false;
  case '?':
    next = p + 1;
    return true;
  case '[': {
    bool matched = false;
    const unsigned char *after = match_class(p, c, matched);
    if (after) {
      next = after;
      return matched;
    }
    next = p + 1;
    return same_char(c, '[', nocase);
  }
  case '\\':
    // A lone backslash at the end of the pattern stands for itself.
    if (p[1])
      p++;
    next = p + 1;
    return c == *p;
  default:
    next = p + 1;
    return same_char(c, *p, nocase);
  }
}

// Every token but '*' takes exactly one character, so on a mismatch only the
// most recent '*' needs to take one more: linear in pattern times text, where
// trying every position recursively would let a long name with many stars in
// a mask stall the caller.
static int match_here(const unsigned char *p, const unsigned char *t, int nocase) {
  const unsigned char *star_p = nullptr, *star_t = nullptr;
  while (*t) {
    if (*p == '*') {
      while (*p == '*')
        p++;
      if (!*p)
        return 1;
      star_p = p;
      star_t = t;
      continue;
    }
    const unsigned char *next;
    if (match_token(p, *t, nocase, next)) {
      p = next;
      t++;
    } else if (star_p) {
      p = star_p;
      t = ++star_t;
    } else {
      return 0;
    }
  }
  while (*p == '*')
    p++;
  return *p == '\0';
}

int wildcard_match(const char *pattern, const char *text, int nocase) {
  if (!pattern || !text)
    return 0;
  return match_here(reinterpret_cast<const unsigned char *>(pattern),
                    reinterpret_cast<const unsigned char *>(text), nocase);
}

int is_packet(const char *name) { return wildcard_match("*.pkt", name, 1); }
int is_request(const char *name) { return wildcard_match("*.req", name, 1); }
int is_tic(const char *name) { return wildcard_match("*.?ic", name, 1); }

int is_arcmail(const char *name) {
  static const char *const masks[] = {"*.su?", "*.mo?", "*.tu?", "*.we?",
                                      "*.th?", "*.fr?", "*.sa?"};
  for (const char *m : masks)
    if (wildcard_match(m, name, 1))
      return 1;
  return 0;
}

// ---- Files and directories ----------------------------------------------------------

static const char *error_text(int err, char *buf, size_t size) { return strerror_r(err, buf, size); }

int make_dirs(const char *dir) {
  if (!dir || !*dir) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return 0;
    errno = ENOTDIR;
    return -1;
  }
  size_t len = strlen(dir);
  if (dir[len - 1] == ':')
    return 0;
  const char *sl = last_slash(dir);
  if (sl && sl != dir) {
    std::string parent(dir, (size_t)(sl - dir));
    if (make_dirs(parent.c_str()) != 0)
      return -1;
  }
  if (mkdir(dir, 0777) != 0) {
    // Another thread may have made it meanwhile.
    int err = errno;
    if (err == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
      return 0;
    errno = err;
    return -1;
  }
  return 0;
}

int mkpath(const char *file_path) {
  if (!file_path)
    return 0;
  std::string path(file_path, strnlen(file_path, MAX_PATH_LEN));
  const char *sl = last_slash(path.c_str());
  if (!sl)
    return 0;
  size_t len = (size_t)(sl - path.c_str());
  if (len == 0)
    return make_dirs("/");
  return make_dirs(path.substr(0, len).c_str());
}

int create_empty_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return 0;
  close(fd);
  return 1;
}

namespace {

// Links the written file fd to path, failing when path exists.  0, or -1
// with errno set; ENOTSUP when the file has no name to link from here.
int link_written(int fd, const char *tmp, const char *path) {
  if (!tmp) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
      return 0;
    // Without /proc the unnamed file cannot be given a name.
    if (errno == ENOENT && access("/proc/self/fd", X_OK) != 0)
      errno = ENOTSUP;
    return -1;
  }
  if (link(tmp, path) == 0)
    return 0;
  int err = errno;
  // Network file systems may report a link that was made as failed.
  struct stat st;
  if (err != EEXIST && fstat(fd, &st) == 0 && st.st_nlink == 2)
    return 0;
  errno = err;
  return -1;
}

}  // namespace

namespace {

int pid_file_text(char *text, size_t size, const char *second_line) {
  return second_line ? snprintf(text, size, "%u\n%.255s\n", (unsigned)getpid(), second_line)
                     : snprintf(text, size, "%u\n", (unsigned)getpid());
}

}  // namespace

int prepare_pid_file(const char *dir, const char *second_line) {
  char text[320];
  int len = pid_file_text(text, sizeof text, second_line);
  int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0)
    return -1;
  if (write(fd, text, (size_t)len) != len) {
    close(fd);
    return -1;
  }
  return fd;
}

int link_pid_file(int fd, const char *path) { return link_written(fd, nullptr, path); }

int create_pid_file(const char *path, int error_level, const char *second_line, int *keep_fd) {
  // The flag appears with its text or not at all.  Created first and
  // written after, a process killed in between (or a failed write) leaves
  // an empty flag that names nobody, and the address it guards stays
  // blocked until the flag is old.  So the text goes into a file without a
  // name (or under a temporary one) that is then linked to path, which
  // fails if path exists as exclusive creation does.
  char ebuf[128];
  char text[320];
  int len = pid_file_text(text, sizeof text, second_line);
  std::string dir = dir_of(path);
  for (int named = 0; named < 2; named++) {
    std::string tmp;
    int fd;
    if (!named) {
      fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        log_message(error_level, "Can't create %s: %s", path, error_text(errno, ebuf, sizeof ebuf));
        return 0;
      }
      if (fd < 0)
        continue;
    } else {
      char suffix[32];
      snprintf(suffix, sizeof suffix, ".%u.%08lx.tmp", (unsigned)getpid(),
               (unsigned long)random_number() & 0xFFFFFFFFul);
      tmp = std::string(path) + suffix;
      fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        log_message(error_level, "Can't create %s: %s", tmp.c_str(),
                    error_text(errno, ebuf, sizeof ebuf));
        return 0;
      }
    }
    ssize_t wrote = write(fd, text, (size_t)len);
    int rc = -1, err = 0;
    if (wrote == len) {
      rc = link_written(fd, named ? tmp.c_str() : nullptr, path);
      err = errno;
    } else if (wrote < 0) {
      log_message(2, "Can't write to %s: %s", path, error_text(errno, ebuf, sizeof ebuf));
    } else {
      log_message(2, "Can't write %d bytes to %s, wrote only %d", len, path, (int)wrote);
    }
    if (rc == 0 && keep_fd)
      *keep_fd = fd;
    else
      close(fd);
    if (named)
      unlink(tmp.c_str());
    if (wrote != len)
      return 0;
    if (rc == 0) {
      log_message(5, "created %s", path);
      return 1;
    }
    if (!named && err == ENOTSUP)
      continue;
    log_message(error_level, "Can't create %s: %s", path, error_text(err, ebuf, sizeof ebuf));
    return 0;
  }
  return 0;
}

int delete_file(const char *path) {
  int rc = unlink(path);
  if (rc == 0) {
    log_message(5, "unlinked `%s'", path);
  } else {
    char ebuf[128];
    log_message(1, "error unlinking `%s': %s", path, error_text(errno, ebuf, sizeof ebuf));
  }
  return rc;
}

int delete_file_retry(const char *path) {
  int rc = -1, err = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    rc = unlink(path);
    if (rc == 0)
      break;
    err = errno;
    if (err != EPERM && err != EACCES && err != EAGAIN && err != EBUSY)
      break;
    sleep(1);
  }
  if (rc == 0) {
    log_message(6, "unlinked `%s'", path);
  } else {
    char ebuf[128];
    log_message(1, "error unlinking `%s': %s", path, error_text(err, ebuf, sizeof ebuf));
    errno = err;
  }
  return rc;
}

int truncate_file(const char *path) {
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    char ebuf[128];
    log_message(1, "cannot truncate `%s': %s", path, error_text(errno, ebuf, sizeof ebuf));
    return -1;
  }
  close(fd);
  log_message(4, "truncated %s", path);
  return 0;
}

file_identity identity_of(const struct stat &st) {
  file_identity id;
  id.known = true;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = st.st_size;
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  return id;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int rename_noreplace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  // The file system cannot rename without replacing: a hard link fails on
  // an existing target just the same.
  if (link(from, to) != 0)
    return -1;
  if (unlink(from) != 0) {
    int err = errno;
    unlink(to);
    errno = err;
    return -1;
  }
  return 0;
}

// The directories listings found empty.  Only a listing of a directory
// last changed a second or more before is trusted, so that no change made
// later can leave its time as it was; the change time catches a
// modification time set back by hand.  A handful are kept: the temporary
// and outbound directories of the configurations of the process.
namespace {

struct empty_dir {
  std::string path;
  dev_t dev;
  ino_t ino;
  struct timespec mtime, ctime;
};

struct empty_dir_list {
  std::mutex lock;
  std::vector<empty_dir> dirs;
};

empty_dir_list &empty_dirs() {
  static auto *e = new empty_dir_list;
  return *e;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr size_t kEmptyDirsKept = 32;

}  // namespace

void dir_listed(const std::string &path, const struct stat &before, bool empty) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  bool trusted = empty && now.tv_sec - before.st_mtim.tv_sec >= 1;
  empty_dir_list &e = empty_dirs();
  std::lock_guard<std::mutex> hold(e.lock);
  for (size_t i = 0; i < e.dirs.size(); i++)
    if (e.dirs[i].path == path) {
      if (!trusted) {
        e.dirs.erase(e.dirs.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
      e.dirs[i] = {path, before.st_dev, before.st_ino, before.st_mtim, before.st_ctim};
      return;
    }
  if (trusted && e.dirs.size() < kEmptyDirsKept)
    e.dirs.push_back({path, before.st_dev, before.st_ino, before.st_mtim, before.st_ctim});
}

bool dir_known_empty(const std::string &path) {
  empty_dir_list &e = empty_dirs();
  {
    std::lock_guard<std::mutex> hold(e.lock);
    bool known = false;
    for (const empty_dir &d : e.dirs)
      if (d.path == path)
        known = true;
    if (!known)
      return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return false;
  std::lock_guard<std::mutex> hold(e.lock);
  for (const empty_dir &d : e.dirs)
    if (d.path == path)
      return d.dev == st.st_dev && d.ino == st.st_ino && same_time(d.mtime, st.st_mtim) &&
             same_time(d.ctime, st.st_ctim);
  return false;
}

// ---- Time ------------------------------------------------------------------------

// gmtime_r has no shared result buffer, so no lock is needed around it.
void locked_gmtime(time_t t, struct tm *out) { gmtime_r(&t, out); }

void local_time_of(time_t t, struct tm *out) { localtime_r(&t, out); }

static int compare_hour(const struct tm &a, const struct tm &b) {
  if (a.tm_year != b.tm_year)
    return a.tm_year < b.tm_year ? -1 : 1;
  if (a.tm_mon != b.tm_mon)
    return a.tm_mon < b.tm_mon ? -1 : 1;
  if (a.tm_mday != b.tm_mday)
    return a.tm_mday < b.tm_mday ? -1 : 1;
  if (a.tm_hour != b.tm_hour)
    return a.tm_hour < b.tm_hour ? -1 : 1;
  return 0;
}

time_t correct_clock(time_t now, const struct tm *utc) {
  long diff = (long)((now - utc->tm_sec) % 60);
  if (diff < 0)
    diff += 60;
  time_t t = now - diff;
  for (int i = 0; i < 24; i++) {
    struct tm g;
    locked_gmtime(t, &g);
    if (g.tm_hour == utc->tm_hour)
      return t;
    t += compare_hour(g, *utc) > 0 ? -3600 : 3600;
  }
  return t;
}

time_t corrected_time() {
  // One reading serves as both clocks, so a second boundary between two
  // readings cannot shift the result.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The correction depends on the second alone, and a scan of a large
  // outbound asks once per node: the broken-down times are worked out
  // once a second per thread.
  thread_local time_t last_second = -1, last_result = 0;
  if (ts.tv_sec == last_second)
    return last_result;
  struct tm utc;
  gmtime_r(&ts.tv_sec, &utc);
  last_result = correct_clock(ts.tv_sec, &utc);
  last_second = ts.tv_sec;
  return last_result;
}

int tz_offset_minutes(time_t t, long configured) {
  if (configured != -1)
    return (int)(configured / 60);
  // The difference of the two clock readings, taken from the broken-down
  // times themselves: mktime would re-read the time-zone setting on every
  // call, which other threads may be doing at the same moment.
  struct tm g, l;
  locked_gmtime(t, &g);
  local_time_of(t, &l);
  long days = l.tm_year != g.tm_year ? (l.tm_year > g.tm_year ? 1 : -1) : l.tm_yday - g.tm_yday;
  long secs = ((days * 24 + (l.tm_hour - g.tm_hour)) * 60 + (l.tm_min - g.tm_min)) * 60 +
              (l.tm_sec - g.tm_sec);
  return (int)(secs / 60);
}

void time_of_day(struct timeval *out) { gettimeofday(out, nullptr); }

long random_number() {
  // Names of sent packets and of partial files come from here.  A seed of
  // the clock, or a generator state copied by fork, gives two processes
  // started in the same second the same names, and a receiver then takes
  // the second packet for one it already has.  The kernel's source has no
  // such state.
  uint32_t v;
  for (;;) {
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == (ssize_t)sizeof v)
      return (long)v;
    if (n < 0 && errno == EINTR)
      continue;
    break;
  }
  // No kernel source: mix what differs between processes and calls (the
  // thread id tells threads apart, so the count of calls can be per thread).
  thread_local uint64_t counter = 0;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 16) ^
               (uint64_t)gettid() ^ (counter++ * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return (long)(uint32_t)x;
}
