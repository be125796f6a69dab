/*
 * Checks a signed claim token and turns its payload into a ClaimManifest that the rest of the
 * claim run can act on. Verification runs from the outside in: token structure and signing method
 * first, then the signature, then the time claims, and only after that the issuer, the embedded
 * record and the subject. Each stage throws on failure, so a caller gets either a complete result
 * or an error, never a partly checked record. The key comes from a separate loader, and the hash
 * functions work on the decoded record rather than on the token text.
 */
#include "lifecycle/claim_manifest.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "identity/home.hpp"

namespace vandu::lifecycle {

VANDU_JSON_CODEC(ExecApprovalsEntry)
VANDU_JSON_CODEC(ExecApprovalsSection)
VANDU_JSON_CODEC(TelegramSection)
VANDU_JSON_CODEC(BundleKitApp)
VANDU_JSON_CODEC(BundleSection)
VANDU_JSON_CODEC(VanduAISection)
VANDU_JSON_CODEC(TranscriptionSection)
VANDU_JSON_CODEC(DevIDPSection)
VANDU_JSON_CODEC(WorkspaceSection)
VANDU_JSON_CODEC(ClaimManifest)

namespace {

using nlohmann::json;

// A refusal of the token verifier; reported behind "JWT verification failed: ".
[[noreturn]] void refuse(const std::string& reason) { throw Error(reason); }

// A numeric date claim in seconds (fractions kept); none when absent or null. Another kind is a
// refusal naming the claim.
std::optional<double> numericDate(const json& claims, const char* name) {
  // Null counts as absent, so a null exp ends up reported as a missing required claim, while a
  // null nbf sets no limit.
  const json* v = base::jsonMember(claims, name);
  if (!v || v->is_null()) return std::nullopt;
  auto seconds = base::jsonNumber(v);
  // Thrown at once rather than collected with the other time failures, so a date of the wrong type
  // hides an expiry found before it.
  if (!seconds) refuse(std::string("token has invalid claims: ") + name + " is invalid: invalid type for claim");
  return seconds;
}

// The HS256 verifier: the token's structure, the signing method, the signature and the time
// claims. Returns the claims object.
json verifyHS256(std::string_view token, std::string_view key, const base::Time& now) {
  // For "a.b.c" dot1 is 1 and dot2 is 3. With no dot or just one, dot2 is npos; a further dot
  // after dot2 is refused too, which leaves exactly three segments.
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    refuse("token is malformed: token contains an invalid number of segments");
  }
  const auto headerBytes = base::base64URLDecode(token.substr(0, dot1));
  if (!headerBytes) refuse("token is malformed: could not base64 decode header");
  const auto header = base::tryParseJSON(*headerBytes);
  if (!header || !header->is_object()) refuse("token is malformed: could not JSON decode header");
  const auto claimBytes = base::base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claimBytes) refuse("token is malformed: could not base64 decode claim");
  auto claims = base::tryParseJSON(*claimBytes);
  if (!claims || !claims->is_object()) refuse("token is malformed: could not JSON decode claim");

  // The key is handed out for HS256 alone, whatever else the header names ("none" included).
  const std::string alg = base::textAt(*header, "alg").value_or("");
  if (alg != "HS256") {
    refuse("token is unverifiable: error while executing keyfunc: unexpected JWT algorithm: " + alg +
           " (expected HS256)");
  }

  const auto signature = base::base64URLDecode(token.substr(dot2 + 1));
  if (!signature) refuse("token signature is invalid: could not base64 decode signature");
  // The MAC covers the encoded text as received, "a.b" in "a.b.c". Encoding the parsed JSON again
  // could change its bytes and break the match.
  const auto mac = base::hmacSHA256(key, token.substr(0, dot2));
  if (!base::constantTimeEqual(*signature, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()))) {
    refuse("token signature is invalid: signature is invalid");
  }

  const double nowSeconds = static_cast<double>(now.unixSeconds) + now.nanos / 1e9;
  const auto leeway = static_cast<double>(kManifestLeewaySeconds);
  std::vector<std::string> failed;
  const auto exp = numericDate(*claims, "exp");
  // With exp 1000 and 30 s leeway, 1029.9 still passes and 1030 is expired. With nbf 1000, 970 is
  // already accepted.
  if (!exp) {
    failed.emplace_back("token is missing required claim: exp claim is required");
  } else if (!(nowSeconds < *exp + leeway)) {
    failed.emplace_back("token is expired");
  }
  if (const auto nbf = numericDate(*claims, "nbf"); nbf && nowSeconds < *nbf - leeway) {
    failed.emplace_back("token is not valid yet");
  }
  // Both limits can fail together: exp 1000 and nbf 2000 at time 1500 give "token is expired,
  // token is not valid yet".
  if (!failed.empty()) {
    std::string reason = "token has invalid claims: ";
    for (std::size_t i = 0; i < failed.size(); ++i) reason += (i > 0 ? ", " : "") + failed[i];
    refuse(reason);
  }
  return std::move(*claims);
}

}  // namespace

// Looks at the prefix alone, without counting segments or decoding, so a match does not mean that
// the token will verify.
bool LooksLikeJWT(std::string_view content) {
  const std::string_view trimmed = base::trimSpace(content);
  return trimmed.size() >= 3 && trimmed.substr(0, 3) == "eyJ";
}

std::string LoadManifestSigningKey(const std::string& home) {
  const std::string path = identity::vanduPath(home, "manifest-signing-key");
  std::string text;
  try {
    text = base::readFile(path);
  } catch (...) {
    wrapError("read signing key " + path, std::current_exception());
  }
  // A newline at the end of the key file would otherwise become part of the HMAC key, and no
  // signature would match.
  std::string key(base::trimSpace(text));
  if (key.empty()) throw Error("signing key file " + path + " is empty");
  return key;
}

VerifiedManifest VerifyAndExtractManifestWithHash(std::string_view token, std::string_view key,
                                                  const base::Time& now) {
  // Declared outside the try block so that the later checks report their errors without the
  // verification prefix.
  json claims;
  try {
    claims = verifyHS256(token, key, now);
  } catch (...) {
    wrapError("JWT verification failed", std::current_exception());
  }

  // A missing iss reads as empty and fails as a mismatch with "" quoted.
  const std::string iss = base::textAt(claims, "iss").value_or("");
  if (iss != kManifestIssuer) {
    throw Error("JWT iss mismatch: " + base::quote(iss) + " (expected " + std::string(kManifestIssuer) + ")");
  }

  const json* raw = base::jsonMember(claims, "manifest");
  if (!raw) throw Error("JWT missing manifest claim");

  VerifiedManifest out;
  try {
    // The claim goes through its JSON text, so the record is read exactly as from a document
    // (a fractional version fails here).
    out.manifest = base::decodeJSON<ClaimManifest>(base::toJSONText(*raw));
  } catch (...) {
    wrapError("parse manifest claim into struct", std::current_exception());
  }

  // Ties the token's subject to the record it carries; a missing sub reads as empty and so fails
  // against any non-empty instance_id.
  const std::string sub = base::textAt(claims, "sub").value_or("");
  if (sub != out.manifest.InstanceID) {
    throw Error("JWT sub " + base::quote(sub) + " != manifest.instance_id " + base::quote(out.manifest.InstanceID));
  }
  out.hash = base::textAt(claims, "manifest_hash").value_or("");
  return out;
}

VerifiedManifest VerifyAndExtractManifestWithHash(std::string_view token, std::string_view key) {
  return VerifyAndExtractManifestWithHash(token, key, base::now());
}

std::string canonicalManifestJSON(const ClaimManifest& manifest) { return base::toJSONText(manifest); }

// Hashes the re-encoded record, so whitespace and key order in the token's JSON have no effect.
// Reordering the declared fields, or adding one that is written even when empty, changes the hash
// of an unchanged manifest, and a recorded hash would no longer match it.
std::string computeManifestHash(const ClaimManifest& manifest) {
  return base::sha256Hex(canonicalManifestJSON(manifest));
}

}  // namespace vandu::lifecycle
