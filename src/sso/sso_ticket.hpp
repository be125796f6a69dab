// Single-sign-on tickets: JSON Web Tokens (RFC 7519) signed as a JWS compact serialisation with
// HMAC-SHA-256 (RFC 7515, "HS256"), keyed with the bytes of the instance's secret text.
//
// Written by hand on OpenSSL's HMAC rather than through a JWT library: the verifier must check
// in a fixed order (format, method, signature, then all claims together) and tell an expired
// ticket apart from every other refusal, which the dashboard treats differently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace vandu::sso {

// The claims of a ticket. Numeric dates are whole seconds since the Unix epoch (a fractional
// value read from a ticket is cut to the second).
struct ssoClaims {
  std::string InstanceID{};                // "iid", always written
  std::string Username{};                  // "username"
  std::string Issuer{};                    // "iss"
  std::string Subject{};                   // "sub"
  std::vector<std::string> Audience{};     // "aud": a list (a single string is read as one)
  std::optional<std::int64_t> ExpiresAt{};  // "exp"
  std::optional<std::int64_t> NotBefore{};  // "nbf"
  std::optional<std::int64_t> IssuedAt{};   // "iat"
  std::string ID{};                        // "jti"
};

// The clock skew allowed on both sides of every time check.
inline constexpr std::chrono::seconds ssoClockLeeway{5};

// The issuer of every ticket: the service's web domain (a setting of the build), shared with
// the service's own minter.
std::string ssoTicketIssuer();

// The claims object as a minted ticket carries it: iid, username, iss, sub, aud, exp, nbf, iat,
// jti in that order, empty ones left out (iid always written).
std::string encodeSSOClaims(const ssoClaims& claims);

// The signed ticket: base64url(header) "." base64url(claims) "." base64url(HMAC-SHA-256 of the
// first two parts), all without padding; the header is {"alg":"HS256","typ":"JWT"}.
std::string signSSOTicket(const ssoClaims& claims, std::string_view key);

// base64url without padding, and its reverse (base/crypto.hpp).
using base::base64URLDecode;
using base::base64URLEncode;

// A ticket the verifier refused. `expired` is set when the expiry check failed (whatever else
// failed with it); the text is the reason, one line that never holds "expired" or "replay"
// unless the ticket did expire.
class TicketError : public Error {
 public:
  TicketError(const std::string& reason, bool expired) : Error(reason), expired_(expired) {}
  bool expired() const noexcept { return expired_; }

 private:
  bool expired_;
};

// Verifies `token` at the time `now`, in this order, the first failing stage ending it:
//   1. format: three base64url parts, a JSON header naming a known signing method, a JSON
//      claims object whose known claims have their types;
//   2. the method is HS256 (no other is accepted);
//   3. the signature, keyed with the bytes of `key`, compared in constant time;
//   4. the claims, all checked and reported together: exp present and now < exp + leeway; when
//      nbf is present now >= nbf - leeway; aud present and holding `audience` exactly; iss equal
//      to ssoTicketIssuer().
// iat and jti are not judged here. Throws TicketError.
ssoClaims verifySSOTicketToken(std::string_view token, std::string_view key, std::string_view audience,
                               const base::Time& now);

}  // namespace vandu::sso
