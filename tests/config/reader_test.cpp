// Reading configuration files: errors with file and line, value syntax
// and bounds, includes, the final checks and garbage input.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/keywords.h"
#include "fixture.h"

namespace {

// The report names file and line, then the message.
void expect_error(const std::string &report, const std::string &file, int line,
                  const std::string &message) {
    // The header is matched whole, so a right message with a wrong file or line number fails.
    std::string where = file + ": line " + std::to_string(line) + ": error in configuration files";
    // The message is looked for from this position on, so text that stands before the header does
    // not count.
    size_t at = report.find(where);
    // A failed ASSERT leaves this helper but not the test that called it; it keeps the search
    // below from starting at npos.
    ASSERT_NE(at, std::string::npos) << "no \"" << where << "\" in:\n" << report;
    EXPECT_NE(report.find(message, at), std::string::npos)
        << "no \"" << message << "\" after it in:\n" << report;
}

// One row of the table: the text put after the base configuration, and a part of the message it
// must cause. Both may hold @DIR@, which stands for the test directory.
struct error_case {
    const char *line;
    const char *message;
};

// Each row must be wrong in one way only, as the reading stops with the error that is checked.
// Several rows sit just past a bound: 65536 for try, or 2147483648%, one more than a signed 32-bit
// number holds. "domain FidoNet" collides with the fidonet of the base, so domain names are
// compared without regard to case. The last row holds two lines: the control character in sysname
// is accepted, and the error must come from the second line.
const error_case error_cases[] = {
    {"nosuch 1", "nosuch: unknown keyword"},
    {"timeout 0", "0: incorrect value"},
    {"timeout 5x", "5x: expecting a time interval"},
    {"timeout h", "h: expecting a time interval"},
    {"timeout 1hm", "1hm: expecting a time interval"},
    {"timeout 1.5h", "1.5h: expecting a time interval"},
    {"timeout 99999999999999w", "99999999999999w: incorrect value"},
    {"timeout 1h 2", "1 argument(s) required"},
    {"tzoff 13h", "13h: incorrect value"},
    {"hold -1", "-1: incorrect value"},
    {"oblksize 100", "100: incorrect value"},
    {"oblksize 12a", "12a: expecting a number"},
    {"oblksize 1-2", "1-2: expecting a number"},
    {"oblksize -", "-: expecting a number"},
    {"oblksize \"\"", ": expecting a number"},
    {"maxservers 99999999999", "99999999999: incorrect value"},
    {"try 65536", "65536: incorrect value"},
    {"zlevel", "1 argument(s) required"},
    {"percents yes", "the syntax is incorrect for 'percents'"},
    {"sysname a b", "1 argument(s) required"},
    {"inbound @DIR@/nosuch/", "@DIR@/nosuch: incorrect directory: missing"},
    {"inbound @DIR@/main.conf", "@DIR@/main.conf: incorrect directory: not a directory"},
    {"inbound nosuch-here", "nosuch-here: incorrect directory: missing (a relative path, taken from "},
    {"log @DIR@/logs/", "unexpected `/' at the end of filename"},
    {"pid-file x\\\\", "unexpected `\\' at the end of filename"},
    {"include", "1 argument(s) required"},
    {"include @DIR@/nosuch.conf", "cannot open @DIR@/nosuch.conf: No such file or directory"},
    {"include @DIR@/out", "cannot open @DIR@/out: Is a directory"},
    {"passwords @DIR@/nosuch", "unable to open password file (@DIR@/nosuch)"},
    {"passwords @DIR@/out", "unable to open password file (@DIR@/out)"},
    {"domain a b", "3 or 4 arguments required"},
    {"domain a b 1 c d", "3 or 4 arguments required"},
    {"domain FidoNet x 2", "FidoNet: duplicate domain"},
    {"domain fido alias-for nosuch", "nosuch: undefined domain"},
    {"domain fido alias-for fidonet x", "3 argument(s) required"},
    {"domain other out 0", "0: invalid zone"},
    {"domain other out 3x", "3x: invalid zone"},
    {"domain other /var/out.d 3", "there should be no extension for the base outbound name"},
    {"address", "the syntax is incorrect for 'address'"},
    {"address 5020/1", "5020/1: must be at least a 4D address"},
    {"address 2:5020/1x", "2:5020/1x: the address cannot be parsed"},
    {"listen", "the syntax is incorrect for 'listen'"},
    {"listen *:no-such-service-qv", "no-such-service-qv: bad port number"},
    {"iport no-such-service-qv", "no-such-service-qv: bad port number"},
    {"oport 1 2", "1 argument(s) required"},
    {"inboundcase weird", "the syntax is incorrect for 'inboundcase'"},
    {"dont-send-empty maybe", "the syntax is incorrect for 'dont-send-empty'"},
    {"rename-style extension", "the syntax is incorrect for 'rename-style'"},
    {"overwrite", "the syntax is incorrect for 'overwrite'"},
    {"ftrans a", "2 argument(s) required"},
    {"flag @DIR@/flag", "the syntax is incorrect for 'flag'"},
    {"exec cmd", "the syntax is incorrect for 'exec'"},
    {"hide-aka 2:5020/1", "2 argument(s) required"},
    {"present-aka 2:5020/1@ *", "2:5020/1@: the address cannot be parsed"},
    {"share 2:5020/1", "the syntax is incorrect for 'share'"},
    {"share 2:5020/1 x:y", "x:y: the address cannot be parsed"},
    {"skip *.zip", "*.zip: expecting a number"},
    {"skip secure -", "expecting at least one filemask"},
    {"skip weird 10 *", "incorrect address type 'weird'"},
    {"skip 10k *", "10k: expecting a number"},
    {"skipmask", "expecting at least one filemask"},
    {"limit-rate 10q *", "syntax error near 'q'"},
    {"limit-rate 9999999999999M *", "9999999999999M: incorrect value"},
    {"limit-rate 99999999999999999999k *", "99999999999999999999k: incorrect value"},
    {"limit-rate 2147483648% *", "2147483648%: incorrect value"},
    {"limit-rate 10k/50% *", "syntax error near '/50%'"},
    {"limit-rate all 10k", "expecting at least one filemask"},
    {"check-pkthdr secure", "2 argument(s) required"},
    {"check-pkthdr a b", "1 argument(s) required"},
    {"zallow", "at least one mask expected"},
    {"zdeny", "at least one mask expected"},
    {"node", "missing node address"},
    {"node - host", "missing node address"},
    {"node bad:addr", "bad:addr: the address cannot be parsed"},
    {"node 2:5020/1 * pwd x", "x: incorrect flavour"},
    {"node 2:5020/1 * pwd \"\"", ": incorrect flavour"},
    {"node 2:5020/1 * \"\"", "empty password"},
    {"node 2:5020/1 a b c d e f", "too many argumets for `node' keyword"},
    {"node 2:5020/1 -foo", "-foo: unknown option for `node' keyword"},
    {"defnode a b c d e f", "too many argumets for `node' keyword"},
    {"node 2:5020/1 * - f @DIR@/nosuch", "Outbox for @DIR@/nosuch does not exist (link 2:5020/1@fidonet)"},
    {"node 2:5020/1 * - f @DIR@/OUT", "Outbox cannot point to outbound! (link 2:5020/1@fidonet)"},
    {"node 2:5020/1 * - f - @DIR@/nosuch", "Inbox for @DIR@/nosuch does not exist (link 2:5020/1@fidonet)"},
    {"sysname \"\x01\"\nbad-second-line", "bad-second-line: unknown keyword"},
};

}  // namespace

// ConfigTest is already a gtest fixture, so just the parameter interface is added; a second
// fixture base would make the class ambiguous. Each row runs as a test of its own, and a failing
// row does not hide the others.
class ConfigErrors : public ConfigTest, public ::testing::WithParamInterface<error_case> {};

// The directory OUT is made first because the row with @DIR@/OUT has to get as far as the
// comparison with the outbound. A directory that does not exist could be reported as missing
// instead, as in the row with @DIR@/nosuch.
TEST_P(ConfigErrors, ReportsMessageWithFileAndLine) {
    const error_case &ec = GetParam();
    // The outbox case compares case-insensitively against the outbound.
    std::filesystem::create_directories(path("OUT"));
    std::string report;
    config_set *c = load(std::string(base()) + ec.line + "\n", &report);
    EXPECT_EQ(c, nullptr);
    // The row follows the base text, so it is line BASE_LINES + 1. A line feed inside the row
    // moves the error one line further.
    int line = BASE_LINES + 1 + (strchr(ec.line, '\n') ? 1 : 0);
    // The message goes through subst() as well, so that @DIR@ in it becomes the same path as in
    // the configuration.
    expect_error(report, path("main.conf"), line, subst(ec.message));
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigErrors, ::testing::ValuesIn(error_cases));

// Each pass loads the base without one required keyword. Nothing is wrong with any single line
// then, so the error has to come from the final checks, and no line number is compared.
TEST_F(ConfigTest, MissingRequiredKeywords) {
    const struct {
        const char *drop;
        const char *message;
    } cases[] = {
        {"sysname", "'sysname' must be defined"},
        {"sysop", "'sysop' must be defined"},
        {"location", "'location' must be defined"},
        {"nodeinfo", "'nodeinfo' must be defined"},
        {"address", "your address should be defined"},
    };
    for (const auto &cs : cases) {
        std::string text;
        std::string b = base();
        // The walk needs base() to end in a line feed. Without one, find() would give npos, end +
        // 1 would wrap to 0 and the loop would start over.
        for (size_t start = 0, end; start < b.size(); start = end + 1) {
            end = b.find('\n', start);
            std::string line = b.substr(start, end - start);
            // A prefix test: a line is dropped when it begins with the keyword, whatever its value
            // is.
            if (line.rfind(cs.drop, 0) != 0)
                text += line + "\n";
        }
        std::string report;
        EXPECT_EQ(load(text, &report), nullptr) << cs.drop;
        EXPECT_NE(report.find(cs.message), std::string::npos) << report;
    }
    std::string report;
    // The address carries its domain here, so it can be read with no domain defined and the final
    // check is reached. The same address without "@fidonet" already fails on its own line, as the
    // next test shows.
    EXPECT_EQ(load("address 2:5020/1@fidonet\nsysname a\nsysop b\nlocation c\nnodeinfo d\n", &report),
              nullptr);
    EXPECT_NE(report.find("at least one domain should be defined"), std::string::npos) << report;
}

TEST_F(ConfigTest, AddressesBeforeDomainsAndNodesBeforeAddressesFailTheReading) {
    std::string report;
    // These texts do not start with the base, so their lines count from 1.
    EXPECT_EQ(load("address 2:5020/1\n", &report), nullptr);
    expect_error(report, path("main.conf"), 1, "at least one domain must be defined first");
    // Completing a node address needs this system's address: a reading
    // error, not the end of a running daemon.
    EXPECT_EQ(load("domain fidonet @DIR@/out 2\nnode 2:5020/1 host\n", &report), nullptr);
    expect_error(report, path("main.conf"), 2, "you should define your address right after domains");
}

TEST_F(ConfigTest, MainFileThatCannotBeOpened) {
    std::string report;
    EXPECT_EQ(load_file(path("nosuch.conf"), &report), nullptr);
    expect_error(report, "<command line>", 0, "cannot open " + path("nosuch.conf"));
    // A directory must be refused with its own reason, not read as an empty file.
    EXPECT_EQ(load_file(path("out"), &report), nullptr);
    expect_error(report, "<command line>", 0, "Is a directory");
}

TEST_F(ConfigTest, ErrorsNameTheIncludedFileThenTheIncludingOne) {
    write("inc.conf", "# included\ntimeout 0\n");
    std::string report;
    EXPECT_EQ(load(std::string(base()) + "include @DIR@/inc.conf\n", &report), nullptr);
    expect_error(report, path("inc.conf"), 2, "0: incorrect value");

    // The blank lines run up the line count of the included file. Once it ends, name and count
    // must go back to those of main.conf: the include is line BASE_LINES + 1 and the bad oblksize
    // the one after it.
    write("inc.conf", "timeout 2m\n\n\n\n\n\n\n\n\n\n\n\n");
    EXPECT_EQ(load(std::string(base()) + "include @DIR@/inc.conf\noblksize 1\n", &report), nullptr);
    expect_error(report, path("main.conf"), BASE_LINES + 2, "1: incorrect value");
    // The first report named inc.conf, so this also relies on load() replacing the old report and
    // not adding to it.
    EXPECT_EQ(report.find(path("inc.conf")), std::string::npos) << report;
}

TEST_F(ConfigTest, IncludesNestEightDeep) {
    // main -> inc1 -> ... -> inc8 is fine; one more level is refused.
    for (int i = 1; i <= 9; ++i)
        write("inc" + std::to_string(i) + ".conf",
              i < 9 ? "include " + path("inc" + std::to_string(i + 1) + ".conf") + "\n"
                    : "timeout 7m\n");
    // The loop made inc8 include inc9; this ends the chain at the eighth level instead. The
    // timeout of 8m, 480 seconds, proves that the deepest file was read.
    write("inc8.conf", "timeout 8m\n");
    config_holder ok(load(std::string(base()) + "include @DIR@/inc1.conf\n"));
    ASSERT_NE(ok.c, nullptr);
    EXPECT_EQ(ok->timeout, 480);
    // main.conf and inc1 to inc8 make nine files.
    EXPECT_EQ(ok->config_files.size(), 9u);

    // Now inc9 would be the ninth level. The error belongs to the file with the refused include,
    // inc8, and not to inc9, which is there and could be read.
    write("inc8.conf", "include " + path("inc9.conf") + "\n");
    std::string report;
    EXPECT_EQ(load(std::string(base()) + "include @DIR@/inc1.conf\n", &report), nullptr);
    expect_error(report, path("inc8.conf"), 1, "too many nested include commands");
}

TEST_F(ConfigTest, IncludeOfItselfStopsAtTheNestingLimit) {
    write("loop.conf", subst("# loops\ninclude @DIR@/loop.conf\n"));
    std::string report;
    EXPECT_EQ(load(std::string(base()) + "include @DIR@/loop.conf\n", &report), nullptr);
    expect_error(report, path("loop.conf"), 2, "too many nested include commands");
}

TEST_F(ConfigTest, IntervalSyntaxAndBounds) {
    // Parts add up, and a number without a unit means seconds: 1h30 is 3600 + 30 = 3630, while
    // 1h30m is 5400. 1d1h1m1s is 86400 + 3600 + 60 + 1 = 90061. Units may be in upper case. Both
    // ends of tzoff, 12h and -12h, are allowed; 13h is refused in the error table. For hold, an
    // empty word and "-" both count as 0.
    const struct {
        const char *keyword;
        const char *word;
        int seconds;
    } cases[] = {
        {"timeout", "2m", 120},      {"timeout", "1h30m", 5400},   {"timeout", "1h30", 3630},
        {"timeout", "90", 90},       {"timeout", "1d1h1m1s", 90061}, {"timeout", "1W", 604800},
        {"timeout", "2H5S", 7205},   {"tzoff", "-1h", -3600},      {"tzoff", "12h", 43200},
        {"tzoff", "-12h", -43200},   {"hold", "\"\"", 0},          {"hold", "-", 0},
        {"hold", "0", 0},            {"kill-old-bsy", "1s", 1},
    };
    for (const auto &cs : cases) {
        config_holder c(load(std::string(base()) + cs.keyword + " " + cs.word + "\n"));
        ASSERT_NE(c.c, nullptr) << cs.keyword << " " << cs.word;
        // The keyword's own table entry gives the member to look at, so the test needs no list of
        // fields. The search has no end check: a keyword used in the cases must be in
        // keyword_table.
        const keyword_entry *k = keyword_table;
        while (strcmp(k->keyword, cs.keyword))
            ++k;
        // The entry holds a pointer to member, applied here to the set just loaded.
        EXPECT_EQ(c.c->*(k->value), cs.seconds) << cs.keyword << " " << cs.word;
    }
}

// The base alone is loaded, so these are the values of keywords that it leaves out. A changed
// default in the keyword table has to be changed here too.
TEST_F(ConfigTest, DefaultsOfTheTable) {
    config_holder c(load(base()));
    ASSERT_NE(c.c, nullptr);
    // A fresh set starts with one reference.
    EXPECT_EQ(c->refcount, 1);
    EXPECT_EQ(c->loglevel, 4);
    EXPECT_EQ(c->conlog, 1);
    EXPECT_EQ(c->tzoff, -1);
    EXPECT_EQ(c->rescan_delay, 60);
    EXPECT_EQ(c->call_delay, 60);
    EXPECT_EQ(c->timeout, 300);
    EXPECT_EQ(c->oblksize, 4096);
    EXPECT_EQ(c->maxservers, 100);
    EXPECT_EQ(c->maxclients, 100);
    EXPECT_EQ(c->minfree, -1);
    EXPECT_EQ(c->minfree_nonsecure, -1);
    EXPECT_EQ(c->hold_skipped, 3600);
    EXPECT_EQ(c->zminsize, 1024);
    EXPECT_EQ(c->root_domain, "fidonet.net");
    // The port may be a service name or a number, so both are accepted; the later checks compare
    // with iport itself and hold either way.
    EXPECT_TRUE(c->iport == "quorx" || c->iport == "24554") << c->iport;
    EXPECT_EQ(c->oport, c->iport);
    // Some defaults are taken from other keywords: the nonsecure inbound from inbound, and oport
    // and the port of the listen entry from iport.
    EXPECT_EQ(c->inbound_nonsecure, c->inbound);
    // Without a listen line there is still one entry, with an empty host.
    ASSERT_EQ(c->listen.size(), 1u);
    EXPECT_EQ(c->listen[0].host, "");
    EXPECT_EQ(c->listen[0].port, c->iport);
    EXPECT_EQ(c->check_pkthdr_classes, 0);
}

TEST_F(ConfigTest, TextsAreCutPathsAreTrimmed) {
    std::string long_name(200, 'n');
    // The base has a sysname already, so this also shows that a later line replaces an earlier
    // one.
    config_holder c(load(std::string(base()) + "sysname " + long_name + "\n" +
                         "bindaddr " + std::string(60, 'b') + "\n" + "inbound @DIR@/in///\n" +
                         "temp-inbound @DIR@/in\n"));
    ASSERT_NE(c.c, nullptr);
    // Texts that are too long are shortened without an error: 200 characters become 119 for
    // sysname, and 60 become 41 for bindaddr. Paths are treated otherwise: one that is too long is
    // refused, see HugeEnvironmentValues.
    EXPECT_EQ(c->sysname, std::string(119, 'n'));
    EXPECT_EQ(c->bindaddr, std::string(41, 'b'));
    // All three trailing slashes are gone, not just one.
    EXPECT_EQ(c->inbound, path("in"));
}

TEST_F(ConfigTest, RunOptionsAdjustTheLoggingKeywords) {
    // The configuration sets conlog 2 and loglevel 3, and the first row leaves them alone. Quiet
    // turns conlog to 0 but keeps loglevel. One verbose raises both to 4 and switches printq and
    // percents on; two raise them to 6, and a third adds nothing. In the last row verbose wins
    // over quiet.
    const struct {
        int quiet, verbose;
        int printq, percents, conlog, loglevel;
    } cases[] = {
        {0, 0, 0, 0, 2, 3},
        {1, 0, 0, 0, 0, 3},
        {0, 1, 1, 1, 4, 4},
        {0, 2, 1, 1, 6, 6},
        {1, 3, 1, 1, 6, 6},
    };
    for (const auto &cs : cases) {
        // The options have to be set before load(), as they take effect while the configuration is
        // read.
        options.quiet = cs.quiet;
        options.verbose = cs.verbose;
        config_holder c(load(std::string(base()) + "conlog 2\nloglevel 3\n"));
        ASSERT_NE(c.c, nullptr);
        EXPECT_EQ(c->printq, cs.printq);
        EXPECT_EQ(c->percents, cs.percents);
        EXPECT_EQ(c->conlog, cs.conlog);
        EXPECT_EQ(c->loglevel, cs.loglevel);
    }
}

TEST_F(ConfigTest, TempInboundOnAnotherFileSystemIsRefused) {
    // /dev/shm (or /proc) is another device than the temporary directory
    // on almost every system; skip where it is not.
    struct stat a, b;
    const char *other = "/dev/shm";
    // Equal device numbers mean one file system, where none of the three errors below could come
    // up.
    if (stat(other, &a) != 0 || stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to test with";
    std::string report;
    // Inbound stays where the base puts it, and temp-inbound alone moves to the other device.
    EXPECT_EQ(load(std::string(base()) + "temp-inbound " + other + "\n", &report), nullptr);
    EXPECT_NE(report.find("Inbound and temp-inbound must be in the same partition"),
              std::string::npos)
        << report;
    // Now inbound moves along with temp-inbound, so the first check passes and the nonsecure
    // inbound, left behind, is the one to fail.
    EXPECT_EQ(load(std::string(base()) + "inbound " + other + "\ninbound-nonsecure @DIR@/in\n" +
                       "temp-inbound " + other + "\n",
                   &report),
              nullptr);
    EXPECT_NE(report.find("Unsecure-inbound and temp-inbound must be in the same partition"),
              std::string::npos)
        << report;
    // Both inbounds agree with temp-inbound here, and the inbox of the node is on the other
    // device. The "-" before it leaves the outbox unset.
    EXPECT_EQ(load(std::string(base()) + "temp-inbound @DIR@/in\nnode 2:5020/1 * - f - " + other +
                       "\n",
                   &report),
              nullptr);
    EXPECT_NE(report.find("Inbox and temp-inbound must be in the same partition (link 2:5020/1@fidonet)"),
              std::string::npos)
        << report;
}

// ---- Garbage ---------------------------------------------------------------

TEST_F(ConfigTest, LongLinesAreReadInPieces) {
    // The piece after the first 1024 characters is a line of its own.
    std::string report;
    // The line has 1502 characters. The first piece takes "# " and 1022 of the x, which leaves
    // 1500 - 1022 = 478 for the second. That one no longer begins with "#", so it is read as a
    // keyword.
    std::string comment = "# " + std::string(1500, 'x');
    EXPECT_EQ(load(std::string(base()) + comment + "\n", &report), nullptr);
    // Each piece counts as a line, hence BASE_LINES + 2 although the text has one line feed there.
    expect_error(report, path("main.conf"), BASE_LINES + 2, std::string(478, 'x') + ": unknown keyword");

    // Exactly 1024 characters and its line feed are one line.
    std::string exact = "# " + std::string(1022, 'y');
    config_holder c(load(std::string(base()) + exact + "\ntimeout 0\n", &report));
    EXPECT_EQ(c.c, nullptr);
    // If the line feed were left over as a piece of its own, the bad timeout would be reported one
    // line later.
    expect_error(report, path("main.conf"), BASE_LINES + 2, "0: incorrect value");
}

TEST_F(ConfigTest, NulByteIsAnError) {
    std::string text = std::string(base()) + "sysname abc";
    // The NUL is added as a single character, because a literal holding it would end there when
    // turned into a string.
    text += '\0';
    text += "def\n";
    write("main.conf", subst(text));
    std::string report;
    EXPECT_EQ(load_file(path("main.conf"), &report), nullptr);
    // The NUL is reported on its line; sysname is not quietly shortened to "abc".
    expect_error(report, path("main.conf"), BASE_LINES + 1, "NUL byte");
}

TEST_F(ConfigTest, WordsBeyondSixtyFourAreDroppedWithAWarning) {
    // The keyword counts as a word, so 64 words are nolog and m1 to m63. With 200 words, m64 to
    // m199 are dropped, and the list ends up the same.
    for (int words : {64, 200}) {
        std::string line = "nolog";
        for (int i = 1; i < words; ++i)
            line += " m" + std::to_string(i);
        std::string report;
        config_holder c(load(std::string(base()) + line + "\n", &report));
        ASSERT_NE(c.c, nullptr) << words;
        ASSERT_EQ(c->nolog.size(), 63u);
        EXPECT_EQ(c->nolog.back(), "m63");
        // The warning is printed under the same header as an error, so the helper fits, but the
        // configuration is loaded all the same.
        expect_error(report, path("main.conf"), BASE_LINES + 1,
                     "warning: more then 64 words on line will be ignored");
    }
    std::string report;
    std::string line = "nolog";
    // This makes 63 words, nolog and m1 to m62, the longest line that gives no warning.
    for (int i = 1; i < 63; ++i)
        line += " m" + std::to_string(i);
    config_holder c(load(std::string(base()) + line + "\n", &report));
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(report.find("more then"), std::string::npos);
}

TEST_F(ConfigTest, HugeEnvironmentValues) {
    // Far longer than the 1024 characters read at once from a file: the limit on a line does not
    // apply to what a variable expands to.
    std::string big(10240, 'v');
    setenv("QUORV_TEST_BIG", big.c_str(), 1);
    std::string report;
    // The second use spells the name in lower case, so the variable is found whatever the case of
    // its letters.
    config_holder c(load(std::string(base()) + "sysname %QUORV_TEST_BIG%\nnolog %quorv_test_big%\n"));
    ASSERT_NE(c.c, nullptr);
    // The same value is cut for sysname and kept whole in nolog, so the limit belongs to the
    // keyword and not to the expansion.
    EXPECT_EQ(c->sysname, std::string(119, 'v'));
    ASSERT_EQ(c->nolog.size(), 1u);
    EXPECT_EQ(c->nolog[0], big);
    // A path that long would name another file once cut: refused.
    EXPECT_EQ(load(std::string(base()) + "log %QUORV_TEST_BIG%\n", &report), nullptr);
    expect_error(report, path("main.conf"), BASE_LINES + 1, "path too long");
    EXPECT_EQ(load(std::string(base()) + "inbound /%QUORV_TEST_BIG%\n", &report), nullptr);
    expect_error(report, path("main.conf"), BASE_LINES + 1, "path too long");
    // The environment is shared by the whole process, so the variable would stay visible to later
    // tests.
    unsetenv("QUORV_TEST_BIG");
}

TEST_F(ConfigTest, BinaryJunkEverywhere) {
    // Bytes of every value, NUL excepted, as a configuration line: an
    // unknown keyword, not a crash.
    std::string junk;
    // The line feed is left out because it would split the junk into two lines. The other 254
    // bytes fit into one piece, so one line number is enough for the check.
    for (int i = 1; i < 256; ++i)
        if (i != '\n')
            junk += static_cast<char>(i);
    std::string report;
    EXPECT_EQ(load(std::string(base()) + junk + "\n", &report), nullptr);
    EXPECT_NE(report.find(path("main.conf") + ": line 8: error in configuration files"),
              std::string::npos);
}
