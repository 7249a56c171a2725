// TLS in the configuration: tls:// listen addresses and host-list items,
// the -tls and -tls-pin node options, and the certificate and key files,
// which must load when the configuration is read.
#include <cstdlib>
#include <string>

#include "config/node.h"
#include "fixture.h"
#include "net/tls.h"

namespace {

const char *const PIN =
    "5B:0E:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:9A";

}  // namespace

TEST_F(ConfigTest, FingerprintsAsTheOpensslToolPrintsThem) {
    std::string plain = PIN;
    std::string digits;
    for (char ch : plain)
        if (ch != ':')
            digits += static_cast<char>(tolower(ch));
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {PIN, true},
        {digits, true},                        // no colons, lower case
        {"sha256:" + plain, true},
        {"SHA256:" + digits, true},
        {digits.substr(1), false},             // 63 digits
        {digits + "0", false},                 // 65 digits
        {"g" + digits.substr(1), false},
        {"", false},
        {"sha1:" + digits, false},
    };
    for (const auto &cs : cases) {
        std::string canonical = "unchanged";
        EXPECT_EQ(tls_parse_fingerprint(cs.text, &canonical), cs.ok) << cs.text;
        EXPECT_EQ(canonical, cs.ok ? plain : std::string("unchanged")) << cs.text;
    }
}

TEST_F(ConfigTest, TlsHostListItems) {
    config_holder c(load(std::string(base()) + "oport 24555\nroot-domain example.net\n"));
    ASSERT_NE(c.c, nullptr);
    fido_addr a = c->address[0];
    const char *hosts = "tls://a.example;TLS://[::1]:2000,b,tls://*,tls://c:3000";
    const struct {
        const char *host, *port;
        bool tls;
    } plain_node[] = {
        {"a.example", "24553", true},
        {"::1", "2000", true},
        {"b", "24555", false},
        {"f999.n5020.z2.example.net", "24553", true},
        {"c", "3000", true},
    }, tls_node[] = {
        {"a.example", "24553", true},
        {"::1", "2000", true},
        {"b", "24553", true},  // -tls: every item over TLS, on the TLS port
        {"f999.n5020.z2.example.net", "24553", true},
        {"c", "3000", true},
    };
    for (bool tls_default : {false, true}) {
        const auto *want = tls_default ? tls_node : plain_node;
        for (int i = 0; i < 5; ++i) {
            host_item item;
            ASSERT_EQ(host_list_entry(i + 1, &item, hosts, tls_default, &a, c.c), 1) << i;
            EXPECT_EQ(item.host, want[i].host) << i;
            EXPECT_EQ(item.port, want[i].port) << i;
            EXPECT_EQ(item.tls, want[i].tls) << i;
        }
        host_item item;
        EXPECT_EQ(host_list_entry(6, &item, hosts, tls_default, &a, c.c), -1);
    }
    // The plain form of the same list sees the hosts without the prefix.
    std::string host, port;
    ASSERT_EQ(host_list_item(2, &host, &port, hosts, &a, c.c), 1);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "2000");
}

TEST_F(ConfigTest, TlsNodeOptions) {
    std::string report;
    config_holder c(load(std::string(base()) + "node 2:5020/1 h - - -tls\n" +
                             "node 2:5020/2 h - - -tls-pin sha256:" + PIN + "\n" +
                             "node 2:5020/3 h\n" + "defnode * -tls\n",
                         &report));
    ASSERT_NE(c.c, nullptr) << report;
    const struct {
        const char *addr;
        int tls;
        const char *pin;
    } want[] = {
        {"2:5020/1", 1, ""}, {"2:5020/2", 1, PIN}, {"2:5020/3", 0, ""}, {"2:5020/4", 1, ""}};
    for (const auto &w : want) {
        fido_addr a;
        ASSERT_TRUE(fido_addr_parse(w.addr, &a, &c->domains));
        fido_addr_complete(&a, c->address.data(), static_cast<int>(c->address.size()), &c->domains);
        node_entry *n = find_node(&a, c.c);
        ASSERT_NE(n, nullptr) << w.addr;
        EXPECT_EQ(n->tls, w.tls) << w.addr;
        EXPECT_EQ(n->tls_pin, w.pin) << w.addr;
    }
    const struct {
        const char *line, *report;
    } bad[] = {
        {"node 2:5020/1 h - - -tls-pin 12:34", "12:34: not a SHA-256 fingerprint"},
        {"node 2:5020/1 h - - -tls-pin", "`-tls-pin' option requires parameter"},
    };
    for (const auto &b : bad) {
        std::string r;
        config_set *set = load(std::string(base()) + b.line + "\n", &r);
        EXPECT_EQ(set, nullptr) << b.line;
        EXPECT_NE(r.find(b.report), std::string::npos) << b.line << ": " << r;
        if (set)
            config_release(set);
    }
}

TEST_F(ConfigTest, TlsListenAddressesAndTheirFiles) {
    auto openssl = [this](const std::string &args) {
        std::string cmd = "cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    };
    const std::string req = "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 "
                            "-subj /CN=localhost ";
    openssl(req + "-nodes -keyout a.key -out a.crt");
    openssl(req + "-nodes -keyout b.key -out b.crt");
    openssl(req + "-keyout locked.key -out locked.crt -passout pass:secret");
    write("junk.key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    const std::string files = "tls-certificate @DIR@/a.crt\ntls-key @DIR@/a.key\n";

    std::string report;
    config_holder c(load(std::string(base()) + "listen 127.0.0.1:24600 tls:// tls://[::1]:2001\n" +
                             files,
                         &report));
    ASSERT_NE(c.c, nullptr) << report;
    ASSERT_EQ(c->listen.size(), 3u);
    EXPECT_FALSE(c->listen[0].tls);
    EXPECT_EQ(c->listen[1].host, "");
    EXPECT_EQ(c->listen[1].port, "24553");
    EXPECT_TRUE(c->listen[1].tls);
    EXPECT_EQ(c->listen[2].host, "[::1]");
    EXPECT_EQ(c->listen[2].port, "2001");
    EXPECT_TRUE(c->listen[2].tls);

    // TLS addresses alone: no plain port is added.
    config_holder only(load(std::string(base()) + "listen tls://127.0.0.1\n" + files, &report));
    ASSERT_NE(only.c, nullptr) << report;
    ASSERT_EQ(only->listen.size(), 1u);
    EXPECT_TRUE(only->listen[0].tls);

    // Files that do not serve are refused at reading, with the reason.
    const struct {
        std::string lines, report;
    } bad[] = {
        {"listen tls://\n", "a TLS listen address needs both tls-certificate and tls-key"},
        {"listen tls://\ntls-certificate @DIR@/a.crt\n", "needs both tls-certificate and tls-key"},
        {"listen tls://\ntls-certificate @DIR@/a.crt\ntls-key @DIR@/b.key\n",
         "does not belong to the certificate"},
        {"listen tls://\ntls-certificate @DIR@/none.crt\ntls-key @DIR@/a.key\n",
         "cannot load the certificate " + dir + "/none.crt"},
        {"listen tls://\ntls-certificate @DIR@/a.crt\ntls-key @DIR@/junk.key\n",
         "cannot load the key " + dir + "/junk.key"},
        // A key behind a passphrase fails at once instead of asking for it.
        {"listen tls://\ntls-certificate @DIR@/locked.crt\ntls-key @DIR@/locked.key\n",
         "cannot load the key " + dir + "/locked.key"},
    };
    for (const auto &b : bad) {
        std::string r;
        config_set *set = load(std::string(base()) + b.lines, &r);
        EXPECT_EQ(set, nullptr) << b.lines;
        EXPECT_NE(r.find(b.report), std::string::npos) << b.lines << ": " << r;
        if (set)
            config_release(set);
    }
    // Without a TLS address the files are not needed, nor read.
    config_holder unused(load(std::string(base()) + "tls-key @DIR@/junk.key\n", &report));
    EXPECT_NE(unused.c, nullptr) << report;
}
