/*
 * Turns a set of claims into a signed three-part ticket and turns ticket text back into checked
 * claims. Signing writes the claims as JSON, encodes header and claims, and appends an HMAC over
 * that encoded text. Verifying runs the other way: it splits the text, decodes header and claims,
 * then judges method, signature and claim values in that order. The claims are decoded before the
 * signature is checked, so the decoding helpers must answer input of the wrong shape with a
 * TicketError. Nothing is kept between calls; key, audience and time come from the caller.
 */
#include "sso/sso_ticket.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "buildinfo.hpp"

namespace vandu::sso {

namespace {

// The signing methods a header may name; every one but HS256 is then refused as the wrong method.
constexpr std::string_view kKnownMethods[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                                              "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

// Passes false for expired because the format stage ends before any date is judged. Being
// [[noreturn]], it lets callers use a value right after the check that guards it.
[[noreturn]] void malformed(std::string_view what) {
  throw TicketError("token is malformed: " + std::string(what), false);
}

// A string claim: absent or null leaves it empty; another kind makes the ticket malformed.
std::string stringClaim(const nlohmann::json& obj, const char* key) {
  // The caller must pass a JSON object; decodeClaims checks that before it calls any of these
  // helpers.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) malformed(std::string("claim ") + key + " is not a string");
  return it->get<std::string>();
}

// A numeric date: a JSON number of seconds, a fraction cut to the whole second below it.
std::optional<std::int64_t> dateClaim(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) malformed(std::string("claim ") + key + " is not a number");
  // floor rounds towards minus infinity: 1700000000.9 becomes 1700000000 and -1.5 becomes -2. The
  // two limits below must come before the cast, since converting a double that does not fit in 64
  // bits is undefined behaviour.
  double v = std::floor(it->get<double>());
  // Dates beyond what 64 bits of seconds hold are pinned to the ends of that range.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A single string "a" becomes the list {"a"}, so the verifier has one form to search. An absent or
// null aud gives an empty list, which is no format error but later fails the audience check.
std::vector<std::string> audienceClaim(const nlohmann::json& obj) {
  auto it = obj.find("aud");
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return {it->get<std::string>()};
  if (!it->is_array()) malformed("claim aud is neither a string nor a list");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One entry of another kind refuses the whole ticket, even when a different entry would have
    // matched.
    if (!v.is_string()) malformed("claim aud holds a value that is not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Checks types, not presence: a missing exp stays nullopt here and is refused in the claims stage.
// Claims with other names are ignored.
ssoClaims decodeClaims(const nlohmann::json& obj) {
  if (!obj.is_object()) malformed("could not JSON decode claims");
  ssoClaims c;
  c.InstanceID = stringClaim(obj, "iid");
  c.Username = stringClaim(obj, "username");
  c.Issuer = stringClaim(obj, "iss");
  c.Subject = stringClaim(obj, "sub");
  c.Audience = audienceClaim(obj);
  c.ExpiresAt = dateClaim(obj, "exp");
  c.NotBefore = dateClaim(obj, "nbf");
  c.IssuedAt = dateClaim(obj, "iat");
  c.ID = stringClaim(obj, "jti");
  return c;
}

}  // namespace

std::string ssoTicketIssuer() { return buildinfo::WebDomain; }

// Empty texts are left out and stringClaim reads an absent claim as empty, so such a field
// survives writing and reading unchanged.
std::string encodeSSOClaims(const ssoClaims& c) {
  std::string out;
  base::JsonWriter w(out, base::JsonStyle{});
  w.beginObject();
  w.key("iid");
  w.string(c.InstanceID);
  const auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.key(key);
    w.string(v);
  };
  // Unlike the texts, a date is left out by absence and not by value: 0 is written.
  const auto date = [&](std::string_view key, const std::optional<std::int64_t>& v) {
    if (!v) return;
    w.key(key);
    w.integer(*v);
  };
  text("username", c.Username);
  text("iss", c.Issuer);
  text("sub", c.Subject);
  if (!c.Audience.empty()) {
    w.key("aud");
    w.beginArray();
    for (const auto& a : c.Audience) w.string(a);
    w.endArray();
  }
  date("exp", c.ExpiresAt);
  date("nbf", c.NotBefore);
  date("iat", c.IssuedAt);
  text("jti", c.ID);
  w.endObject();
  return out;
}

// The HMAC covers the encoded text, not the JSON behind it, and its raw 32 bytes are encoded,
// giving a third part of 43 characters.
std::string signSSOTicket(const ssoClaims& claims, std::string_view key) {
  const std::string signingInput =
      base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URLEncode(encodeSSOClaims(claims));
  const auto mac = base::hmacSHA256(key, signingInput);
  return signingInput + "." +
         base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// The stages must keep their order: a TicketError with expired set then means that the signature
// had already matched.
ssoClaims verifySSOTicketToken(std::string_view token, std::string_view key, std::string_view audience,
                               const base::Time& now) {
  // 1. Format.
  const auto dot1 = token.find('.');
  // Without a first dot, dot2 becomes npos as well, so the next test covers both cases. "a.b"
  // fails for want of a second dot and "a.b.c.d" for its third, while "a.b.c" gives dots at 1 and
  // 3.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    malformed("token contains an invalid number of segments");
  }
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signaturePart = token.substr(dot2 + 1);

  auto headerBytes = base64URLDecode(headerPart);
  if (!headerBytes) malformed("could not base64 decode header");
  auto header = base::tryParseJSON(*headerBytes);
  if (!header || !header->is_object()) malformed("could not JSON decode header");
  auto claimsBytes = base64URLDecode(claimsPart);
  if (!claimsBytes) malformed("could not base64 decode claims");
  auto claimsTree = base::tryParseJSON(*claimsBytes);
  if (!claimsTree) malformed("could not JSON decode claims");
  ssoClaims claims = decodeClaims(*claimsTree);

  // A missing alg, one that is not a string and an unlisted name all leave known false. The throw
  // below therefore also guards the later alg->get, which needs an existing string.
  auto alg = header->find("alg");
  bool known = false;
  if (alg != header->end() && alg->is_string()) {
    for (auto m : kKnownMethods) known = known || alg->get<std::string>() == m;
  }
  if (!known) throw TicketError("token is unverifiable: signing method (alg) is unavailable", false);

  // 2. The one accepted method.
  if (alg->get<std::string>() != "HS256") {
    throw TicketError("token signature is invalid: signing method is not the accepted HS256", false);
  }

  // 3. Signature.
  auto signature = base64URLDecode(signaturePart);
  if (!signature) throw TicketError("token signature is invalid: could not base64 decode signature", false);
  // Hashes the first two parts exactly as received, without the second dot. Encoding the decoded
  // claims again could give different bytes and refuse a valid ticket.
  const auto mac = base::hmacSHA256(key, token.substr(0, dot2));
  if (!base::constantTimeEqual(*signature, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()))) {
    throw TicketError("token signature is invalid: signature is invalid", false);
  }

  // 4. Claims, all of them.
  const std::int64_t nowSec = now.unixSeconds;
  const std::int64_t leeway = ssoClockLeeway.count();
  std::vector<std::string> failed;
  bool expired = false;
  // With a leeway of 5 and exp 1000, a ticket passes at 1004 (999 < 1000) and has expired at 1005.
  // A missing exp is refused but does not set expired.
  if (!claims.ExpiresAt) {
    failed.emplace_back("token is missing required claim: exp claim is required");
  } else if (!(nowSec - leeway < *claims.ExpiresAt)) {
    failed.emplace_back("token has expired");
    expired = true;
  }
  // With nbf 1000 the ticket is first accepted at 995, where 995 + 5 is no longer below 1000.
  if (claims.NotBefore && nowSec + leeway < *claims.NotBefore) failed.emplace_back("token is not valid yet");
  bool audienceFound = false;
  for (const auto& a : claims.Audience) audienceFound = audienceFound || a == audience;
  if (!audienceFound) failed.emplace_back("token has invalid audience");
  if (claims.Issuer != ssoTicketIssuer()) failed.emplace_back("token has invalid issuer");
  // Reasons are joined in the order checked, as in "token has expired, token has invalid issuer".
  // The expired flag stays set whatever else failed.
  if (!failed.empty()) {
    std::string reason = "token has invalid claims: ";
    for (std::size_t i = 0; i < failed.size(); ++i) reason += (i > 0 ? ", " : "") + failed[i];
    throw TicketError(reason, expired);
  }
  // From here on ExpiresAt holds a value, which verifySSOTicket relies on when it dereferences it.
  return claims;
}

}  // namespace vandu::sso
