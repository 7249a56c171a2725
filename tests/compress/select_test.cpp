// Which files are offered compressed, and the extras word they get.
#include "config/config.h"
#include "session/compress.h"
#include "session/send.h"
#include "session/session.h"

#include <gtest/gtest.h>

namespace {

// The rows share one configuration, but each gets a new session, so a method or stream picked for
// one row cannot carry over into the next. Extras text, method number and stream are checked
// together because they must agree: a text without a stream would promise the remote something
// that cannot be sent.
TEST(CompressSelect, MethodAndExtrasForTheFileBeingSent)
{
    config_set cfg;
    cfg.zminsize = 1024;
    // Line order decides: the first matching mask wins, case ignored.
    cfg.zrules = {{"*.DENY", ZRULE_DENY}, {"*.deny", ZRULE_ALLOW}, {"*.txt", ZRULE_ALLOW},
                  {"*.zip", ZRULE_DENY}, {"*", ZRULE_ALLOW}};
    const struct {
        const char *what;
        int z_remote, extcmd;
        long long size;
        const char *name;
        const char *extras;
    } cases[] = {
        {"both methods: BZ2 preferred", 3, 1, 5000, "a.txt", " BZ2"},
        {"GZ only", 1, 1, 5000, "a.txt", " GZ"},
        {"BZ2 only", 2, 1, 5000, "a.txt", " BZ2"},
        {"no extended commands", 3, 0, 5000, "a.txt", ""},
        {"no method announced", 0, 1, 5000, "a.txt", ""},
        {"below zminsize", 3, 1, 1023, "a.txt", ""},
        {"exactly zminsize", 3, 1, 1024, "a.txt", " BZ2"},
        {"first mask denies", 3, 1, 5000, "a.deny", ""},
        {"deny after an allow", 3, 1, 5000, "b.zip", ""},
        {"catch-all allow", 3, 1, 5000, "nodelist.z21", " BZ2"},
    };
    for (const auto &c : cases) {
        session_state s;
        s.z_remote = c.z_remote;
        s.remote_extcmd = c.extcmd;
        s.tx.size = c.size;
        s.tx.net_name = c.name;
        EXPECT_EQ(select_tx_compression(&s, &cfg), c.extras) << c.what;
        // The text starts with a blank, so index 1 holds the letter that tells the methods apart:
        // " BZ2" gives 'B', " GZ" gives 'G'.
        int want = *c.extras ? (c.extras[1] == 'B' ? Z_METHOD_BZ2 : Z_METHOD_GZ) : Z_METHOD_NONE;
        EXPECT_EQ(s.z_tx_method, want) << c.what;
        EXPECT_EQ(s.z_tx_stream != nullptr, want != Z_METHOD_NONE) << c.what;
        // The selection leaves its stream in the session, which has to be released before s goes
        // out of scope.
        compress_purge(s.z_tx_method, &s.z_tx_stream);
    }

    // No masks at all: nothing is compressed.
    cfg.zrules.clear();
    // Under the masks above this file would get " BZ2", so only the emptied list can explain the
    // refusal.
    session_state s;
    s.z_remote = 3;
    s.remote_extcmd = 1;
    s.tx.size = 5000;
    s.tx.net_name = "a.txt";
    EXPECT_EQ(select_tx_compression(&s, &cfg), "");
    EXPECT_EQ(s.z_tx_stream, nullptr);
}

} // namespace
