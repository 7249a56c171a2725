// MD5, HMAC-MD5 and the challenge-response texts built on them.
#include "session/digest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; md5_shift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so neither alignment nor the host's byte order matters: 01 02 03 04 gives
// 0x04030201.
inline uint32_t load_le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row per round of sixteen steps; the four shifts repeat within it.
const int md5_shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// Folds one 64-byte block into the state. The block may lie directly in a caller's buffer at any
// alignment.
void md5_transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // Each round mixes b, c and d differently and reads the sixteen words in its own order,
        // every word once. At i = 17, g is (85 + 1) & 15 = 6; at i = 33, it is (99 + 5) & 15 = 8.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The old d is kept because it becomes the next a after the other three have moved along.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + md5_k[i] + x[g], md5_shift[i]);
        a = t;
    }
    // Adding to the incoming state, not replacing it, chains the blocks and keeps the steps from
    // simply being run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

const char hex_digits[] = "0123456789abcdef";

// The -1 for a non-hex character is what cram_parse_challenge uses to find where the digits end.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void md5_start(md5_context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Input may come in pieces of any size with the same result. It first tops up a partly filled
// buffer, then hashes whole blocks straight from data, and keeps the tail for the next call.
void md5_update(md5_context *ctx, const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // The fill of the buffer is derived from the bit count, so it must be read before the count
    // grows. After 70 bytes the count is 560, and (560 >> 3) & 63 gives 6 bytes held.
    size_t used = (ctx->count >> 3) & 63;
    ctx->count += uint64_t(len) << 3;
    if (used) {
        size_t take = 64 - used;
        if (take > len)
            take = len;
        std::memcpy(ctx->buffer + used, p, take);
        used += take;
        p += take;
        len -= take;
        // Still short of a block: the bytes wait in the buffer for a later update or for
        // md5_finish.
        if (used < 64)
            return;
        md5_transform(ctx->state, ctx->buffer);
    }
    while (len >= 64) {
        md5_transform(ctx->state, p);
        p += 64;
        len -= 64;
    }
    if (len)
        std::memcpy(ctx->buffer, p, len);
}

// Ends the hash and wipes the context, which needs md5_start before it is used again.
void md5_finish(md5_context *ctx, unsigned char digest[16])
{
    unsigned char bits[8];
    // Taken before padding, since the md5_update calls below also add to ctx->count.
    uint64_t count = ctx->count;
    for (int i = 0; i < 8; i++)
        bits[i] = (unsigned char)(count >> (8 * i));
    // Pad to 56 bytes mod 64, then the bit count: the final block rule.
    size_t used = (count >> 3) & 63;
    // The pad is 1 to 64 bytes, so the 0x80 marker always fits. With 3 bytes held it is 53, and 3
    // + 53 + 8 makes one block; with 60 held it is 60, and 60 + 60 + 8 makes two.
    size_t pad = used < 56 ? 56 - used : 120 - used;
    static const unsigned char padding[64] = {0x80};
    md5_update(ctx, padding, pad);
    md5_update(ctx, bits, 8);
    for (int i = 0; i < 4; i++)
        store_le32(digest + 4 * i, ctx->state[i]);
    // The context held key material in HMAC use; do not leave it behind.
    std::memset(ctx, 0, sizeof *ctx);
}

void md5_digest(const void *data, size_t len, unsigned char digest[16])
{
    md5_context ctx;
    md5_start(&ctx);
    md5_update(&ctx, data, len);
    md5_finish(&ctx, digest);
}

// Hashes the message behind the key XORed with 0x36, then hashes that digest behind the key XORed
// with 0x5c.
void hmac_md5(const void *msg, size_t msg_len, const void *key, size_t key_len,
              unsigned char digest[16])
{
    // Zero fill extends a short key, or the 16-byte digest of a long one, to a full block. A key
    // of exactly 64 bytes is used as it is.
    unsigned char k[64] = {};
    if (key_len > 64)
        md5_digest(key, key_len, k);
    else if (key_len)
        std::memcpy(k, key, key_len);

    unsigned char pad[64];
    md5_context ctx;
    for (int i = 0; i < 64; i++)
        pad[i] = k[i] ^ 0x36;
    md5_start(&ctx);
    md5_update(&ctx, pad, 64);
    if (msg_len)
        md5_update(&ctx, msg, msg_len);
    unsigned char inner[16];
    md5_finish(&ctx, inner);

    for (int i = 0; i < 64; i++)
        pad[i] = k[i] ^ 0x5c;
    // The context must be started afresh, because md5_finish cleared it.
    md5_start(&ctx);
    md5_update(&ctx, pad, 64);
    md5_update(&ctx, inner, 16);
    md5_finish(&ctx, digest);

    // These buffers hold the key or values derived from it; explicit_bzero is not optimised away
    // although they are about to go out of scope.
    explicit_bzero(k, sizeof k);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(inner, sizeof inner);
}

// Computes an HMAC of the message keyed by the state bytes, then, if a host name is given, an HMAC
// of that name keyed by the first digest.
cram_challenge_t cram_make_challenge_from(const void *state, size_t state_len,
                                          std::string_view peer_host,
                                          uint32_t accept_random)
{
    // Time, thread and rand() alone are guessable by a peer that wants to
    // replay a recorded response, so the message also carries bytes from
    // the kernel's random source.
    unsigned char msg[12 + 16];
    uint32_t now = (uint32_t)time(nullptr);
    uint16_t tid = (uint16_t)(gettid() & 0xFFFF);
    uint16_t rnd = (uint16_t)(rand() & 0xFFFF);
    std::memcpy(msg, &now, 4);
    std::memcpy(msg + 4, &tid, 2);
    std::memcpy(msg + 6, &rnd, 2);
    std::memcpy(msg + 8, &accept_random, 4);
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // gathers the rest and retries on EINTR. Another failure ends it with what has arrived.
    while (got < 16) {
        ssize_t n = getrandom(msg + 12 + got, 16 - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        got += size_t(n);
    }

    unsigned char digest[16];
    // Only the bytes actually filled are hashed; the rest of msg would be uninitialised.
    hmac_md5(msg, 12 + got, state, state_len, digest);
    if (!peer_host.empty()) {
        unsigned char again[16];
        hmac_md5(peer_host.data(), peer_host.size(), digest, 16, again);
        std::memcpy(digest, again, 16);
    }
    explicit_bzero(msg, sizeof msg);
    return std::vector<unsigned char>(digest, digest + 16);
}

// Looks for "CRAM", then "MD5", then a dash, each after the last, and tolerates other text between
// them. "CRAM-MD5-0a1b" yields the bytes 0x0a and 0x1b.
cram_challenge_t cram_parse_challenge(std::string_view text)
{
    size_t pos = text.find("CRAM");
    if (pos == std::string_view::npos)
        return std::nullopt;
    pos = text.find("MD5", pos + 4);
    if (pos == std::string_view::npos)
        return std::nullopt;
    pos = text.find('-', pos + 3);
    if (pos == std::string_view::npos || pos + 1 >= text.size())
        return std::nullopt;
    std::string_view hex = text.substr(pos + 1);
    size_t digits = 0;
    // Stops at the first non-hex character, so following text is ignored, and at 128 digits, which
    // bounds the result to 64 bytes.
    while (digits < hex.size() && digits < 2 * cram_max_challenge && hex_value(hex[digits]) >= 0)
        digits++;
    // An odd last digit is dropped: "0a1" gives one byte. No digits at all gives a present but
    // empty challenge.
    std::vector<unsigned char> out(digits / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (unsigned char)(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return out;
}

void cram_format(char *out, size_t count, const unsigned char *bytes)
{
    std::memcpy(out, "CRAM-MD5-", 9);
    char *p = out + 9;
    for (size_t i = 0; i < count; i++) {
        *p++ = hex_digits[bytes[i] >> 4];
        *p++ = hex_digits[bytes[i] & 15];
    }
    *p = '\0';
}

std::string cram_format(const unsigned char *bytes, size_t count)
{
    // One byte beyond the text is needed for the NUL the other overload writes; the resize then
    // removes it. For 16 bytes that is 42, then 41.
    std::string out(9 + 2 * count + 1, '\0');
    cram_format(out.data(), count, bytes);
    out.resize(9 + 2 * count);
    return out;
}

// The password is the key and the challenge the message. An empty password or an empty challenge
// still gives a digest; only a missing one gives the empty string.
std::string cram_digest(const char *password, const cram_challenge_t &challenge)
{
    if (!password || !challenge)
        return std::string();
    unsigned char digest[16];
    hmac_md5(challenge->data(), challenge->size(), password, std::strlen(password), digest);
    std::string text = cram_format(digest, 16);
    explicit_bzero(digest, sizeof digest);
    return text;
}
