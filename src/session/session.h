// One quorx session: the per-session record that every part of the
// protocol engine shares, the message ids and the handler table.
//
// A session_state belongs to exactly one thread.  Each group of fields is
// written by the code that owns that concern (framing, handshake, sending,
// receiving, compression, rate limits, after-session actions); the others
// only read it.
//
// The session layer (src/README.md) owns one session of the protocol from
// its first frame to its last: the engine, the transports under it and the
// report of what it is doing. It may use events, inbound, outbound, config,
// nodelist, net, core and platform, and never the daemon or the service
// commands: what the process decides for a session, and where it reports,
// comes in its session_context (context.h) when it is made.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/addr.h"
#include "events/events.h"
#include "inbound/inbound.h"
#include "outbound/flowlist.h"
#include "session/context.h"
#include "session/digest.h"
#include "session/files.h"
#include "session/rate.h"

struct config_set;
struct node_entry;
struct outbound_item;
struct session_state;
struct tls_conn;
class session_services;
class session_transport;

using msg_handler_fn = int (*)(session_state *s, char *arg, int len, config_set *cfg);

// Message ids of command frames.
enum : int {
  M_NUL = 0,
  M_ADR = 1,
  M_PWD = 2,
  M_FILE = 3,
  M_OK = 4,
  M_EOB = 5,
  M_GOT = 6,
  M_ERR = 7,
  M_BSY = 8,
  M_GET = 9,
  M_SKIP = 10,
};
constexpr int M_MAX = 10;

// Names used in log lines, indexed by id.
extern const char *const msg_names[M_MAX + 1];

// Where a session stands.  Which message id is taken in which phase is
// decided in one place, the phase table (phases.h).
enum session_phase : int {
  PHASE_OPENING = 0,    // waiting for the remote's address list
  PHASE_AUTH = 1,       // addresses taken: waiting for the password or its answer
  PHASE_LOGGED_IN = 2,  // files may move
  PHASE_ENDING = 3,     // nothing more is taken but the reason for leaving
};
constexpr int PHASE_COUNT = 4;

// Output and input buffers: 2 header bytes + 32768.
constexpr int SESSION_BUF_SIZE = 32770;
constexpr int OUT_BUF_SIZE = 4 * SESSION_BUF_SIZE;

// Growing it leaves the new bytes as they are: a session's buffers become
// resident memory only as far as its frames use them, and thousands of
// sessions that exchange short frames stay small.
template <class T>
struct uninit_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninit_allocator<U>;
  };
  uninit_allocator() = default;
  template <class U>
  uninit_allocator(const uninit_allocator<U> &) noexcept {}
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
  }
};
using byte_buffer = std::vector<unsigned char, uninit_allocator<unsigned char>>;
constexpr int MAX_FRAME_PAYLOAD = 32767;

// Data of the file being received, gathered so that it reaches the file in
// large writes that end on block boundaries: the page cache takes those at
// a fraction of the cost of one write per frame.  The memory is mapped
// only while a file arrives in bulk, and given back when the session waits
// (session/recv.cpp).
struct gather_buffer {
  static constexpr size_t kSize = 128 * 1024;
  unsigned char *buf = nullptr;
  size_t len = 0;
  // How far the file's writing to the disk has been started.
  int64_t writeback_at = 0;
  gather_buffer() = default;
  gather_buffer(const gather_buffer &) = delete;
  gather_buffer &operator=(const gather_buffer &) = delete;
  ~gather_buffer() { release(); }
  bool map();
  void release();
};
constexpr int Z_STAGING_SIZE = 1024;

// One queued command frame.  frame holds the bytes exactly as they go on
// the wire (header, id, text) plus a NUL that is not sent; it is emptied
// once the frame has been moved into the output buffer.
struct msg_queue_entry {
  uint8_t id = 0;
  int32_t frame_len = 0;
  std::vector<unsigned char> frame;
  bool moved = false;
};

// Entry of the kill list: a file deleted at the end of the session; the
// status letter says whether it goes also after a failed session.
struct kill_entry {
  std::string path;
  char status = 0;
  file_identity sent_as;  // deleted only while the path still names it
};

// The fields the inbound and the events are handed are in the views this
// record is (inbound_view, events_view): who the remote is, what arrived,
// the counts and lists the after-session work reads.
struct session_state : events_view {
  // --- transport and framing ---
  int sock_in = -1;
  int sock_out = -1;
  int is_pipe = 0;
  // TLS beneath the frames, or null; the transport then goes through it.
  tls_conn *tls = nullptr;
  // The connection the loop moves bytes over; unset, a plain one over
  // sock_in and sock_out (or the TLS above them) is made on first use.
  session_transport *conn = nullptr;
  std::shared_ptr<session_transport> own_conn;
  // What the session asks of the world; null: the real world.
  session_services *env = nullptr;
  std::shared_ptr<session_services> own_env;
  // The handlers the phase table hands frames to (a test may put its own).
  const msg_handler_fn *handlers = nullptr;
  config_set *config = nullptr;
  byte_buffer out_buf;  // OUT_BUF_SIZE bytes
  unsigned char *out_pos = nullptr;    // null when nothing is pending
  int out_left = 0;
  std::vector<msg_queue_entry> msg_queue;
  int msg_queue_len = 0;
  byte_buffer in_buf;   // SESSION_BUF_SIZE bytes (+1 for a NUL)
  int in_frame_len = -1;               // -1 while a header is read
  int in_fill = 0;
  int in_is_cmd = 0;
  // Bytes read from the connection and not yet taken by the engine (still
  // enciphered, when the cipher is on); they are fed before the next read.
  byte_buffer in_ahead;  // empty: no reading ahead
  int in_ahead_pos = 0;
  int in_ahead_len = 0;
  // The last read filled all the room it was given: more is most likely
  // waiting, and is read without asking the poll first.
  bool in_read_full = false;
  int io_error = 0;
  session_phase phase = PHASE_OPENING;
  // Bytes of command frames queued and not yet moved to the output buffer.
  int64_t queued_bytes = 0;
  // When the queued output went over its bound (0: it is below).
  time_t over_bound_since = 0;
  // What the remote sent before the login, against its budget.
  int prelogin_frames = 0;
  int64_t prelogin_bytes = 0;
  // Chatter after the login: texts logged in full so far, and those only
  // counted once the allowance was used up.
  int chatter_logged = 0;
  int chatter_counted = 0;
  int chatter_quiet = 0;  // set while the handler of a text that is not logged runs
  // errno of a send that failed because the peer went away while its last
  // frames still waited to be read; reported once they are (0: none).
  int held_send_error = 0;
  // The remote said why it leaves (M_ERR, M_BSY): a connection it closes
  // after that is no transport failure of ours.
  int remote_farewell = 0;
  rate_limiter rate_tx;
  rate_limiter rate_rx;

  // --- peer identity ---
  std::string our_ip;
  int our_port = 0;
  bool has_expected_addr = false;
  fido_addr expected_addr{};

  // --- handshake and authentication ---
  std::string password = "-";          // <= 40 characters
  // For each accepted address: whether this session holds its busy flag
  // (an address nobody knows and nothing waits for gets none).
  std::vector<char> remote_aka_flagged;
  std::vector<fido_addr> our_akas;
  int our_aka_count = 0;
  bool our_akas_set = false;
  int remote_major = 1;
  int remote_minor = 0;
  int nr_mode = 0;
  int nd_mode = 0;
  int md5_auth = 0;
  cram_challenge_t cram_challenge;     // ours (answering) or the remote's
  int crypt = 0;                       // bit0 offer, bit1 remote asked, 4 active
  crypt_keys keys_tx{};
  crypt_keys keys_rx{};
  int adr_delayed = 0;
  int remote_extcmd = 0;
  int remote_nr_bug = 0;

  // --- files and queue ---
  xfer_file tx;
  std::unique_ptr<sent_file> tx_file;  // open while tx is being sent
  xfer_file flow;                      // the flow list being read
  bool flow_reading = false;
  int flow_fd = -1;                    // its descriptor, the real file system's own
  flow_lists flow_book;  // every flow list read in this session, with its lines' places
  std::deque<xfer_file> awaiting_got;  // answers come mostly in order: cheap front removal
  int awaiting_got_len = 0;
  std::unique_ptr<received_file> rx_file;  // open while rx is being received
  xfer_file held_rx;
  gather_buffer rx_gather;  // bytes of rx not yet written to its file
  // Received whole, waiting for their data to reach the disk; placed and
  // confirmed together (session/recv.cpp).
  std::vector<xfer_file> rx_unsynced;
  std::unordered_set<std::string> rx_unsynced_names;  // their wire names
  time_t rx_unsynced_since = 0;
  // The first rx_syncing_count of them are being synced in the background.
  std::future<bool> rx_syncing;
  size_t rx_syncing_count = 0;
  int waiting_get = 0;
  int waiting_got = 0;
  int send_empty_block = 0;
  int gets_pending = 0;
  // Entries of awaiting_got marked displaced, at most (the list can hold
  // thousands; it is not searched on every turn of the loop for none).
  int displaced_waiting = 0;
  // Our M_GETs not yet answered: the name as offered and the offset asked.
  std::vector<std::pair<std::string, int64_t>> gets_asked;
  int skipped_any = 0;
  char max_flavour = 'h';
  std::vector<std::string> no_send_list;
  std::vector<kill_entry> kill_list;

  // --- compression (the streams are owned by the compression layer) ---
  int z_offer = 3;                     // bit0 GZ, bit1 BZ2
  int z_remote = 0;
  int z_tx_method = 0;
  void *z_tx_stream = nullptr;
  std::vector<unsigned char> z_tx_inbuf;  // Z_STAGING_SIZE bytes
  int z_tx_held = 0;
  uint64_t z_tx_raw = 0;
  uint64_t z_tx_comp = 0;
  int z_rx_method = 0;
  void *z_rx_stream = nullptr;
  uint64_t z_rx_raw = 0;
  uint64_t z_rx_comp = 0;
  fido_addr nd_addr{};                 // zone -1 = none

  // --- progress and statistics ---
  int eob_sent = 0;
  int eob_rcvd = 0;
  int batch_msgs = 0;

  // Per-accept random value that seeds our CRAM challenge (server side).
  uint32_t accept_random = 0;
  // What the process handed the session when it was made.
  session_context ctx;
};

// Handler of one message id: argument text (NUL-terminated), its length
// (payload - 1) and the configuration.  Nonzero: go on; 0: end the session.
using msg_handler = msg_handler_fn;
extern const msg_handler msg_handlers[M_MAX + 1];

// Runs one complete session over open handles; the caller closes them.
//  called_node:  node we called, null when answering
//  expected:     address the remote must present (stdin mode with -f), or null
//  host, port:   the host name and port text dialled, or null
//  remote_ip:    numeric remote address text, or null
//  tls:          TLS already set up on the handles, or null; the caller
//                closes it after the session
//  ctx:          what the process hands the session (context.h)
//  env:          the world the session uses (engine.h), or null for the real one
// Returns 1 when both batches were complete, 0 when the session failed.
int session_run(int sock_in, int sock_out, node_entry *called_node,
                 const fido_addr *expected, const char *host, const char *port,
                 const char *remote_ip, config_set *cfg, tls_conn *tls = nullptr,
                 const session_context &ctx = {}, session_services *env = nullptr);

// Puts a socket in non-blocking mode; silent for non-sockets, and quiet
// about failures too.
void set_nonblocking(int fd, bool quiet);

// Handshake (handshake.cpp).
int send_opening(session_state *s, config_set *cfg);
void send_ADR(session_state *s, config_set *cfg);
void send_TRF(session_state *s, config_set *cfg);
int login_complete(session_state *s, config_set *cfg);
int recv_NUL(session_state *s, char *arg, int len, config_set *cfg);
int recv_ADR(session_state *s, char *arg, int len, config_set *cfg);
int recv_PWD(session_state *s, char *arg, int len, config_set *cfg);
int recv_OK(session_state *s, char *arg, int len, config_set *cfg);
int recv_ERR(session_state *s, char *arg, int len, config_set *cfg);
int recv_BSY(session_state *s, char *arg, int len, config_set *cfg);

// File handlers (sending and receiving side).
int recv_FILE(session_state *s, char *arg, int len, config_set *cfg);
int recv_EOB(session_state *s, char *arg, int len, config_set *cfg);
int recv_GOT(session_state *s, char *arg, int len, config_set *cfg);
int recv_GET(session_state *s, char *arg, int len, config_set *cfg);
int recv_SKIP(session_state *s, char *arg, int len, config_set *cfg);

// True when the remote speaks a protocol version above 1.0.
inline bool remote_above_10(const session_state *s) {
  return s->remote_major * 100 + s->remote_minor > 100;
}
