// Inbound: temporary pairs of files being received (.hr description and
// .dt data) and the placement of completed files under their final names.
// Nothing the remote names may land outside the inbound or temporary
// directory, and nothing already in the inbound is replaced unless an
// overwrite mask allows it.
//
// The inbound layer (src/README.md) owns receiving files into the temporary
// and inbound directories. It may use config, core and platform; the
// session a file arrives in is handed to it, never looked up.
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
// The same search with the data path as a text; a missing pair is created
// only when create is set (removal and completion never create one).
int find_tmp_pair(std::string *data_path, const xfer_file *f, session_state *s, config_set *cfg,
                  bool create);
FILE *open_tmp_file(session_state *s, config_set *cfg);
int remove_rx_tmp(session_state *s, config_set *cfg);
void remove_tmp_pair(const char *path);
void sweep_partials(session_state *s, config_set *cfg);
// The description of a placed file's pair is deleted (its data file is now
// in the inbound).
void tmp_pair_placed(session_state *s, const xfer_file *f, const std::string &data_path);
// Free space available to the process on dir's volume, in KiB, saturating.
uint32_t getfree(const char *dir);

// Completion.
int complete_received_file(xfer_file *x, session_state *s, config_set *cfg);
// Looks under the names complete_received_file gives the file: the letter
// case of inbound_case, then its collision names in the same order.
int already_have(const char *net_name, int64_t size, time_t mtime, const char *dir,
                 std::string *found, int rename_style, int inbound_case = 0);
// dir + "/" + decoded, case-adjusted, sanitised name.
std::string inbound_name(const char *net_name, const char *dir, int inbound_case);
std::string unescape_name(std::string_view text);
void sanitize_name(std::string &text);
// Advances path to its next collision name; cursor is the counter
// position (moved when the counter grows).  0 when no name is left.
int next_name(std::string &path, size_t &cursor, int style);

// Collision styles: 0 numbered suffix, 1 counter in the extension (the
// rename-style values), 2 counter before the extension of mail names.
enum { NEXT_NAME_POSTFIX = 0, NEXT_NAME_EXTENSION = 1, NEXT_NAME_MAIL = 2 };

// The names a received file may be placed under, in the order they are
// tried: the first name, then its collision names, and when the counter of
// the extension style runs out, numbered suffixes of the first name.
// Placement and already_have walk the same sequence, so a file placed
// under any of them is found again.
class collision_names {
 public:
  collision_names(std::string first, int style, bool mail);
  const std::string &path() const { return path_; }
  // Moves to the next name; false when none is left.
  bool advance();

 private:
  std::string path_, first_;
  size_t cursor_;
  int style_;
};

// Type-2 packet header (58 bytes).
enum { PKT_HEADER_SIZE = 58 };
int pkt_header_read(const unsigned char *hdr, int *ozone, int *onet, int *onode, int *opoint,
                    int *dzone, int *dnet, int *dnode, int *dpoint);
int pkt_header_write(unsigned char *hdr, int ozone, int onet, int onode, int opoint,
                     int dzone, int dnet, int dnode, int dpoint);
// 1 when the packet keeps its name; 0 after target's extension was changed.
int check_pkthdr(session_state *s, const char *net_name, const char *data_path,
                 std::string &target, config_set *cfg);

// Seam for the event machinery: called with the final path of each file
// placed in the inbound (flag and exec events, file-request processing).
// Null does nothing.
extern void (*inbound_received_hook)(session_state *s, const char *path, config_set *cfg);

// Moves a data file to its final name without ever replacing an existing
// file, also across file systems.  0, or -1 with errno (EEXIST when the
// target exists).
int place_file(const char *from, const char *to);
// Puts a data file in the place of an existing one (an overwrite mask
// allows it): one rename, so the target is the old file or the new one,
// never missing.  0, or -1 with errno.
int replace_file(const char *from, const char *to);
