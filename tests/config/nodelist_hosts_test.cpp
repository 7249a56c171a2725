// Which host list a call uses once nodelists are configured: the node
// line's own hosts, the nodelist's IBN hosts, or the defaults; and which
// nodes the nodelist keeps from being called.
#include <cstdio>
#include <string>

#include "config/hosts.h"
#include "config/node.h"
#include "core/addr.h"
#include "fixture.h"
#include "nodelist/nodelist.h"

namespace {

const char *const LIST =
    ";A test list\r\n"
    "Zone,2,Z,P,S,-Unpublished-,300,CM\r\n"
    "Host,5020,N,P,S,-Unpublished-,300,CM\r\n"
    ",1,No_Host_In_Node_Line,P,S,-Unpublished-,300,CM,INA:127.0.0.1,IBN:24600\r\n"
    ",2,Own_Hosts,P,S,-Unpublished-,300,CM,IBN:n2.example.org\r\n"
    "Down,3,Down_Node,P,S,-Unpublished-,300,CM,INA:127.0.0.3,IBN\r\n"
    ",4,Telnet_Only,P,S,-Unpublished-,300,CM,INA:n4.example.org,ITN\r\n"
    "Hold,6,Held_With_Own_Hosts,P,S,-Unpublished-,300,CM,IBN:n6.example.org\r\n"
    "Pvt,7,Private,P,S,-Unpublished-,300,CM,INA:127.0.0.7,IBN\r\n";

}  // namespace

// Hosts on a node line win over the list: node 2 keeps own.example.org although its row offers
// n2.example.org. A node line with "-" for hosts, as for node 1, leaves them to the list, and what
// neither settles falls to defnode.
TEST_F(ConfigTest, NodelistHostsAgainstNodeLinesAndDefnode) {
    write("nodelist.352", LIST);
    config_holder c(load(std::string(base()) +
                         "nodelist @DIR@/nodelist\n"
                         "defnode *\n"
                         "node 2:5020/1 - pwd\n"
                         "node 2:5020/2 own.example.org pwd\n"
                         "node 2:5020/6 own6.example.org pwd\n"));
    ASSERT_NE(c.c, nullptr);
    const struct {
        const char *addr;
        const char *hosts;
        bool callable;
        const char *source;  // its beginning
    } cases[] = {
        {"2:5020/1", "127.0.0.1:24600", true, "nodelist "},
        {"2:5020/2", "own.example.org", true, "node line"},
        {"2:5020/3", "-", false, "nodelist "},
        {"2:5020/4", "*", true, "defnode (nodelist "},
        {"2:5020/5", "*", true, "defnode"},
        {"2:5020/6", "own6.example.org", true, "node line"},
        {"2:5020/7", "127.0.0.7", true, "nodelist "},
    };
    for (const auto &cs : cases) {
        fido_addr a;
        ASSERT_TRUE(fido_addr_parse(cs.addr, &a, &c->domains));
        fido_addr_complete(&a, c->address.data(), static_cast<int>(c->address.size()), &c->domains);
        // Nodes 3, 4, 5 and 7 have no node line, yet an entry must come back for them too, because
        // of "defnode *".
        node_entry *n = find_node(&a, c.c);
        ASSERT_NE(n, nullptr) << cs.addr;
        node_hosts h = node_effective_hosts(n, c.c);
        EXPECT_EQ(h.hosts, cs.hosts) << cs.addr;
        EXPECT_EQ(h.callable, cs.callable) << cs.addr;
        // A prefix is compared because the rest of the source can hold the path of the test
        // directory.
        EXPECT_EQ(h.source.rfind(cs.source, 0), 0u) << cs.addr << ": " << h.source;
    }

    // The dump tells where the hosts of a node come from.
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    dump_config(c.c, out);
    // The buffer and its length are valid only once the stream is flushed or closed, so this must
    // come before the copy into dump. The buffer belongs to the caller, who frees it.
    fclose(out);
    std::string dump(text, len);
    free(text);
    // The configuration names the list without its extension; the dump shows the file really used,
    // with .352.
    EXPECT_NE(dump.find("[hosts 127.0.0.1:24600 from nodelist " + path("nodelist.352") + " line 4]"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("(Down), not called]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(" + path("nodelist.352") + ": 8 systems)"), std::string::npos) << dump;
}

TEST_F(ConfigTest, NodelistKeywordErrors) {
    const struct {
        const char *line;
        const char *report;
    } cases[] = {
        {"nodelist\n", "1 or 2 arguments required"},
        {"nodelist a b c\n", "1 or 2 arguments required"},
        {"nodelist @DIR@/nl othernet\n", "othernet: undefined domain"},
    };
    for (const auto &cs : cases) {
        std::string report;
        config_holder c(load(std::string(base()) + cs.line, &report));
        EXPECT_EQ(c.c, nullptr) << cs.line;
        EXPECT_NE(report.find(cs.report), std::string::npos) << report;
    }
    // A list that is not there yet is no error of the configuration.
    config_holder ok(load(std::string(base()) + "nodelist @DIR@/later\n"));
    ASSERT_NE(ok.c, nullptr);
    ASSERT_EQ(ok->nodelists.size(), 1u);
    // The line names no domain, so the list falls to fidonet.
    EXPECT_EQ(ok->nodelists[0].domain, "fidonet");
}

TEST_F(ConfigTest, NodelistIsOpenedOncePerZoneAndKeptByARereading) {
    write("nodelist.352", LIST);
    config_holder c(load(std::string(base()) +
                         "domain othernet @DIR@/other 3\n"
                         "nodelist @DIR@/nodelist\n"
                         "nodelist @DIR@/nodelist fidonet\n"
                         "nodelist @DIR@/nodelist othernet\n"));
    ASSERT_NE(c.c, nullptr);
    // The first two lines differ only in spelling out fidonet, which is the default, so they share
    // one file object.
    ASSERT_EQ(c->nodelists.size(), 3u);
    EXPECT_EQ(c->nodelists[0].file, c->nodelists[1].file);
    // Another default zone indexes the same lines differently.
    EXPECT_NE(c->nodelists[0].file, c->nodelists[2].file);
    // The generation is 1 after this first get() and must still be 1 after the second reading
    // below, which shows that nothing was indexed again.
    ASSERT_NE(c->nodelists[0].file->get(), nullptr);
    EXPECT_EQ(c->nodelists[0].file->generation(), 1);

    // The set that would replace this one takes its index over; a set read
    // on its own starts afresh.
    config_holder replacing(read_config(path("main.conf").c_str(), options, c.c));
    ASSERT_NE(replacing.c, nullptr);
    EXPECT_EQ(replacing->nodelists[0].file, c->nodelists[0].file);
    EXPECT_EQ(replacing->nodelists[2].file, c->nodelists[2].file);
    EXPECT_EQ(c->nodelists[0].file->generation(), 1);
    // No earlier set is passed here, so there is no index to take over.
    config_holder alone(load_file(path("main.conf")));
    ASSERT_NE(alone.c, nullptr);
    EXPECT_NE(alone->nodelists[0].file, c->nodelists[0].file);
}
