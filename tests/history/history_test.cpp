// History records, byte for byte.
#include "events/history.h"
#include "config/config.h"
#include "config/node.h"
#include "core/addr.h"
#include "core/util.h"
#include "session/session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Two lowercase digits a byte, high half first: 0x4b gives "4b". Multi-byte numbers therefore
// appear in the expected strings in the order they are stored.
std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// n counts bytes, not digits: zeros(9) is 18 characters.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }

fido_addr addr(int zone, int net, int node, int point, const char *domain)
{
    fido_addr a;
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    // strncpy stops one short of the field and adds no terminator to a text that fills it, so a
    // long domain relies on the last byte of a fresh fido_addr being zero.
    std::strncpy(a.domain, domain, sizeof a.domain - 1);
    return a;
}

// A record is 28 bytes, numbers low byte first: zone, net, node and point in 16 bits each, then
// start, duration, bytes received and bytes sent in 32 bits each, one byte each for files received
// and sent, and 16 bits of flags. Net 5020 is 0x139c and so reads "9c13". The flags are 1 for a
// good outgoing call and 2 for a good incoming one; a failure gives 3 in either direction. The
// address comes from the called node when no remote address is known, and is all zero when there
// is neither.
TEST(History, BinaryLogRecords)
{
    fido_addr called = addr(2, 5020, 1, 0, "fidonet");
    fido_addr remote = addr(2, 5020, 1, 0, "fidonet");
    // 65537 is 0x10001, so the record keeps net 1, written "0100".
    fido_addr point = addr(21, 65535 + 2, 7, 3, "");
    struct {
        const char *name;
        int failed;
        history_facts f;
        const char *want;
    } cases[] = {
        {"outgoing success", 0,
         {1, &called, &remote, 1600000000, 1600000075, 75, 0x100000005ull, 1234, 257, 3, "", ""},
         // 2:5020/1.0, start, 75 s, rcvd mod 2^32, sent, files mod 256, flags 1
         "02009c1301000000" "00105e5f" "4b000000" "05000000" "d2040000" "01" "03" "0100"},
        {"outgoing failure", 1,
         {1, &called, nullptr, 1600000000, 1600000001, 1, 0, 0, 0, 0, "", ""},
         "02009c1301000000" "00105e5f" "01000000" "00000000" "00000000" "00" "00" "0300"},
        {"incoming success", 0,
         {0, nullptr, &point, 0x01020304, 0x01020404, 256, 1, 2, 1, 2, "", ""},
         // net above 16 bits keeps its low 16 bits
         "1500010007000300" "04030201" "00010000" "01000000" "02000000" "01" "02" "0200"},
        {"incoming failure before any address", 1,
         {0, nullptr, nullptr, 1600000000, 1600000010, 10, 0, 0, 0, 0, "", ""},
         "0000000000000000" "00105e5f" "0a000000" "00000000" "00000000" "00" "00" "0300"},
    };
    for (const auto &c : cases) {
        unsigned char rec[BINLOG_RECORD_SIZE];
        // Filled with a value other than zero, so that a byte the function fails to write shows up
        // as "ee" instead of passing for a zero field.
        std::memset(rec, 0xEE, sizeof rec);
        history_binlog_record(rec, c.failed, c.f);
        EXPECT_EQ(hex(rec, sizeof rec), c.want) << c.name;
    }
}

// Unlike the binary log, this record holds the end time instead of the duration: start 1600000000
// plus 75 s ends in "4b105e5f". After the 8 address bytes come 16 for the domain, the two times,
// 32 for the system name, 40 for the location, bytes received and sent, and four zero bytes. Each
// text is padded with zeros and keeps at least one as its terminator.
TEST(History, InOutRecords)
{
    fido_addr remote = addr(2, 5020, 1, 0, "fidonet");
    // 23 characters, of which the 16-byte domain field keeps 15 and a NUL.
    fido_addr long_domain = addr(1, 2, 3, 4, "averyveryverylongdomain");
    // The 32-byte system name field keeps the first 31 of these.
    const std::string sys40 = "0123456789012345678901234567890123456789";
    const std::string loc39 = "Moscow, Russia, somewhere near the river";  // 40: cut to 39
    struct {
        const char *name;
        history_facts f;
        std::string want;
    } cases[] = {
        {"outgoing success",
         {1, &remote, &remote, 1600000000, 1600000075, 75, 0x100000005ull, 1234, 1, 1,
          "Test Station", "Moscow"},
         "02009c1301000000" + hex((const unsigned char *)"fidonet", 7) + zeros(9) +
             "00105e5f" "4b105e5f" +
             hex((const unsigned char *)"Test Station", 12) + zeros(20) +
             hex((const unsigned char *)"Moscow", 6) + zeros(34) +
             "05000000" "d2040000" "00000000"},
        {"40-character system name and long texts",
         {0, nullptr, &long_domain, 1, 2, 1, 0, 0, 0, 0, sys40, loc39},
         "0100020003000400" + hex((const unsigned char *)"averyveryverylo", 15) + "00" +
             "01000000" "02000000" +
             hex((const unsigned char *)sys40.data(), 31) + "00" +
             hex((const unsigned char *)loc39.data(), 39) + "00" +
             "00000000" "00000000" "00000000"},
        {"text with a NUL inside stops there",
         {0, nullptr, &remote, 0, 0, 0, 0, 0, 0, 0, std::string_view("ab\0cd", 5), ""},
         "02009c1301000000" + hex((const unsigned char *)"fidonet", 7) + zeros(9) +
             zeros(8) + "6162" + zeros(30) + zeros(40) + zeros(12)},
    };
    for (const auto &c : cases) {
        unsigned char rec[HISTORY_RECORD_SIZE];
        std::memset(rec, 0xEE, sizeof rec);
        history_inout_record(rec, c.f);
        EXPECT_EQ(hex(rec, sizeof rec), c.want) << c.name;
    }
}

// The files a whole session leaves behind.
class HistoryFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quorv-history-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg.binlog = dir + "/binlog";
        cfg.fdinhist = dir + "/in.hist";
        cfg.fdouthist = dir + "/out.hist";
        // One hour, so that a time stored without the offset differs from the expected one.
        cfg.tzoff = 3600;
    }
    void TearDown() override
    {
        // rmdir removes only empty directories, so the files and "/sub" go before dir. Not every
        // test makes all of them; the failed calls are ignored.
        for (const char *f : {"/binlog", "/in.hist", "/out.hist"})
            unlink((dir + f).c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }
    // A missing file reads as an empty vector, so tests that must tell the two apart use exists().
    std::vector<unsigned char> read(const std::string &name)
    {
        std::ifstream in(dir + name, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string &name)
    {
        struct stat st;
        return stat((dir + name).c_str(), &st) == 0;
    }
    static uint32_t le32(const std::vector<unsigned char> &v, size_t off)
    {
        // No bounds check: the caller makes sure that off + 4 bytes are there. The top byte is
        // cast before the shift because 0x80 or more shifted by 24 does not fit an int.
        return v[off] | v[off + 1] << 8 | v[off + 2] << 16 | uint32_t(v[off + 3]) << 24;
    }

    std::string dir;
    config_set cfg;
};

TEST_F(HistoryFiles, OutgoingSuccessGoesToBinlogAndOutgoingHistory)
{
    node_entry node;
    node.addr = addr(2, 5020, 1, 0, "fidonet");
    session_state s;
    // Having a called node makes the session an outgoing one; the tests that leave it unset get
    // incoming records.
    s.called_node = &node;
    s.remote_akas.push_back(addr(2, 5020, 1, 0, "fidonet"));
    s.remote_aka_count = 1;
    // Set 100 s back to give a known least duration. The checks below use "at least", as the clock
    // may move on before the record is written.
    s.start_time = corrected_time() - 100;
    s.bytes_sent = 1234;
    s.files_sent = 2;
    s.remote_sysname = "Test Station";

    write_histories(0, &s, &cfg);
    write_histories(0, &s, &cfg);  // appends, never rewrites

    std::vector<unsigned char> bin = read("/binlog");
    // ASSERT and not EXPECT, since the lines below index into the vector and must not run on a
    // short one.
    ASSERT_EQ(bin.size(), 2 * BINLOG_RECORD_SIZE);
    EXPECT_EQ(hex(bin.data(), 8), "02009c1301000000");
    EXPECT_EQ(le32(bin, 8), uint32_t(s.start_time + 3600));  // local time from tzoff
    EXPECT_GE(le32(bin, 12), 100u);
    EXPECT_EQ(le32(bin, 20), 1234u);
    EXPECT_EQ(bin[25], 2);
    EXPECT_EQ(hex(bin.data() + 26, 2), "0100");

    std::vector<unsigned char> out = read("/out.hist");
    ASSERT_EQ(out.size(), 2 * HISTORY_RECORD_SIZE);
    EXPECT_EQ(le32(out, 24), uint32_t(s.start_time + 3600));
    // Offset 28 holds the end time here, while offset 12 of the binary log holds a duration.
    EXPECT_GE(le32(out, 28), le32(out, 24) + 100);
    EXPECT_STREQ(reinterpret_cast<const char *>(out.data() + 32), "Test Station");
    EXPECT_FALSE(exists("/in.hist"));
}

// With the failure argument set and no remote address, the binary log still gets its record, with
// a zero address, but neither history file is created.
TEST_F(HistoryFiles, IncomingFailureBeforeAnyAddress)
{
    session_state s;
    s.start_time = corrected_time();
    write_histories(1, &s, &cfg);
    std::vector<unsigned char> bin = read("/binlog");
    ASSERT_EQ(bin.size(), BINLOG_RECORD_SIZE);
    EXPECT_EQ(hex(bin.data(), 8), "0000000000000000");
    EXPECT_EQ(hex(bin.data() + 26, 2), "0300");
    EXPECT_FALSE(exists("/in.hist"));
    EXPECT_FALSE(exists("/out.hist"));
}

TEST_F(HistoryFiles, UnsetOrUnopenableFilesAreSkipped)
{
    session_state s;
    s.remote_akas.push_back(addr(2, 5020, 1, 0, ""));
    s.remote_aka_count = 1;
    // The binary log path is a directory: reported and skipped, the
    // history record is still written.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    cfg.binlog = dir + "/sub";
    write_histories(0, &s, &cfg);
    EXPECT_EQ(read("/in.hist").size(), HISTORY_RECORD_SIZE);

    cfg.binlog.clear();
    cfg.fdinhist.clear();
    // Both paths are now empty, so this call must add nothing: "/in.hist" still holds the single
    // record of the first call.
    write_histories(0, &s, &cfg);
    EXPECT_FALSE(exists("/binlog"));
    EXPECT_EQ(read("/in.hist").size(), HISTORY_RECORD_SIZE);
    EXPECT_FALSE(exists("/out.hist"));
}

} // namespace
