// Inbound: temporary pairs of files being received (.hr description and
// .dt data) and the placement of completed files under their final names.
// Nothing the remote names may land outside the inbound or temporary
// directory, and nothing already in the inbound is replaced unless an
// overwrite mask allows it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

struct session_state;
struct config_set;
struct xfer_file;

// Temporary pairs.
// With a file: 1 existing pair found, 2 new pair created, 0 neither; path
// (260 bytes) then holds the data file.  With none: sweep only, result 0.
int find_tmp_name(char *path, const xfer_file *f, session_state *s, config_set *cfg);
// Data file of s->rx opened for appending, positioned at its end; null when
// the file cannot be received now (no pair, no space, busy address).
FILE *open_tmp_file(session_state *s, config_set *cfg);
int remove_rx_tmp(session_state *s, config_set *cfg);
void remove_tmp_pair(const char *path);
void sweep_partials(session_state *s, config_set *cfg);
// Free space available to the process on dir's volume, in KiB, saturating.
uint32_t getfree(const char *dir);

// Completion.
int complete_received_file(xfer_file *x, session_state *s, config_set *cfg);
int already_have(const char *net_name, int64_t size, time_t mtime, const char *dir,
                 std::string *found, int rename_style);
// dir + "/" + decoded, case-adjusted, sanitised name.
std::string inbound_name(const char *net_name, const char *dir, int inbound_case);
std::string unescape_name(std::string_view text);
void sanitize_name(std::string &text);
// Advances path to its next collision name; cursor is the counter
// position (moved when the counter grows).  0 when no name is left.
int next_name(std::string &path, size_t &cursor, int style);

enum { RENAME_STYLE_POSTFIX = 0, RENAME_STYLE_EXTENSION = 1, RENAME_STYLE_MAIL = 2 };
enum { INBOUND_CASE_SAVE = 0, INBOUND_CASE_UPPER = 1, INBOUND_CASE_LOWER = 2, INBOUND_CASE_MIXED = 3 };

// Type-2 packet header (58 bytes).
enum { PKT_HEADER_SIZE = 58 };
int pkt_header_read(const unsigned char *hdr, int *ozone, int *onet, int *onode, int *opoint,
                    int *dzone, int *dnet, int *dnode, int *dpoint);
int pkt_header_write(unsigned char *hdr, int ozone, int onet, int onode, int opoint,
                     int dzone, int dnet, int dnode, int dpoint);
// 1 when the packet keeps its name; 0 after target's extension was changed.
int check_pkthdr(session_state *s, const char *net_name, const char *data_path,
                 std::string &target, config_set *cfg);

// Placement of a renamed file must never replace an existing one.
// 0 on success, else -1 with errno (EEXIST when the target exists).
int rename_noreplace(const char *from, const char *to);
