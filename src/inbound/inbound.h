// Inbound: temporary pairs of files being received (.hr description and
// .dt data) and the placement of completed files under their final names.
// Nothing the remote names may land outside the inbound or temporary
// directory, and nothing already in the inbound is replaced unless an
// overwrite mask allows it.
//
// The inbound layer (src/README.md) owns receiving files into the temporary
// and inbound directories. It may use config, core and platform; what it
// needs of the session a file arrives in is handed to it as an
// inbound_view, never looked up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/addr.h"
#include "core/util.h"

struct config_set;

// One file in transfer: the file being sent, the file being received, the
// open flow list, an entry waiting for M_GOT, the held received file.
struct xfer_file {
  std::string path;      // local path (received file: its temporary path), <= 260
  std::string flo_path;  // flow list the file came from; empty when none
  std::string net_name;  // name on the wire, <= 255
  std::string wire_name; // received file: the name exactly as offered, for the answers
  char action = 0;       // what to do with the local file once sent
  char kind = 0;         // outbound item type letter
  int64_t size = 0;
  int64_t offset = 0;    // how far the transfer is
  time_t start = 0;      // when the transfer started, for speed figures
  time_t mtime = 0;
  fido_addr addr{};      // the address the file belongs to
  // The local file as it was opened for sending.  The spool action after
  // M_GOT is applied only while the path still names that file: one replaced
  // or rewritten during its transfer was not what the remote got.
  file_identity sent_as;
  bool displaced = false; // sent file broken off by an M_GET for another: to offer again
  // Received file: its pair has its description on disk.  A file that
  // arrives whole at once never gets one (see tmpfiles.cpp); until it does,
  // its data file stays open and holds the file's lock.
  bool described = true;
  // Received whole: its data file, still open, until it is placed.
  int open_fd = -1;

  void clear() { *this = xfer_file(); }  // does not close open_fd
};

// What the inbound knows of the session a file arrives in: who the remote
// is, where its files go, the file being received, and the counts a placed
// file adds to. The session record is one (session/session.h), so a session
// hands itself in.
struct inbound_view {
  int auth = 0;                        // 0 none, 1 non-secure, 2 secure
  std::vector<fido_addr> remote_akas;  // accepted first, then the busy ones
  int remote_aka_count = 0;            // of them, those this session holds
  int remote_aka_total = 0;
  std::string inbound_dir;
  int freq_claims = 0;                 // file requests the remote said it sends
  xfer_file rx;
  int rx_refused = 0;
  // The partial pairs of the temporary inbound, read once per session
  // (inbound/tmpfiles.cpp); shared so that the record stays copyable.
  std::shared_ptr<struct tmp_pair_index> tmp_index;
  int files_rcvd = 0;
  uint64_t bytes_rcvd = 0;
};

// Told the final path of each file placed in the inbound, before the file
// is counted (the flag and exec events, file-request processing).
using placed_fn = std::function<void(const char *path)>;

// Temporary pairs.
// With a file: 1 existing pair found, 2 new pair created, 0 neither; path
// (260 bytes) then holds the data file.  With none: sweep only, result 0.
int find_tmp_name(char *path, const xfer_file *f, inbound_view *s, config_set *cfg);
// Data file of s->rx opened for appending, positioned at its end; null when
// the file cannot be received now (no pair, no space, busy address).
// The same search with the data path as a text; a missing pair is created
// only when create is set (removal and completion never create one).
int find_tmp_pair(std::string *data_path, const xfer_file *f, inbound_view *s, config_set *cfg,
                  bool create);
// A new pair made here has no description yet (unless the file is large):
// describe_rx_pair writes it once the file is to stay (interrupted, paused,
// arriving for long, held), never for a file that arrives whole at once.
FILE *open_tmp_file(inbound_view *s, config_set *cfg);
// The same as a descriptor open for appending; -1 when the file cannot be
// received now.
int open_tmp_data(inbound_view *s, config_set *cfg);
// Writes the description of x's pair if it has none (synced when durable).
// False when it could not be written.
bool describe_rx_pair(inbound_view *s, xfer_file *x, bool durable);
int remove_rx_tmp(inbound_view *s, config_set *cfg);
void remove_tmp_pair(const char *path);
void sweep_partials(inbound_view *s, config_set *cfg);
// The description of a placed file's pair is deleted (its data file is now
// in the inbound).
void tmp_pair_placed(inbound_view *s, const xfer_file *f, const std::string &data_path);
// Free space available to the process on dir's volume, in KiB, saturating.
uint32_t getfree(const char *dir);

// Completion.
// placed, when set, is told the final path (see placed_fn).
int complete_received_file(xfer_file *x, inbound_view *s, config_set *cfg,
                           const placed_fn &placed = {});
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
int check_pkthdr(inbound_view *s, const char *net_name, const char *data_path,
                 std::string &target, config_set *cfg);

// Moves a data file to its final name without ever replacing an existing
// file, also across file systems.  0, or -1 with errno (EEXIST when the
// target exists).
int place_file(const char *from, const char *to);
// Puts a data file in the place of an existing one (an overwrite mask
// allows it): one rename, so the target is the old file or the new one,
// never missing.  0, or -1 with errno.
int replace_file(const char *from, const char *to);
