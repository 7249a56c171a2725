// The dump of -d: a golden dump of a configuration that uses every keyword,
// and the value texts it is made of.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// contents has to test for that. Binary mode keeps line ends as they are on disk.
std::string slurp(const std::string &file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The buffer and its length are only valid once the stream is flushed or closed, hence the copy
// after fclose. open_memstream allocates the buffer and leaves it to the caller to free.
std::string dump_of(config_set *c) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    dump_config(c, out);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
}

}  // namespace

TEST_F(ConfigTest, GoldenDumpOfEveryKeyword) {
    for (const char *d : {"in/insecure", "temp", "obox", "ibox", "boxes", "brake"})
        std::filesystem::create_directories(path(d));
    write("inc.conf", "sysname \"Full System\"\n");
    write("pw", "2:5020/3 pw3\n2:5020/5 pw5\n");
    std::string conf = slurp(std::string(QUORV_FIXTURES) + "/config/full.conf");
    ASSERT_FALSE(conf.empty());
    std::string report;
    config_holder c(load(conf, &report));
    ASSERT_NE(c.c, nullptr) << report;
    // The temporary directory has another name in each run, so the golden text goes through the
    // same @DIR@ replacement as the configuration before the two are compared.
    std::string want = subst(slurp(std::string(QUORV_FIXTURES) + "/config/full.dump"));
    EXPECT_EQ(dump_of(c.c), want);
}

// All four password texts contain the word secret, so a single search covers the passwords file
// and the three comma-separated parts of a node line. The lone "!" is printed as it stands.
TEST_F(ConfigTest, DumpNeverShowsPasswordTexts) {
    write("pw", "2:5020/3 filesecret\n");
    config_holder c(load(std::string(base()) + "passwords @DIR@/pw\n" +
                         "node 2:5020/1 * linesecret,pktsecret,outsecret\n" +
                         "node 2:5020/2 * \"!\"\n"));
    ASSERT_NE(c.c, nullptr);
    std::string text = dump_of(c.c);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("2:5020/2@fidonet     * ! f"), std::string::npos) << text;
}

// Only the third part between slashes is masked; host, user and whatever follows stay readable.
// The mask has eight asterisks for passwords of seven characters, so it does not give away the
// length. Without a password no mask is added.
TEST_F(ConfigTest, DumpMasksTunnelPasswords) {
    const struct {
        const char *line, *shown;
    } cases[] = {
        {"proxy \"127.0.0.1:3128/alice/Pr0xyPw\"", "proxy                    \"127.0.0.1:3128/alice/********\""},
        {"proxy p.example/User/Pr0xyPw/computer/domain",
         "proxy                    \"p.example/User/********/computer/domain\""},
        {"proxy p.example:3128/alice", "proxy                    \"p.example:3128/alice\""},
        {"socks 127.0.0.1:1080/bob/S0cksPw", "socks                    \"127.0.0.1:1080/bob/********\""},
        {"socks 127.0.0.1:1080/", "socks                    \"127.0.0.1:1080/\""},
    };
    for (const auto &cs : cases) {
        config_holder c(load(std::string(base()) + cs.line + "\n"));
        ASSERT_NE(c.c, nullptr) << cs.line;
        std::string text = dump_of(c.c);
        EXPECT_NE(text.find(cs.shown), std::string::npos) << cs.line << "\n" << text;
        // Both sample passwords end in Pw, so this also notices one that is printed outside the
        // line checked above.
        EXPECT_EQ(text.find("Pw"), std::string::npos) << text;
    }
}

// Units that come out as zero are left out, and the sign stands once in front. 694861 is 604800 +
// 86400 + 3600 + 60 + 1, one of each unit. The largest int has to pass without overflow.
TEST(DumpTexts, Intervals) {
    const struct {
        int seconds;
        const char *text;
    } cases[] = {
        {0, "0s"},       {59, "59s"},    {60, "1m"},          {5400, "1h30m"},
        {3600, "1h"},    {90061, "1d1h1m1s"}, {604800, "1w"}, {694861, "1w1d1h1m1s"},
        {-3600, "-1h"},  {-1, "-1s"},    {2147483647, "3550w5d3h14m7s"},
    };
    for (const auto &cs : cases)
        EXPECT_EQ(interval_text(cs.seconds), cs.text) << cs.seconds;
}

// A negative value is a percentage and zero is "-". A unit is used only when it divides the value
// exactly: 1049600 is 1025 * 1024 and becomes 1025k, while 1536 would be one and a half k and
// stays in bytes.
TEST(DumpTexts, Rates) {
    const struct {
        long value;
        const char *text;
    } cases[] = {
        {0, "-"},          {-50, "50%"},     {1048576, "1M"},  {2097152, "2M"},
        {10240, "10k"},    {1024, "1k"},     {1000, "1000"},   {1536, "1536"},
        {1048577, "1048577"}, {1049600, "1025k"}, {-100, "100%"},
    };
    for (const auto &cs : cases)
        EXPECT_EQ(rate_text(cs.value), cs.text) << cs.value;
}

// A name belongs to one class bit or to -1, which has all bits set. A mixture such as 3, listed
// and unlisted together, has no name of its own.
TEST(DumpTexts, ClassNames) {
    EXPECT_STREQ(class_name(1), "listed");
    EXPECT_STREQ(class_name(2), "unlisted");
    EXPECT_STREQ(class_name(4), "secure");
    EXPECT_STREQ(class_name(8), "unsecure");
    EXPECT_STREQ(class_name(-1), "all");
    EXPECT_STREQ(class_name(3), "???");
    EXPECT_STREQ(class_name(0), "???");
}
