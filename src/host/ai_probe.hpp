// Asks the service's AI backend whether it still accepts the instance's API key, so that a
// repair can tell an account problem upstream (revoked key, lapsed subscription) from a local one.
#pragma once

#include <chrono>
#include <string>

namespace vandu::host {

// State "ok", "unauthorized", "unclaimed", "unknown" or "skipped"; the HTTP status (0 without
// an answer) and one line for people.
struct aiAuthResult {
  std::string State;
  int HTTP = 0;
  std::string Detail;
};

// The AI base URL and the key, from ~/.vandu/api-url (the built-in service origin when empty)
// and ~/.vandu/api-key, each trimmed; a file that cannot be read counts as empty.
struct AICredentials {
  std::string BaseURL;
  std::string APIKey;
};
AICredentials vanduAICredentials(const std::string& home);

// The result for an answer's HTTP status.
aiAuthResult classifyAIAuthStatus(int code);

inline constexpr std::chrono::milliseconds kAIProbeTimeout{15000};

// GET <AI base>/auth_check with the key as a Bearer token, through a client of its own (no
// other headers, at most `timeout` overall, at most 4 KiB of the answer read). Never fails and
// prints nothing; without a key no request is made.
aiAuthResult probeVanduAIAuth(const std::string& home, std::chrono::milliseconds timeout = kAIProbeTimeout);

}  // namespace vandu::host
