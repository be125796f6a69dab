/*
 * Measures single HTTP requests and builds the asset check on top of them. The check fetches the
 * index page through its redirects, pulls script and stylesheet references out of the HTML,
 * resolves each one and probes it, then sorts the records into assets and failures. A session
 * cookie taken from the sign-in URL has to be fetched first, since the index and the asset
 * requests share it. Problems with one asset end up in its record, while an index that gives no
 * answer ends the check with an exception. The JSON functions only reshape finished results.
 */
#include "apps/probe.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/patterns.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/web_url.hpp"
#include "embedded/fileset.hpp"
#include "host/patterns.hpp"
#include "identity/files.hpp"

namespace vandu::apps {

namespace {

// Applies to each probeURL call by itself; the timeout given to probeAppAssets covers the index
// fetch and the sign-in request, not the assets.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
// The asset check judges status and content type only, so a short piece of the body is enough.
constexpr std::int64_t kAssetBodyMax = 256;

std::int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A URL without a host ("https:///apps/x/" from an empty domain file) is refused before any
// request, as Go's client does: curl would take the first path segment for the host.
void requireHost(const std::string& url) {
  if (base::urlHostPort(url).empty()) throw Error(fmt::format("Get {}: http: no Host in request URL", base::quote(url)));
}

// A sink that keeps at most `max` bytes and then ends the transfer.
std::function<void(std::string_view)> cappedSink(std::string& body, std::int64_t max) {
  // Holds `body` by reference, so the string must outlive the transfer. With max 256 and 200 bytes
  // kept, a chunk of 100 adds 56 and ends it. The subtraction cannot wrap, because reaching the
  // cap throws, and a cap of 0 or less throws before it.
  return [&body, max](std::string_view chunk) {
    if (max <= 0) throw base::BodyCut{};
    auto room = static_cast<std::size_t>(max) - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() >= static_cast<std::size_t>(max)) throw base::BodyCut{};
  };
}

// Redirects count as passing because probeURL does not follow them.
bool passing(long status) { return status >= 200 && status <= 399; }

}  // namespace

std::int64_t resolveAppPort(const std::string& home, const std::string& name) {
  std::string unit = home + "/.config/systemd/user/" + name + ".service";
  std::string text;
  try {
    text = base::readFile(unit);
  } catch (...) {
    wrapError("read unit " + unit, std::current_exception());
  }
  auto m = host::portFromUnitRe().findSubmatch(text);
  if (m.empty()) throw Error("no PORT directive found in " + unit);
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good port.
  errno = 0;
  char* end = nullptr;
  long long port = std::strtoll(m[1].c_str(), &end, 10);
  if (errno == ERANGE) {
    throw Error(fmt::format("strconv.Atoi: parsing {}: value out of range", base::quote(m[1])));
  }
  return port;
}

std::string appLibraryScript(const std::string& home) {
  if (auto installed = base::readFileIfExists(home + "/.openclaw/lib/vandu-ai.js")) return *installed;
  return std::string(embedded::dashboardFS().readFile("files/dashboard/.openclaw/lib/vandu-ai.js"));
}

std::string resolveDomain() { return identity::ReadInstanceDomainChecked(); }

// The host check runs inside the try, so a URL without a host becomes an error in the result like
// any failed request. On failure the time is measured here; on success it is the client's own time
// to the response head.
ProbeResult probeURL(const std::string& url, std::int64_t bodyMax, const std::vector<std::string>& headers) {
  ProbeResult result;
  result.url = url;
  auto start = std::chrono::steady_clock::now();
  std::string body;
  base::HttpResponse r;
  try {
    requireHost(url);
    r = base::httpGet(url, {.timeout = kProbeTimeout,
                            .followRedirects = false,
                            .headers = headers,
                            .sink = cappedSink(body, bodyMax),
                            .keepPartialBody = true});
  } catch (const std::exception& e) {
    result.error = e.what();
    result.timeMs = elapsedMs(start);
    return result;
  }
  // Any status counts as answered, a 500 too; judging the status is left to the caller.
  result.answered = true;
  result.status = r.status;
  result.timeMs = r.headTime.count();
  result.body = std::move(body);
  result.contentType = r.header("Content-Type");
  if (std::string location = r.header("Location"); !location.empty()) {
    try {
      result.location = base::resolveURLReference(url, location);
    } catch (const std::exception&) {
      // An unparsable Location is reported as none.
    }
  }
  return result;
}

// One `seen` set serves all three patterns, so a stylesheet matched by both attribute orders is
// listed once. Values are compared as written: "a.js" and "./a.js" are two entries.
std::vector<std::string> extractAssetURLs(const std::string& html) {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const base::Regex* re : {&scriptSrcRe(), &styleHrefRe(), &styleHrefAltRe()}) {
    for (const auto& m : re->findAllSubmatch(html)) {
      if (m.size() < 2 || m[1].empty() || !seen.insert(m[1]).second) continue;
      urls.push_back(m[1]);
    }
  }
  return urls;
}

std::string resolveAssetURL(const std::string& indexURL, const std::string& href) {
  return base::resolveURLReference(indexURL, href);
}

std::string expectedMIME(const std::string& url) {
  std::string u = base::toLower(url);
  // The query must go before the suffix tests: "/Main.JS?v=3" is lowered and cut to "/main.js",
  // which gives "javascript".
  if (auto cut = u.find_first_of("?#"); cut != std::string::npos) u.resize(cut);
  if (u.ends_with(".js") || u.ends_with(".mjs")) return "javascript";
  if (u.ends_with(".css")) return "css";
  return "";
}

bool isSignInPage(const std::string& url) {
  auto u = base::parseWebURL(url);
  if (!u) return false;
  // The slash in the prefix keeps "/login-help" from counting as the sign-in page.
  return u->path == "/login" || u->path.rfind("/login/", 0) == 0;
}

namespace {

// The "Cookie" header line that carries what the answer's Set-Cookie headers set; "" for none.
std::string cookieHeader(const base::HttpResponse& r) {
  std::string cookies;
  for (const auto& [name, value] : r.headers) {
    if (base::toLower(name) != "set-cookie") continue;
    // Only the part before the first ";" is kept: "sid=abc; Path=/; HttpOnly" gives "sid=abc".
    // Without a ";" the whole value is taken.
    std::string pair(base::trimSpace(std::string_view(value).substr(0, value.find(';'))));
    if (pair.empty() || pair.find('=') == std::string::npos) continue;
    cookies += (cookies.empty() ? "" : "; ") + pair;
  }
  return cookies.empty() ? "" : "Cookie: " + cookies;
}

// The session cookies that opening the sign-in URL sets; "" when it sets none or fails (the index
// then shows whether the app needed them).
std::string signInCookies(const std::string& signInURL, std::chrono::seconds timeout) {
  if (signInURL.empty()) return "";
  try {
    // Redirects are not followed, so only cookies set by the first answer are collected.
    return cookieHeader(base::httpGet(signInURL, {.timeout = timeout, .followRedirects = false}));
  } catch (const std::exception&) {
    return "";
  }
}

// The scheme is compared too, so a cookie obtained for the https front is not sent to an http URL
// on the same host.
bool sameHost(const std::string& a, const std::string& b) {
  return base::urlScheme(a) == base::urlScheme(b) && base::urlHostPort(a) == base::urlHostPort(b);
}

}  // namespace

AssetsResult probeAppAssets(const std::string& domain, const std::string& name, std::int64_t bodyMax,
                            std::chrono::seconds timeout, const std::string& signInURL) {
  AssetsResult result;
  result.indexURL = fmt::format("https://{}/apps/{}/", domain, name);
  const std::string cookie = signInCookies(signInURL, timeout);
  auto headersFor = [&](const std::string& url) {
    return !cookie.empty() && sameHost(url, result.indexURL) ? std::vector<std::string>{cookie} : std::vector<std::string>{};
  };
  // The redirects are followed here, one at a time, so that the session cookie goes only to the
  // front's host and the page finally reached is known.
  std::string page;
  std::string at = result.indexURL;
  base::HttpResponse index;
  try {
    requireHost(result.indexURL);
    // One deadline spans all hops, so each request gets only the time its predecessors left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int hops = 0;; ++hops) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A spent deadline must throw here: zero is also what httpGet receives when the caller set
      // no timeout.
      if (timeout.count() > 0 && left.count() <= 0) {
        throw Error(fmt::format("Get {}: context deadline exceeded", base::quote(at)));
      }
      // Drops the body of the previous redirect answer, which would otherwise use up the cap and
      // mix with the final page.
      page.clear();
      index = base::httpGet(at, {.timeout = timeout.count() > 0 ? left : std::chrono::milliseconds(0),
                                 .followRedirects = false,
                                 .headers = headersFor(at),
                                 .sink = cappedSink(page, bodyMax),
                                 .keepPartialBody = true});
      std::string location = index.header("Location");
      // A 3xx without a Location is taken as the final answer, and `passing` then accepts it.
      if (index.status < 300 || index.status > 399 || location.empty()) break;
      // Hops count from 0, so ten redirects are followed and an eleventh throws.
      if (hops == 10) throw Error(fmt::format("Get {}: stopped after 10 redirects", base::quote(at)));
      // A relative Location is resolved against the URL that sent it, not the first index URL.
      at = base::resolveURLReference(at, location);
    }
  } catch (...) {
    wrapError("fetch index " + result.indexURL, std::current_exception());
  }
  result.indexStatus = index.status;
  if (!passing(index.status)) {
    result.error = fmt::format("index returned HTTP {}", index.status);
    return result;
  }
  // A sign-in page can answer 200, so without this test its own assets would be checked in place
  // of the app's.
  if (isSignInPage(at) && !isSignInPage(result.indexURL)) {
    result.error = fmt::format("index ended on the sign-in page {}, not the app", at);
    return result;
  }
  for (const std::string& href : extractAssetURLs(page)) {
    AssetRecord rec;
    rec.href = href;
    try {
      rec.url = resolveAssetURL(result.indexURL, href);
    } catch (const std::exception& e) {
      rec.error = e.what();
      result.failures.push_back(std::move(rec));
      continue;
    }
    ProbeResult probe = probeURL(rec.url, kAssetBodyMax, headersFor(rec.url));
    rec.timeMs = probe.timeMs;
    if (probe.answered) {
      rec.status = probe.status;
      rec.contentType = probe.contentType;
    }
    // No answer is treated as status 0, which fails `passing` and reads "HTTP 0" in the reason,
    // while the record's optional status stays empty.
    long status = probe.answered ? probe.status : 0;
    std::string contentType = probe.answered ? probe.contentType : "";
    if (!passing(status)) {
      rec.failReason = fmt::format("HTTP {}", status);
    } else if (std::string want = expectedMIME(rec.url);
               !want.empty() && base::toLower(contentType).find(want) == std::string::npos) {
      // Catches a missing script answered with an HTML page: status 200 passes, but "text/html"
      // does not contain "javascript".
      rec.failReason = fmt::format("expected {}, got Content-Type={}", want, base::quote(contentType));
    }
    // `assets` takes a copy of every probed record, failed or not; this must come before the move
    // into `failures` below empties the record.
    result.assets.push_back(rec);
    if (!rec.failReason.empty()) result.failures.push_back(std::move(rec));
  }
  return result;
}

nlohmann::json probeJSON(const ProbeResult& r) {
  if (!r.answered) return {{"url", r.url}, {"error", r.error}, {"time_ms", r.timeMs}};
  return {{"url", r.url},           {"status", r.status},  {"body", r.body},
          {"location", r.location}, {"time_ms", r.timeMs}, {"content_type", r.contentType}};
}

namespace {

nlohmann::json assetJSON(const AssetRecord& a) {
  if (!a.error.empty()) return {{"href", a.href}, {"error", a.error}};
  nlohmann::json j = {{"href", a.href}, {"url", a.url}, {"time_ms", a.timeMs}};
  // An empty optional is written as an explicit null, so both keys are present for each asset
  // whose href was resolved.
  j["status"] = a.status ? nlohmann::json(*a.status) : nlohmann::json(nullptr);
  j["content_type"] = a.contentType ? nlohmann::json(*a.contentType) : nlohmann::json(nullptr);
  if (!a.failReason.empty()) j["fail_reason"] = a.failReason;
  return j;
}

}  // namespace

nlohmann::json assetsJSON(const AssetsResult& r) {
  nlohmann::json assets = nlohmann::json::array(), failures = nlohmann::json::array();
  for (const auto& a : r.assets) assets.push_back(assetJSON(a));
  for (const auto& a : r.failures) failures.push_back(assetJSON(a));
  nlohmann::json j = {{"index_url", r.indexURL}, {"index_status", r.indexStatus}, {"assets", assets},
                      {"failures", failures}};
  // The key is left out when the index passed; failed assets alone do not set it.
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

}  // namespace vandu::apps
