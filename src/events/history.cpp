// Appending the history records of an ended session.
#include "events/history.h"
#include "events/events.h"

#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/thread.h"

namespace {

// Gathers the facts of an ended session once and appends up to two fixed-size records made from
// them. The binary log gets one if it is configured; the incoming or outgoing history, chosen by
// who called, gets one if the remote's address is known. Each append opens and closes the file
// while history_lock is held.
bool append_record(const std::string &path, const unsigned char *rec, size_t len)
{
    // "e": the descriptor must not leak into event commands.
    FILE *fp = fopen(path.c_str(), "abe");
    if (!fp)
        return false;
    fwrite(rec, 1, len, fp);
    fclose(fp);
    return true;
}

time_t local_time(time_t t, long tzoff)
{
    // The offset is in minutes: 120 adds 7200 seconds.
    return t + 60 * (time_t)tz_offset_minutes(t, tzoff);
}

} // namespace

void write_histories(int failed, const events_view *s, const config_set *cfg)
{
    time_t now = corrected_time();
    history_facts f;
    f.outgoing = s->called_node != nullptr;
    f.called = s->called_node ? &s->called_node->addr : nullptr;
    f.remote = s->remote_akas.empty() ? nullptr : &s->remote_akas[0];
    f.local_start = local_time(s->start_time, cfg->tzoff);
    f.local_end = local_time(now, cfg->tzoff);
    // Taken from the unshifted times, so an offset that changes during the session does not
    // distort it.
    f.duration = now - s->start_time;
    f.bytes_rcvd = s->bytes_rcvd;
    f.bytes_sent = s->bytes_sent;
    f.files_rcvd = s->files_rcvd;
    f.files_sent = s->files_sent;
    // A view, not a copy: the session must outlive f.
    f.sysname = s->remote_sysname;
    f.location = s->remote_location;

    if (!cfg->binlog.empty()) {
        unsigned char rec[BINLOG_RECORD_SIZE];
        history_binlog_record(rec, failed, f);
        bool ok;
        {
            // The inner block releases the lock before any logging.
            lock_scope hold(history_lock);
            ok = append_record(cfg->binlog, rec, sizeof rec);
        }
        if (!ok)
            log_message(1, "unable to open binary log file `%s'", cfg->binlog.c_str());
    }

    if (!f.remote)
        return;
    const std::string &path = f.outgoing ? cfg->fdouthist : cfg->fdinhist;
    if (path.empty())
        return;
    unsigned char rec[HISTORY_RECORD_SIZE];
    history_inout_record(rec, f);
    bool ok;
    {
        lock_scope hold(history_lock);
        ok = append_record(path, rec, sizeof rec);
    }
    if (!ok)
        log_message(1, "failed to write to %s", path.c_str());
}
