// `claim pull`: fetches this instance's current claim manifest from the service, conditional on
// the hash of the last applied one, and hands a new manifest to the claim run unchanged. The
// claim-pull timer runs it every minute once the instance has left the pre-warmed pool.
#pragma once

#include <chrono>
#include <string>

#include "base/json_record.hpp"
#include "lifecycle/claim_apply.hpp"

namespace vandu::lifecycle {

// The result printed when the service answers 304.
struct claimPullNotModified {
  bool applied = false;
  std::string reason = "etag_match";
};
VANDU_JSON_RECORD(claimPullNotModified, field(&claimPullNotModified::applied, "applied"),
                  field(&claimPullNotModified::reason, "reason"))

// Where a fetched manifest is kept (0600, left in place).
inline constexpr const char* kPulledManifestPath = "/tmp/claim-manifest.jwt";

struct ClaimPullOptions {
  bool noCallback = false;
  std::chrono::milliseconds timeout{15000};  // the whole manifest request
  std::string manifestPath = kPulledManifestPath;
};

// GET <base URL>/api/v1/instances/me/manifest with the instance key, "Accept: application/jwt" and
// "If-None-Match" = the quoted applied hash when there is one. 304 prints the not-modified
// result; 200 writes the body to the manifest file and runs runClaimApply on it. The base URL
// and key come from env.loadAPIURL / env.loadAPIKey. Errors: "no api credentials on VM (set
// VANDU_API_KEY or run vandu login)", "manifest pull request failed: <cause>", "manifest pull
// returned empty body", "write pulled manifest to <path>: <cause>", "manifest pull failed: HTTP
// <status>: <body>", and the claim run's own.
void runClaimPull(const ClaimEnv& env, const ClaimPullOptions& options);

// Writes `body` to `path` in a folder others may write to (such as /tmp): opened without
// following a link, refused when another user owns the file, truncated and made 0600.
void writePulledManifest(const std::string& path, const std::string& body);

}  // namespace vandu::lifecycle
