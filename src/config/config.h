// One loaded configuration: every keyword's value, the lists of the list
// keywords, the node table and the files it was read from, plus the
// reference-counted life cycle that lets sessions finish on an old
// configuration while a reload installs a new one.
//
// The config layer (src/README.md) owns configuration files, sets and
// their life, and the node table. It may use net, core and platform; it
// never reads the command line or the process state, which hand it
// config_options, and never touches the spool, the inbound or a session.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/node.h"
#include "core/addr.h"

// Address classes of `skip`, `limit-rate` and `check-pkthdr`.
enum : int {
    ACLASS_LISTED = 1,
    ACLASS_UNLISTED = 2,
    ACLASS_SECURE = 4,
    ACLASS_UNSECURE = 8,
    ACLASS_ALL = -1,
};

// Text limits, terminator included (a field of N bytes holds N-1 characters).
enum : int {
    SYSNAME_SIZE = 120,        // sysname, sysop, location, nodeinfo
    BINDADDR_SIZE = 42,
    PROXY_SIZE = 295,          // proxy, socks
    ROOT_DOMAIN_SIZE = 255,
    PORT_TEXT_CHARS = 80,      // iport, oport, listen ports
    LISTEN_HOST_CHARS = 41,
    MAX_CONFIG_WORDS = 64,     // words taken from one configuration line
    MAX_CONFIG_LINE = 1024,    // characters read as one line
    MAX_INCLUDE_DEPTH = 8,
};

struct config_file {
    std::string path;
    time_t mtime = 0;  // 0 when it could not be read
    long mtime_ns = 0; // sub-second part, so two edits in one second both count
};

struct listen_entry {
    std::string host;  // empty: every local address; "[..]" kept as written
    std::string port;  // empty until the end of reading fills in `iport`
    bool tls = false;  // written as tls://[host][:port]: answered over TLS
};

struct skip_entry {
    std::string mask;
    long size = 0;     // bytes; 0 any size, negative: never skip
    int classes = 0;   // ACLASS_* bits
    int destructive = 0;
};

struct ftrans_entry {
    std::string from;
    std::string to;
};

// `flag` and `exec` share one list in line order: exactly one of `path`
// and `command` is set.
struct event_entry {
    std::string path;     // flag file (`flag`)
    std::string command;  // command line (`exec`)
    std::string mask;
    int immediate = 0;
};

enum : int { AKA_HIDE = 1, AKA_PRESENT = 2, AKA_NEGATED = 128 };

// `hide-aka` and `present-aka` share one list in line order.
struct akamask_entry {
    fido_addr addr;
    std::string mask;
    int kind = 0;  // AKA_HIDE or AKA_PRESENT, plus AKA_NEGATED
};

struct share_entry {
    fido_addr shared;
    std::vector<fido_addr> members;
};

enum : int { ZRULE_ALLOW = 0, ZRULE_DENY = 1 };

// `zallow` and `zdeny` share one list in line order.
struct zrule_entry {
    std::string mask;
    int kind = 0;  // ZRULE_ALLOW or ZRULE_DENY
};

struct rate_limit_entry {
    std::string mask;
    int classes = 0;
    long rate = 0;  // bytes per second, or a negated percentage
};

enum : int { INBOUNDCASE_SAVE = 0, INBOUNDCASE_UPPER, INBOUNDCASE_LOWER, INBOUNDCASE_MIXED };
enum : int { DONT_SEND_EMPTY_NO = 0, DONT_SEND_EMPTY_ARCMAIL, DONT_SEND_EMPTY_YES };
enum : int { RENAME_STYLE_POSTFIX = 0, RENAME_STYLE_EXTENSION };

class nodelist_file;

// A `nodelist` line: the list and the domain whose nodes it lists.
struct nodelist_ref {
    std::string path;
    std::string domain;  // empty until the end of reading names the main domain
    std::shared_ptr<nodelist_file> file;  // opened at the end of reading
};

struct config_set {
    int refcount = 0;
    // The mark of the slot the set was handed out from (config_slot), once
    // it was; null for a set that never was.
    const std::atomic<bool> *keep_released = nullptr;
    int scanned = 0;  // set by the client manager after its marking scan
    // Errors the reading reported and went on after (a node option it
    // dropped): the configuration works, but not as written.
    int errors_passed = 0;

    std::vector<config_file> config_files;  // main file first, in opening order

    // Scalar keywords, named after them ('-' becomes '_'; `try` is `tries`).
    std::string passwords;
    std::string log;
    // `syslog`: facility code, -1 when the system log is not used.
    int syslog_facility = -1;
    std::string syslog_ident;
    std::string syslog_socket;
    int loglevel = 0;
    int conlog = 0;
    std::string binlog;
    std::string fdinhist;
    std::string fdouthist;
    int tzoff = 0;        // seconds; -1: the system's zone
    std::string sysname;
    std::string bindaddr;
    std::string sysop;
    std::string location;
    std::string nodeinfo;
    std::string iport;
    std::string oport;
    int rescan_delay = 0;
    int call_delay = 0;
    int timeout = 0;
    int oblksize = 0;
    int maxservers = 0;
    int maxclients = 0;
    std::string inbound;
    std::string inbound_nonsecure;
    std::string temp_inbound;
    int kill_dup_partial_files = 0;
    int no_fsync = 0;  // received files are confirmed without waiting for the disk
    int kill_old_partial_files = 2419200;  // four weeks; 0 keeps partials for ever
    int kill_old_bsy = 0;
    int percents = 0;
    int minfree = 0;             // -1: no check
    int minfree_nonsecure = 0;   // -1: no check
    int printq = 0;
    int tries = 0;               // keyword `try`
    int hold = 0;
    int hold_skipped = 0;
    int backresolv = 0;
    std::string pid_file;
    std::string proxy;
    std::string socks;
    int send_if_pwd = 0;
    std::string root_domain;   // default QUORV_DEFAULT_ROOT_DOMAIN
    int prescan = 0;
    int connect_timeout = 0;
    std::string filebox;
    std::string brakebox;
    int deletebox = 0;
    int inboundcase = 0;         // INBOUNDCASE_*
    int deletedirs = 0;
    int dont_send_empty = 0;     // DONT_SEND_EMPTY_*
    int rename_style = 0;        // RENAME_STYLE_*
    int aso = 0;
    int zlevel = 0;
    int zminsize = 0;
    std::string tls_certificate;  // PEM files of the TLS listen addresses
    std::string tls_key;

    // `check-pkthdr`: no classes (0) leaves the check off.
    int check_pkthdr_classes = 0;
    std::string check_pkthdr_suffix;

    // This system and the lists of the list keywords, in line order.
    std::vector<fido_addr> address;  // the first is the main address
    domain_list domains;
    std::vector<listen_entry> listen;
    std::vector<std::string> nolog;
    std::vector<std::string> overwrite;
    std::vector<ftrans_entry> ftrans;
    std::vector<event_entry> events;        // flag, exec
    std::vector<skip_entry> skip;           // skip, skipmask
    std::vector<share_entry> share;
    std::vector<zrule_entry> zrules;        // zallow, zdeny
    std::vector<akamask_entry> akamasks;    // hide-aka, present-aka
    std::vector<rate_limit_entry> limit_rate;

    node_table nodes;
    int has_defnode = 0;

    std::vector<nodelist_ref> nodelists;  // searched in line order
    std::string status_file;   // JSON view of sessions, queue and counters
    std::string metrics_file;  // the counters for a metrics collector
};

// The configuration in force in a process: one slot, kept in the process
// state and handed to those who take sets from it; its set is replaced
// only under config_lock.
struct config_slot {
    config_set *current = nullptr;
    // Set by a reload request (SIGHUP without a terminal); taken by the
    // next check, which then reloads whether or not a file changed.
    std::atomic<bool> reload_requested{false};
    // Set once the process has begun to end: from then on a set of this
    // slot whose last reference goes is kept, since threads may still look
    // at it.
    std::atomic<bool> keep_released{false};
};

// What the command line changes in every set that is read (-q, -v), and
// whether the files are watched for changes (-C).
struct config_options {
    int quiet = 0;
    int verbose = 0;
    int reload = 0;
};

// Reads a configuration file with its includes; a new set with one
// reference, or nullptr after the error has been reported.  in_force is the
// set the new one would replace, null for the first: only while the first
// is read does the log follow it line by line.
config_set *read_config(const char *path, const config_options &options = {},
                        const config_set *in_force = nullptr);

// A new reference to the set in force in the slot, or null.
config_set *config_acquire(config_slot &slot);
void config_addref(config_set *config);
void config_release(config_set *config);

// With -C: rereads the configuration when one of its files changed and
// installs it; 1 when a new configuration was installed.  After a reload
// request it rereads the configuration in any case.
int check_config_reload(config_slot &slot, const config_options &options);
// Asks the thread that runs the reload checks to reload at its next check
// (safe from any thread; the caller wakes that thread).
void config_request_reload(config_slot &slot);

// Called once the process has begun to end: from then on a set of the slot
// whose last reference goes is kept, since threads may still look at it.
void config_keep_released_sets(config_slot &slot);

// A problem of the configuration at level 1, shown on the console too
// whatever conlog says.
void config_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The checks of -n and --check beyond the reading: the log file must be
// writable (0 and a message when not); a passwords file that group or
// others may read draws a warning.
int config_check_files(const config_set *config);

// Prints the configuration just read (-d).
void dump_config(config_set *config, FILE *out);

// A tunnel set-up (net/tunnel.h) with timeout and oport taken from a
// configuration.
int tunnel_setup(int sock, const char *host, const char *port, const config_set &config,
                 const char *proxy, const char *socks);

// Texts shared by the dump and node lines.
std::string rate_text(long value);
const char *class_name(int classes);
std::string interval_text(int value);
