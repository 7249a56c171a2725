// NTLM (version 1) messages for HTTP proxy authorisation: the NEGOTIATE
// message sent with the first CONNECT and the AUTHENTICATE message built
// from the proxy's CHALLENGE.  The authorisation text is
// "user/password/host/domain", split at its last three "/" so that a user
// name may itself contain "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// ntlm_authenticate result when the proxy's challenge is too short to hold
// a server challenge (or is not base64 at all).
inline constexpr int NTLM_BAD_CHALLENGE = 4;

// Writes the base64 NEGOTIATE message and a terminating NUL into out.
// 0 on success, 1 when auth has no "/", 2 when it has only one, -1 when the
// message does not fit into space.
int ntlm_negotiate(const char *auth, char *out, std::size_t space);

// Writes the base64 AUTHENTICATE message answering the base64 CHALLENGE
// text (read up to its first non-base64 character) and a terminating NUL.
// 0 on success; 1, 2 or 3 when auth has no, one or two "/"; -1 when the
// message does not fit; NTLM_BAD_CHALLENGE when the challenge is unusable.
int ntlm_authenticate(const char *auth, const char *challenge, char *out, std::size_t space);

// The pieces, exposed for tests.
struct ntlm_credentials {
  std::string_view user, password, host, domain;
};
// Number of "/" found (at most 3) when splitting; the fields are set only
// when all three were found (host and domain when at least two were).
int ntlm_split(std::string_view auth, ntlm_credentials *cred);
void ntlm_lm_hash(std::string_view password, std::uint8_t hash[21]);
void ntlm_nt_hash(std::string_view password, std::uint8_t hash[21]);
void ntlm_response(const std::uint8_t hash[21], const std::uint8_t challenge[8], std::uint8_t out[24]);
std::vector<std::uint8_t> ntlm_negotiate_message(std::string_view host, std::string_view domain);
std::vector<std::uint8_t> ntlm_authenticate_message(const ntlm_credentials &cred,
                                                    const std::uint8_t challenge[8]);
