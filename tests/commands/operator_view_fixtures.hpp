// Small fixtures shared by the tests of the activity, agent-state and fleet views: an admin
// identity for the fake API, a quiet workspace check, and time stamps relative to now.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::testfix {

inline constexpr const char* kInstanceID = "11111111-2222-3333-4444-555555555555";

// The fake API speaks plain HTTP, so every run that builds a client starts its standard error
// with this warning.
inline const std::string kPlainHttpWarning =
    "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";

// The identity every view test runs as: an admin with a full key, so no command is hidden.
inline void answerAdminIdentity(bench::FakeAPI& api) {
  api.on("GET", "/api/v1/me", 200,
         R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})");
}

// A fresh workspace-check cache in the configuration folder `configDir`, so the background
// check sends no request of its own.
inline void writeFreshWorkspaceCache(const std::string& configDir) {
  const std::string now = base::formatRFC3339Nano(base::inLocal(base::now()));
  bench::writeFile(configDir + "/vandu/workspace_check.json",
                   nlohmann::json{{"checked_at", now}, {"update_count", 0}}.dump(), 0600);
}

inline void quietBackgroundChecks(bench::CliRunner& cli) {
  writeFreshWorkspaceCache(cli.home().configDir());
}

// An RFC 3339 UTC time stamp `ago` before `now`.
inline std::string stampAgo(std::chrono::nanoseconds ago, const base::Time& now = base::now()) {
  return base::formatRFC3339(base::inUTC(base::add(now, -ago)));
}

}  // namespace vandu::testfix
