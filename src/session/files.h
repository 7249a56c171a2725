// The files of a session, as its handlers see them.
//
// Everything a session does to the file system goes through here: the file
// it sends, the file it receives and the steps that make it safe and
// visible, the outgoing queue of the remote (its scans, flow lists, spool
// actions and link status), and the work left for the end of the session.
// The handlers decide what is to happen; an implementation of this decides
// how.  The real one (files.cpp) is the inbound, the outbound and the
// events; a test puts one in memory and runs whole sessions with files
// without a directory.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/util.h"

struct config_set;
struct fido_addr;
struct outbound_item;
struct session_state;
struct xfer_file;

// A file being sent, open for reading.  It keeps no position: the session
// record says where the transfer stands, and every read names it.
class sent_file {
 public:
  virtual ~sent_file() = default;
  // Fills the pieces with the bytes from at on; the count read (short only
  // at the end of the file), or -1 with errno set.
  virtual ssize_t read_at(const struct iovec *pieces, int count, int64_t at) = 0;
  ssize_t read_at(void *buf, size_t n, int64_t at) {
    struct iovec one = {buf, n};
    return read_at(&one, 1, at);
  }
};

// What a file to send was when it was opened.
struct sent_facts {
  int64_t size = 0;
  time_t mtime = 0;
  file_identity id;
};

// The data of a file being received.  Bytes are only ever added at its end.
class received_file {
 public:
  virtual ~received_file() = default;
  // The bytes it holds: where a transfer goes on.  -1 with errno set.
  virtual int64_t held() = 0;
  // False (errno set) when not all of them could be added.
  virtual bool append(const void *data, size_t n) = 0;
  // The bytes [from, from + n) are to reach the disk soon: their writing
  // may start now, so that the sync before the answer waits for less.
  virtual void write_back(int64_t from, int64_t n) = 0;
  // Done with it; false (errno set) when what it took may not all be kept.
  virtual bool close() = 0;
  // It may stay for a later session, unfinished or unplaced: whatever that
  // session needs to find and resume it is written (on disk when durable).
  // False when it cannot be, and the data is of no use then.
  virtual bool keep(bool durable) {
    (void)durable;
    return true;
  }
  // All of it has arrived (x is the file): it waits for its sync and its
  // place.  What it holds open may go along in x, to be let go by place()
  // or unplaced().  False (errno set) as for close().
  virtual bool finish(xfer_file *x) {
    (void)x;
    return close();
  }
};

class session_files {
 public:
  virtual ~session_files() = default;

  // --- a file being sent ---
  // Opens a file of the spool for sending, or null (errno set; EISDIR for
  // a directory).
  virtual std::unique_ptr<sent_file> open_to_send(const std::string &path, sent_facts *facts) = 0;
  // Whether path still names the file that was opened as id; a path that
  // names nothing any more passes (there is nothing left to act on).
  virtual bool still_names(const std::string &path, const file_identity &id) = 0;
  // The remote asked for more of a file than there is: its time is renewed,
  // so that the copy the remote holds is not taken for it again.
  virtual void renew_time(const std::string &path) = 0;

  // --- a file being received (s->rx) ---
  // Whether the inbound has it already, under the name it would get; found
  // is that name.
  virtual bool in_inbound(session_state *s, std::string *found, config_set *cfg) = 0;
  // Its data, positioned at the end of what an earlier session left; null
  // when it cannot be received now (no space, busy, no place for it).
  // Sets s->rx.path to where the data lies.
  virtual std::unique_ptr<received_file> receive(session_state *s, config_set *cfg) = 0;
  // Its partial data goes: it is of no use to resume.
  virtual void discard(session_state *s, config_set *cfg) = 0;
  // The data of received files are on disk (through what finish() left
  // open in them, or by their paths); false (logged) when one of them could
  // not be synced.
  virtual bool sync_data(const std::vector<xfer_file> &files) = 0;
  // The names of a file (its data path) are on disk, where it lies now and
  // in the directory it came from.  False (logged) when not.
  virtual bool sync_names(session_state *s, const std::string &data_path) = 0;
  // A partial that stays for a later session, and its description, are on
  // disk.  False (logged) when not.
  virtual bool keep_partial(const std::string &data_path) = 0;
  // Places a file received whole in the inbound, under its final name, and
  // starts what it starts at once; false (logged) when it stays in its pair.
  virtual bool place(xfer_file *x, session_state *s, config_set *cfg) = 0;
  // A file received whole is not placed now (its sync or the placing of
  // another failed): it stays for a later session.
  virtual void unplaced(xfer_file *x, session_state *s) {
    (void)x;
    (void)s;
  }

  // --- the outgoing queue of the remote ---
  // The queue of the addresses (outbound and file boxes), added to queue.
  virtual outbound_item *queue_of(outbound_item *queue, const fido_addr *addrs, int n, int called,
                                  config_set *cfg) = 0;
  // The file boxes alone, looked at again for a new batch.
  virtual outbound_item *boxes_of(outbound_item *queue, const fido_addr *addrs, int n, int called,
                                  config_set *cfg) = 0;
  // For each address, whether anything waits for it; nothing is changed.
  virtual std::vector<char> waiting(const fido_addr *addrs, int n, int called,
                                    config_set *cfg) = 0;
  // Bytes of mail and of everything else in the queue.
  virtual void sizes(outbound_item *queue, uint64_t *mail, uint64_t *files) = 0;
  // Starts reading the flow list at path (s->flow_book keeps its lines);
  // false (errno set) when it cannot be opened.
  virtual bool list_open(session_state *s, const std::string &path) = 0;
  // The next line of the list being read; false at its end, after which
  // the list is no longer read.
  virtual bool list_next(session_state *s, std::string *line) = 0;
  // Reading of the list stops before its end (the session ends).
  virtual void list_close(session_state *s) = 0;
  // The spool action of a file the remote has (or needs no more), and its
  // flow line marked done; either path may be null.  0 when the flow list
  // could not be opened.
  virtual int spool_done(session_state *s, const char *flo_path, const char *path, char action,
                         config_set *cfg) = 0;
  // Writes the link status of addr (text not empty) or removes it; false
  // (logged) on failure.
  virtual bool link_status(const fido_addr *addr, const char *text, config_set *cfg) = 0;

  // --- what a session leaves behind ---
  // The files that a received request list asks for, added to the queue.
  virtual outbound_item *responses(outbound_item *queue, const char *path, session_state *s,
                                   config_set *cfg) = 0;
  // A file sent in this session is deleted at its end (kill list).
  virtual void remove_sent(const std::string &path) = 0;
  // Partials of the remote that no longer belong to anything go.
  virtual void sweep_partials(session_state *s, config_set *cfg) = 0;
  // The outcome of a call for the try file of the node called.
  virtual void call_failed(const fido_addr *addr, const char *text, int reason,
                           config_set *cfg) = 0;
  virtual void call_succeeded(const fido_addr *addr, const char *text, config_set *cfg) = 0;
  // A failed call leaves a poll of that flavour, so that it is made again.
  virtual void restore_poll(const fido_addr *addr, char flavour, config_set *cfg) = 0;
  // Calls to addr wait until then.
  virtual void hold(const fido_addr *addr, time_t until, config_set *cfg) = 0;
  // The histories of the session and its after-session commands.
  virtual void histories(session_state *s, bool ok, config_set *cfg) = 0;
  virtual void run_delayed(std::vector<std::string> *commands) = 0;
};

// The real file system: the inbound, the outbound and the events.
std::unique_ptr<session_files> real_session_files();
