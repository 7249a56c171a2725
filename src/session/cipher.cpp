// The password-keyed stream cipher of a session: the traditional ZIP
// stream cipher, run over each direction's byte stream without a header.
#include "session/digest.h"

namespace {

constexpr uint32_t crc_table_entry(uint32_t n)
{
    for (int k = 0; k < 8; k++)
        n = (n & 1) ? 0xEDB88320u ^ (n >> 1) : n >> 1;
    return n;
}

struct crc_table_t {
    uint32_t v[256];
    constexpr crc_table_t() : v()
    {
        for (uint32_t i = 0; i < 256; i++)
            v[i] = crc_table_entry(i);
    }
};

constexpr crc_table_t crc_table;

inline uint32_t crc_step(uint32_t k, unsigned char b)
{
    return (k >> 8) ^ crc_table.v[(k ^ b) & 0xFF];
}

} // namespace

void crypt_update_keys(crypt_keys *keys, unsigned char c)
{
    keys->key[0] = crc_step(keys->key[0], c);
    keys->key[1] = (keys->key[1] + (keys->key[0] & 0xFF)) * 134775813u + 1;
    keys->key[2] = crc_step(keys->key[2], (unsigned char)(keys->key[1] >> 24));
}

void crypt_init_keys(crypt_keys *keys, const char *text)
{
    keys->key[0] = 0x12345678;
    keys->key[1] = 0x23456789;
    keys->key[2] = 0x34567890;
    if (!text)
        return;
    for (const char *p = text; *p; p++)
        crypt_update_keys(keys, (unsigned char)*p);
}

// The two buffer loops carry the keys in locals and do the key update in
// line: through the pointer the compiler must reload them after every store
// into the buffer, and this loop is the whole cost of an enciphered session.
// The CRC step is linear, crc(k, b) = crc(k, 0) ^ table[b]: the part that
// depends on the old key alone is worked out beside the byte, which takes
// two operations off the chain each byte waits for.
void crypt_encode(unsigned char *buf, size_t len, crypt_keys *keys)
{
    const uint32_t *tab = crc_table.v;
    uint32_t k0 = keys->key[0], k1 = keys->key[1], k2 = keys->key[2];
    for (unsigned char *p = buf, *end = buf + len; p != end; p++) {
        uint32_t l0 = (k0 >> 8) ^ tab[k0 & 0xFF];
        uint32_t l2 = (k2 >> 8) ^ tab[k2 & 0xFF];
        uint32_t t = (k2 & 0xFFFF) | 2;
        unsigned char c = *p;
        *p = c ^ (unsigned char)((t * (t ^ 1)) >> 8);
        k0 = l0 ^ tab[c];
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = l2 ^ tab[k1 >> 24];
    }
    keys->key[0] = k0;
    keys->key[1] = k1;
    keys->key[2] = k2;
}

void crypt_decode(unsigned char *buf, size_t len, crypt_keys *keys)
{
    const uint32_t *tab = crc_table.v;
    uint32_t k0 = keys->key[0], k1 = keys->key[1], k2 = keys->key[2];
    for (unsigned char *p = buf, *end = buf + len; p != end; p++) {
        uint32_t l0 = (k0 >> 8) ^ tab[k0 & 0xFF];
        uint32_t l2 = (k2 >> 8) ^ tab[k2 & 0xFF];
        uint32_t t = (k2 & 0xFFFF) | 2;
        unsigned char c = *p ^ (unsigned char)((t * (t ^ 1)) >> 8);
        *p = c;
        k0 = l0 ^ tab[c];
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = l2 ^ tab[k1 >> 24];
    }
    keys->key[0] = k0;
    keys->key[1] = k1;
    keys->key[2] = k2;
}

void crypt_session_keys(crypt_keys *keys_tx, crypt_keys *keys_rx,
                        const char *password, bool calling)
{
    const char *pw = (password && *password) ? password : "-";
    crypt_keys *own = calling ? keys_tx : keys_rx;
    crypt_keys *other = calling ? keys_rx : keys_tx;
    crypt_init_keys(own, pw);
    crypt_init_keys(other, "-");
    for (const char *p = pw; *p; p++)
        crypt_update_keys(other, (unsigned char)*p);
}
