// Reference counting and reloading: a changed file of the configuration
// installs a new set while holders of the old one keep seeing it.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fixture.h"
#include "platform/thread.h"

namespace {

// Gives a file a modification time of its own, so a change is seen however
// fast the test rewrites it.
void set_mtime(const std::string &file, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

}  // namespace

class ConfigReload : public ConfigTest {
  protected:
    time_t stamp = 1000000000;

    void edit(const std::string &name, const std::string &text) {
        write(name, subst(text));
        set_mtime(path(name), stamp += 10);
    }

    // Installs main.conf (which includes inc.conf and reads pw) as current.
    void install(const std::string &inc) {
        edit("inc.conf", inc);
        edit("pw", "2:5020/3 pw3\n");
        edit("main.conf", std::string(base()) + "conlog 4\ninclude @DIR@/inc.conf\npasswords @DIR@/pw\n");
        slot.current = read_config(path("main.conf").c_str(), options);
        ASSERT_NE(slot.current, nullptr);
        options.reload = 1;
    }

    int reload(std::string *report) {
        testing::internal::CaptureStderr();
        int rc = check_config_reload(slot, options);
        *report = testing::internal::GetCapturedStderr();
        return rc;
    }
};

TEST_F(ConfigReload, ChangedIncludeReloadsWhileOldHoldersKeepTheirSet) {
    install("timeout 1m\n");
    std::string report;
    EXPECT_EQ(reload(&report), 0);  // nothing changed

    config_set *session = config_acquire(slot);  // a session started before the reload
    ASSERT_EQ(session, slot.current);
    EXPECT_EQ(session->refcount, 2);

    edit("inc.conf", "timeout 2m\n");
    EXPECT_EQ(reload(&report), 1);
    EXPECT_NE(report.find(path("inc.conf") + " changed!"), std::string::npos) << report;
    EXPECT_NE(report.find("Reloading configuration..."), std::string::npos) << report;
    ASSERT_NE(slot.current, session);
    EXPECT_EQ(slot.current->timeout, 120);
    EXPECT_EQ(slot.current->refcount, 1);
    EXPECT_EQ(slot.current->scanned, 0);

    // The old set is still whole for its holder.
    EXPECT_EQ(session->timeout, 60);
    EXPECT_EQ(session->refcount, 1);
    EXPECT_EQ(session->config_files.size(), 3u);

    testing::internal::CaptureStderr();
    config_release(session);
    report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("previous config is no longer in use, unloading"), std::string::npos)
        << report;

    // A changed passwords file triggers a reload too.
    edit("pw", "2:5020/3 other\n");
    EXPECT_EQ(reload(&report), 1);
    EXPECT_NE(report.find(path("pw") + " changed!"), std::string::npos) << report;
}

TEST_F(ConfigReload, BrokenEditKeepsTheOldSetAndIsNotRetried) {
    install("timeout 1m\n");
    config_set *old = slot.current;
    std::string report;

    edit("inc.conf", "timeout 0\n");
    EXPECT_EQ(reload(&report), 0);
    EXPECT_EQ(slot.current, old);
    EXPECT_EQ(slot.current->timeout, 60);
    EXPECT_EQ(old->refcount, 1);
    EXPECT_NE(report.find(path("inc.conf") + ": line 1: error in configuration files"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("error in configuration, using old config"), std::string::npos) << report;

    // The same edit is not read again.
    EXPECT_EQ(reload(&report), 0);
    EXPECT_EQ(report.find("changed!"), std::string::npos) << report;
    EXPECT_EQ(report.find("Reloading"), std::string::npos) << report;

    // The fix is.
    edit("inc.conf", "timeout 3m\n");
    EXPECT_EQ(reload(&report), 1);
    EXPECT_EQ(slot.current->timeout, 180);
}

TEST_F(ConfigReload, OnlyWithTheRunOption) {
    install("timeout 1m\n");
    options.reload = 0;
    edit("inc.conf", "timeout 2m\n");
    std::string report;
    EXPECT_EQ(reload(&report), 0);
    EXPECT_EQ(slot.current->timeout, 60);
    options.reload = 1;
    EXPECT_EQ(reload(&report), 1);
    EXPECT_EQ(slot.current->timeout, 120);
}

TEST_F(ConfigReload, UnknownTimeIsStoredSilentlyAndMissingFilesAreSkipped) {
    install("timeout 1m\n");
    slot.current->config_files[1].mtime = 0;
    std::string report;
    EXPECT_EQ(reload(&report), 0);
    EXPECT_NE(slot.current->config_files[1].mtime, 0);

    ASSERT_EQ(unlink(path("pw").c_str()), 0);
    EXPECT_EQ(reload(&report), 0);
    EXPECT_EQ(report, "");
}

TEST(ConfigReferences, AcquireWithoutCurrentAndAddrefOfAFreshSet) {
    config_slot empty;
    EXPECT_EQ(config_acquire(empty), nullptr);
    config_set *fresh = new config_set;
    config_addref(fresh);  // a set without references first gets the defaults
    EXPECT_EQ(fresh->refcount, 1);
    EXPECT_EQ(fresh->timeout, 300);
    EXPECT_EQ(fresh->inbound, ".");
    fresh->timeout = 5;
    config_addref(fresh);
    EXPECT_EQ(fresh->refcount, 2);
    EXPECT_EQ(fresh->timeout, 5);
    config_release(fresh);
    EXPECT_EQ(fresh->refcount, 1);
    config_release(fresh);
}

TEST_F(ConfigReload, ReferencesFromManyThreadsAcrossReloads) {
    install("timeout 1m\n");
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                config_set *c = config_acquire(slot);
                // A held set stays whole: its values are one of those written.
                if (!c || c->timeout % 60 != 0)
                    ++bad;
                else {
                    lock_scope hold(config_lock);  // the count's own lock
                    if (c->refcount < 1)
                        ++bad;
                }
                config_release(c);
            }
        });
    std::string report;
    for (int i = 2; i <= 6; ++i) {
        edit("inc.conf", "timeout " + std::to_string(i) + "m\n");
        EXPECT_EQ(reload(&report), 1);
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(slot.current->timeout, 360);
    EXPECT_EQ(slot.current->refcount, 1);
}
