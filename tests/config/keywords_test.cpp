// Stored forms of the list and policy keywords.
#include <string>
#include <syslog.h>

#include "core/addr.h"
#include "fixture.h"

// The outbound path is cut at its last slash into parent and base. Trailing and doubled slashes do
// not count, so a//b/// gives "a" and "b"; a path without any slash gets "." as its parent. The
// quoted zone "4 " is read as 4 in spite of the blank.
TEST_F(ConfigTest, DomainsStoreParentBaseZoneAndAliases) {
    config_holder c(load("domain fidonet /var/spool/out 2\n"
                         "domain short out 3\n"
                         "domain deep a//b/// \"4 \" dns.example\n"
                         "domain fido alias-for FIDONET\n"
                         "domain fido2 alias-for fido\n"
                         "address 2:5020/999 4:1/1 3:1/1\n"
                         "sysname a\nsysop b\nlocation c\nnodeinfo d\n"));
    ASSERT_NE(c.c, nullptr);
    ASSERT_EQ(c->domains.size(), 5u);
    // The entries stand in line order, three domains and then two aliases, and the iterator walks
    // them in step with the checks. References are kept because the alias targets are compared by
    // address.
    auto it = c->domains.begin();
    const domain_entry &fidonet = *it++;
    EXPECT_EQ(fidonet.outbound_parent, "/var/spool");
    EXPECT_EQ(fidonet.outbound_base, "out");
    EXPECT_EQ(fidonet.default_zone, 2);
    EXPECT_EQ(fidonet.root_domain, "");
    const domain_entry &shrt = *it++;
    EXPECT_EQ(shrt.outbound_parent, ".");
    EXPECT_EQ(shrt.outbound_base, "out");
    const domain_entry &deep = *it++;
    EXPECT_EQ(deep.outbound_parent, "a");
    EXPECT_EQ(deep.outbound_base, "b");
    EXPECT_EQ(deep.default_zone, 4);
    EXPECT_EQ(deep.root_domain, "dns.example");
    // The alias was written for FIDONET in capitals, yet it points at the entry named in small
    // letters: domain names match without regard to case.
    EXPECT_EQ((it++)->alias_target, &fidonet);
    EXPECT_EQ(it->alias_target, &fidonet);  // an alias of an alias names the domain itself

    // Addresses without a domain take the domain of their zone.
    ASSERT_EQ(c->address.size(), 3u);
    EXPECT_EQ(fido_addr_to_string(c->address[0]), "2:5020/999@fidonet");
    EXPECT_EQ(fido_addr_to_string(c->address[1]), "4:1/1@deep");
    EXPECT_EQ(fido_addr_to_string(c->address[2]), "3:1/1@short");
    EXPECT_EQ(c->address[0].point, 0);
}

// The base text already has 2:5020/999. Point 0 is the node itself and the domain differs only in
// case, so the first address on the new line is a repeat and is dropped with a message;
// 2:5020/999.1 is a different address and becomes the second entry.
TEST_F(ConfigTest, DuplicateAddressesAreSkipped) {
    std::string report;
    config_holder c(load(std::string(base()) + "conlog 2\naddress 2:5020/999.0@FidoNet 2:5020/999.1\n",
                         &report));
    ASSERT_NE(c.c, nullptr);
    ASSERT_EQ(c->address.size(), 2u);
    EXPECT_EQ(c->address[1].point, 1);
    EXPECT_NE(report.find("Duplicate address 2:5020/999@fidonet in config ignored"), std::string::npos)
        << report;
}

// One line may carry several items, kept in their order. The iport line comes last, so items
// without a port can be completed only after the listen line has been read. Both "*" and the
// quoted empty word give an empty host.
TEST_F(ConfigTest, ListenEntriesGetIportAfterReading) {
    config_holder c(load(std::string(base()) +
                         "listen *:24555 10.0.0.1 [::1]:2000 [::2] \"\"\niport 24600\n"));
    ASSERT_NE(c.c, nullptr);
    const std::pair<const char *, const char *> want[] = {
        {"", "24555"}, {"10.0.0.1", "24600"}, {"[::1]", "2000"}, {"[::2]", "24600"}, {"", "24600"}};
    ASSERT_EQ(c->listen.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(c->listen[i].host, want[i].first) << i;
        EXPECT_EQ(c->listen[i].port, want[i].second) << i;
    }
    EXPECT_EQ(c->iport, "24600");
}

TEST_F(ConfigTest, VocabularyKeywords) {
    const struct {
        const char *line;
        // A pointer to member lets one table check three different fields of the set.
        int config_set::*field;
        int value;
    } cases[] = {
        {"inboundcase save", &config_set::inboundcase, 0},
        {"inboundcase UPPER", &config_set::inboundcase, 1},
        {"inboundcase lower", &config_set::inboundcase, 2},
        {"inboundcase Mixed", &config_set::inboundcase, 3},
        {"dont-send-empty no", &config_set::dont_send_empty, 0},
        {"dont-send-empty arcmail", &config_set::dont_send_empty, 1},
        {"dont-send-empty yes", &config_set::dont_send_empty, 2},
        {"rename-style postfix", &config_set::rename_style, 0},
        {"rename-style extenstion", &config_set::rename_style, 1},
    };
    for (const auto &cs : cases) {
        config_holder c(load(std::string(base()) + cs.line + "\n"));
        ASSERT_NE(c.c, nullptr) << cs.line;
        EXPECT_EQ(c.c->*cs.field, cs.value) << cs.line;
    }
}

// Masks on one line become separate entries, and lines of related keywords go into one shared list
// in the order they were read. The order matters where the first matching entry decides, so an
// entry that moved would change the outcome.
TEST_F(ConfigTest, RuleListsKeepLineOrder) {
    std::string report;
    config_holder c(load(std::string(base()) +
                         "skip all 100 *.zip *.rar\n"
                         "skip !0 *.tmp\n"
                         "skip secure - *.txt\n"
                         "skipmask *.bad\n"
                         "limit-rate unlisted 50% *\n"
                         "limit-rate 1m *.pkt\n"
                         "zdeny *.zip\nzallow *.txt *\n"
                         "hide-aka 2:5020/999.1 2:*\npresent-aka .2 !2:5020/*\n"
                         "exec \"!cmd *F\" *.pkt *.su?\nflag @DIR@/f *.tic\n"
                         "ftrans \"a b\" c\noverwrite *.nda *.ndl\nnolog x\n"
                         "check-pkthdr bad\ncheck-pkthdr secure .bad2\n",
                         &report));
    ASSERT_NE(c.c, nullptr) << report;
    EXPECT_NE(report.find(path("main.conf") + ": line 11: warning: option skipmask is obsolete, use skip instead"),
              std::string::npos)
        << report;

    // Sizes are given in units of 1024 bytes, so 100 is stored as 102400. A "-" means no size and
    // is stored as -1, and "!" sets the destructive mark. A missing class is the same as all, -1.
    // The obsolete skipmask line gives what "skip !0" would.
    const struct {
        const char *mask;
        long size;
        int classes, destructive;
    } skips[] = {{"*.zip", 102400, -1, 0}, {"*.rar", 102400, -1, 0}, {"*.tmp", 0, -1, 1},
                 {"*.txt", -1, 4, 0},      {"*.bad", 0, -1, 1}};
    ASSERT_EQ(c->skip.size(), std::size(skips));
    for (size_t i = 0; i < std::size(skips); ++i) {
        EXPECT_EQ(c->skip[i].mask, skips[i].mask);
        EXPECT_EQ(c->skip[i].size, skips[i].size) << i;
        EXPECT_EQ(c->skip[i].classes, skips[i].classes) << i;
        EXPECT_EQ(c->skip[i].destructive, skips[i].destructive) << i;
    }

    // A percentage is stored as a negative number and an absolute rate as bytes, so the sign tells
    // them apart: 50% is -50, 1m is 1048576.
    ASSERT_EQ(c->limit_rate.size(), 2u);
    EXPECT_EQ(c->limit_rate[0].classes, ACLASS_UNLISTED);
    EXPECT_EQ(c->limit_rate[0].rate, -50);
    EXPECT_EQ(c->limit_rate[1].classes, ACLASS_ALL);
    EXPECT_EQ(c->limit_rate[1].rate, 1048576);

    // Both keywords fill this list: one mask from zdeny, then two from zallow, whose "*" has to
    // stay last to act as the catch-all.
    ASSERT_EQ(c->zrules.size(), 3u);
    EXPECT_EQ(c->zrules[0].kind, ZRULE_DENY);
    EXPECT_EQ(c->zrules[2].mask, "*");
    EXPECT_EQ(c->zrules[2].kind, ZRULE_ALLOW);

    // The "!" is taken off the mask and kept as a bit in kind. The short address .2 is completed
    // from the system's own address, giving 2:5020/999.2@fidonet.
    ASSERT_EQ(c->akamasks.size(), 2u);
    EXPECT_EQ(c->akamasks[0].kind, AKA_HIDE);
    EXPECT_EQ(c->akamasks[1].kind, AKA_PRESENT | AKA_NEGATED);
    EXPECT_EQ(c->akamasks[1].mask, "2:5020/*");
    EXPECT_EQ(fido_addr_to_string(c->akamasks[1].addr), "2:5020/999.2@fidonet");

    // The exec line has two masks and gives two events with the same command; the flag line gives
    // the third. The "!" in front of the command is removed and becomes the immediate mark, and an
    // exec event has no path.
    ASSERT_EQ(c->events.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c->events[i].command, "cmd *F");
        EXPECT_EQ(c->events[i].path, "");
        EXPECT_EQ(c->events[i].immediate, 1);
    }
    EXPECT_EQ(c->events[1].mask, "*.su?");
    EXPECT_EQ(c->events[2].path, path("f"));
    EXPECT_EQ(c->events[2].immediate, 0);

    ASSERT_EQ(c->ftrans.size(), 1u);
    EXPECT_EQ(c->ftrans[0].from, "a b");
    EXPECT_EQ(c->overwrite, (std::vector<std::string>{"*.nda", "*.ndl"}));
    EXPECT_EQ(c->nolog, (std::vector<std::string>{"x"}));
    // The keyword appears twice and the later line decides both values. The dot in front of bad2
    // is not stored.
    EXPECT_EQ(c->check_pkthdr_classes, ACLASS_SECURE);
    EXPECT_EQ(c->check_pkthdr_suffix, "bad2");
}

// Facility names match without regard to case, as Local7 shows. Ident and socket are optional and
// stay empty when left out. A refused line makes the whole set fail to load, so those rows check
// the message and go on to the next.
TEST_F(ConfigTest, SyslogFacilityIdentAndSocket) {
    const struct {
        const char *line;
        int facility;  // -1: the line is refused
        const char *ident, *socket, *report;
    } cases[] = {
        {"syslog daemon", LOG_DAEMON, "", "", nullptr},
        {"syslog Local7 ftn", LOG_LOCAL7, "ftn", "", nullptr},
        {"syslog mail quorv-hub /run/log.sock", LOG_MAIL, "quorv-hub", "/run/log.sock", nullptr},
        {"syslog", -1, "", "", "the syntax is incorrect for 'syslog'"},
        {"syslog kern", -1, "", "", "kern: unknown syslog facility"},
        {"syslog daemon q run/log.sock", -1, "", "", "run/log.sock: the socket path must be absolute"},
        {"syslog daemon q /a b", -1, "", "", "the syntax is incorrect for 'syslog'"},
        {"syslog daemon \"q x\"", -1, "", "", "q x: a syslog ident is letters, digits"},
        {"syslog daemon q:", -1, "", "", "q:: a syslog ident is letters, digits"},
    };
    for (const auto &cs : cases) {
        std::string report;
        config_holder c(load(std::string(base()) + cs.line + "\n", &report));
        if (cs.facility < 0) {
            EXPECT_EQ(c.c, nullptr) << cs.line;
            EXPECT_NE(report.find(cs.report), std::string::npos) << cs.line << ": " << report;
            continue;
        }
        ASSERT_NE(c.c, nullptr) << cs.line << ": " << report;
        EXPECT_EQ(c.c->syslog_facility, cs.facility) << cs.line;
        EXPECT_EQ(c.c->syslog_ident, cs.ident) << cs.line;
        EXPECT_EQ(c.c->syslog_socket, cs.socket) << cs.line;
    }
    // Without a syslog line the facility is -1. Zero could not serve as the mark for this, because
    // LOG_KERN has that value.
    config_holder none(load(base()));
    ASSERT_NE(none.c, nullptr);
    EXPECT_EQ(none.c->syslog_facility, -1);
}
