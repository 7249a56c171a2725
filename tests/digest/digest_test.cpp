// Digest, keyed digest, challenge texts and the stream cipher.
#include "session/digest.h"
#include "session/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the digest, challenge and cipher functions against fixed answers and against each other,
// with hex and unhex turning bytes into text so that expected values can be plain literals.
// Enciphering and deciphering work in place and move the crypt_keys state forward. Cipher tests
// therefore set up keys anew before each pass that must start at the beginning of the stream, and
// keep the same keys between the pieces of one pass.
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

// Reads two digits per byte and drops an odd digit at the end: "abc" gives the single byte 0xab.
std::vector<unsigned char> unhex(const std::string &s)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
    return v;
}

std::string md5_hex(const std::string &s)
{
    unsigned char d[16];
    md5_digest(s.data(), s.size(), d);
    return hex(d, 16);
}

TEST(Md5, PublishedVectors)
{
    const struct { const char *in, *out; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5_hex(c.in), c.out) << '"' << c.in << '"';
}

// The final-block rule depends on how full the last block is: lengths around
// 55, 56, 63 and 64 bytes, fed in pieces of every size, must agree with the
// one-shot digest of known values.
TEST(Md5, BlockBoundariesAndPiecewiseUpdates)
{
    // Padding needs one marker byte and an eight-byte length, so 55 bytes still fit in one 64-byte
    // block (55 + 1 + 8), while 56 spill into a second.
    const struct { size_t len; const char *out; } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
        {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto &c : cases) {
        std::string data(c.len, 'a');
        EXPECT_EQ(md5_hex(data), c.out) << c.len;
        // Pieces that do not divide the block size make an update straddle a block edge: 65 bytes
        // in pieces of 63 arrive as 63 and 2, and the second update fills the block and starts the
        // next.
        for (size_t piece : {1, 3, 63, 64, 65}) {
            md5_context ctx;
            md5_start(&ctx);
            for (size_t off = 0; off < data.size(); off += piece)
                md5_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
            unsigned char d[16];
            md5_finish(&ctx, d);
            EXPECT_EQ(hex(d, 16), c.out) << c.len << " in pieces of " << piece;
        }
    }
}

TEST(HmacMd5, PublishedVectors)
{
    const struct { std::string key, data; const char *out; } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
                     "\x11\x12\x13\x14\x15\x16\x17\x18\x19"),
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // A key of exactly one block is used as it is, not digested.
        {std::string(64, 'k'), "x", "f38420ee2e6c7cd5d9977bffba49d984"},
    };
    for (const auto &c : cases) {
        unsigned char d[16];
        // The data goes before the key here, the reverse of the table's order. Both are a pointer
        // and a size, so swapped arguments would still compile and only give wrong digests.
        hmac_md5(c.data.data(), c.data.size(), c.key.data(), c.key.size(), d);
        EXPECT_EQ(hex(d, 16), c.out) << c.data;
    }
}

TEST(Cram, MailExampleDigest)
{
    const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    // Building from the iterators leaves out the terminating null, which would otherwise be
    // digested too. The angle brackets are part of the challenge.
    cram_challenge_t ch(std::vector<unsigned char>(challenge.begin(), challenge.end()));
    EXPECT_EQ(cram_digest("tanstaaftanstaaf", ch), "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890");
}

TEST(Cram, DigestNeedsPasswordAndChallenge)
{
    cram_challenge_t ch(std::vector<unsigned char>{1, 2, 3});
    // A missing password or challenge is reported as an empty string, which cannot be mistaken for
    // a digest because a real one starts with the prefix.
    EXPECT_EQ(cram_digest(nullptr, ch), "");
    EXPECT_EQ(cram_digest("pw", std::nullopt), "");
    // An empty challenge is a challenge: the digest is HMAC of nothing.
    std::string empty = cram_digest("pw", cram_challenge_t(std::vector<unsigned char>{}));
    // Nine characters of prefix and 32 hex digits make 41.
    EXPECT_EQ(empty.size(), 41u);
    EXPECT_EQ(empty.rfind("CRAM-MD5-", 0), 0u);
}

TEST(Cram, Format)
{
    unsigned char b[16];
    for (int i = 0; i < 16; i++)
        b[i] = (unsigned char)i;
    char out[9 + 32 + 1];
    // Filling the buffer first proves that the terminating null is written by cram_format and is
    // not a leftover zero.
    std::memset(out, 'x', sizeof out);
    cram_format(out, 16, b);
    EXPECT_STREQ(out, "CRAM-MD5-009e604a6e419cd6a010ed980eea3d8a");
    unsigned char hi[] = {0xAB, 0xFF, 0x10};
    // This overload takes the bytes first and returns a string. Upper or lower case in the source
    // makes no difference, as digits come out in lower case, and no bytes give the bare prefix.
    EXPECT_EQ(cram_format(hi, 3), "CRAM-MD5-abff10");
    EXPECT_EQ(cram_format(hi, 0), "CRAM-MD5-");
}

TEST(Cram, ParseChallenge)
{
    const std::string h200(200, 'a');
    // A challenge counts as present once something follows the dash, even if it holds no hex
    // digit: "xyz" is present with zero bytes, while the bare prefix is absent. Digits are taken
    // in pairs up to the first other character, so "abc" gives ab. CRAM and MD5 may have text
    // around them but must come in that order. The last literal is split because a null escape
    // directly followed by 34 would be read as one octal character.
    const struct { std::string text; bool present; const char *bytes; } cases[] = {
        {"CRAM-MD5-0A1b", true, "0a1b"},
        {"CRAM-MD5-abc", true, "ab"},
        {"CRAM-MD5-", false, ""},
        {"CRAM-MD5-xyz", true, ""},
        {"CRAM-SHA1-ff", false, ""},
        {"CRAM", false, ""},
        {"MD5-CRAM-ff", false, ""},
        {"CRAM-MD5", false, ""},
        {"xCRAM-xMD5x-00ff11 tail", true, "00ff11"},
        {"CRAM-MD5-" + h200, true, nullptr},  // only the first 128 digits count
        {std::string("CRAM-MD5-12\0" "34", 15), true, "12"},
    };
    for (const auto &c : cases) {
        cram_challenge_t got = cram_parse_challenge(c.text);
        ASSERT_EQ(got.has_value(), c.present) << c.text;
        // An absent challenge has no value to look at, so the byte checks below must not be
        // reached.
        if (!c.present)
            continue;
        // A null expectation marks the row with 200 digits, of which 128 are used, giving 64 bytes
        // of 0xaa.
        if (c.bytes)
            EXPECT_EQ(hex(got->data(), got->size()), c.bytes) << c.text;
        else
            EXPECT_EQ(*got, std::vector<unsigned char>(64, 0xaa));
    }
}

TEST(Cram, ParsedChallengeRoundTripsThroughFormat)
{
    std::vector<unsigned char> b = unhex("00112233445566778899aabbccddeeff");
    cram_challenge_t got = cram_parse_challenge(cram_format(b.data(), b.size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, b);
}

TEST(Cram, MadeChallengesDifferAndHaveSixteenBytes)
{
    unsigned char state[64] = {};
    cram_challenge_t a = cram_make_challenge_from(state, sizeof state, "", 0);
    cram_challenge_t b = cram_make_challenge_from(state, sizeof state, "", 0);
    cram_challenge_t c = cram_make_challenge_from(state, sizeof state, "host.example", 0);
    // The optionals must hold values before they are dereferenced below. The one made with a host
    // name is checked for its length only.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->size(), 16u);
    EXPECT_EQ(c->size(), 16u);
    // Same inputs in the same second must still give different challenges.
    EXPECT_NE(*a, *b);
}

TEST(Cram, ChallengeOfASession)
{
    session_state s;
    s.peer_host = "peer.example";
    s.accept_random = 12345;
    cram_challenge_t a = cram_make_challenge(&s);
    cram_challenge_t b = cram_make_challenge(&s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16u);
    EXPECT_NE(*a, *b);
    // What goes on the wire is the 41-character text.
    EXPECT_EQ(cram_format(a->data(), a->size()).size(), 41u);
}

// Known answers from an independent implementation of the same cipher.
TEST(Cipher, KnownAnswers)
{
    const struct { const char *key, *cipher, *plain; } cases[] = {
        {"secret", "009e604a6e419cd6a010ed980eea3d8a", "c8f39fe4234ff7a125c58a96c2119bfe"},
        {"-", "48656c6c6f2c20776f726c64210a", "deef94f66c39dc6a03443b5aa92f"},
    };
    for (const auto &c : cases) {
        crypt_keys k;
        crypt_init_keys(&k, c.key);
        std::vector<unsigned char> buf = unhex(c.cipher);
        crypt_decode(buf.data(), buf.size(), &k);
        EXPECT_EQ(hex(buf.data(), buf.size()), c.plain) << c.key;
        // Deciphering has moved the keys on, so they are set up again before the recovered text is
        // enciphered back in the same buffer.
        crypt_init_keys(&k, c.key);
        crypt_encode(buf.data(), buf.size(), &k);
        EXPECT_EQ(hex(buf.data(), buf.size()), c.cipher) << c.key;
    }
}

// The stream is continuous: enciphering in arbitrary pieces must give the
// same bytes as one piece, and deciphering in other pieces must undo it.
TEST(Cipher, ContinuousStreamInPieces)
{
    std::vector<unsigned char> plain(5000);
    // The shifted term changes the pattern every 128 bytes, so that it does not simply repeat
    // every 256: at i = 128 the sum is 16769, which is stored as 129 instead of 128.
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (unsigned char)(i * 131 + (i >> 7));
    crypt_keys k;
    crypt_init_keys(&k, "password");
    std::vector<unsigned char> whole = plain;
    crypt_encode(whole.data(), whole.size(), &k);
    // Without this check, a cipher that changed nothing would pass the comparisons below.
    EXPECT_NE(whole, plain);

    crypt_init_keys(&k, "password");
    std::vector<unsigned char> pieces = plain;
    // The offset moves by the old step before the next step is worked out, so no byte is skipped
    // or done twice. The steps run 1, 4, 13, 40, 121, 364, 62, and the last piece is cut to what
    // remains.
    for (size_t off = 0, step = 1; off < pieces.size(); off += step, step = step * 3 % 1031 + 1)
        crypt_encode(pieces.data() + off, std::min(step, pieces.size() - off), &k);
    EXPECT_EQ(pieces, whole);

    crypt_init_keys(&k, "password");
    // Steps of 7, 36, 181, 906, 543 put the cuts in other places than the enciphering did, so
    // neither side can depend on the other's piece sizes.
    for (size_t off = 0, step = 7; off < pieces.size(); off += step, step = step * 5 % 997 + 1)
        crypt_decode(pieces.data() + off, std::min(step, pieces.size() - off), &k);
    EXPECT_EQ(pieces, plain);
}

// The buffer loops against the cipher written out one byte at a time from
// the key update: same bytes over a long stream, and the same keys after
// it, so a session carries on correctly from one frame to the next.
TEST(Cipher, BufferLoopsMatchByteDefinition)
{
    // Derives the stream byte from the low 16 bits of the third key word without changing the
    // keys. If those bits are 0x0100, t is 258, the product 258 * 259 is 66822, and shifting by 8
    // gives 261, whose low byte is 5. The largest product still fits in 32 unsigned bits.
    auto stream_byte = [](const crypt_keys &k) {
        uint32_t t = (k.key[2] & 0xFFFF) | 2;
        return (unsigned char)((t * (t ^ 1)) >> 8);
    };
    std::vector<unsigned char> plain(70000);
    // A fixed seed makes the data the same on each run. It must not be zero, because the shifts
    // and exclusive-ors below would then produce nothing but zeros.
    uint32_t x = 2463534242u;
    for (auto &b : plain) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = (unsigned char)x;
    }
    for (const char *pw : {"-", "a much longer session password 0123456789"}) {
        crypt_keys ref, k;
        crypt_init_keys(&ref, pw);
        std::vector<unsigned char> expect = plain;
        for (auto &b : expect) {
            // The order of these three steps defines the cipher. The stream byte comes from the
            // keys as they were before this byte, and the update takes the plain byte, so it has
            // to run before b is overwritten with the enciphered one.
            unsigned char s = stream_byte(ref);
            crypt_update_keys(&ref, b);
            b ^= s;
        }
        crypt_init_keys(&k, pw);
        std::vector<unsigned char> buf = plain;
        crypt_encode(buf.data(), buf.size(), &k);
        EXPECT_EQ(buf, expect) << pw;
        EXPECT_EQ(std::vector<uint32_t>(k.key, k.key + 3), std::vector<uint32_t>(ref.key, ref.key + 3)) << pw;
        crypt_init_keys(&k, pw);
        crypt_decode(buf.data(), buf.size(), &k);
        EXPECT_EQ(buf, plain) << pw;
        // Deciphering must feed the recovered plain bytes, not the received ones, into the key
        // update; only then does it end with the same keys as enciphering.
        EXPECT_EQ(std::vector<uint32_t>(k.key, k.key + 3), std::vector<uint32_t>(ref.key, ref.key + 3)) << pw;
    }
}

TEST(Cipher, SessionKeysPairUpAcrossSides)
{
    for (const char *pw : {"secret", "-", "a much longer password of forty chars!!"}) {
        crypt_keys caller_tx, caller_rx, answer_tx, answer_rx;
        // The last argument tells the calling side from the answering side. What one side sends
        // with its tx keys the other must read with its rx keys, so caller_tx pairs with answer_rx
        // and answer_tx with caller_rx.
        crypt_session_keys(&caller_tx, &caller_rx, pw, true);
        crypt_session_keys(&answer_tx, &answer_rx, pw, false);

        // The literal is split before the 2 because a hex escape takes in as many digits as
        // follow, and would swallow it.
        std::string msg = "\x80\x05" "\x01" "2:5020/1";
        std::vector<unsigned char> a(msg.begin(), msg.end()), b = a;
        crypt_encode(a.data(), a.size(), &caller_tx);
        crypt_decode(a.data(), a.size(), &answer_rx);
        EXPECT_EQ(std::string(a.begin(), a.end()), msg) << pw;
        crypt_encode(b.data(), b.size(), &answer_tx);
        // Keeps the answering side's enciphered bytes, since the next call deciphers b in place.
        std::vector<unsigned char> wire = b;
        crypt_decode(b.data(), b.size(), &caller_rx);
        EXPECT_EQ(std::string(b.begin(), b.end()), msg) << pw;

        // The two directions use different streams.
        crypt_keys t1, r1;
        // caller_tx has already moved past one message, so fresh keys are needed to compare both
        // directions from the start of their streams.
        crypt_session_keys(&t1, &r1, pw, true);
        std::vector<unsigned char> c(msg.begin(), msg.end());
        crypt_encode(c.data(), c.size(), &t1);
        EXPECT_NE(c, wire) << pw;
    }
    // Without a password both sides key as "-".
    crypt_keys t1, r1, t2, r2;
    crypt_session_keys(&t1, &r1, nullptr, true);
    crypt_session_keys(&t2, &r2, "-", true);
    // This compares the raw bytes of the whole structure, so it holds only while
    // crypt_session_keys sets all of them; a member left unset would make the result depend on
    // stack contents.
    EXPECT_EQ(std::memcmp(&t1, &t2, sizeof t1), 0);
    EXPECT_EQ(std::memcmp(&r1, &r2, sizeof r1), 0);
}

} // namespace
