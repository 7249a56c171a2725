// Base64 with the standard alphabet and "=" fill, as proxies expect in
// authorisation headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Length of the encoded text of n bytes (4 characters per started group of 3).
inline constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoded text of data (no terminator); out must hold
// base64_length(len) characters.  Returns the number written.
std::size_t base64_encode(const std::uint8_t *data, std::size_t len, char *out);
std::string base64_encode(std::string_view data);

// Decodes text up to its first character outside the alphabet (a line end,
// the "=" fill); bits of an incomplete final group are dropped.
std::vector<std::uint8_t> base64_decode(std::string_view text);
