// The AI key probe; see ai_probe.hpp. It uses the plain HTTP GET rather than the service API
// client, whose headers, debug output and approval handling do not belong to this check.
#include "host/ai_probe.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "identity/files.hpp"

namespace vandu::host {

namespace {

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// At most 4 KiB of the answer are read; the rest is left unread (the status is known by then).
constexpr std::size_t kBodyLimit = 4096;

}  // namespace

AICredentials vanduAICredentials(const std::string& home) {
  AICredentials c;
  c.APIKey = identity::readIdentityFileAt(home, identity::kAPIKeyFile);
  std::string base = identity::readIdentityFileAt(home, identity::kAPIURLFile);
  c.BaseURL = base.empty() ? std::string(buildinfo::ServiceOrigin) + "/api/v1/ai"
                           : withoutTrailingSlashes(base) + "/api/v1/ai";
  return c;
}

aiAuthResult classifyAIAuthStatus(int code) {
  if (code >= 200 && code <= 299) {
    return {"ok", code, "vandu AI backend authenticates the instance key (HTTP 200)"};
  }
  if (code == 401 || code == 403) {
    return {"unauthorized", code,
            fmt::format("vandu AI backend REJECTED the instance key (HTTP {}) — every AI message will fail with "
                        "\"Something went wrong\". This is an account or credential problem upstream at vandu (a "
                        "revoked or expired key, or a lapsed subscription), not a configuration problem of this "
                        "machine that magic-fix can repair; check this instance's API key and subscription at vandu.",
                        code)};
  }
  if (code == 503) {
    return {"unclaimed", 503,
            "vandu AI backend returned 503 (key valid but claim still in flight) — usually transient; re-check shortly"};
  }
  return {"unknown", code, fmt::format("vandu AI auth_check returned unexpected HTTP {}", code)};
}

aiAuthResult probeVanduAIAuth(const std::string& home, std::chrono::milliseconds timeout) {
  AICredentials creds = vanduAICredentials(home);
  if (creds.APIKey.empty()) {
    return {"skipped", 0, "no vandu AI credential found (~/.vandu/api-key absent) — not a vandu AI instance?"};
  }
  const std::string url = withoutTrailingSlashes(creds.BaseURL) + "/auth_check";

  base::HttpGetOptions options;
  options.timeout = timeout;
  options.followRedirects = true;  // the key header is not carried to another host
  options.headers = {"Authorization: Bearer " + creds.APIKey};
  std::size_t seen = 0;
  options.sink = [&seen](std::string_view chunk) {
    if (seen + chunk.size() > kBodyLimit) throw base::BodyCut{};
    seen += chunk.size();
  };
  try {
    base::HttpResponse r = base::httpGet(url, options);
    if (r.status > 0) return classifyAIAuthStatus(static_cast<int>(r.status));
    return {"unknown", 0, fmt::format("probe request failed: Get {}: no answer", base::quote(url))};
  } catch (const base::HttpBadURL& e) {
    return {"unknown", 0, fmt::format("build request: {}", e.reason)};
  } catch (const std::exception& e) {
    return {"unknown", 0, fmt::format("probe request failed: {}", e.what())};
  }
}

}  // namespace vandu::host
