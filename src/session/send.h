// Sending files: turns the session's outbound queue into file offers and
// acts on the remote's answers (received, resend from an offset, skipped).
// A file leaves the spool only after the remote has confirmed it.
#pragma once

#include <string>

struct session_state;
struct config_set;
struct outbound_item;

// Offers the next file.  1 when an M_FILE was queued and s->tx holds the
// file; 0 when nothing was started (the caller takes the next queue entry
// and calls again).  While a flow file is open, pass no entry.
int start_file_transfer(session_state *s, outbound_item *item, config_set *cfg);

// Offers again, from the start, a file whose sending an M_GET for another
// file broke off (the remote then resumes it from its partial copy).  1
// when an M_FILE was queued; 0 when no such file waits or one is moving.
int offer_displaced(session_state *s, config_set *cfg);

// Carries out the spool action for a confirmed (or skipped-as-empty) file
// and marks its flow-file line done.  Either path may be null.  1 when done,
// 0 when the flow file could not be opened.
int remove_from_spool(session_state *s, const char *flo_path, const char *path,
                      char action, config_set *cfg);

// The ftrans form of a path (a flow line written for another system);
// false when no pairs are configured.
bool ftrans_map(const std::string &path, const config_set *cfg, std::string *mapped);

// Chooses the compression of s->tx; returns the M_FILE extras text
// ("", " GZ" or " BZ2").
std::string select_tx_compression(session_state *s, config_set *cfg);

// Message handlers (dispatch table of the session loop): argument text is
// NUL-terminated and may be split in place; nonzero to go on, 0 to end.
int recv_GOT(session_state *s, char *args, int args_len, config_set *cfg);
int recv_GET(session_state *s, char *args, int args_len, config_set *cfg);
int recv_SKIP(session_state *s, char *args, int args_len, config_set *cfg);

// Network name of a local file: weekday digit, four-dimensional arcmail
// hash (when aso is on), escaping.  file_size is the size the file system
// reports (used by the hash).  At most 255 characters.
std::string net_name_for(const char *path, bool aso, long long file_size);

// The hash used for four-dimensional arcmail names.
unsigned long aso_name_hash(unsigned long w1, unsigned long w2, unsigned long w3,
                            unsigned long w4, unsigned long w5);

// Kill list worked off at the end of a session: entries with letter 's'
// are deleted only when outcome is 's' (successful session), the others
// always.
void process_kill_list(session_state *s, char outcome);
