// The AI key probe; see ai_probe.hpp. It uses libcurl directly rather than the service API
// client, whose headers, debug output and approval handling do not belong to this check.
#include "host/ai_probe.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "identity/files.hpp"

namespace vandu::host {

namespace {

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Keeps at most 4 KiB of the answer; the rest is not read.
constexpr std::size_t kBodyLimit = 4096;
std::size_t discardBody(char*, std::size_t size, std::size_t n, void* userdata) {
  auto* seen = static_cast<std::size_t*>(userdata);
  std::size_t bytes = size * n;
  if (*seen + bytes > kBodyLimit) return 0;  // ends the transfer; the status is already known
  *seen += bytes;
  return bytes;
}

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

  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {"unknown", 0, "build request: could not create an HTTP handle"};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Authorization: Bearer " + creds.APIKey).c_str()), curl_slist_free_all);

  char errbuf[CURL_ERROR_SIZE] = {};
  std::size_t seen = 0;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return {"unknown", 0, "build request: invalid URL " + base::quote(url)};
  }
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);  // the key header is not carried to another host
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &seen);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) return classifyAIAuthStatus(static_cast<int>(status));
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return {"unknown", 0, fmt::format("build request: {}", why)};
  }
  return {"unknown", 0, fmt::format("probe request failed: Get {}: {}", base::quote(url), why)};
}

}  // namespace vandu::host
