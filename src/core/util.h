// Shared text, pattern, time and file helpers, and checked allocation.
//
// The core layer (src/README.md) owns the log, FidoNet addresses, the
// option scanner and these helpers. It may use only platform, and knows
// nothing of the configuration, sessions or the process it runs in.
#pragma once

struct stat;

// "/Linux": appended to the version texts and the protocol's version.
inline constexpr const char *platform_suffix = "/Linux";

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/time.h>

// Paths hold at most this many characters.
constexpr int MAX_PATH_LEN = 259;

// ---- Memory: every failure is the fatal "Not enough memory" line. --------
void *checked_alloc(size_t size);                 // new block filled with 0xEE
void *checked_realloc(void *block, size_t size);
char *checked_strdup(const char *text);
// Grows *text (a heap text from this family, or null) and appends tail.
char *checked_strcat(char **text, const char *tail);
void checked_free(void *block);                   // null is a no-op
// Makes operator new failures the same fatal line.
void install_new_handler();

// ---- Texts ---------------------------------------------------------------
char *copy_bounded(char *dest, const char *src, size_t size);
char *append_bounded(char *dest, const char *src, size_t size);
char *strlower(char *text);
char *strupper(char *text);
void strlower(std::string &text);
void strupper(std::string &text);
int nocase_compare(const char *a, const char *b);
int nocase_ncompare(const char *a, const char *b, size_t n);
const char *last_slash(const char *path);         // null if none
const char *base_name(const char *path);
// Backslashes, and with flag 1 control characters, with flag 2 white space,
// written as \xHH.
std::string escape_for_log(std::string_view text, int flags);
std::string replace_all_nocase(std::string_view text, std::string_view from,
                               std::string_view to);
// Splits count words off the front of text in place; returns the rest, or
// null (after "%s: cannot parse args") when fewer words were found.
char *split_args(int count, char **out, char *text, const char *name);
// Decimal number; *error is set to an error text or null.
int64_t parse_number(const char *text, const char **error);
// A file time as it travels in M_FILE, M_GOT, M_GET, M_SKIP, the link status
// and the description of a partial file: signed decimal over the whole
// 64-bit range, so a file dated before 1970 or after 2106 reads back as the
// value that was written.  *error as for parse_number.
int64_t parse_file_time(const char *text, const char **error);

// get_word flags
constexpr int GW_ENV = 1;       // expand %NAME%
constexpr int GW_COMMENT = 2;   // '#' at the start of a word ends the line
constexpr int GW_NOESC = 4;     // no backslash escapes
extern const char *const GW_BLANKS;  // " \t\n\r"
// The n-th word (n from 1), or nullopt when the line has fewer words.
std::optional<std::string> get_word(const char *line, int n, int flags,
                                    const char *separators, const char *skip);

// 1 if the pattern matches the whole text.
int wildcard_match(const char *pattern, const char *text, int nocase);

int is_packet(const char *name);
int is_request(const char *name);
int is_tic(const char *name);
int is_arcmail(const char *name);

// ---- Files and directories -------------------------------------------------
int make_dirs(const char *dir);           // 0, or -1 with errno set
int mkpath(const char *file_path);
int create_empty_file(const char *path);  // 1 if created
// Creates path exclusively holding "pid\n", and the second line when given;
// the file appears with its whole text or not at all.  With keep_fd, the
// descriptor it was written through is left open there (for the file's
// identity) when the file was made.
int create_pid_file(const char *path, int error_level, const char *second_line = nullptr,
                    int *keep_fd = nullptr);
// The file create_pid_file would write, made ahead without a name in dir:
// its descriptor, or -1 when none can be made (nothing is logged).  The
// text names the calling process, so a child of fork must not use it.
int prepare_pid_file(const char *dir, const char *second_line = nullptr);
// Names a prepared file path, failing when path exists as create_pid_file
// does: 0, or -1 with errno set.  The descriptor stays open either way.
int link_pid_file(int fd, const char *path);
int delete_file(const char *path);
int delete_file_retry(const char *path);
int truncate_file(const char *path);
// Renames without ever replacing an existing target: 0, or -1 with errno
// (EEXIST when the target is there).
int rename_noreplace(const char *from, const char *to);
// The directory a path lies in: "." for a bare name, "/" for one in the root.
std::string dir_of(const std::string &path);
// Which file a path named when it was looked at: one replaced, rewritten or
// touched since compares unequal.  A default value (known false) stands for
// a file that could not be looked at.
struct file_identity {
  bool known = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const file_identity &) const = default;
};
file_identity identity_of(const struct stat &st);

// A directory a listing found empty (nothing but "." and "..") and that has
// not changed since need not be read again: a look at it replaces the
// reading.  dir_listed records what a listing found, given the directory's
// stat taken before it; dir_known_empty says whether path is still so.
void dir_listed(const std::string &path, const struct stat &before, bool empty);
bool dir_known_empty(const std::string &path);

// ---- Time -------------------------------------------------------------------
time_t corrected_time();
// The correction itself: now from the runtime clock, utc from the system clock.
time_t correct_clock(time_t now, const struct tm *utc);
void locked_gmtime(time_t t, struct tm *out);
void local_time_of(time_t t, struct tm *out);
// configured = the tzoff setting in seconds, -1 when not set.
int tz_offset_minutes(time_t t, long configured);
void time_of_day(struct timeval *out);
long random_number();
