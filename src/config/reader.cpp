// The configuration reader: lines, words, includes, the scalar keyword
// handlers and the checks that must hold across keywords once everything
// has been read.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/keywords.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "net/resolve.h"
#include "net/tls.h"

namespace {

// Reads the configuration file and its includes line by line into a config_set and hands each line
// to the handler its keyword has in keyword_table. Handlers return 1 to go on or 0 to give up, and
// config_error logs the place and returns that 0, so a failure passes straight up to read_config.
// The config_reading they share carries the set, the current file and line, and the set in force,
// if any. Checks that depend on several keywords wait for finish_reading, which also reads the
// passwords file, because lines may come in any order.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_holder = std::unique_ptr<FILE, file_closer>;

// Opens a configuration file for reading; a directory is refused here
// because reading one would fail only later and less clearly.
FILE *open_config_file(const char *path) {
    // The checks below use the open descriptor, not the path, so they apply to the very file that
    // will be read.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself; read_file prints errno as the reason.
        errno = EISDIR;
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        // On success the stream owns the descriptor, but a failed fdopen leaves it open, so it is
        // closed here with the first error kept.
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

// One line of at most MAX_CONFIG_LINE characters (its line feed not
// counted); a longer line comes back in pieces.  0 at the end of the file.
int read_line(FILE *f, std::string &line, bool &has_nul) {
    line.clear();
    has_nul = false;
    int c = EOF;
    while (line.size() < MAX_CONFIG_LINE && (c = getc(f)) != EOF) {
        if (c == '\n')
            return 1;
        if (c == 0)
            has_nul = true;
        line.push_back(static_cast<char>(c));
    }
    // With a limit of 4, "abcd" and its line feed come back as one line. Left unread, the line
    // feed would show up as an extra empty line and put the line count off by one. Any other
    // character is pushed back to start the next piece.
    if (line.size() == MAX_CONFIG_LINE) {
        // A line feed right at the limit belongs to this line.
        c = getc(f);
        if (c != '\n' && c != EOF)
            ungetc(c, f);
        return 1;
    }
    // A last line without a line feed still counts; only an end with nothing read before it
    // reports 0.
    return line.empty() ? 0 : 1;
}

// Compares without case from the top and stops at the row with a null keyword, so the table must
// keep that row last.
const keyword_entry *find_keyword(const char *word) {
    for (const keyword_entry *k = keyword_table; k->keyword; ++k)
        if (nocase_compare(k->keyword, word) == 0)
            return k;
    return nullptr;
}

// Reads one file to its end, and is entered again by kw_include for a nested one. Returns 0 at the
// first line that fails, after the error has been logged.
int read_file(config_reading &r, const char *path) {
    file_holder f(open_config_file(path));
    if (!f)
        return config_error(r, "cannot open %s: %s", path, strerror(errno));
    // Set only after the open succeeded, so a failed include is reported at the include line of
    // the file that names it.
    r.file = path;
    r.file_open = true;
    r.line = 0;
    config_add_file(r.set, path, fileno(f.get()));

    std::string line;
    bool has_nul;
    std::vector<std::string> words;
    while (read_line(f.get(), line, has_nul)) {
        ++r.line;
        // get_word is given a C string, which ends at the first NUL, so the rest of such a line
        // would be dropped without a word.
        if (has_nul)
            return config_error(r, "unexpected NUL byte in line");
        words.clear();
        for (int n = 1; n <= MAX_CONFIG_WORDS; ++n) {
            auto w = get_word(line.c_str(), n, GW_ENV | GW_COMMENT, GW_BLANKS, GW_BLANKS);
            if (!w)
                break;
            words.push_back(std::move(*w));
            if (n == MAX_CONFIG_WORDS)
                config_error(r, "warning: more then %d words on line will be ignored",
                             MAX_CONFIG_WORDS);
        }
        // Blank lines and lines holding only a comment give no words.
        if (words.empty())
            continue;
        const keyword_entry *k = find_keyword(words[0].c_str());
        if (!k)
            return config_error(r, "%s: unknown keyword", words[0].c_str());
        // The handler sees the arguments without the keyword: "try 5" gives argc 1 and argv[0]
        // "5", and a bare flag gives argc 0. It has reported its own error when it returns 0.
        if (!k->handler(r, *k, static_cast<int>(words.size()) - 1, words.data() + 1))
            return 0;
    }
    // read_line gives 0 for a read error as well as for the end of the file, so the stream is
    // asked which it was. Otherwise half a configuration could pass as a whole one.
    if (ferror(f.get()))
        return config_error(r, "cannot read %s: %s", path, strerror(errno));
    return 1;
}

// Returns config_error's 0, so a handler can return this call directly.
int argument_count_error(config_reading &r, int wanted) {
    return config_error(r, "%d argument(s) required", wanted);
}

// Copies a path of at most MAX_PATH_LEN characters; a longer one would
// silently name another file, so it is refused.
int take_path(config_reading &r, const std::string &word, std::string *out) {
    // On refusal *out is left untouched, and the message shows just the first 40 characters of the
    // word.
    if (word.size() > static_cast<size_t>(MAX_PATH_LEN))
        return config_error(r, "%.40s...: path too long (more than %d characters)",
                            word.c_str(), MAX_PATH_LEN);
    *out = word;
    return 1;
}

// Interval syntax: [-]{digits[smhdw]}...; 1 and the seconds, or 0 on a
// syntax error.  Sums beyond every bound saturate, so they fail the bounds
// check instead of wrapping around.
int parse_interval(const char *text, long long *out) {
    // Both group and total are held at 2^40. The largest unit, 604800, is below 2^20, so a product
    // stays below 2^60 and adding it to total cannot overflow a long long.
    const long long cap = 1LL << 40;
    long long total = 0;
    int sign = 1;
    const char *p = text;
    if (*p == '-') {
        sign = -1;
        ++p;
    }
    while (*p) {
        if (*p < '0' || *p > '9')
            return 0;
        // "1h30m" makes two groups, 1 * 3600 and 30 * 60, for a total of 5400. A leading minus
        // applies to the whole sum, so "-1h30m" is -5400.
        long long group = 0;
        while (*p >= '0' && *p <= '9') {
            group = group * 10 + (*p - '0');
            if (group > cap)
                group = cap;
            ++p;
        }
        long long unit = 1;
        switch (*p) {
        case 's': case 'S': unit = 1; ++p; break;
        case 'm': case 'M': unit = 60; ++p; break;
        case 'h': case 'H': unit = 3600; ++p; break;
        case 'd': case 'D': unit = 86400; ++p; break;
        case 'w': case 'W': unit = 604800; ++p; break;
        // The terminator is not stepped over, so the outer loop sees it and ends; a last group
        // without a unit counts as seconds.
        case '\0': break;
        default:
            if (*p < '0' || *p > '9')
                return 0;
            break;  // a group without unit is followed by more digits: cannot happen
        }
        total += group * unit;
        if (total > cap)
            total = cap;
    }
    *out = sign * total;
    return 1;
}

}  // namespace

// Formats the message, logs it and returns 0, so that a caller can fail with one return statement.
// A warning uses it too by ignoring the result.
int config_error(config_reading &r, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One line with the place and the message, so that whoever sees only
    // one of them (a log watcher, a grep) still has both.
    char line[1400];
    // Text is cut at 1023 characters, which leaves room in this larger buffer for the file name
    // and line; anything longer is cut, not overrun.
    snprintf(line, sizeof line, "%s: line %d: error in configuration files: %s",
             config_current_file(r), r.line, text);
    // The line goes in as an argument, not as the format, since it may hold percent signs from a
    // configuration word.
    config_notice("%s", line);
    // Counted whether or not the caller fails the reading; only a reading
    // that goes on leaves a configuration to carry the count.
    if (r.set)
        r.set->errors_passed++;
    return 0;
}

void config_notice(const char *fmt, ...) {
    char text[1400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The console gets it even with conlog 0: a sysop checking the
    // configuration must see it.
    if (!log_console_takes(1))
        log_message(-1, "%s\n", text);
    // Level 1 reaches the console by itself when the console takes that level, which is why the
    // extra call above is made only when it does not; the message is then not shown twice.
    log_message(1, "%s", text);
}

// Before the first file is open there is no name to give. The pointer is into r.file, so it holds
// only until that string changes.
const char *config_current_file(const config_reading &r) {
    return r.file_open ? r.file.c_str() : "<command line>";
}

// Takes the time from the descriptor being read, so it belongs to the contents read even if the
// path is replaced meanwhile. A failed fstat is logged and the file is still recorded, with time
// 0.
void config_add_file(config_set *config, const char *path, int fd) {
    config_file cf;
    cf.path = path;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        cf.mtime = st.st_mtime;
        cf.mtime_ns = st.st_mtim.tv_nsec;
    } else {
        log_message(2, "Cannot get modification time for %s: %s", path, strerror(errno));
        cf.mtime = 0;
    }
    config->config_files.push_back(std::move(cf));
}

// Must run before the first line is read, as handlers simply overwrite these values; read_config
// gets this done through config_addref.
void config_defaults(config_set *c) {
    c->syslog_facility = -1;
    c->loglevel = 4;
    c->conlog = 1;
    c->tzoff = -1;
    // The looked-up port is used when there is one, otherwise the built-in default; oport starts
    // out as a copy of the same value.
    auto port = port_lookup(nullptr);
    c->iport = port ? *port : QUORX_DEFAULT_PORT;
    c->oport = c->iport;
    c->rescan_delay = 60;
    c->call_delay = 60;
    c->timeout = 300;
    c->oblksize = 4096;
    c->maxservers = 100;
    c->maxclients = 100;
    c->inbound = ".";
    c->minfree = -1;
    c->minfree_nonsecure = -1;
    c->hold_skipped = 3600;
    c->root_domain = QUORV_DEFAULT_ROOT_DOMAIN;
    c->zminsize = 1024;
}

// ---- Scalar handlers -------------------------------------------------------

int kw_include(config_reading &r, const keyword_entry &, int argc, const std::string *argv) {
    if (argc != 1)
        return argument_count_error(r, 1);
    // This also stops a file that includes itself, which would otherwise recurse until the stack
    // or the descriptors ran out.
    if (r.include_depth >= MAX_INCLUDE_DEPTH)
        return config_error(r, "too many nested include commands");
    // read_file overwrites file and line, so they are put back, after a failure too; later
    // messages then name the including file again.
    std::string saved_file = r.file;
    int saved_line = r.line;
    ++r.include_depth;
    int ok = read_file(r, argv[0].c_str());
    --r.include_depth;
    r.file = saved_file;
    r.line = saved_line;
    return ok;
}

// One handler for every plain text field: k.text selects the member and k.b is its size with a
// terminator counted. Longer text is cut, not refused: with a size of 10 the first 9 characters
// are kept.
int kw_text(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc != 1)
        return argument_count_error(r, 1);
    std::string &field = r.set->*k.text;
    field = argv[0].substr(0, static_cast<size_t>(k.b - 1));
    return 1;
}

// Why a directory keyword cannot use path, or empty when it can.  A
// relative path is read from the working directory, which a service
// manager may set differently, so the message names it.
static std::string directory_problem(const std::string &path) {
    struct stat st;
    std::string why;
    // errno is read at once, before another call can change it.
    if (stat(path.c_str(), &st) != 0)
        why = errno == ENOENT ? "missing" : strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        why = "not a directory";
    if (!why.empty() && path[0] != '/') {
        char cwd[4096];
        why += std::string(" (a relative path, taken from ") +
               (getcwd(cwd, sizeof cwd) ? cwd : "the working directory") + ")";
    }
    return why;
}

int kw_directory(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc != 1)
        return argument_count_error(r, 1);
    std::string path;
    if (!take_path(r, argv[0], &path))
        return 0;
    // Trailing separators are dropped, so "/var/in//" becomes "/var/in". A path made only of
    // separators would end up empty, so it is remembered as rooted and becomes "/".
    bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    if (path.empty() && rooted)
        path = "/";
    // Checked after the trimming, so the path tested is exactly the one stored. An empty word
    // fails here as missing.
    std::string why = directory_problem(path);
    if (!why.empty())
        return config_error(r, "%s: incorrect directory: %s", path.c_str(), why.c_str());
    // The daemon writes into every one of them; one it cannot write to
    // yet may be fixed while it runs, so this is a warning only.
    if (access(path.c_str(), W_OK | X_OK) != 0)
        config_notice("%s: line %d: warning: %s: directory not writable: %s",
                      config_current_file(r), r.line, path.c_str(), strerror(errno));
    r.set->*k.text = path;
    return 1;
}

// Checks only the form of the name. The file need not exist yet, which suits logs and others the
// daemon creates.
int kw_file(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc != 1)
        return argument_count_error(r, 1);
    std::string path;
    if (!take_path(r, argv[0], &path))
        return 0;
    if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        return config_error(r, "unexpected `%c' at the end of filename", path.back());
    r.set->*k.text = path;
    return 1;
}

int kw_integer(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc != 1)
        return argument_count_error(r, 1);
    const std::string &w = argv[0];
    size_t digits = 0;
    // strtoll alone would skip leading blanks, take a plus sign and stop quietly at "12x", so each
    // character is checked first; a minus is allowed only in front.
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] >= '0' && w[i] <= '9')
            ++digits;
        else if (!(i == 0 && w[i] == '-'))
            return config_error(r, "%s: expecting a number", w.c_str());
    }
    // An empty word or a lone '-' is no number at all.
    if (digits == 0)
        return config_error(r, "%s: expecting a number", w.c_str());
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    long long v = strtoll(w.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return config_error(r, "%s: incorrect value", w.c_str());
    // The row's own bounds come second, when v is known to fit an int and the cast in the message
    // is exact. For zlevel, with bounds 0 and 9, "10" gets this far and is refused.
    if (v < k.a || v > k.b)
        return config_error(r, "%i: incorrect value", static_cast<int>(v));
    r.set->*k.value = static_cast<int>(v);
    return 1;
}

int kw_interval(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (argc != 1)
        return argument_count_error(r, 1);
    long long v;
    if (!parse_interval(argv[0].c_str(), &v))
        return config_error(r, "%s: expecting a time interval", argv[0].c_str());
    // The bounds are in seconds: for tzoff, -43200 to 43200, "12h" is 43200 and accepted while
    // "12h1s" is 43201 and refused. The cast below relies on this check.
    if (v < k.a || v > k.b)
        return config_error(r, "%s: incorrect value", argv[0].c_str());
    r.set->*k.value = static_cast<int>(v);
    return 1;
}

// A flag can only be switched on: it takes no argument, and leaving the line out keeps the value
// the set started with.
int kw_flag(config_reading &r, const keyword_entry &k, int argc, const std::string *) {
    if (argc != 0)
        return config_error(r, "the syntax is incorrect for '%s'", k.keyword);
    r.set->*k.value = 1;
    return 1;
}

namespace {
// While the first configuration is read, logging follows it at once.
void log_follow_reading(const config_reading &r) {
    // On a reload the running log settings are left alone, since the new set may yet be refused.
    if (!r.in_force)
        log_configure(r.set->loglevel, r.set->conlog, r.set->log.c_str(), nullptr);
}
}  // namespace

// The path must be stored by kw_file first, because log_follow_reading takes it from the set.
int kw_log(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (!kw_file(r, k, argc, argv))
        return 0;
    log_follow_reading(r);
    return 1;
}

// Serves both loglevel and conlog; the row's k.value decides which of the two is stored.
int kw_loglevel(config_reading &r, const keyword_entry &k, int argc, const std::string *argv) {
    if (!kw_integer(r, k, argc, argv))
        return 0;
    log_follow_reading(r);
    return 1;
}

// ---- The keyword table -----------------------------------------------------

#define TEXT(kw, field, size) {kw, kw_text, &config_set::field, nullptr, 0, size}
// A row fills either the text or the integer member pointer and leaves the other null, so the
// handler must match the type of its field: following the null one would be undefined behaviour.
#define DIR(kw, field) {kw, kw_directory, &config_set::field, nullptr, 100, 0}
#define FILE_(kw, field) {kw, kw_file, &config_set::field, nullptr, 102, 0}
#define INT(kw, field, lo, hi) {kw, kw_integer, nullptr, &config_set::field, lo, hi}
// The bounds are seconds, compared after the units have been worked out.
#define IVAL(kw, field, lo, hi) {kw, kw_interval, nullptr, &config_set::field, lo, hi}
#define FLAG(kw, field) {kw, kw_flag, nullptr, &config_set::field, 0, 0}
// These rows name no field, so the handler must know where its values go. One that serves two
// rows, as kw_event does for flag and exec, can tell them apart by the row it is passed.
#define SPECIAL(kw, fn) {kw, fn, nullptr, nullptr, 0, 0}

// The first row that matches a word wins. A new keyword needs only a row here and a handler,
// placed before the closing null row.
const keyword_entry keyword_table[] = {
    SPECIAL("include", kw_include),
    FILE_("passwords", passwords),
    {"log", kw_log, &config_set::log, nullptr, 102, 0},
    SPECIAL("syslog", kw_syslog),
    {"loglevel", kw_loglevel, nullptr, &config_set::loglevel, 0, NO_BOUND},
    {"conlog", kw_loglevel, nullptr, &config_set::conlog, 0, NO_BOUND},
    FILE_("binlog", binlog),
    FILE_("fdinhist", fdinhist),
    FILE_("fdouthist", fdouthist),
    IVAL("tzoff", tzoff, -43200, 43200),
    SPECIAL("domain", kw_domain),
    SPECIAL("address", kw_address),
    TEXT("sysname", sysname, SYSNAME_SIZE),
    TEXT("bindaddr", bindaddr, BINDADDR_SIZE),
    SPECIAL("listen", kw_listen),
    TEXT("sysop", sysop, SYSNAME_SIZE),
    TEXT("location", location, SYSNAME_SIZE),
    TEXT("nodeinfo", nodeinfo, SYSNAME_SIZE),
    {"iport", kw_port, &config_set::iport, nullptr, 0, 0},
    {"oport", kw_port, &config_set::oport, nullptr, 0, 0},
    IVAL("rescan-delay", rescan_delay, 1, NO_BOUND),
    IVAL("call-delay", call_delay, 1, NO_BOUND),
    IVAL("timeout", timeout, 1, NO_BOUND),
    INT("oblksize", oblksize, 128, 32767),
    INT("maxservers", maxservers, 0, NO_BOUND),
    INT("maxclients", maxclients, 0, NO_BOUND),
    DIR("inbound", inbound),
    DIR("inbound-nonsecure", inbound_nonsecure),
    DIR("temp-inbound", temp_inbound),
    SPECIAL("node", kw_node),
    SPECIAL("defnode", kw_defnode),
    FLAG("kill-dup-partial-files", kill_dup_partial_files),
    IVAL("kill-old-partial-files", kill_old_partial_files, 0, NO_BOUND),
    FLAG("no-fsync", no_fsync),
    IVAL("kill-old-bsy", kill_old_bsy, 1, NO_BOUND),
    FLAG("percents", percents),
    INT("minfree", minfree, 0, NO_BOUND),
    INT("minfree-nonsecure", minfree_nonsecure, 0, NO_BOUND),
    SPECIAL("flag", kw_event),
    SPECIAL("exec", kw_event),
    FLAG("printq", printq),
    INT("try", tries, 0, 65535),
    IVAL("hold", hold, 0, NO_BOUND),
    IVAL("hold-skipped", hold_skipped, 0, NO_BOUND),
    FLAG("backresolv", backresolv),
    FILE_("pid-file", pid_file),
    TEXT("proxy", proxy, PROXY_SIZE),
    TEXT("socks", socks, PROXY_SIZE),
    SPECIAL("ftrans", kw_ftrans),
    FLAG("send-if-pwd", send_if_pwd),
    TEXT("root-domain", root_domain, ROOT_DOMAIN_SIZE),
    FLAG("prescan", prescan),
    IVAL("connect-timeout", connect_timeout, 0, NO_BOUND),
    DIR("filebox", filebox),
    DIR("brakebox", brakebox),
    FLAG("deletebox", deletebox),
    SPECIAL("skip", kw_skip),
    SPECIAL("skipmask", kw_skipmask),
    {"inboundcase", kw_inboundcase, nullptr, &config_set::inboundcase, 0, 0},
    FLAG("deletedirs", deletedirs),
    SPECIAL("overwrite", kw_masklist),
    {"dont-send-empty", kw_dont_send_empty, nullptr, &config_set::dont_send_empty, 0, 0},
    {"rename-style", kw_rename_style, nullptr, &config_set::rename_style, 0, 0},
    SPECIAL("share", kw_share),
    SPECIAL("check-pkthdr", kw_check_pkthdr),
    FLAG("aso", aso),
    SPECIAL("nolog", kw_masklist),
    SPECIAL("hide-aka", kw_akamask),
    SPECIAL("present-aka", kw_akamask),
    INT("zlevel", zlevel, 0, 9),
    INT("zminsize", zminsize, 0, NO_BOUND),
    SPECIAL("zallow", kw_zrule),
    SPECIAL("zdeny", kw_zrule),
    SPECIAL("limit-rate", kw_limit_rate),
    FILE_("tls-certificate", tls_certificate),
    FILE_("tls-key", tls_key),
    SPECIAL("nodelist", kw_nodelist),
    FILE_("status-file", status_file),
    FILE_("metrics-file", metrics_file),
    {nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// ---- Passwords file ----------------------------------------------------------

int read_passwords(config_set *config, const char *path) {
    // Adds the passwords to the node table. Only a file that cannot be opened gives 0; a line that
    // makes no sense is passed over. Domains and own addresses must be complete by now, as both
    // are used to work out each node's address.
    file_holder f(open_config_file(path));
    if (!f)
        return 0;
    config_add_file(config, path, fileno(f.get()));
    std::string line;
    bool has_nul;
    while (read_line(f.get(), line, has_nul)) {
        if (has_nul)
            continue;  // binary junk: no address to find in it
        // Plain words: no quotes, escapes or comments.  Carriage returns
        // count as blanks too, so a file written on another system does not
        // end every password with one.
        std::vector<std::string> words;
        size_t i = 0;
        // Three words are the most a line needs: the optional keyword, the address and the
        // passwords. Anything after them is ignored.
        while (words.size() < 3) {
            i = line.find_first_not_of(" \t\n\r", i);
            if (i == std::string::npos)
                break;
            size_t end = line.find_first_of(" \t\n\r", i);
            words.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
            // At the end of the line this is npos, and the next search from there finds nothing
            // and ends the loop.
            i = end;
        }
        // "password 1:2/3 abc" and "1:2/3 abc" mean the same; first is 1 or 0 and shifts the two
        // words used below.
        size_t first = !words.empty() && nocase_compare(words[0].c_str(), "password") == 0 ? 1 : 0;
        if (words.size() < first + 2)
            continue;
        const std::string *w = &words[first];
        const std::string *pw = &words[first + 1];
        fido_addr a;
        if (!fido_addr_parse(w->c_str(), &a, &config->domains))
            continue;
        fido_addr_complete(&a, config->address.data(), static_cast<int>(config->address.size()),
                           &config->domains);
        std::string parts[3];
        bool given[3] = {false, false, false};
        size_t start = 0;
        // Splits at the first two commas: "abc,,xyz" gives "abc", nothing and "xyz", and the empty
        // middle part counts as not given. The third part takes all the rest, so "a,b,c,d" ends
        // with "c,d".
        for (int i = 0; i < 3; ++i) {
            size_t comma = i < 2 ? pw->find(',', start) : std::string::npos;
            parts[i] = pw->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            given[i] = !parts[i].empty();
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        // Everything but the address and the passwords is passed as not set, since this file has
        // nothing to say about the other options.
        node_entry *node = node_add(&a, nullptr, given[0] ? parts[0].c_str() : nullptr,
                                    given[1] ? parts[1].c_str() : nullptr,
                                    given[2] ? parts[2].c_str() : nullptr, '-', nullptr, nullptr,
                                    -1, -1, 0, -1, 0, -1, nullptr, -1, BW_NOT_SET, BW_NOT_SET, 0,
                                    config);
        // A node that has a node line keeps its listed state; the others are marked as known from
        // this file.
        if (node && node->listed != NODE_LISTED)
            node->listed = NODE_FROM_PASSWORDS;
    }
    return 1;
}

// ---- read_config -------------------------------------------------------------

namespace {

// Runs after the last line has been read. The order matters: defaults are filled in before the
// checks that use them, and the passwords file adds its nodes before check_nodes runs.
int finish_reading(config_reading &r, const config_options &options) {
    config_set *c = r.set;
    static const struct {
        const char *keyword;
        std::string config_set::*field;
    } required[] = {
        {"sysname", &config_set::sysname},
        {"sysop", &config_set::sysop},
        {"location", &config_set::location},
        {"nodeinfo", &config_set::nodeinfo},
    };
    for (const auto &req : required)
        if ((c->*req.field).empty())
            return config_error(r, "'%s' must be defined", req.keyword);
    if (c->address.empty())
        return config_error(r, "your address should be defined");
    if (c->domains.empty())
        return config_error(r, "at least one domain should be defined");

    // The command line is applied after the file and so overrides it. Verbose comes second and
    // wins when both are given; one verbose sets both levels to 4, two or more set them to 6.
    if (options.quiet) {
        c->percents = 0;
        c->conlog = 0;
        c->printq = 0;
    }
    if (options.verbose >= 1) {
        c->printq = 1;
        c->percents = 1;
        c->conlog = options.verbose >= 2 ? 6 : 4;
        c->loglevel = options.verbose >= 2 ? 6 : 4;
    }

    // Without a listen line one default entry is added, and the loop below gives it its port. That
    // waits until now because an iport line may follow the listen lines.
    if (c->listen.empty())
        c->listen.push_back(listen_entry{});
    bool tls_listen = false;
    for (listen_entry &l : c->listen) {
        if (l.port.empty())
            l.port = l.tls ? QUORX_TLS_DEFAULT_PORT : c->iport;
        tls_listen = tls_listen || l.tls;
    }
    // A certificate that does not load is said now, not at the first call.
    if (tls_listen) {
        if (c->tls_certificate.empty() || c->tls_key.empty())
            return config_error(r, "a TLS listen address needs both tls-certificate and tls-key");
        std::string why = tls_check_server_files(c->tls_certificate, c->tls_key);
        if (!why.empty())
            return config_error(r, "%s", why.c_str());
    }

    // Filled in before the partition check and check_nodes, so both see the directory that will be
    // used.
    if (c->inbound_nonsecure.empty())
        c->inbound_nonsecure = c->inbound;

    if (!c->passwords.empty() && !read_passwords(c, c->passwords.c_str()))
        return config_error(r, "unable to open password file (%s)", c->passwords.c_str());

    int has_temp_dev = 0;
    dev_t temp_dev = 0;
    struct stat st;
    // A rename cannot cross file systems, so both inbound directories must be on the device of
    // temp-inbound. A directory that cannot be examined is not compared, and without temp-inbound
    // has_temp_dev stays 0.
    if (!c->temp_inbound.empty() && stat(c->temp_inbound.c_str(), &st) == 0) {
        has_temp_dev = 1;
        temp_dev = st.st_dev;
        if (stat(c->inbound.c_str(), &st) == 0 && st.st_dev != temp_dev)
            return config_error(r, "Inbound and temp-inbound must be in the same partition");
        if (stat(c->inbound_nonsecure.c_str(), &st) == 0 && st.st_dev != temp_dev)
            return config_error(r,
                                "Unsecure-inbound and temp-inbound must be in the same partition");
    }

    // The error has been logged already, so only the 0 is passed on.
    if (!finish_nodelists(r))
        return 0;
    return check_nodes(r, has_temp_dev, temp_dev);
}

}  // namespace

// Returns a new set holding one reference for the caller, or nullptr. The set in force is const
// here, so a failed reload leaves it as it was.
config_set *read_config(const char *path, const config_options &options,
                        const config_set *in_force) {
    config_set *c = new config_set;
    config_addref(c);  // count 0 -> defaults, count 1
    config_reading r;
    r.set = c;
    r.in_force = in_force;

    // The final checks run only after every line was accepted, so they never see a half-read set.
    int ok = read_file(r, path) && finish_reading(r, options);

    if (!ok) {
        if (r.in_force)
            log_message(1, "error in configuration, using old config");
        // Nodelist files borrowed from the set in force are held by shared_ptr, so they outlive
        // this set.
        delete c;
        return nullptr;
    }
    return c;
}
