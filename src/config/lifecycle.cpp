// Life of configuration sets: references held by the managers and the
// sessions, the one installed in the process's slot, and the reload that
// replaces it while older sets finish their work.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "config/config.h"
#include "config/keywords.h"
#include "core/log.h"
#include "core/syslog_sink.h"
#include "platform/thread.h"

void config_keep_released_sets(config_slot &slot) { slot.keep_released.store(true); }

config_set *config_acquire(config_slot &slot) {
    lock_scope hold(config_lock);
    if (slot.current) {
        ++slot.current->refcount;
        slot.current->keep_released = &slot.keep_released;
    }
    return slot.current;
}

void config_addref(config_set *config) {
    if (!config)
        return;
    {
        lock_scope hold(config_lock);
        if (config->refcount > 0) {
            ++config->refcount;
            return;
        }
    }
    // Nobody else can hold a set without references, so its defaults (which
    // look the port up) are set outside the lock.
    config_defaults(config);
    lock_scope hold(config_lock);
    ++config->refcount;
}

void config_release(config_set *config) {
    if (!config)
        return;
    {
        lock_scope hold(config_lock);
        if (--config->refcount > 0)
            return;
    }
    // While the process ends, threads may still look at it: its memory is
    // left to the operating system.
    if (config->keep_released && config->keep_released->load())
        return;
    log_message(4, "previous config is no longer in use, unloading");
    delete config;
}

void config_request_reload(config_slot &slot) { slot.reload_requested = true; }

int check_config_reload(config_slot &slot, const config_options &options) {
    config_set *old = slot.current;
    bool forced = slot.reload_requested.exchange(false);
    if ((!options.reload && !forced) || !old || old->config_files.empty())
        return 0;

    // Only this thread reads and installs configurations, so the stored
    // times of the current set may be updated in place.
    int changed = 0;
    for (config_file &f : old->config_files) {
        struct stat st;
        if (stat(f.path.c_str(), &st) != 0)
            continue;
        if (f.mtime == 0) {
            f.mtime = st.st_mtime;
            f.mtime_ns = st.st_mtim.tv_nsec;
        } else if (f.mtime != st.st_mtime || f.mtime_ns != st.st_mtim.tv_nsec) {
            f.mtime = st.st_mtime;
            f.mtime_ns = st.st_mtim.tv_nsec;
            log_message(2, "%s changed!", f.path.c_str());
            changed = 1;
        }
    }
    if (!changed && !forced)
        return 0;

    log_message(2, "Reloading configuration...");
    std::string main_file = old->config_files.front().path;
    config_set *fresh = read_config(main_file.c_str(), options, old);
    if (!fresh)
        return 0;

    syslog_sink_configure(fresh->syslog_facility, fresh->syslog_ident, fresh->syslog_socket);
    log_configure(fresh->loglevel, fresh->conlog, fresh->log.c_str(), &fresh->nolog);
    syslog_sink_check();
    {
        lock_scope hold(config_lock);
        slot.current = fresh;
        old->keep_released = &slot.keep_released;
    }
    config_release(old);
    return 1;
}
