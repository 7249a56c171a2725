// NTLM messages and responses, and the base64 they travel in.
#include "net/ntlm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/base64.h"

namespace {

std::string hex(const std::uint8_t *p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // The high nibble goes first, so the text reads in byte order and 0x1f gives "1f".
  for (std::size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Reads a little-endian field: bytes 01 02 give 0x0201. Neither reader checks bounds, so callers
// assert the message size first.
unsigned get16(const std::vector<std::uint8_t> &m, std::size_t at) { return m[at] | m[at + 1] << 8; }
std::uint32_t get32(const std::vector<std::uint8_t> &m, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more would
  // otherwise reach the sign bit of an int.
  return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | std::uint32_t(m[at + 3]) << 24;
}

const std::uint8_t challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A CHALLENGE message as a proxy sends it: only bytes 24..31 matter.
std::string challenge_message() {
  std::string m(48, '\0');
  // Eight bytes take in the literal's terminating zero, which is part of the signature.
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 2;
  std::memcpy(m.data() + 24, challenge, 8);
  return base64_encode(m);
}

TEST(Base64, Rfc4648Vectors) {
  struct {
    const char *plain, *encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto &c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto d = base64_decode(c.encoded);
    EXPECT_EQ(std::string(d.begin(), d.end()), c.plain) << c.encoded;
  }
  // Every byte value goes through once, including zero and those above 127, which a signed char
  // would make negative. 256 is 85 * 3 + 1, so the encoded text also ends in padding.
  std::string all;
  for (int i = 0; i < 256; i++)
    all += char(i);
  auto d = base64_decode(base64_encode(all));
  EXPECT_EQ(std::string(d.begin(), d.end()), all);
}

TEST(Base64, DecodeStopsAtFirstForeignCharacter) {
  struct {
    const char *text, *plain;
  } cases[] = {{"Zm9vYmFy\r\nXXXX", "foobar"}, {"Zm9v YmFy", "foo"}, {"Zm8=Zm9v", "fo"},
               {"!!!!", ""},                   {"Zg", "f"},          {"Z", ""}};
  // Padding ends the text like any foreign character, so "Zm8=Zm9v" gives only "fo". Missing
  // padding is accepted: "Zg" holds 12 bits, enough for one byte, while "Z" holds 6 and gives
  // nothing.
  for (auto &c : cases) {
    auto d = base64_decode(c.text);
    EXPECT_EQ(std::string(d.begin(), d.end()), c.plain) << c.text;
  }
}

TEST(Ntlm, PublishedVersion1Vectors) {
  std::uint8_t hash[21], resp[24];
  ntlm_lm_hash("Password", hash);
  // The hash proper is 16 bytes; the five zero bytes after it fill the 21 that ntlm_response takes
  // as three 7-byte DES keys.
  EXPECT_EQ(hex(hash, 21), "e52cac67419a9a224a3b108f3fa6cb6d0000000000");
  ntlm_response(hash, challenge, resp);
  EXPECT_EQ(hex(resp, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  ntlm_nt_hash("Password", hash);
  EXPECT_EQ(hex(hash, 21), "a4f49c406510bdcab6824ee7c30fd8520000000000");
  ntlm_response(hash, challenge, resp);
  EXPECT_EQ(hex(resp, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

  // Empty password: the well-known hashes of nothing.
  ntlm_lm_hash("", hash);
  // The same eight bytes appear twice because LM hashes each 7-character half on its own, and both
  // halves are empty here.
  EXPECT_EQ(hex(hash, 16), "aad3b435b51404eeaad3b435b51404ee");
  ntlm_nt_hash("", hash);
  EXPECT_EQ(hex(hash, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(Ntlm, LongPasswordCutForLmOnly) {
  std::uint8_t a[21], b[21];
  // LM ignores case and reads 14 characters, so "op" is dropped and both calls hash the same text.
  // The NT hash below covers the full password and must differ.
  ntlm_lm_hash("abcdefghijklmnop", a);
  ntlm_lm_hash("ABCDEFGHIJKLMN", b);
  EXPECT_EQ(hex(a, 21), hex(b, 21));
  ntlm_nt_hash("abcdefghijklmnop", a);
  ntlm_nt_hash("abcdefghijklmn", b);
  EXPECT_NE(hex(a, 21), hex(b, 21));
}

TEST(Ntlm, SplitAtLastThreeSlashes) {
  ntlm_credentials c;
  ASSERT_EQ(ntlm_split("dom/user/Password/host/DOMAIN", &c), 3);
  EXPECT_EQ(c.user, "dom/user");
  EXPECT_EQ(c.password, "Password");
  EXPECT_EQ(c.host, "host");
  EXPECT_EQ(c.domain, "DOMAIN");
  // The same struct is filled again, so the empty password and domain also show that the earlier
  // values are overwritten.
  ASSERT_EQ(ntlm_split("u//h/", &c), 3);
  EXPECT_EQ(c.user, "u");
  EXPECT_EQ(c.password, "");
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.domain, "");
}

TEST(Ntlm, NegotiateLayout) {
  auto m = ntlm_negotiate_message("h", "d");
  // 32 bytes of header plus one each for host and domain. The domain's length and offset come
  // first in the header, but the host's text comes first in the payload, at 32.
  ASSERT_EQ(m.size(), 34u);
  EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP", 8), 0);
  EXPECT_EQ(get32(m, 8), 1u);
  EXPECT_EQ(get32(m, 12), 0xB203u);
  EXPECT_EQ(get16(m, 16), 1u);  // domain
  EXPECT_EQ(get16(m, 18), 1u);
  EXPECT_EQ(get32(m, 20), 33u);
  EXPECT_EQ(get16(m, 24), 1u);  // host
  EXPECT_EQ(get16(m, 26), 1u);
  EXPECT_EQ(get32(m, 28), 32u);
  EXPECT_EQ(m[32], 'H');
  EXPECT_EQ(m[33], 'D');
}

TEST(Ntlm, AuthenticateLayout) {
  auto m = ntlm_authenticate_message({"u", "p", "h", "d"}, challenge);
  // 64 bytes of header, three one-character names at two bytes each, then two 24-byte responses:
  // 64 + 6 + 48 = 118.
  ASSERT_EQ(m.size(), 118u);
  EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP", 8), 0);
  EXPECT_EQ(get32(m, 8), 3u);
  struct {
    std::size_t at;
    unsigned len;
    std::uint32_t offset;
  } fields[] = {{12, 24, 70}, {20, 24, 94}, {28, 2, 64}, {36, 2, 66}, {44, 2, 68}, {52, 0, 118}};
  // Each descriptor holds its length twice, then the offset of its data. The last one is empty and
  // points at the end of the message.
  for (auto &f : fields) {
    EXPECT_EQ(get16(m, f.at), f.len) << f.at;
    EXPECT_EQ(get16(m, f.at + 2), f.len) << f.at;
    EXPECT_EQ(get32(m, f.at + 4), f.offset) << f.at;
  }
  EXPECT_EQ(get32(m, 60), 0x8201u);
  // Names are UTF-16 little-endian. Domain and host are upper-cased, while the user name keeps its
  // case.
  const std::uint8_t names[] = {'D', 0, 'u', 0, 'H', 0};
  EXPECT_EQ(std::memcmp(&m[64], names, 6), 0);
  std::uint8_t hash[21], resp[24];
  ntlm_lm_hash("p", hash);
  ntlm_response(hash, challenge, resp);
  EXPECT_EQ(std::memcmp(&m[70], resp, 24), 0);
  ntlm_nt_hash("p", hash);
  ntlm_response(hash, challenge, resp);
  EXPECT_EQ(std::memcmp(&m[94], resp, 24), 0);
}

TEST(Ntlm, Base64MessagesFromAuthorisationText) {
  char out[1024];
  ASSERT_EQ(ntlm_negotiate("User/Password/computer/domain", out, sizeof out), 0);
  auto neg = base64_decode(out);
  EXPECT_EQ(neg, ntlm_negotiate_message("computer", "domain"));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&neg[32]), 14), "COMPUTERDOMAIN");

  // The challenge is passed with the header text that follows it; decoding has to stop at the
  // carriage return.
  std::string ch = challenge_message() + "\r\nProxy-Connection: close\r\n";
  ASSERT_EQ(ntlm_authenticate("User/Password/computer/domain", ch.c_str(), out, sizeof out), 0);
  auto auth = base64_decode(out);
  EXPECT_EQ(std::strlen(out), base64_length(auth.size()));
  // The names "DOMAIN", "User" and "COMPUTER" take 36 bytes in UTF-16, which moves the responses
  // from 64 and 88 to 100 and 124.
  ASSERT_EQ(auth.size(), 112u + 2 * (6 + 4 + 8));
  EXPECT_EQ(hex(&auth[64 + 36], 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(hex(&auth[88 + 36], 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(Ntlm, ResultCodes) {
  char out[1024];
  std::string ch = challenge_message();
  struct {
    const char *auth;
    int negotiate, authenticate;
  } cases[] = {
      {"user", 1, 1},
      {"user/pass", 2, 2},
      {"user/pass/host", 0, 3},
      {"user/pass/host/dom", 0, 0},
  };
  // NEGOTIATE does without a domain, so "user/pass/host" passes there and fails only in
  // AUTHENTICATE, with 3.
  for (auto &c : cases) {
    EXPECT_EQ(ntlm_negotiate(c.auth, out, sizeof out), c.negotiate) << c.auth;
    EXPECT_EQ(ntlm_authenticate(c.auth, ch.c_str(), out, sizeof out), c.authenticate) << c.auth;
  }
  // Not base64, or too short to carry a server challenge.
  for (const char *bad : {"", "%%%%", "TlRMTVNTUAAC", "\r\n"})
    EXPECT_EQ(ntlm_authenticate("u/p/h/d", bad, out, sizeof out), NTLM_BAD_CHALLENGE) << bad;
}

TEST(Ntlm, FitRuleAtTheEdge) {
  // NEGOTIATE of host "h" and domain "d" is 34 bytes: needs 136/3 + 4 = 49.
  char out[64];
  // The filler shows below that a refused call leaves the start of the buffer untouched.
  std::memset(out, 'x', sizeof out);
  // 34 bytes encode to 12 groups of four, 48 characters, so a 48-byte buffer lacks room for just
  // the terminating zero.
  EXPECT_EQ(ntlm_negotiate("u/p/h/d", out, 48), -1);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(ntlm_negotiate("u/p/h/d", out, 49), 0);
  EXPECT_EQ(std::strlen(out), 48u);
  // AUTHENTICATE of one-character fields is 118 bytes: needs 472/3 + 4 = 161.
  char big[200];
  std::string ch = challenge_message();
  // 118 bytes make 40 groups, 160 characters, and again one byte more is needed for the
  // terminating zero.
  EXPECT_EQ(ntlm_authenticate("u/p/h/d", ch.c_str(), big, 160), -1);
  EXPECT_EQ(ntlm_authenticate("u/p/h/d", ch.c_str(), big, 161), 0);
  EXPECT_EQ(std::strlen(big), 160u);
}

}  // namespace
