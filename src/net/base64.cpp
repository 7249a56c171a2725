// Base64 encoding and the lenient decoding used for proxy challenges.
#include "net/base64.h"

namespace {

// Three input bytes become four characters of six bits each, and decoding runs the other way
// through value_of, which maps a character back to its index here, or to -1. Both encoders share
// one loop: the string version sizes its buffer first, then calls the pointer version.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

std::size_t base64_encode(const std::uint8_t *data, std::size_t len, char *out) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < len; i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (i + 1 < len)
      v |= std::uint32_t(data[i + 1]) << 8;
    if (i + 2 < len)
      v |= data[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    // Padding depends on how many bytes the group really had: the single byte 0x4D gives indexes
    // 19 and 16, so "TQ==".
    out[o++] = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? alphabet[v & 63] : '=';
  }
  return o;
}

std::string base64_encode(std::string_view data) {
  std::string out(base64_length(data.size()), '\0');
  base64_encode(reinterpret_cast<const std::uint8_t *>(data.data()), data.size(), out.data());
  return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0)
      break;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
      // Dropping the bits already written keeps acc small, so long input cannot overflow it.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}
