// IPv6 literals in the configuration: bracketed listen hosts, host-list
// items and bindaddr, and the address-family options of node lines.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "config/node.h"
#include "core/addr.h"
#include "fixture.h"

namespace {

// Searches the stored entries directly, so what is tested is what the node line left behind. The
// text has no domain, and the address is completed from the system's own ones before comparing:
// 2:5020/1 becomes 2:5020/1@fidonet. Gives null when no entry matches.
node_entry *node_of(config_set *c, const char *text) {
    fido_addr a;
    EXPECT_TRUE(fido_addr_parse(text, &a, &c->domains)) << text;
    fido_addr_complete(&a, c->address.data(), static_cast<int>(c->address.size()), &c->domains);
    for (auto &e : c->nodes.entries)
        if (fido_addr_compare(&e->addr, &a) == 0)
            return e.get();
    return nullptr;
}

}  // namespace

// A listen host keeps its brackets in the stored form, and "*" is stored as an empty host. The
// iport line follows the listen line, so a row without a port also shows that the default is
// filled in later: "[::1]" ends up with 24600.
TEST_F(ConfigTest, ListenItemsWithIPv6Hosts) {
    const struct {
        const char *item;
        const char *host, *port;  // nullptr host: the line is refused
        const char *report;
    } cases[] = {
        {"[::]:24554", "[::]", "24554", nullptr},
        {"[::1]", "[::1]", "24600", nullptr},
        {"[::1]:2000", "[::1]", "2000", nullptr},
        {"[2001:db8::1]:2001", "[2001:db8::1]", "2001", nullptr},
        {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]", "24600", nullptr},
        {"*", "", "24600", nullptr},
        {"*:2002", "", "2002", nullptr},
        {"[::1]x", nullptr, nullptr, "the syntax is incorrect for 'listen'"},
        {"[::1]:no-such-service-qv", nullptr, nullptr, "no-such-service-qv: bad port number"},
        // Without brackets the first colon starts the port.
        {"::1", nullptr, nullptr, ":1: bad port number"},
    };
    for (const auto &cs : cases) {
        std::string report;
        config_set *c = load(std::string(base()) + "listen " + cs.item + "\niport 24600\n", &report);
        if (!cs.host) {
            EXPECT_EQ(c, nullptr) << cs.item;
            EXPECT_NE(report.find(cs.report), std::string::npos) << cs.item << ": " << report;
            // Reached with a set only when the expectation above has failed; it is released here
            // because no holder owns it yet.
            if (c)
                config_release(c);
            continue;
        }
        // The holder takes over before the assertions, since a failed ASSERT leaves the function
        // at once. It accepts null.
        config_holder h(c);
        ASSERT_NE(c, nullptr) << cs.item << ": " << report;
        ASSERT_EQ(c->listen.size(), 1u) << cs.item;
        EXPECT_EQ(c->listen[0].host, cs.host) << cs.item;
        EXPECT_EQ(c->listen[0].port, cs.port) << cs.item;
    }
}

// Here the brackets are taken off, unlike in a listen line, so the host comes out as a bare
// literal. A missing port, or a colon with nothing after it, takes the oport value 24555. A
// malformed item answers 0.
TEST_F(ConfigTest, HostListItemsWithIPv6Literals) {
    config_holder c(load(std::string(base()) + "oport 24555\n"));
    ASSERT_NE(c.c, nullptr);
    fido_addr a = c->address[0];
    const struct {
        const char *list;
        int rc;
        const char *host, *port;
    } cases[] = {
        {"[::1]", 1, "::1", "24555"},
        {"[::1]:2000", 1, "::1", "2000"},
        {"[2001:db8::7]:", 1, "2001:db8::7", "24555"},
        {"[::ffff:127.0.0.1]:2000", 1, "::ffff:127.0.0.1", "2000"},
        {"[::1]x", 0, nullptr, nullptr},        // only a port may follow the bracket
        {"[::1]x:2000", 0, nullptr, nullptr},
        {"::1", 0, nullptr, nullptr},           // unbracketed: ":1" is no port
        {"[::1]:no-such-service-qv", 0, nullptr, nullptr},
    };
    for (const auto &cs : cases) {
        // These words match no row, so a call that answers 1 without setting its results is
        // noticed.
        std::string host = "unchanged", port = "unchanged";
        EXPECT_EQ(host_list_item(1, &host, &port, cs.list, &a, c.c), cs.rc) << cs.list;
        if (cs.rc == 1) {
            EXPECT_EQ(host, cs.host) << cs.list;
            EXPECT_EQ(port, cs.port) << cs.list;
        }
    }
}

// Family and order are separate settings and may stand together on one line: -6 fixes the family
// to AF_INET6 while -64 sets the order to 6. A node with neither option has 0 in both, as 2:5020/3
// shows with its mixed host list.
TEST_F(ConfigTest, NodeAddressFamiliesAndBracketedBindaddr) {
    std::string report;
    config_holder c(load(std::string(base()) + "bindaddr [::1]\n" +
                             "node 2:5020/1 [::1]:2000 - -6 -64\n"
                             "node 2:5020/2 127.0.0.1 - -4 -46\n"
                             "node 2:5020/3 [::1],127.0.0.1 -\n",
                         &report));
    ASSERT_NE(c.c, nullptr) << report;
    // A set can load although something was reported, so a non-null result alone would not show
    // that the options were accepted quietly.
    EXPECT_EQ(report.find("IPv6"), std::string::npos) << report;
    EXPECT_EQ(c->bindaddr, "[::1]");
    const struct {
        const char *addr;
        int af, af_order;
    } want[] = {
        {"2:5020/1", AF_INET6, 6},
        {"2:5020/2", AF_INET, 4},
        {"2:5020/3", 0, 0},
    };
    for (const auto &w : want) {
        node_entry *n = node_of(c.c, w.addr);
        ASSERT_NE(n, nullptr) << w.addr;
        EXPECT_EQ(n->af, w.af) << w.addr;
        EXPECT_EQ(n->af_order, w.af_order) << w.addr;
    }
}
