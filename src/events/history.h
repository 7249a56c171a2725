// Session history files for statistics programs: one 28-byte binary log
// record per session, and one 116-byte record per session with a known
// remote address in the incoming or outgoing history. Little-endian, fixed
// widths; appended under history_lock so parallel sessions never interleave.
#ifndef QUORV_EVENTS_HISTORY_H
#define QUORV_EVENTS_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

struct events_view;
struct config_set;
struct fido_addr;

constexpr size_t BINLOG_RECORD_SIZE = 28;
constexpr size_t HISTORY_RECORD_SIZE = 116;

// What the records say about one ended session. Times are local times
// (UTC plus the local offset), already converted.
struct history_facts {
    int outgoing = 0;                    // we called out
    const fido_addr *called = nullptr;   // the node we called, or null
    const fido_addr *remote = nullptr;   // the remote's first address, or null
    time_t local_start = 0;
    time_t local_end = 0;
    time_t duration = 0;
    uint64_t bytes_rcvd = 0;
    uint64_t bytes_sent = 0;
    int files_rcvd = 0;
    int files_sent = 0;
    std::string_view sysname;
    std::string_view location;
};

void history_binlog_record(unsigned char out[BINLOG_RECORD_SIZE], int failed,
                           const history_facts &f);
void history_inout_record(unsigned char out[HISTORY_RECORD_SIZE], const history_facts &f);

// Appends the records of an ended session; failed is 1 for a failed
// session. Called just before the session's summary line.
void write_histories(int failed, const events_view *s, const config_set *cfg);

#endif
