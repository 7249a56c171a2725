// Internals shared by the configuration reader, the keyword handlers and
// the dump: the keyword table and the state of the reading in progress.
#pragma once

#include <string>
#include <sys/types.h>

#include "config/config.h"

struct keyword_entry;

// One reading of a configuration: the set it fills and where it is, for
// the messages. Made by read_config and handed to everything that reads a
// line or reports on one; nothing of it outlives the reading.
struct config_reading {
    config_set *set = nullptr;
    // The set the new one would replace, null for the first; what it has
    // opened (its nodelists) the new one takes over.
    const config_set *in_force = nullptr;
    bool file_open = false;  // false: nothing read yet, the command line
    std::string file;        // the file being read
    int line = 0;
    int include_depth = 0;
};

// Reports an error of the configuration text with file and line, and
// counts it in the set being read; returns 0.
int config_error(config_reading &r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// File of the reading, for messages that are not errors.
const char *config_current_file(const config_reading &r);

// A handler gets the reading, its table entry and the words after the
// keyword; 1 on success, 0 after reporting the error with config_error.
using keyword_handler = int (*)(config_reading &r, const keyword_entry &k, int argc,
                                const std::string *argv);

struct keyword_entry {
    const char *keyword;
    keyword_handler handler;
    std::string config_set::*text;  // text, directory and file targets
    int config_set::*value;         // integer, interval and flag targets
    int a;
    int b;
};

inline constexpr int NO_BOUND = 2147483647;

// The table in its fixed order, ended by an entry without keyword.
extern const keyword_entry keyword_table[];

// Scalar handlers.
int kw_include(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_text(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_directory(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_file(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_integer(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_interval(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_flag(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_log(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_loglevel(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);

// Node table keywords.
int kw_node(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_defnode(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);

// List and policy keywords.
int kw_domain(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_address(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_listen(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_port(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_inboundcase(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_dont_send_empty(config_reading &r, const keyword_entry &k, int argc,
                       const std::string *argv);
int kw_rename_style(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_masklist(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_ftrans(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_event(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_akamask(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_share(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_skip(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_skipmask(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_limit_rate(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_check_pkthdr(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_zrule(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_nodelist(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);
int kw_syslog(config_reading &r, const keyword_entry &k, int argc, const std::string *argv);

// Gives every `nodelist` line its domain and its file object; 0 after the
// report when a domain is unknown.
int finish_nodelists(config_reading &r);

// Declares a node as a `node` line with that single word would.
int config_declare_node(config_reading &r, const std::string &word);

// Parses and completes another node's address from this system's addresses
// and domains; reports "%s: the address cannot be parsed" (or the missing
// main address) and returns 0 on failure.
int config_parse_node_addr(config_reading &r, const std::string &word, fido_addr *out);

// Completes an already parsed address; 0 (after the report) when this
// system has no address yet.
int config_complete_addr(config_reading &r, fido_addr *a);

// The `-bw` / `limit-rate` rate notation: a number with an optional `%`,
// `k` or `m` suffix, or `-` for 0.  Returns 1 and the value, or 0 and the
// text that follows the number; a rate past 2147483647 (bytes per second
// or percent) is refused whole, with *out_of_range set, before its unit
// multiplies it, and reported as a number outside its range is, with
// "%s: incorrect value".
int parse_rate(const std::string &word, long *value, std::string *rest,
               bool *out_of_range = nullptr);


// Sets every scalar of the keyword table to its default.
void config_defaults(config_set *config);

// Reads the passwords file into the node table; 0 when it cannot be read.
int read_passwords(config_set *config, const char *path);

// Node checks of the end of reading; 0 after reporting the first failure.
int check_nodes(config_reading &r, int has_temp_dev, dev_t temp_dev);

// Appends a file to config_files with its modification time.
void config_add_file(config_set *config, const char *path, int fd);
