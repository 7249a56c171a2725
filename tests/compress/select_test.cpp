// Which files are offered compressed.
#include "config/config.h"
#include "session/compress.h"
#include "session/session.h"

#include <gtest/gtest.h>

namespace {

TEST(CompressSelect, MasksInLineOrderDecide)
{
    config_set cfg;
    cfg.zrules = {{"*.PKT", ZRULE_DENY}, {"*.pkt", ZRULE_ALLOW}, {"*", ZRULE_ALLOW}, {"*.zip", ZRULE_DENY}};
    const struct { const char *name; bool allowed; } cases[] = {
        {"0000ffff.pkt", false},  // the first match wins, case ignored
        {"nodelist.z21", true},
        {"files.zip", true},      // "*" came first
    };
    for (const auto &c : cases)
        EXPECT_EQ(zrules_allow(&cfg, c.name), c.allowed) << c.name;
    cfg.zrules.clear();
    EXPECT_FALSE(zrules_allow(&cfg, "anything"));
    cfg.zrules = {{"*.txt", ZRULE_ALLOW}};
    EXPECT_FALSE(zrules_allow(&cfg, "file.bin"));
}

TEST(CompressSelect, MethodForTheFileBeingSent)
{
    config_set cfg;
    cfg.zminsize = 1024;
    cfg.zrules = {{"*.deny", ZRULE_DENY}, {"*", ZRULE_ALLOW}};
    const struct {
        const char *what;
        int z_remote, extcmd;
        long long size;
        const char *name;
        int method;
    } cases[] = {
        {"both methods: BZ2 preferred", 3, 1, 5000, "a.txt", Z_METHOD_BZ2},
        {"GZ only", 1, 1, 5000, "a.txt", Z_METHOD_GZ},
        {"BZ2 only", 2, 1, 5000, "a.txt", Z_METHOD_BZ2},
        {"no extended commands", 3, 0, 5000, "a.txt", Z_METHOD_NONE},
        {"no method announced", 0, 1, 5000, "a.txt", Z_METHOD_NONE},
        {"below zminsize", 3, 1, 1023, "a.txt", Z_METHOD_NONE},
        {"exactly zminsize", 3, 1, 1024, "a.txt", Z_METHOD_BZ2},
        {"denied by mask", 3, 1, 5000, "a.deny", Z_METHOD_NONE},
    };
    for (const auto &c : cases) {
        session_state s;
        s.z_remote = c.z_remote;
        s.remote_extcmd = c.extcmd;
        s.tx.size = c.size;
        s.tx.net_name = c.name;
        EXPECT_EQ(compress_choose_method(&s, &cfg), c.method) << c.what;
    }
}

} // namespace
