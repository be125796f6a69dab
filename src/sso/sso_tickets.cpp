// Verifying and minting single-sign-on tickets: the ticket checks around the token itself
// (secret, own names, iat, jti, the single-use nonce), the log lines of every outcome, and the
// three printed forms of a minted ticket.
#include <fmt/format.h>

#include "base/text.hpp"
#include "host/patterns.hpp"
#include "sso/sso.hpp"
#include "sso/sso_ticket.hpp"

namespace vandu::sso {

using host::nonceIDRe;
using host::queryReplacer;

namespace {

// An iat for the log line: RFC 3339 in whole seconds, or the number itself beyond year 9999.
std::string iatText(std::int64_t iat) {
  constexpr std::int64_t kYear10000 = 253402300800;
  // The lower bound is the start of year 1. Outside years 1 to 9999 the four-digit year of RFC
  // 3339 cannot hold the date.
  if (iat < -62135596800 || iat >= kYear10000) return std::to_string(iat);
  return base::formatRFC3339(base::inUTC(base::Time{iat, 0, 0}));
}

std::string foreignAudience(std::string_view audience) {
  return fmt::format("ticket audience {} is not this instance", base::quote(audience));
}

}  // namespace

// Runs from the secret through token, own name, iat and jti to the nonce. Claiming the nonce comes
// last so that a ticket refused by an earlier check does not use it up. Each refusal is logged
// before it is thrown.
SSOIdentity verifySSOTicket(const std::string& token, const std::string& audience, const base::Time& now) {
  std::string secret;
  try {
    secret = readSSOSecret();
  } catch (const std::exception& e) {
    // The cause goes to the log, while the caller gets a fixed text without it.
    ssoLog("error", std::string("no secret: ") + e.what());
    throw Error("sso secret not configured");
  }

  ssoClaims claims;
  try {
    claims = verifySSOTicketToken(token, secret, audience, now);
  } catch (const TicketError& e) {
    ssoLog("warn", std::string("verify failed: ") + e.what());
    // Expiry gets its own fixed text, even if other claims failed too. Other refusals carry the
    // reason and keep the original exception as their cause.
    if (e.expired()) throw Error("ticket expired");
    throw Error(std::string("invalid ticket: ") + e.what(), std::current_exception());
  }

  // The audience comes from the request's Host header: a ticket counts only for this instance's
  // own names, not for whatever host the request named.
  if (!isOwnAudience(audience)) {
    ssoLog("warn", "verify failed: " + foreignAudience(audience));
    throw Error(foreignAudience(audience));
  }

  const std::int64_t leeway = ssoClockLeeway.count();
  // The first comparison keeps the subtraction from overflowing on a hugely negative iat. At now
  // 1000 an iat of 1005 passes and 1006 is refused; a ticket without iat passes.
  if (claims.IssuedAt && *claims.IssuedAt > now.unixSeconds && *claims.IssuedAt - now.unixSeconds > leeway) {
    ssoLog("warn", "iat in future: " + iatText(*claims.IssuedAt));
    throw Error("ticket issued in the future");
  }
  // Tested before the pattern so that an absent jti is reported as missing and not as badly
  // formed.
  if (claims.ID.empty()) {
    ssoLog("warn", "missing jti");
    throw Error("ticket missing jti");
  }
  // The id must match before it reaches claimNonce or is logged unquoted further down.
  if (!nonceIDRe().matches(claims.ID)) {
    ssoLog("warn", "unsafe jti: " + base::quote(claims.ID));
    throw Error("invalid jti format");
  }
  try {
    // ExpiresAt can be dereferenced without a test because verifySSOTicketToken refuses a ticket
    // without exp.
    claimNonce(claims.ID, *claims.ExpiresAt);
  } catch (...) {
    ssoLog("warn", "replay blocked: jti=" + claims.ID);
    throw;
  }

  ssoLog("info", fmt::format("verified: iid={} sub={} aud={} jti={}", claims.InstanceID, claims.Subject, audience,
                             claims.ID));
  return SSOIdentity{claims.InstanceID, claims.Subject, claims.Username};
}

// The options are all checked before the secret is read or an id is drawn, so a bad option fails
// without side effects.
std::string mintSSOTicket(const SSOMintOptions& opts, const base::Time& now) {
  if (opts.audience.empty()) throw Error("--audience is required (the instance hostname)");
  if (!opts.returnPath.empty() && !isSafeReturnPath(opts.returnPath)) {
    throw Error(fmt::format("--return must start with / and not contain // or backslashes (got {})",
                            base::quote(opts.returnPath)));
  }
  if (opts.bare && opts.shortLink) throw Error("--bare and --short are mutually exclusive");
  // The same rule as in verifySSOTicket, so no ticket is minted for a name that this instance
  // would refuse on sign-in.
  if (!isOwnAudience(opts.audience)) throw Error(foreignAudience(opts.audience));

  const std::string secret = readSSOSecret();
  std::string jti;
  try {
    jti = randomJTI();
  } catch (...) {
    wrapError("generate jti", std::current_exception());
  }

  // InstanceID, Subject and NotBefore stay unset: iid is written as an empty text, sub and nbf are
  // left out.
  ssoClaims claims;
  claims.Username = opts.username;
  claims.Issuer = ssoTicketIssuer();
  claims.Audience = {opts.audience};
  claims.IssuedAt = now.unixSeconds;
  // With now 1000 and a lifetime of 60, exp is 1060; the verifier's leeway accepts the ticket up
  // to and including 1064.
  claims.ExpiresAt = now.unixSeconds + opts.ttlSeconds;
  claims.ID = jti;
  std::string token;
  try {
    token = signSSOTicket(claims, secret);
  } catch (...) {
    wrapError("sign token", std::current_exception());
  }

  const std::string returnPath = opts.returnPath.empty() ? "/" : opts.returnPath;
  // The bare form is the token alone, so the return path has no place in it.
  if (opts.bare) return token;
  // The link shows just the id; token, return path and expiry are handed to writeSSOShortlink.
  if (opts.shortLink) {
    std::string id;
    try {
      id = writeSSOShortlink(token, returnPath, *claims.ExpiresAt);
    } catch (...) {
      wrapError("write short-link", std::current_exception());
    }
    ssoLog("info", fmt::format("minted short: aud={} jti={} id={} ttl={}s return={}", opts.audience, jti, id,
                               opts.ttlSeconds, returnPath));
    return fmt::format("https://{}/_sso/s/{}", opts.audience, id);
  }
  // The return path is escaped for the query. The token needs no escaping, as base64url characters
  // and dots may stand in a URL.
  std::string line = fmt::format("https://{}/_sso/consume?t={}&return={}", opts.audience, token,
                                 queryReplacer.Replace(returnPath));
  // The line names the ticket by its jti and leaves out the token, which would let its reader sign
  // in.
  ssoLog("info", fmt::format("minted: aud={} jti={} ttl={}s return={}", opts.audience, jti, opts.ttlSeconds,
                             returnPath));
  return line;
}

}  // namespace vandu::sso
