// Hashes, message authentication and the base64url text form used by signed tokens, on OpenSSL's
// libcrypto: SHA-256 as lowercase hexadecimal, HMAC-SHA-256, a comparison in constant time, and
// base64url without padding (RFC 4648 §5).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandu::base {

// The 64-character lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

// The 32-character lowercase hexadecimal MD5 of `bytes` (file identity checks only, never for
// anything that must resist forgery).
std::string md5Hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces (a download streamed to disk).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The 64-character lowercase hexadecimal digest of everything given; ends the stream.
  std::string hexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// n lower-case hexadecimal digits from a cryptographic random source (OpenSSL's RAND_bytes);
// throws vandu::Error "random source failed" when it fails.
std::string randomHex(std::size_t n);

// HMAC-SHA-256 of `data` keyed with the bytes of `key`.
std::array<unsigned char, 32> hmacSHA256(std::string_view key, std::string_view data);

// True when `a` and `b` hold the same bytes; the time taken depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// base64url without padding, and its reverse (nothing when the text is not such an encoding:
// a character outside the alphabet, padding, or a length that leaves a lone character).
std::string base64URLEncode(std::string_view bytes);
std::optional<std::string> base64URLDecode(std::string_view text);

// Standard base64 (RFC 4648 §4: "+", "/" and "=" padding), as data URLs and JSON bodies carry it.
std::string base64StdEncode(std::string_view bytes);

}  // namespace vandu::base
