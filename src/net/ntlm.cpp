// NTLM version 1 messages and responses.  DES and MD4 come from libcrypto's
// low-level interface: OpenSSL 3 keeps MD4 out of its default provider, so
// the EVP fetch fails there, while the low-level calls keep working.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "net/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>

#include <cctype>
#include <cstring>

#include "net/base64.h"

namespace {

// The constant text the LM hash encrypts.
const std::uint8_t lm_magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
// The closing zero is one of the eight bytes sent, so the array is copied by size and not as a
// string.
const std::uint8_t signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Seven key bits per byte, the low bit left for odd parity.
void des_encrypt_7(const std::uint8_t key7[7], const std::uint8_t in[8], std::uint8_t out[8]) {
  DES_cblock key;
  key[0] = key7[0];
  // Each key byte takes the next seven bits of key7 into its upper seven positions; the cast
  // discards what is shifted past bit 7. With key7[0] = 0x01, its last bit lands here as 0x80.
  key[1] = std::uint8_t(key7[0] << 7 | key7[1] >> 1);
  key[2] = std::uint8_t(key7[1] << 6 | key7[2] >> 2);
  key[3] = std::uint8_t(key7[2] << 5 | key7[3] >> 3);
  key[4] = std::uint8_t(key7[3] << 4 | key7[4] >> 4);
  key[5] = std::uint8_t(key7[4] << 3 | key7[5] >> 5);
  key[6] = std::uint8_t(key7[5] << 2 | key7[6] >> 6);
  key[7] = std::uint8_t(key7[6] << 1);
  DES_set_odd_parity(&key);
  DES_key_schedule schedule;
  // Keys cut from passwords and hashes can have any bit pattern, including some that the checking
  // variant of this call refuses.
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock block, result;
  std::memcpy(block, in, 8);
  DES_ecb_encrypt(&block, &result, &schedule, DES_ENCRYPT);
  std::memcpy(out, result, 8);
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(&schedule, sizeof schedule);
}

// Low byte first whatever the host's byte order, so 0xB203 is stored as 03 B2. The vector must
// already be large enough, here and in put32.
void put16(std::vector<std::uint8_t> &m, std::size_t at, unsigned v) {
  m[at] = std::uint8_t(v);
  m[at + 1] = std::uint8_t(v >> 8);
}

void put32(std::vector<std::uint8_t> &m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; i++)
    m[at + i] = std::uint8_t(v >> (8 * i));
}

// An eight-byte descriptor: the length twice, then the data's offset from the start of the
// message.
void put_field(std::vector<std::uint8_t> &m, std::size_t at, unsigned len, std::uint32_t offset) {
  put16(m, at, len);
  put16(m, at + 2, len);
  put32(m, at + 4, offset);
}

std::uint8_t upper(char c) { return std::uint8_t(std::toupper(static_cast<unsigned char>(c))); }

// Each character as two bytes, the character's byte and then zero.
std::size_t put_wide(std::vector<std::uint8_t> &m, std::size_t at, std::string_view s, bool up) {
  for (char c : s) {
    m[at++] = up ? upper(c) : std::uint8_t(c);
    m[at++] = 0;
  }
  return at;
}

// Covers the padded text and its NUL: 32 bytes need 44 + 1 and the test asks for 46. It can ask
// for up to three characters more than needed, never fewer.
bool fits(std::size_t n, std::size_t space) { return (4 * n) / 3 + 4 <= space; }

// Wipes msg on both paths, since it can hold password-derived responses; the caller's vector is
// all zeros afterwards.
int encode_into(std::vector<std::uint8_t> &msg, char *out, std::size_t space) {
  if (!fits(msg.size(), space)) {
    OPENSSL_cleanse(msg.data(), msg.size());
    return -1;
  }
  std::size_t n = base64_encode(msg.data(), msg.size(), out);
  out[n] = '\0';
  OPENSSL_cleanse(msg.data(), msg.size());
  return 0;
}

}  // namespace

// Cuts from the right, so "a/b/pw/host/dom" yields user "a/b". The fields are views into auth,
// which must outlive cred.
int ntlm_split(std::string_view auth, ntlm_credentials *cred) {
  std::size_t cut[3];
  int found = 0;
  std::size_t end = auth.size();
  // The end > 0 test stops the scan after a "/" at index 0, where end - 1 would wrap round and
  // search the whole text again.
  while (found < 3 && end > 0) {
    std::size_t p = auth.rfind('/', end - 1);
    if (p == std::string_view::npos)
      break;
    cut[found++] = p;
    end = p;
  }
  *cred = ntlm_credentials{};
  if (found >= 2) {
    cred->domain = auth.substr(cut[0] + 1);
    cred->host = auth.substr(cut[1] + 1, cut[0] - cut[1] - 1);
  }
  if (found == 3) {
    cred->password = auth.substr(cut[2] + 1, cut[1] - cut[2] - 1);
    cred->user = auth.substr(0, cut[2]);
  }
  return found;
}

// The password is upper-cased, cut or zero-filled to 14 bytes, and each half keys one DES block.
// Five zeros extend the 16-byte result to 21, the three seven-byte keys ntlm_response needs.
void ntlm_lm_hash(std::string_view password, std::uint8_t hash[21]) {
  std::uint8_t key[14] = {};
  for (std::size_t i = 0; i < password.size() && i < 14; i++)
    key[i] = upper(password[i]);
  des_encrypt_7(key, lm_magic, hash);
  des_encrypt_7(key + 7, lm_magic, hash + 8);
  std::memset(hash + 16, 0, 5);
  OPENSSL_cleanse(key, sizeof key);
}

void ntlm_nt_hash(std::string_view password, std::uint8_t hash[21]) {
  std::vector<std::uint8_t> wide(password.size() * 2);
  put_wide(wide, 0, password, false);
  MD4(wide.data(), wide.size(), hash);
  std::memset(hash + 16, 0, 5);
  OPENSSL_cleanse(wide.data(), wide.size());
}

void ntlm_response(const std::uint8_t hash[21], const std::uint8_t challenge[8], std::uint8_t out[24]) {
  for (int i = 0; i < 3; i++)
    des_encrypt_7(hash + 7 * i, challenge, out + 8 * i);
}

// The domain's descriptor comes first but the host's text does: a four-character host puts the
// domain at offset 36.
std::vector<std::uint8_t> ntlm_negotiate_message(std::string_view host, std::string_view domain) {
  std::vector<std::uint8_t> m(32 + host.size() + domain.size());
  std::memcpy(m.data(), signature, 8);
  put32(m, 8, 1);
  put32(m, 12, 0xB203);
  put_field(m, 16, unsigned(domain.size()), std::uint32_t(32 + host.size()));
  put_field(m, 24, unsigned(host.size()), 32);
  std::size_t at = 32;
  for (char c : host)
    m[at++] = upper(c);
  for (char c : domain)
    m[at++] = upper(c);
  return m;
}

std::vector<std::uint8_t> ntlm_authenticate_message(const ntlm_credentials &cred,
                                                    const std::uint8_t challenge[8]) {
  std::size_t d = cred.domain.size(), u = cred.user.size(), w = cred.host.size();
  std::size_t names = 2 * (d + u + w);
  // 64 bytes of header, the names, then two 24-byte responses. With lengths d = 3, u = 4 and w =
  // 2, user starts at 70, host at 78, the responses at 82 and 106, and the size is 130.
  std::vector<std::uint8_t> m(112 + names);
  std::memcpy(m.data(), signature, 8);
  put32(m, 8, 3);
  put_field(m, 12, 24, std::uint32_t(64 + names));
  put_field(m, 20, 24, std::uint32_t(88 + names));
  put_field(m, 28, unsigned(2 * d), 64);
  put_field(m, 36, unsigned(2 * u), std::uint32_t(64 + 2 * d));
  put_field(m, 44, unsigned(2 * w), std::uint32_t(64 + 2 * (d + u)));
  put_field(m, 52, 0, std::uint32_t(m.size()));
  put32(m, 60, 0x8201);
  // The texts must be written in the order the offsets above assume; at then ends exactly where
  // the first response belongs.
  std::size_t at = put_wide(m, 64, cred.domain, true);
  at = put_wide(m, at, cred.user, false);
  at = put_wide(m, at, cred.host, true);
  std::uint8_t hash[21];
  ntlm_lm_hash(cred.password, hash);
  ntlm_response(hash, challenge, &m[at]);
  ntlm_nt_hash(cred.password, hash);
  ntlm_response(hash, challenge, &m[at + 24]);
  OPENSSL_cleanse(hash, sizeof hash);
  return m;
}

int ntlm_negotiate(const char *auth, char *out, std::size_t space) {
  ntlm_credentials cred;
  int found = ntlm_split(auth, &cred);
  // Maps zero or one "/" to results 1 and 2, keeping 0 free for success.
  if (found < 2)
    return found + 1;
  auto msg = ntlm_negotiate_message(cred.host, cred.domain);
  return encode_into(msg, out, space);
}

int ntlm_authenticate(const char *auth, const char *challenge, char *out, std::size_t space) {
  ntlm_credentials cred;
  int found = ntlm_split(auth, &cred);
  if (found < 3)
    return found + 1;
  auto decoded = base64_decode(challenge);
  // The server challenge occupies bytes 24 to 31, so 32 decoded bytes are the least that can be
  // read below.
  if (decoded.size() < 32)
    return NTLM_BAD_CHALLENGE;
  // Host, user and domain are at most a configuration line long; the field
  // lengths are 16-bit, so anything longer cannot be sent.
  if (2 * (cred.domain.size() + cred.user.size() + cred.host.size()) > 0xFFFF - 112)
    return -1;
  auto msg = ntlm_authenticate_message(cred, &decoded[24]);
  return encode_into(msg, out, space);
}
