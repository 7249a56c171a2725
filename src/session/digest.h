// Message digest, keyed digest, challenge-response login and the session
// stream cipher.
//
// MD5 and HMAC-MD5 are our own code so the login check does not depend on a
// crypto library's deprecation schedule. The challenge-response texts have
// the form "CRAM-MD5-" followed by lowercase hex, high nibble first.
//
// The stream cipher is keyed by the session password and runs over the
// whole byte stream of one direction once switched on; each direction has
// its own key set so that neither side ever enciphers with the key the
// other side deciphers its own stream with.
#ifndef QUORV_SESSION_DIGEST_H
#define QUORV_SESSION_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct session_state;

// ---- MD5 ----------------------------------------------------------------

struct md5_context {
    uint32_t state[4];
    uint64_t count;          // bits hashed so far
    unsigned char buffer[64];
};

void md5_start(md5_context *ctx);
void md5_update(md5_context *ctx, const void *data, size_t len);
void md5_finish(md5_context *ctx, unsigned char digest[16]);

// One-shot convenience.
void md5_digest(const void *data, size_t len, unsigned char digest[16]);

// HMAC-MD5 of the message under the key; a key longer than 64 bytes is
// replaced by its MD5 digest first.
void hmac_md5(const void *msg, size_t msg_len, const void *key, size_t key_len,
              unsigned char digest[16]);

// ---- challenge-response -------------------------------------------------

// A challenge: none, or 0 to 64 bytes (ours always have 16). A present but
// empty challenge is different from none.
using cram_challenge_t = std::optional<std::vector<unsigned char>>;

constexpr size_t cram_max_challenge = 64;
constexpr size_t cram_our_challenge = 16;

// A fresh 16-byte challenge for the answering side.
cram_challenge_t cram_make_challenge(const session_state *s);

// The same from plain inputs: the raw bytes of the session record, the
// remote's host name (may be empty) and the accepted connection's random
// value. Exposed so the challenge can be built without a session.
cram_challenge_t cram_make_challenge_from(const void *state, size_t state_len,
                                          std::string_view peer_host,
                                          uint32_t accept_random);

// Challenge taken from the remote's option word, e.g. "CRAM-MD5-0a1b";
// nullopt when the text holds none. At most 128 hex digits count.
cram_challenge_t cram_parse_challenge(std::string_view text);

// Writes "CRAM-MD5-" + 2*count lowercase hex digits + NUL into out, which
// must hold at least 9 + 2 * count + 1 bytes.
void cram_format(char *out, size_t count, const unsigned char *bytes);
std::string cram_format(const unsigned char *bytes, size_t count);

// "CRAM-MD5-" + 32 hex digits of HMAC-MD5(challenge, password); an empty
// string when the password or the challenge is missing.
std::string cram_digest(const char *password, const cram_challenge_t &challenge);

// ---- stream cipher ------------------------------------------------------

struct crypt_keys {
    uint32_t key[3];
};

void crypt_init_keys(crypt_keys *keys, const char *text);
void crypt_update_keys(crypt_keys *keys, unsigned char c);
void crypt_encode(unsigned char *buf, size_t len, crypt_keys *keys);
void crypt_decode(unsigned char *buf, size_t len, crypt_keys *keys);

// Per-direction key sets from the session password ("-" or null when there
// is none). The calling side's sending keys equal the answering side's
// receiving keys and the other way round.
void crypt_session_keys(crypt_keys *keys_tx, crypt_keys *keys_rx,
                        const char *password, bool calling);

#endif
