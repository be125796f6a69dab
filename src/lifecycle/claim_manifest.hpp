// The claim manifest: the signed record with which the service hands a pre-provisioned instance
// over to its customer. It travels as an HS256 JSON Web Token whose claim "manifest" holds the
// record; the instance verifies it with the per-instance key in ~/.vandu/manifest-signing-key and
// identifies the claim from then on by the manifest hash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/time.hpp"

namespace vandu::lifecycle {

struct ExecApprovalsEntry {
  std::string Pattern{};
  std::string Source{};
};
VANDU_JSON_RECORD(ExecApprovalsEntry, field(&ExecApprovalsEntry::Pattern, "pattern"),
                  field(&ExecApprovalsEntry::Source, "source", omitEmpty));

struct ExecApprovalsSection {
  std::string SecurityMode{};
  std::vector<ExecApprovalsEntry> Allowlist{};
};
VANDU_JSON_RECORD(ExecApprovalsSection, field(&ExecApprovalsSection::SecurityMode, "security_mode"),
                  field(&ExecApprovalsSection::Allowlist, "allowlist", omitEmpty));

struct TelegramSection {
  bool Enabled = false;
  std::string BotToken{};
  std::string BotID{};
  std::vector<std::string> AllowedOrigins{};
};
VANDU_JSON_RECORD(TelegramSection, field(&TelegramSection::Enabled, "enabled"),
                  field(&TelegramSection::BotToken, "bot_token", omitEmpty),
                  field(&TelegramSection::BotID, "bot_id", omitEmpty),
                  field(&TelegramSection::AllowedOrigins, "allowed_origins", omitEmpty));

struct BundleKitApp {
  std::string Slug{};
  std::string AITokenSeed{};
};
VANDU_JSON_RECORD(BundleKitApp, field(&BundleKitApp::Slug, "slug"),
                  field(&BundleKitApp::AITokenSeed, "ai_token_seed", omitEmpty));

struct BundleSection {
  std::string Slug{};
  std::string Version{};
  std::string TarballURL{};
  std::string TarballSHA256{};
  std::vector<BundleKitApp> KitApps{};
};
VANDU_JSON_RECORD(BundleSection, field(&BundleSection::Slug, "slug"),
                  field(&BundleSection::Version, "version", omitEmpty),
                  field(&BundleSection::TarballURL, "tarball_url", omitEmpty),
                  field(&BundleSection::TarballSHA256, "tarball_sha256", omitEmpty),
                  field(&BundleSection::KitApps, "kit_apps", omitEmpty));

struct VanduAISection {
  bool Enabled = false;
  // Keys read: "primary", "fallback", "sub_agent".
  std::map<std::string, std::string> ModelOverrides{};
};
VANDU_JSON_RECORD(VanduAISection, field(&VanduAISection::Enabled, "enabled"),
                  field(&VanduAISection::ModelOverrides, "model_overrides", omitEmpty));

struct TranscriptionSection {
  bool Enabled = false;
  std::string DeepgramKey{};
};
VANDU_JSON_RECORD(TranscriptionSection, field(&TranscriptionSection::Enabled, "enabled"),
                  field(&TranscriptionSection::DeepgramKey, "deepgram_key", omitEmpty));

struct DevIDPSection {
  bool Enabled = false;
  std::string APIBaseURL{};
};
VANDU_JSON_RECORD(DevIDPSection, field(&DevIDPSection::Enabled, "enabled"),
                  field(&DevIDPSection::APIBaseURL, "api_base_url", omitEmpty));

struct WorkspaceSection {
  std::string UserMD{};
};
VANDU_JSON_RECORD(WorkspaceSection, field(&WorkspaceSection::UserMD, "user_md", omitEmpty));

// The record, fields in the order that also fixes the canonical encoding. A section that is
// absent (missing or JSON null) is none; one given as an empty object is present.
struct ClaimManifest {
  std::int64_t Version = 0;
  std::string InstanceID{};
  std::string IssuedAt{};
  std::string Domain{};
  std::string APIKey{};
  std::string GatewayToken{};
  std::string SSOSecret{};
  std::string BaseURL{};
  std::string ExecApprovalsSecurityMode{};
  std::optional<ExecApprovalsSection> ExecApprovals{};
  std::optional<TelegramSection> Telegram{};
  std::optional<BundleSection> Bundle{};
  std::optional<VanduAISection> VanduAI{};
  std::optional<TranscriptionSection> Transcription{};
  std::optional<DevIDPSection> DevIDPDropIn{};
  std::optional<WorkspaceSection> Workspace{};
};
VANDU_JSON_RECORD(ClaimManifest, field(&ClaimManifest::Version, "version"),
                  field(&ClaimManifest::InstanceID, "instance_id"), field(&ClaimManifest::IssuedAt, "issued_at"),
                  field(&ClaimManifest::Domain, "domain"), field(&ClaimManifest::APIKey, "api_key"),
                  field(&ClaimManifest::GatewayToken, "gateway_token"),
                  field(&ClaimManifest::SSOSecret, "sso_secret"), field(&ClaimManifest::BaseURL, "base_url"),
                  field(&ClaimManifest::ExecApprovalsSecurityMode, "exec_approvals_security_mode", omitEmpty),
                  field(&ClaimManifest::ExecApprovals, "exec_approvals", omitEmpty),
                  field(&ClaimManifest::Telegram, "telegram", omitEmpty),
                  field(&ClaimManifest::Bundle, "bundle", omitEmpty),
                  field(&ClaimManifest::VanduAI, "vandu_ai", omitEmpty),
                  field(&ClaimManifest::Transcription, "transcription", omitEmpty),
                  field(&ClaimManifest::DevIDPDropIn, "dev_idp_drop_in", omitEmpty),
                  field(&ClaimManifest::Workspace, "workspace", omitEmpty));

// The issuer every manifest token names.
inline constexpr std::string_view kManifestIssuer = "vandu-rails";

// How far the token's time claims may be off: exp counts until 30 s after it, nbf from 30 s
// before it.
inline constexpr std::int64_t kManifestLeewaySeconds = 30;

// True when `content`, white space at both ends removed, is at least three bytes long and begins
// with "eyJ" (the base64url form of an opening brace and quote).
bool LooksLikeJWT(std::string_view content);

// The HMAC key: the text of <home>/.vandu/manifest-signing-key with white space at both ends
// removed, its bytes taken as they are. Errors: "read signing key <path>: <cause>", "signing key
// file <path> is empty".
std::string LoadManifestSigningKey(const std::string& home);

struct VerifiedManifest {
  ClaimManifest manifest;
  // The token's manifest_hash claim when it is a string (possibly empty); empty otherwise.
  std::string hash;
};

// Verifies the token (compact form, already trimmed) with `key` at the time `now` and decodes the
// manifest, in this order, the first failure ending it:
//   1. HS256 only ("unexpected JWT algorithm: <alg> (expected HS256)" otherwise), the signature
//      (compared in constant time), exp required, exp and nbf with 30 s leeway: any failure is
//      "JWT verification failed: <reason>";
//   2. iss must be "vandu-rails": "JWT iss mismatch: <quoted iss> (expected vandu-rails)";
//   3. "JWT missing manifest claim";
//   4. the claim decoded into ClaimManifest: "parse manifest claim into struct: <cause>";
//   5. sub must equal instance_id: "JWT sub <quoted sub> != manifest.instance_id <quoted id>".
VerifiedManifest VerifyAndExtractManifestWithHash(std::string_view token, std::string_view key,
                                                  const base::Time& now);
VerifiedManifest VerifyAndExtractManifestWithHash(std::string_view token, std::string_view key);

// The canonical encoding of the record (compact, fields in declared order, empty optional fields
// left out, Go's string escapes) and its 64-character lowercase hexadecimal SHA-256, the
// manifest hash when the token carries none.
std::string canonicalManifestJSON(const ClaimManifest& manifest);
std::string computeManifestHash(const ClaimManifest& manifest);

}  // namespace vandu::lifecycle
