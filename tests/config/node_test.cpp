// The node table: merging of node lines and the passwords file, lookups
// with the defnode fall-back, host lists.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/node.h"
#include "core/addr.h"
#include "fixture.h"

namespace {

// Parses and completes an address as a configuration line would have it: the missing domain is
// taken from the system's own addresses. Without that step the comparison with stored entries
// could miss.
fido_addr addr_of(const config_set *c, const char *text) {
    fido_addr a;
    EXPECT_TRUE(fido_addr_parse(text, &a, &c->domains)) << text;
    fido_addr_complete(&a, c->address.data(), static_cast<int>(c->address.size()), &c->domains);
    return a;
}

// The entry as stored, without the defnode fall-back.
node_entry *stored(config_set *c, const char *text) {
    // A plain search is used on purpose: find_node may create an entry from defnode or refresh an
    // expired one, which would change the very state a test wants to look at.
    fido_addr a = addr_of(c, text);
    for (auto &e : c->nodes.entries)
        if (fido_addr_compare(&e->addr, &a) == 0)
            return e.get();
    return nullptr;
}

std::string text_or_none(const char *p) { return p ? p : "<none>"; }

}  // namespace

// The word is split at the first two commas only, so the third part may contain commas itself:
// "out,more". A part that is missing or empty falls back to the first password, while "-" in
// second place means none and gives null. A lone "-" is no password at all and leaves both others
// null.
TEST_F(ConfigTest, NodePasswordsSplitAtCommas) {
    // Fifty characters against the forty that are kept. The null pwd in its table row selects the
    // comparison with the shortened text.
    static const std::string fifty(50, 'p');
    const struct {
        const char *word;
        const char *pwd, *pkt, *out;  // "=" : the very password text
    } cases[] = {
        {"pwd,pkt,out", "pwd", "pkt", "out"},
        {"pwd,-", "pwd", "<none>", "="},
        {"pwd", "pwd", "=", "="},
        {"pwd,,out", "pwd", "=", "out"},
        {"pwd,pkt,out,more", "pwd", "pkt", "out,more"},
        {"-", "-", "<none>", "<none>"},
        {"!", "!", "=", "="},
        {fifty.c_str(), nullptr, "=", "="},
    };
    for (const auto &cs : cases) {
        config_holder c(load(std::string(base()) + "node 2:5020/1 host " + cs.word + " c\n"));
        ASSERT_NE(c.c, nullptr) << cs.word;
        node_entry *n = find_node(&c->address[0], c.c);
        EXPECT_EQ(n, nullptr);  // no defnode, no entry for this system
        n = stored(c.c, "2:5020/1");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->listed, NODE_LISTED);
        EXPECT_EQ(n->flavour, 'c');
        EXPECT_EQ(n->hosts, "host");
        if (cs.pwd)
            EXPECT_STREQ(n->pwd, cs.pwd) << cs.word;
        else
            EXPECT_EQ(std::string(n->pwd), std::string(40, 'p'));
        for (auto [got, want] : {std::pair{n->pkt_pwd, cs.pkt}, std::pair{n->out_pwd, cs.out}}) {
            // The "=" rows compare pointers, not texts: an omitted password has to refer to the
            // same storage as pwd, so a copy with equal characters would fail.
            if (!strcmp(want, "="))
                EXPECT_EQ(got, n->pwd) << cs.word;
            else
                EXPECT_EQ(text_or_none(got), want) << cs.word;
        }
    }
}

// Fields follow different rules when a node is named twice. Host list, flavour and pipe come from
// the later line, the password and the bandwidth from the first, and options are added to those
// already set. The second node repeats itself with nothing but "-", which must not wipe its host
// list.
TEST_F(ConfigTest, SecondNodeLineMergesIntoTheFirst) {
    config_holder c(load(std::string(base()) +
                         "node 2:5020/1 h1 first c -bw 10k -64 -pipe \"cmd one\" -ip\n"
                         "node 2:5020/1 h2 second d -md -bw 20k -46 -nr -hc -noproxy -4\n"
                         "node 2:5020/2 h3 - f -nd -pipe cmd2 -nomd -sip -nohc -zpref gz\n"
                         "node 2:5020/2 - - -\n"));
    ASSERT_NE(c.c, nullptr);
    node_entry *n = find_node(&stored(c.c, "2:5020/1")->addr, c.c);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "h2");
    // The password "second" is ignored, since the entry already had one.
    EXPECT_STREQ(n->pwd, "first");
    EXPECT_EQ(n->flavour, 'd');
    EXPECT_EQ(n->md, 1);
    EXPECT_EQ(n->nr, 1);
    EXPECT_EQ(n->hc, 1);
    EXPECT_EQ(n->noproxy, 1);
    EXPECT_EQ(n->restrict_ip, 1);  // kept: the second line did not give it
    // The value 2 is AF_INET, brought in by the -4 of the second line.
    EXPECT_EQ(n->af, 2);
    EXPECT_EQ(n->bw_send, 10240);  // only taken when the entry is created
    EXPECT_EQ(n->bw_recv, 10240);
    // The first line gave -64, and the later -46 does not replace it.
    EXPECT_EQ(n->af_order, 6);
    EXPECT_EQ(n->pipe, "");  // the last line decides the pipe

    node_entry *m = stored(c.c, "2:5020/2");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hosts, "h3");  // "-" gives no host list
    // No -nr was written for this node; -nd sets both fields.
    EXPECT_EQ(m->nr, 1);
    EXPECT_EQ(m->nd, 1);
    // An option that was denied is stored as -1, which keeps -nomd and -nohc distinct from options
    // that were not given.
    EXPECT_EQ(m->md, -1);
    EXPECT_EQ(m->hc, -1);
    // The -sip option uses the same field as -ip, with 2 in place of 1.
    EXPECT_EQ(m->restrict_ip, 2);
    EXPECT_EQ(m->bw_send, BW_NOT_SET);
    EXPECT_EQ(m->af_order, 0);
    EXPECT_EQ(m->pipe, "");
    EXPECT_EQ(m->zpref, 1);  // kept: the second line did not give it
    EXPECT_EQ(c->nodes.entries.size(), 2u);
}

// A -bw value is send/receive, and a single value counts for both. Absolute rates are in bytes,
// percentages are negative and "-" is 0. A faulty half becomes 0 while the good half is kept:
// "1k/5x" gives 1024 and 0. Without its parameter the option changes nothing, so BW_NOT_SET stays.
// The largest rate is 2147483647; 2048M is exactly one more and is refused.
TEST_F(ConfigTest, NodeOptionValues) {
    const struct {
        const char *options;
        int bw_send, bw_recv, af_order;
        const char *report;  // reported, the reading goes on
        // Rows that leave this out expect 0, no preference. GZ is 1 and BZ2 is 2, in any case of
        // letters.
        int zpref = 0;
    } cases[] = {
        {"-bw 10k/50%%", 10240, -50, 0, nullptr},
        // A '%' that ends the word is the percent sign, not a variable.
        {"-bw 10k/50%", 10240, -50, 0, nullptr},
        {"-bw 50%/1k", -50, 1024, 0, nullptr},
        // Out of range before the unit multiplies it (no overflow).
        {"-bw 9999999999999M", 0, 0, 0, "9999999999999M: incorrect value"},
        {"-bw 1k/2048M", 1024, 0, 0, "2048M: incorrect value"},
        {"-bw 2147483647/2147483648%", 2147483647, 0, 0, "2147483648%: incorrect value"},
        {"-bw 2m", 2097152, 2097152, 0, nullptr},
        {"-BW 100/-", 100, 0, 0, nullptr},
        {"-bw 10q", 0, 0, 0, "syntax error near `q'"},
        {"-bw 1k/5x", 1024, 0, 0, "syntax error near `x'"},
        {"-bw", BW_NOT_SET, BW_NOT_SET, 0, "`-bw' option requires parameter"},
        {"-pipe", BW_NOT_SET, BW_NOT_SET, 0, "`-pipe' option requires parameter"},
        {"-crypt", BW_NOT_SET, BW_NOT_SET, 0, "obsolete -crypt option ignored"},
        {"-4 -4", BW_NOT_SET, BW_NOT_SET, 0, "`-4' may only be used once and mutually exclusive with `-6'"},
        {"-6 -4", BW_NOT_SET, BW_NOT_SET, 0, "`-4' may only be used once and mutually exclusive with `-6'"},
        {"-4 -6", BW_NOT_SET, BW_NOT_SET, 0, "`-6' may only be used once and mutually exclusive with `-4'"},
        {"-6 -6", BW_NOT_SET, BW_NOT_SET, 0, "`-6' may only be used once and mutually exclusive with `-4'"},
        {"-64 -46", BW_NOT_SET, BW_NOT_SET, 6, "`-46' may only be used once and mutually exclusive with `-64'"},
        {"-46 -64", BW_NOT_SET, BW_NOT_SET, 4, "`-64' may only be used once and mutually exclusive with `-46'"},
        {"-zpref GZ", BW_NOT_SET, BW_NOT_SET, 0, nullptr, 1},
        {"-zpref bz2", BW_NOT_SET, BW_NOT_SET, 0, nullptr, 2},
        {"-zpref lzma", BW_NOT_SET, BW_NOT_SET, 0, "lzma: `-zpref' takes gz or bz2"},
        {"-zpref", BW_NOT_SET, BW_NOT_SET, 0, "`-zpref' option requires parameter"},
    };
    for (const auto &cs : cases) {
        std::string report;
        config_holder c(load(std::string(base()) + "node 2:5020/1 * " + cs.options + "\n", &report));
        // A bad option is reported but does not refuse the set, so the entry can be examined in
        // the faulty rows too.
        ASSERT_NE(c.c, nullptr) << cs.options << report;
        node_entry *n = stored(c.c, "2:5020/1");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->bw_send, cs.bw_send) << cs.options;
        EXPECT_EQ(n->bw_recv, cs.bw_recv) << cs.options;
        EXPECT_EQ(n->af_order, cs.af_order) << cs.options;
        EXPECT_EQ(n->zpref, cs.zpref) << cs.options;
        if (cs.report) {
            EXPECT_NE(report.find(path("main.conf") + ": line 8: error in configuration files"),
                      std::string::npos)
                << report;
            EXPECT_NE(report.find(cs.report), std::string::npos) << report;
        }
    }
}

// A flavour word counts by its first letter, whose case is kept: crash gives 'c', Hold gives 'H'.
// Slashes and backslashes at the end of a box path are removed, so both spellings end up as the
// plain directory.
TEST_F(ConfigTest, FlavourWordsAndBoxes) {
    write("x", "");
    config_holder c(load(std::string(base()) +
                         "node 2:5020/1 * pwd crash @DIR@/in// @DIR@/in\\\\\n"
                         "node 2:5020/2 * pwd Hold\n"
                         "defnode * - i\n"));
    ASSERT_NE(c.c, nullptr);
    node_entry *n = stored(c.c, "2:5020/1");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->flavour, 'c');
    EXPECT_EQ(n->obox, path("in"));
    EXPECT_EQ(n->ibox, path("in"));
    EXPECT_EQ(stored(c.c, "2:5020/2")->flavour, 'H');
    EXPECT_TRUE(c->has_defnode);
}

// In the passwords file a line may start with the word password, and words after the password are
// ignored, so 2:5020/8 gets "other". That node also has a node line, while 2:5020/7 is known from
// the file alone; the two are treated differently once they expire.
TEST_F(ConfigTest, DefnodeFillsUnknownAndExpiredNodes) {
    write("pw", "2:5020/7 secret\npassword 2:5020/8 other extra words\n");
    config_holder c(load(std::string(base()) +
                         "passwords @DIR@/pw\n"
                         "node 2:5020/8 listed.example\n"
                         "defnode * -nr -bw 5k -md\n"));
    ASSERT_NE(c.c, nullptr);

    // A node named nowhere gets a fresh entry from defnode.
    fido_addr unknown = addr_of(c.c, "2:5020/77");
    node_entry *n = find_node(&unknown, c.c);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "*");
    EXPECT_EQ(n->nr, 1);
    EXPECT_EQ(n->md, 1);
    // 5k is 5 * 1024. The value comes from the defnode line, as do the two options above.
    EXPECT_EQ(n->bw_send, 5120);
    EXPECT_STREQ(n->pwd, "-");
    EXPECT_EQ(n->listed, NODE_UNLISTED);
    // The entry made by the first lookup is kept in the table, so asking again must give the same
    // pointer and not a second entry.
    EXPECT_EQ(find_node(&unknown, c.c), n);

    // Known from the passwords file only: its own values until its hour is
    // over, then the defnode values, keeping its password.
    node_entry *p = stored(c.c, "2:5020/7");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->listed, NODE_FROM_PASSWORDS);
    EXPECT_STREQ(p->pwd, "secret");
    // Before its time is up the entry is returned as it is, with "-" for hosts although defnode
    // offers "*".
    EXPECT_EQ(find_node(&p->addr, c.c)->hosts, "-");
    EXPECT_EQ(p->nr, 0);
    // Zero lies in the past, so the next lookup finds the entry expired without any waiting.
    p->expires = 0;
    // The refresh works in place: pointers to the entry that others hold stay valid while its
    // values change.
    EXPECT_EQ(find_node(&p->addr, c.c), p);
    EXPECT_EQ(p->hosts, "*");
    EXPECT_EQ(p->nr, 1);
    EXPECT_EQ(p->bw_send, 5120);
    EXPECT_STREQ(p->pwd, "secret");

    // A node line keeps a node listed: never refreshed, and its password
    // from the passwords file fills the empty one.
    node_entry *l = stored(c.c, "2:5020/8");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->listed, NODE_LISTED);
    EXPECT_STREQ(l->pwd, "other");
    l->expires = 0;
    EXPECT_EQ(find_node(&l->addr, c.c)->hosts, "listed.example");
    EXPECT_EQ(l->nr, 0);
}

// The order of the lines decides. For 2:5020/1 the first node line comes before everything else,
// so neither the later line nor the file replaces "fromline". For 2:5020/2 the "-" of the node
// line counts as no password, and the file's stands.
TEST_F(ConfigTest, FirstPasswordMetWins) {
    write("pw", "2:5020/1 frompw\n2:5020/2 frompw2,pkt\n");
    config_holder c(load(std::string(base()) +
                         "node 2:5020/1 * fromline\n"
                         "node 2:5020/1 * later\n"
                         "passwords @DIR@/pw\n"
                         "node 2:5020/2 * -\n"));
    ASSERT_NE(c.c, nullptr);
    EXPECT_STREQ(stored(c.c, "2:5020/1")->pwd, "fromline");
    node_entry *n = stored(c.c, "2:5020/2");
    EXPECT_STREQ(n->pwd, "frompw2");
    EXPECT_STREQ(n->pkt_pwd, "pkt");
    // The file gives two parts, "frompw2,pkt". The third is missing, so it refers to the first by
    // pointer.
    EXPECT_EQ(n->out_pwd, n->pwd);
    EXPECT_EQ(n->listed, NODE_LISTED);
}

// Good lines are placed after bad ones to show that reading recovers at the next line end. A lone
// keyword, an address without a password, raw bytes, a wrong address and an overlong word must not
// stop the file or spoil what follows.
TEST_F(ConfigTest, PasswordsFileWithJunk) {
    std::string junk = "password\n2:5020/1\n\n";
    // Since 7919 is odd, any 256 consecutive steps produce all 256 byte values once, line feeds
    // and null bytes included; 4096 steps go round sixteen times.
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 7919 + 13) & 0xFF);
    junk += "\n2:5020/5 good\r\n";
    junk += "not-an-address pwd\n";
    junk += "2:5020/6 ";
    junk += std::string(3000, 'z');
    junk += "\n2:5020/7 \"quoted\"#notcomment\n";
    write("pw", junk);
    std::string report;
    config_holder c(load(std::string(base()) + "passwords @DIR@/pw\n", &report));
    ASSERT_NE(c.c, nullptr) << report;
    node_entry *n = stored(c.c, "2:5020/5");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->pwd, "good");  // no carriage return kept
    // The word of 3000 characters is cut to forty, and its remainder must not be taken for a new
    // line: the entry after it is still read correctly.
    EXPECT_EQ(std::string(stored(c.c, "2:5020/6")->pwd), std::string(40, 'z'));
    // Quotes and "#" have no special meaning in this file and belong to the password.
    EXPECT_STREQ(stored(c.c, "2:5020/7")->pwd, "\"quoted\"#notcomment");
    // An address with no password after it creates no entry.
    EXPECT_EQ(stored(c.c, "2:5020/1"), nullptr);
    // The passwords file is listed after main.conf among the files the set was read from.
    EXPECT_EQ(c->config_files.size(), 2u);
    EXPECT_EQ(c->config_files[1].path, path("pw"));
}

// The first address is the shared one and the rest are its members. Short forms are completed from
// the system's own address: 5020/2 gains zone 2, and .3 becomes 2:5020/999.3. Point 0 is the same
// as no point. There is no node line here, so the listed entry for 2:5020/999 comes from the share
// line itself.
TEST_F(ConfigTest, ShareDeclaresTheSharedNode) {
    config_holder c(load(std::string(base()) + "share 2:5020/999.0 2:5020/1.0 5020/2 .3\n"));
    ASSERT_NE(c.c, nullptr);
    ASSERT_EQ(c->share.size(), 1u);
    EXPECT_EQ(fido_addr_to_string(c->share[0].shared), "2:5020/999@fidonet");
    ASSERT_EQ(c->share[0].members.size(), 3u);
    EXPECT_EQ(fido_addr_to_string(c->share[0].members[1]), "2:5020/2@fidonet");
    EXPECT_EQ(fido_addr_to_string(c->share[0].members[2]), "2:5020/999.3@fidonet");
    node_entry *n = stored(c.c, "2:5020/999");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->listed, NODE_LISTED);
}

// The lines are written out of order on purpose. Address parts compare as numbers, so node 4 comes
// before node 30, and a node comes before its own points. A node line without a host shows "-".
TEST_F(ConfigTest, ForEachNodeInAddressOrderUntilNonZero) {
    config_holder c(load(std::string(base()) +
                         "node 2:5020/30 *\nnode 1:1/1 *\nnode 2:5020/4\nnode 2:5020/30.1 *\n"
                         "domain othernet @DIR@/other 5\nnode 5:1/1@othernet *\n"));
    ASSERT_NE(c.c, nullptr);
    std::vector<std::string> seen;
    auto collect = [](node_entry *n, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(fido_addr_to_string(n->addr) + " " +
                                                                 n->hosts);
        return 0;
    };
    EXPECT_EQ(for_each_node(collect, &seen, c.c), 0);
    std::vector<std::string> want = {"1:1/1@fidonet *", "2:5020/4@fidonet -", "2:5020/30@fidonet *",
                                     "2:5020/30.1@fidonet *", "5:1/1@othernet *"};
    EXPECT_EQ(seen, want);
    int calls = 0;
    // The counter is raised before the comparison, so the second call answers 7. The walk has to
    // end there and hand that value back, although three more entries would follow.
    auto stop_at_second = [](node_entry *, void *arg) { return ++*static_cast<int *>(arg) == 2 ? 7 : 0; };
    EXPECT_EQ(for_each_node(stop_at_second, &calls, c.c), 7);
    EXPECT_EQ(calls, 2);
}

// Both "," and ";" separate items. A "*" stands for the name built from the address below the root
// domain: 2:5020/128.4 gives p4.f128.n5020.z2.example.net. It may carry a port of its own, as the
// sixth item does; items without one use oport.
TEST_F(ConfigTest, HostListItems) {
    config_holder c(load(std::string(base()) + "oport 24555\nroot-domain example.net\n"));
    ASSERT_NE(c.c, nullptr);
    fido_addr a = addr_of(c.c, "2:5020/128.4");
    const char *hosts = "a.example:1000;[::1]:2000,*,b,[fe80::1],*:3000";
    const struct {
        int rc;
        const char *host, *port;
    } want[] = {
        {1, "a.example", "1000"},
        {1, "::1", "2000"},
        {1, "p4.f128.n5020.z2.example.net", "24555"},
        {1, "b", "24555"},
        {1, "fe80::1", "24555"},
        {1, "p4.f128.n5020.z2.example.net", "3000"},
        {-1, nullptr, nullptr},
    };
    // Items are counted from 1. The list has six, so the seventh row asks past the end and expects
    // -1, which is how a caller stepping through a list learns to stop.
    for (int i = 0; i < static_cast<int>(std::size(want)); ++i) {
        std::string host = "unchanged", port = "unchanged";
        EXPECT_EQ(host_list_item(i + 1, &host, &port, hosts, &a, c.c), want[i].rc) << i;
        if (want[i].rc == 1) {
            EXPECT_EQ(host, want[i].host) << i;
            EXPECT_EQ(port, want[i].port) << i;
        }
    }
    std::string host, port;
    // A bad port answers 0, distinct from the -1 for the end of the list, so a caller can pass
    // over one item and try the next.
    EXPECT_EQ(host_list_item(1, &host, &port, "h:no-such-service-qv", &a, c.c), 0);
    // An overlong host is cut to 254 characters and still counts as a good item.
    EXPECT_EQ(host_list_item(1, &host, &port, std::string(300, 'h').c_str(), &a, c.c), 1);
    EXPECT_EQ(host.size(), 254u);
    // An empty list has no first item, so it ends at once.
    EXPECT_EQ(host_list_item(1, &host, &port, "", &a, c.c), -1);
}

// Calls node_add directly, as code outside the configuration reader would. With '-' for the
// flavour and null passwords a new entry gets its defaults, 'f' and "-". The second call for the
// same address must return the same entry and change only what it gives.
TEST_F(ConfigTest, NodeAddFromOtherPartsMergesAsALine) {
    config_holder c(load(base()));
    ASSERT_NE(c.c, nullptr);
    fido_addr a = addr_of(c.c, "2:5020/50");
    node_entry *n = node_add(&a, "*", nullptr, nullptr, nullptr, '-', nullptr, nullptr, -1, -1, 0,
                             -1, 0, -1, nullptr, -1, BW_NOT_SET, BW_NOT_SET, 0, c.c);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->flavour, 'f');
    EXPECT_STREQ(n->pwd, "-");
    EXPECT_EQ(n->hosts, "*");
    EXPECT_EQ(n->listed, NODE_UNLISTED);
    EXPECT_EQ(find_node(&a, c.c), n);
    EXPECT_EQ(node_add(&a, "", "pw", "-", "-", 'c', nullptr, nullptr, -1, -1, 0, -1, 0, -1, nullptr,
                       -1, BW_NOT_SET, BW_NOT_SET, 0, c.c),
              n);
    EXPECT_EQ(n->hosts, "*");  // an empty host list changes nothing
    EXPECT_STREQ(n->pwd, "pw");
    // "-" for the second and third password means none, stored as null, and not a fall-back to
    // "pw".
    EXPECT_EQ(n->pkt_pwd, nullptr);
    EXPECT_EQ(n->out_pwd, nullptr);
    EXPECT_EQ(n->flavour, 'c');
}

// Entries added one by one in no particular order, with lookups in
// between, against a plain list searched from end to end: every lookup
// finds the entry first returned (entries never move), nothing is found
// before it is added, a domain differing only in case is the same node,
// and the walk is in address order.
TEST_F(ConfigTest, InterleavedAddsAndLookupsMatchAPlainList) {
    // The set starts without node entries, so whatever is found later was added by this test.
    config_holder c(load(base()));
    ASSERT_NE(c.c, nullptr);
    auto make = [](const char *domain, int zone, int net, int node, int point) {
        fido_addr a;
        std::strncpy(a.domain, domain, sizeof a.domain - 1);
        a.zone = zone;
        a.net = net;
        a.node = node;
        a.point = point;
        return a;
    };
    // All combinations are made, 3 * 3 * 3 * 4 * 2 = 216 addresses. They include zeros and the
    // large values 32767 and 65535, and many differ from one another in a single part only.
    std::vector<fido_addr> addrs;
    for (const char *domain : {"fidonet", "othernet", "a"})
        for (int zone : {1, 2, 32767})
            for (int net : {0, 5020, 5021})
                for (int node : {0, 1, 128, 65535})
                    for (int point : {0, 4})
                        addrs.push_back(make(domain, zone, net, node, point));
    // The fixed seed makes a failing order come back on the next run with the same library.
    std::mt19937 rng(12345);
    std::shuffle(addrs.begin(), addrs.end(), rng);

    struct ref_entry {
        fido_addr addr;
        node_entry *entry;
    };
    std::vector<ref_entry> ref;
    // The reference search goes from end to end and does not depend on the order of ref, so it
    // stays valid after the sort further down.
    auto ref_find = [&ref](const fido_addr &a) -> node_entry * {
        for (const ref_entry &r : ref)
            if (fido_addr_compare(&r.addr, &a) == 0)
                return r.entry;
        return nullptr;
    };
    auto add = [&c](const fido_addr &a) {
        return node_add(&a, "*", nullptr, nullptr, nullptr, '-', nullptr, nullptr, -1, -1, 0, -1,
                        0, -1, nullptr, -1, BW_NOT_SET, BW_NOT_SET, 0, c.c);
    };
    for (size_t i = 0; i < addrs.size(); ++i) {
        std::string text = fido_addr_to_string(addrs[i]);
        // There is no defnode line, so a lookup before the add must give null and must not create
        // the entry.
        EXPECT_EQ(find_node(&addrs[i], c.c), nullptr) << text;
        node_entry *n = add(addrs[i]);
        ASSERT_NE(n, nullptr) << text;
        ref.push_back({addrs[i], n});
        // The same node again, its domain written in capitals.
        fido_addr upper = addrs[i];
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char *p = upper.domain; *p; ++p)
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        // Adding under the other spelling has to return the entry made just before; a new one
        // would also show up as an extra in the walk below.
        EXPECT_EQ(add(upper), n) << text;
        // A few earlier entries, picked at random, are still where they were.
        for (int k = 0; k < 3; ++k) {
            // An entry was pushed just above, so the size is at least 1 and the remainder is
            // defined.
            const ref_entry &r = ref[rng() % ref.size()];
            EXPECT_EQ(find_node(&r.addr, c.c), r.entry) << fido_addr_to_string(r.addr);
        }
    }
    for (const fido_addr &a : addrs)
        EXPECT_EQ(find_node(&a, c.c), ref_find(a)) << fido_addr_to_string(a);

    // Sorting by fido_addr_compare gives the order the walk is expected to follow, although the
    // entries were added shuffled.
    std::sort(ref.begin(), ref.end(), [](const ref_entry &a, const ref_entry &b) {
        return fido_addr_compare(&a.addr, &b.addr) < 0;
    });
    std::vector<node_entry *> want, seen;
    for (const ref_entry &r : ref)
        want.push_back(r.entry);
    auto collect = [](node_entry *n, void *arg) {
        static_cast<std::vector<node_entry *> *>(arg)->push_back(n);
        return 0;
    };
    EXPECT_EQ(for_each_node(collect, &seen, c.c), 0);
    // The lists hold pointers, so equality shows the order, that no entry is missing and that the
    // capitalised adds left no duplicates.
    EXPECT_EQ(seen, want);

    // Lookups made together give what each would alone, in batches shorter
    // and longer than the read-ahead, addresses missing from the table
    // among them.
    std::vector<fido_addr> asked = addrs;
    // The 40 unknown addresses go in seven places apart and wrap round as the list grows: for i =
    // 36 the size is 252 and so is i * 7, which gives position 0. The list ends up with 256
    // addresses.
    for (int i = 0; i < 40; ++i)
        asked.insert(asked.begin() + (i * 7) % asked.size(), make("nowhere", i, 1, 1, 0));
    // The pointers are collected only once asked is complete, because an insertion may move its
    // elements.
    std::vector<const fido_addr *> ptrs;
    for (const fido_addr &a : asked)
        ptrs.push_back(&a);
    // The last batch may be shorter: with 33 there are seven full batches, 231 addresses, and one
    // of 25. The final size asks for all of them in one call.
    for (size_t batch : {size_t(1), size_t(3), size_t(8), size_t(33), asked.size()}) {
        // A new array for each batch size keeps results of the previous round from passing for
        // correct ones.
        std::vector<node_entry *> got(asked.size());
        for (size_t i = 0; i < asked.size(); i += batch)
            find_nodes(&ptrs[i], std::min(batch, asked.size() - i), &got[i], c.c);
        // For the unknown addresses ref_find gives null, so a neighbour's entry put in their place
        // would be noticed.
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(got[i], ref_find(asked[i])) << fido_addr_to_string(asked[i]) << " batch " << batch;
    }
}
