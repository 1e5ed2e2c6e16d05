#pragma once
// Base64 in the URL-safe alphabet, SHA-256 and random bytes for tokens and PKCE values.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorlane::auth {

// URL-safe Base64 (RFC 4648 section 5) without "=" fill.
std::string Base64URLEncode(std::string_view bytes);

// Strict URL-safe Base64 with "=" fill: the length must be a multiple of 4 and only the
// URL-safe alphabet may appear. Errors read "illegal base64 data at input byte N".
Result<std::string> Base64URLDecodePadded(std::string_view text);

// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);

// Bytes from the operating system's cryptographic random source.
std::string RandomBytes(size_t count);

}  // namespace quorlane::auth
