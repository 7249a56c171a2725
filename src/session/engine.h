// The protocol engine on buffers.
//
// An engine takes the bytes that arrived from the remote and gives the
// bytes to send; it owns no socket, no poll and no name lookup.  What it
// needs of the world (the clock, name resolution for the remote-address
// checks, busy flags, the commands a received file starts, and every file
// it sends, receives or changes) it asks of the services it was given, so
// a test or a fuzzer drives whole sessions in memory, in either role.  The
// loop in session.cpp is the layer that moves these bytes over a transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "session/files.h"
#include "session/session.h"

struct addrinfo;

// The world as a session sees it.  The default serves the real one.
class session_services {
 public:
  virtual ~session_services() = default;
  virtual time_t now();
  // As getaddrinfo; the result is freed with release_addrinfo.
  virtual int resolve(const char *host, const char *port, const struct addrinfo *hints,
                      struct addrinfo **res);
  virtual void release_addrinfo(struct addrinfo *res);
  // Busy flags of the remote's addresses (kind 'b').
  virtual int take_flag(const fido_addr *addr, config_set *cfg);
  virtual int flag_present(const fido_addr *addr, config_set *cfg);
  virtual void release_flag(const fido_addr *addr, config_set *cfg);
  // The flag a session expects to take is written ahead while it waits;
  // what was not taken is dropped at its end.
  virtual void prepare_flag(const fido_addr *addr, config_set *cfg);
  virtual void drop_prepared_flag();
  virtual void touch_flags(config_set *cfg);
  // The number a sent packet is named after; the default draws it from
  // the kernel, so that no two sessions name theirs alike.
  virtual uint32_t packet_number();
  // A received file was placed under path: the event commands that run at
  // once for it (the delayed ones run when the session closes).
  virtual void file_placed(session_state *s, const char *path, config_set *cfg);
  // Everything the session does to files (files.h); the default is the
  // real file system.
  virtual session_files *files();

 private:
  std::unique_ptr<session_files> real_files_;
};

// The services a session uses: its own, or the real world's.
session_services *services_of(session_state *s);
// The files a session works on: those of its services.
session_files *files_of(session_state *s);

// Sets up a session record: buffers, start values, the services.
void engine_init(session_state *s, node_entry *called_node, const fido_addr *expected,
                 config_set *cfg, session_services *env);

// Queues the opening frames; with busy set (too many sessions answering)
// only the busy answer follows them and the session is over.
void engine_open(session_state *s, config_set *cfg, bool busy);

// Bytes the frame being assembled still lacks (2 for a new header).
int engine_input_wanted(const session_state *s);

// Takes arrived bytes, deciphering them in place when the cipher is on.
// Returns how many were taken: fewer than len when the session ends
// (*go_on set to 0) or when the queued output is over its bound (the
// rest is to be fed again once it has drained).
size_t engine_feed(session_state *s, unsigned char *data, size_t len, int *go_on, config_set *cfg);

// Where the bytes the frame being assembled lacks (*want of them) may be
// read straight into: the engine's own buffer, so a long frame is not
// copied on its way.  Valid only while engine_wants_input.
unsigned char *engine_input_place(session_state *s, size_t *want);
// n bytes (at most *want) were put at that place, still enciphered when
// the cipher is on; they are taken as engine_feed would take them.
// False when the session ends.
bool engine_input_put(session_state *s, size_t n, config_set *cfg);

// Whether the engine takes input now (its queued output is not over its
// bound), and whether it has output to give.
bool engine_wants_input(const session_state *s);
bool engine_wants_output(const session_state *s);

// The next bytes to send: what is left of the output buffer, else the
// buffer is filled from the queue or with the next data frame.  Returns
// their count (0: nothing to send now, or *fatal set when the session must
// end).  Report what went out with engine_sent.
size_t engine_output(session_state *s, const unsigned char **data, int *fatal, config_set *cfg);
void engine_sent(session_state *s, size_t n);

// Work between reads and writes: the next file, the end of our batch, the
// end of a batch on both sides.  False when the session is over.
bool engine_step(session_state *s, config_set *cfg);

// Received files wait until the burst that brought them is read, then
// they are synced and confirmed together; input_waiting says whether more
// of the burst is there.  False when the session is over.
bool engine_sync(session_state *s, bool input_waiting, config_set *cfg);

// Whether the session counts as successful, as things stand.
bool engine_succeeded(const session_state *s);

// The session takes no more frames: files received whole are placed and
// their answers queued, for the last flush of the transport.
void engine_wind_down(session_state *s, config_set *cfg);

// Closes the session: summary, spool and kill-list work, flags released,
// files closed, after-session commands.  Drains nothing: the caller
// has done with its transport.  True when the session succeeded.
bool engine_close(session_state *s, config_set *cfg);

// The engine as one object, for tests and fuzzers: construct with a
// configuration and a role, feed bytes, take bytes.
class session_engine {
 public:
  // called_node null: the answering side.
  session_engine(config_set *cfg, node_entry *called_node, session_services *env = nullptr,
                 const fido_addr *expected = nullptr, const session_context &ctx = {});
  ~session_engine();
  session_engine(const session_engine &) = delete;
  session_engine &operator=(const session_engine &) = delete;

  // Queues the opening frames.
  void open();
  // Feeds arrived bytes; false once the session is over.  Bytes the
  // engine did not take (its output over bound) are kept and fed first
  // the next time.
  bool feed(const unsigned char *data, size_t len);
  // Appends every byte the engine has to send now (up to max) to out;
  // false once the session is over.
  bool take_output(std::vector<unsigned char> *out, size_t max = SIZE_MAX);
  // Runs the work between reads and writes; false once the session is over.
  bool step();
  bool over() const { return over_; }
  // Ends the session (once); the summary says whether it succeeded.
  void close();
  session_state &state() { return *s_; }

 private:
  config_set *cfg_;
  std::unique_ptr<session_state> s_;
  std::vector<unsigned char> held_;  // fed but not yet taken
  bool over_ = false;
  bool closed_ = false;
};
