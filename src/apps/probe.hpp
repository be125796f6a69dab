// HTTP probes of an app: its port from its user unit, the instance's domain, one measured GET
// (probeURL), and the asset check of its index page (scripts and stylesheets served with the
// status and content type their extensions call for).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vandu::apps {

// The port on the first line of ~/.config/systemd/user/<name>.service that is exactly
// "Environment=PORT=<digits>" (trailing blanks allowed). Errors: "read unit <path>: <cause>",
// "no PORT directive found in <path>", or the conversion's for a number beyond 64 bits.
std::int64_t resolveAppPort(const std::string& home, const std::string& name);

// The browser AI library as the dashboard serves it at /_/lib/vandu-ai.js (the public front routes
// that path to the dashboard, the app's own port answers it with the app's page): the copy
// installed at <home>/.openclaw/lib/vandu-ai.js, else the one this executable carries.
std::string appLibraryScript(const std::string& home);

// The instance's domain: ~/.vandu/domain trimmed ("" for an empty file). Errors: the home
// folder's, or "read ~/.vandu/domain: <cause>".
std::string resolveDomain();

// One GET, as `app probe` reports it. When `answered` is false only url, error and timeMs mean
// anything.
struct ProbeResult {
  std::string url;
  bool answered = false;
  std::string error;        // the HTTP client's text for a request that got no answer
  long status = 0;          // of the first answer (redirects are not followed)
  std::string body;         // at most the cap's bytes of the body
  std::string location;     // the Location header resolved against url; "" when absent or unparsable
  std::string contentType;  // "" when absent
  std::int64_t timeMs = 0;  // until the answer's head (or the failure) arrived
};

// GETs `url` with a 10-second limit, following no redirect and sending no headers of its own
// besides `headers` ("Name: value"), and keeps at most `bodyMax` bytes of the body (none when it
// is 0 or less). Never throws: a failure is carried in the result.
ProbeResult probeURL(const std::string& url, std::int64_t bodyMax, const std::vector<std::string>& headers = {});

// Whether `url` is the instance's sign-in page (the path "/login" or a path below it), where the
// front sends a visitor who is not signed in to a private app.
bool isSignInPage(const std::string& url);

// The result as `app probe` reports it in JSON: url, error and time_ms for a request without an
// answer; url, status, body, location, time_ms and content_type otherwise.
nlohmann::json probeJSON(const ProbeResult& result);

// ---- The asset check ----------------------------------------------------------------------------

// Every script src, then every stylesheet href (rel before href, then href before rel), each
// distinct value once at its first place; found without regard to case.
std::vector<std::string> extractAssetURLs(const std::string& html);

// `href` resolved as a reference against `indexURL` (RFC 3986). Throws the URL parser's error.
std::string resolveAssetURL(const std::string& indexURL, const std::string& href);

// "javascript" for a URL ending in .js or .mjs, "css" for .css (case and any "?…" or "#…"
// ignored), else "" (no expectation).
std::string expectedMIME(const std::string& url);

// One asset of the page. `error` is set (and nothing else but href) for an href that could not
// be resolved; such a record stands in the failures only.
struct AssetRecord {
  std::string href;
  std::string url;
  std::optional<long> status;              // none when the request got no answer
  std::optional<std::string> contentType;  // likewise
  std::int64_t timeMs = 0;
  std::string failReason;  // "" when the asset passed
  std::string error;       // the parse error of an unresolvable href
};

struct AssetsResult {
  std::string indexURL;
  long indexStatus = 0;
  std::vector<AssetRecord> assets;
  std::vector<AssetRecord> failures;
  // "index returned HTTP <n>" when the index status is outside 200..399; "index ended on the
  // sign-in page <url>, not the app" when the redirects led there.
  std::string error;
};

// Fetches https://<domain>/apps/<name>/ (following up to 10 redirects, `timeout` for the whole
// request, at most `bodyMax` bytes of the page) and probes each asset in turn with
// probeURL(url, 256). With a `signInURL` (the front's single-sign-on URL leading to the app) it is
// opened first and the session cookies it sets go with every request to the front's host, so a
// private app is checked and not its sign-in page. Throws "fetch index <url>: <cause>" when the
// index got no answer.
AssetsResult probeAppAssets(const std::string& domain, const std::string& name, std::int64_t bodyMax,
                            std::chrono::seconds timeout, const std::string& signInURL = "");

// The asset check in JSON: index_url, index_status, assets and failures (each asset: href and
// error for an unresolvable one, else href, url, time_ms, status and content_type (null when
// none) and fail_reason when it failed), and error when the index failed.
nlohmann::json assetsJSON(const AssetsResult& result);

}  // namespace vandu::apps
