// The instance's side of dashboard single sign-on: the shared secret, the spent-ticket markers
// (nonces), the short links, the own-name check of a ticket's audience, and the text log
// /tmp/sso.log. All state lives in files under ~/.vandu/ (no database), and correctness between
// concurrent processes rests on exclusive file creation and renames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/time.hpp"

namespace vandu::sso {

// ---- Paths (each throws the home folder's error when it is unknown) ----
std::string ssoSecretPath();    // ~/.vandu/sso-secret
std::string ssoNonceDir();      // ~/.vandu/sso-nonces
std::string ssoShortlinkDir();  // ~/.vandu/sso-shortlinks
// The text log; replaceable (tests).
inline std::string ssoLogPath = "/tmp/sso.log";

// ---- The secret ----
// The secret text, surrounding white space trimmed; its bytes are the HMAC key. Throws
// "read sso-secret: <cause>" or "sso-secret file is empty".
std::string readSSOSecret();
// Replaces ~/.vandu/sso-secret with `hex` and a newline (mode 0600) through a temporary file and
// a rename, so readers see the old or the new secret; logs "secret written: len=%d". Throws
// "create ~/.vandu: …", "create temp: …", "write temp: …", "chmod temp: …", "close temp: …" or
// "rename: …"; the temporary file is gone after every failure.
void writeSSOSecret(const std::string& hex);
// The shortest secret that set-secret and the back-fill accept.
inline constexpr std::size_t ssoSecretMinLength = 32;

// ---- Random ids ----
// Fills the buffer from the system's cryptographic source; throws on failure. Replaceable (tests).
extern std::function<void(unsigned char* buf, std::size_t n)> cryptoRandRead;
// 16 bytes from cryptoRandRead as 32 lower-case hexadecimal characters.
std::string randomJTI();

// ---- Spent tickets ----
// Marks the ticket `jti` as spent by creating ~/.vandu/sso-nonces/<jti> exclusively (mode 0600,
// folder 0700); the marker holds the ticket's expiry `exp` (Unix seconds), so a sweep keeps it
// for as long as the ticket could still be presented. Throws "replay detected" when the marker
// exists, "create nonce dir: …" or "write nonce: …".
void claimNonce(const std::string& jti, std::int64_t exp);

// ---- Short links ----
// Stores {"t":token,"return":returnPath,"exp":exp} under a fresh random id in
// ~/.vandu/sso-shortlinks/ (created exclusively, mode 0600) and returns the id. Throws
// "create shortlink dir: …", "generate id: …", "encode entry: …", "write entry: …",
// "close entry: …".
std::string writeSSOShortlink(const std::string& token, const std::string& returnPath, std::int64_t exp);

// ---- Return paths ----
// Non-empty, starts with "/", not with "//" or "/\", and holds no backslash.
bool isSafeReturnPath(std::string_view p);

// ---- Sweeps ----
// Deletes the regular entries of `dir` whose modification time is older than `maxAge` before
// `now` and that `keep` (when given) does not hold back; returns how many were deleted. A missing
// folder deletes nothing; another listing failure throws "read <folder name>: …". Folders and
// entries whose information cannot be read are passed over, and so are failed deletions.
int sweepDirByAge(const std::string& dir, std::chrono::seconds maxAge, const base::Time& now,
                  const std::function<bool(const std::string& path)>& keep = nullptr);
// Markers older than maxAge, except those whose ticket could still be presented (its recorded
// expiry plus the clock leeway not yet passed). Empty markers are judged by age alone.
int sweepSSONonces(std::chrono::seconds maxAge, const base::Time& now);
// Short-link entries older than maxAge.
int sweepSSOShortlinks(std::chrono::seconds maxAge, const base::Time& now);

// ---- The instance's own names ----
// The host names a ticket of this instance may be addressed to: the instance's domain
// (~/.vandu/domain) and every registered custom domain with its "www." form. An unreadable
// registry adds nothing.
std::vector<std::string> ssoOwnNames();
// True when `audience` is one of ssoOwnNames(), compared without regard to letter case.
bool isOwnAudience(std::string_view audience);

// ---- Verifying and minting ----
// The identity a verified ticket carries, printed by `sso verify`.
struct SSOIdentity {
  std::string InstanceID{};  // the iid claim
  std::string UserID{};      // the sub claim
  std::string Username{};
};
VANDU_JSON_RECORD(SSOIdentity, field(&SSOIdentity::InstanceID, "instance_id"), field(&SSOIdentity::UserID, "user_id"),
                  field(&SSOIdentity::Username, "username"))

// Verifies a ticket for the host name `audience` at `now` and spends it; every outcome is
// logged. Steps and failures, in order:
//   secret unreadable                        "sso secret not configured"
//   format, method, signature or claims      "ticket expired" when the expiry check failed,
//                                            else "invalid ticket: <reason>"
//   `audience` not one of ssoOwnNames()      "ticket audience %q is not this instance"
//   iat later than now + leeway              "ticket issued in the future"
//   no jti / jti not matching nonceIDRe      "ticket missing jti" / "invalid jti format"
//   the nonce already spent                  "replay detected" (or the claim's own error)
// A ticket is spent only after it passed every check.
SSOIdentity verifySSOTicket(const std::string& token, const std::string& audience, const base::Time& now);

struct SSOMintOptions {
  std::string audience{};      // the instance host name the ticket is for
  std::string username = "vandu-user";
  std::int64_t ttlSeconds = 600;  // not validated: zero or less gives an expired ticket
  std::string returnPath{};    // where to land after sign-in; "" means "/"
  bool bare = false;           // the token alone
  bool shortLink = false;      // a stored short link
};

// Mints a ticket and returns the line to print (without line break): the consume URL, the bare
// token, or the short link. Checks first, in order: audience given ("--audience is required
// (the instance hostname)"), return path safe ("--return must start with / and not contain //
// or backslashes (got %q)"), not both bare and short ("--bare and --short are mutually
// exclusive"), audience one of ssoOwnNames() ("ticket audience %q is not this instance"). Then
// the secret (its error unchanged), "generate jti: …", "write short-link: …".
std::string mintSSOTicket(const SSOMintOptions& opts, const base::Time& now);

// ---- Log ----
// Appends "<UTC RFC 3339 with fraction> [<level>] <msg>" to /tmp/sso.log; never fails.
void ssoLog(std::string_view level, std::string_view msg);

}  // namespace vandu::sso
