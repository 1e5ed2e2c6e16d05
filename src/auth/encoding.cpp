/*
 * Uses OpenSSL for the login's encodings. EVP_EncodeBlock and EVP_DecodeBlock handle standard
 * Base64, and these functions translate to and from the URL-safe alphabet and drop or check "="
 * fill. The file also supplies SHA-256 digests and random bytes.
 */
#include "auth/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace quorlane::auth {

std::string Base64URLEncode(std::string_view bytes) {
  // Four characters per three bytes, rounded up, plus one for the NUL EVP_EncodeBlock writes; the
  // resize drops it. 32 bytes give 44 characters, 43 after the single "=" is removed.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64URLDecodePadded(std::string_view text) {
  auto illegal = [](size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  // At most two trailing "=" are fill; a third counts as body and fails the alphabet check.
  size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  const size_t body = text.size() - fill;
  std::string standard(text);
  for (size_t i = 0; i < body; ++i) {
    const char c = text[i];
    if (c == '-') {
      standard[i] = '+';
    } else if (c == '_') {
      standard[i] = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return illegal(i);
    }
  }
  // The alphabet is checked before the length, so "ab!c" reports byte 2 and "abcde" reports byte
  // 4.
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  // A four-character input with two "=" decodes to 3 bytes, and dropping the fill leaves 1.
  if (n < 0) return illegal(0);
  // EVP_DecodeBlock counts the fill as zero bytes.
  out.resize(static_cast<size_t>(n) - fill);
  return out;
}

std::string Sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string RandomBytes(size_t count) {
  // RAND_bytes takes an int count, so the size is narrowed here.
  std::string out(count, '\0');
  // Secrets made from predictable bytes would be worse than no login at all.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace quorlane::auth
