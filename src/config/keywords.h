// Internals shared by the configuration reader, the keyword handlers and
// the dump: the keyword table and the state of the reading in progress.
#pragma once

#include <string>
#include <sys/types.h>

#include "config/config.h"

struct keyword_entry;

// A handler gets its table entry and the words after the keyword; 1 on
// success, 0 after reporting the error with config_error.
using keyword_handler = int (*)(const keyword_entry &k, int argc, const std::string *argv);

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

// The set being filled by read_config.
extern config_set *reading;

// Scalar handlers.
int kw_include(const keyword_entry &k, int argc, const std::string *argv);
int kw_text(const keyword_entry &k, int argc, const std::string *argv);
int kw_directory(const keyword_entry &k, int argc, const std::string *argv);
int kw_file(const keyword_entry &k, int argc, const std::string *argv);
int kw_integer(const keyword_entry &k, int argc, const std::string *argv);
int kw_interval(const keyword_entry &k, int argc, const std::string *argv);
int kw_flag(const keyword_entry &k, int argc, const std::string *argv);
int kw_log(const keyword_entry &k, int argc, const std::string *argv);
int kw_loglevel(const keyword_entry &k, int argc, const std::string *argv);

// Node table keywords.
int kw_node(const keyword_entry &k, int argc, const std::string *argv);
int kw_defnode(const keyword_entry &k, int argc, const std::string *argv);

// List and policy keywords.
int kw_domain(const keyword_entry &k, int argc, const std::string *argv);
int kw_address(const keyword_entry &k, int argc, const std::string *argv);
int kw_listen(const keyword_entry &k, int argc, const std::string *argv);
int kw_port(const keyword_entry &k, int argc, const std::string *argv);
int kw_inboundcase(const keyword_entry &k, int argc, const std::string *argv);
int kw_dont_send_empty(const keyword_entry &k, int argc, const std::string *argv);
int kw_rename_style(const keyword_entry &k, int argc, const std::string *argv);
int kw_masklist(const keyword_entry &k, int argc, const std::string *argv);
int kw_ftrans(const keyword_entry &k, int argc, const std::string *argv);
int kw_event(const keyword_entry &k, int argc, const std::string *argv);
int kw_akamask(const keyword_entry &k, int argc, const std::string *argv);
int kw_share(const keyword_entry &k, int argc, const std::string *argv);
int kw_skip(const keyword_entry &k, int argc, const std::string *argv);
int kw_skipmask(const keyword_entry &k, int argc, const std::string *argv);
int kw_limit_rate(const keyword_entry &k, int argc, const std::string *argv);
int kw_check_pkthdr(const keyword_entry &k, int argc, const std::string *argv);
int kw_zrule(const keyword_entry &k, int argc, const std::string *argv);
int kw_nodelist(const keyword_entry &k, int argc, const std::string *argv);
int kw_syslog(const keyword_entry &k, int argc, const std::string *argv);

// Gives every `nodelist` line its domain and its file object; 0 after the
// report when a domain is unknown.
int finish_nodelists(config_set *config);

// Declares a node as a `node` line with that single word would.
int config_declare_node(const std::string &word);

// Parses and completes another node's address from this system's addresses
// and domains; reports "%s: the address cannot be parsed" (or the missing
// main address) and returns 0 on failure.
int config_parse_node_addr(const std::string &word, fido_addr *out);

// Completes an already parsed address; 0 (after the report) when this
// system has no address yet.
int config_complete_addr(fido_addr *a);

// The `-bw` / `limit-rate` rate notation: a number with an optional `%`,
// `k` or `m` suffix, or `-` for 0.  Returns 1 and the value, or 0 and the
// text that follows the number; a rate past 2147483647 (bytes per second
// or percent) is refused whole, with *out_of_range set, before its unit
// multiplies it, and reported as a number outside its range is, with
// "%s: incorrect value".
int parse_rate(const std::string &word, long *value, std::string *rest,
               bool *out_of_range = nullptr);


// File and line of the reading, for messages that are not errors.
const char *config_current_file();
int config_current_line();

// Sets every scalar of the keyword table to its default.
void config_defaults(config_set *config);

// Reads the passwords file into the node table; 0 when it cannot be read.
int read_passwords(config_set *config, const char *path);

// Node checks of the end of reading; 0 after reporting the first failure.
int check_nodes(config_set *config, int has_temp_dev, dev_t temp_dev);

// Appends a file to config_files with its modification time.
void config_add_file(config_set *config, const char *path, int fd);
