// Claim manifests for tests: signed tokens minted by the independent Python script
// tests/lifecycle/jwt_tool.py (standard library hmac and base64), and a home prepared with the
// signing key.
//
//   json m = claimManifest();                 // a complete v1 manifest for instance "inst-1"
//   m["gateway_token"] = "gt-2";
//   std::string token = mintClaimToken(m);    // HS256 with kClaimSigningKey, exp an hour ahead
//   home.write(".vandu/manifest-signing-key", kClaimSigningKey + "\n");
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/proc.hpp"
#include "base/text.hpp"

namespace vandu::bench {

inline const std::string kClaimSigningKey = "claim-signing-key-for-tests";

inline nlohmann::json claimManifest() {
  return nlohmann::json{{"version", 2},
                        {"instance_id", "inst-1"},
                        {"issued_at", "2026-12-14T10:00:00Z"},
                        {"domain", "box.example"},
                        {"api_key", "ak-new"},
                        {"gateway_token", "gt-new"},
                        {"sso_secret", "sso-new"},
                        {"base_url", "https://api.example:8443/v1/ai"}};
}

// The claims {iss, sub, exp, manifest}; `exp` is seconds since the epoch (an hour after the real
// clock when 0).
inline nlohmann::json claimClaims(const nlohmann::json& manifest, long exp = 0) {
  if (exp == 0) {
    exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600;
  }
  return nlohmann::json{{"iss", "vandu-rails"},
                        {"sub", manifest.value("instance_id", "")},
                        {"exp", exp},
                        {"manifest", manifest}};
}

// A compact token over `claims` (used byte for byte as the payload).
inline std::string mintToken(const nlohmann::json& claims, const std::string& key = kClaimSigningKey,
                             const std::string& alg = "HS256") {
  auto r = base::run({"python3", std::string(VANDU_SOURCE_DIR) + "/tests/lifecycle/jwt_tool.py", "mint", alg, key, "",
                      claims.dump()});
  if (!r.ok()) throw std::runtime_error("jwt_tool.py mint failed: " + r.err);
  return std::string(base::trimSpace(r.out));
}

inline std::string mintClaimToken(const nlohmann::json& manifest, const std::string& key = kClaimSigningKey) {
  return mintToken(claimClaims(manifest), key);
}

// The manifest hash as the independent script computes it (second line of `hash`).
inline std::string claimHash(const nlohmann::json& manifest) {
  auto r = base::run(
      {"python3", std::string(VANDU_SOURCE_DIR) + "/tests/lifecycle/jwt_tool.py", "hash", manifest.dump()});
  if (!r.ok()) throw std::runtime_error("jwt_tool.py hash failed: " + r.err);
  auto text = std::string(base::trimSpace(r.out));
  return text.substr(text.rfind('\n') + 1);
}

}  // namespace vandu::bench
