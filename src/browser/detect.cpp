// Finding a browser: the system candidates, the cached Chrome-for-Testing builds, and the
// download of a new build from the index when there is none.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "browser/internal.hpp"
#include "buildinfo.hpp"

namespace vandu::browser {

namespace fs = std::filesystem;

std::chrono::milliseconds Context::remaining() const {
  if (!hasDeadline()) return std::chrono::milliseconds(0);
  // Rounding cuts to whole milliseconds, so 0.4 ms left becomes 0 and a passed deadline becomes
  // negative. Both are raised to 1 on return, because 0 already stands for "no deadline".
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

Settings defaultSettings() {
  return Settings{
      .systemCandidates = {"/snap/bin/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser",
                           "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable"},
      .chromeForTestingOrigin = buildinfo::ChromeForTestingOrigin,
      .chromeDownloadHost = buildinfo::ChromeDownloadHost,
  };
}

Settings& settings() {
  // Built on the first call and then shared by reference: a change made through it is seen by
  // every later lookup or download, without any locking.
  static Settings s = defaultSettings();
  return s;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // True for anything at the path, folders included. A symbolic link is followed, so one with no
  // target counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

std::string CacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A variable that is set but empty counts as unset, here and for HOME below.
  if (xdg && *xdg) return std::string(xdg) + "/vandu/browser";
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "/tmp";
  return h + "/.cache/vandu/browser";
}

std::string Detect() {
  for (const auto& c : settings().systemCandidates) {
    if (base::isExecutable(c)) return c;
  }
  std::string chromeDir = CacheDir() + "/chrome";
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec`, a cache folder that does not exist yet gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(chromeDir, ec)) names.push_back(e.path().filename().string());
  // The directory lists its entries in no fixed order, so sorting makes the choice repeatable. The
  // order is that of text, not of version numbers: linux-131.0 comes before linux-99.0.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = chromeDir + "/" + n + "/chrome-linux64/chrome";
    if (base::isExecutable(p)) return p;
  }
  return "";
}

namespace {

// The host[:port] of an https:// URL, or "" for any other URL.
std::string httpsHost(const std::string& url) {
  constexpr std::string_view prefix = "https://";
  if (url.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = url.substr(prefix.size());
  auto end = rest.find_first_of("/?#");
  std::string host = rest.substr(0, end);
  // With user information the text before the '@' is not the host, so such a URL gives "" and does
  // not match a configured host.
  if (host.find('@') != std::string::npos) return "";
  return host;
}

}  // namespace

StableBuild resolveStableChrome(const Context& ctx) {
  std::string url = settings().chromeForTestingOrigin +
                    "/chrome-for-testing/last-known-good-versions-with-downloads.json";
  auto resp = base::httpGet(url, {.timeout = ctx.remaining(), .followRedirects = true, .httpsOnly = true});
  if (resp.status != 200) throw Error(fmt::format("versions endpoint returned HTTP {}", resp.status));
  auto doc = base::parseJSON(resp.body);
  // A missing field or one of another type becomes "", so an index of an unexpected shape ends in
  // this function's own errors.
  auto text = [](const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : std::string(); };
  StableBuild b;
  const nlohmann::json* stable = nullptr;
  if (doc.is_object() && doc.contains("channels") && doc["channels"].is_object() &&
      doc["channels"].contains("Stable") && doc["channels"]["Stable"].is_object()) {
    // Points into `doc`, which must therefore stay alive and unchanged while `stable` is used.
    stable = &doc["channels"]["Stable"];
  }
  if (stable) {
    b.version = text(stable->value("version", nlohmann::json()));
    const auto downloads = stable->value("downloads", nlohmann::json());
    if (downloads.is_object() && downloads.contains("chrome") && downloads["chrome"].is_array()) {
      for (const auto& d : downloads["chrome"]) {
        // The first linux64 entry decides: if its host is wrong, the function throws and looks at
        // no later entry.
        if (d.is_object() && text(d.value("platform", nlohmann::json())) == "linux64") {
          b.url = text(d.value("url", nlohmann::json()));
          // The index publishes no checksum: a build is taken only over HTTPS from the one
          // configured download host.
          if (httpsHost(b.url) != settings().chromeDownloadHost) {
            throw Error(fmt::format("Chrome download URL {} is not on the configured host https://{}",
                                    base::quote(b.url), settings().chromeDownloadHost));
          }
          return b;
        }
      }
    }
  }
  throw Error("no linux64 chrome build in stable channel");
}

std::string Ensure(const Context& ctx, const Logger& log) {
  auto say = [&](const std::string& m) {
    if (log) log(m);
  };
  std::string cache = CacheDir();
  if (std::string found = Detect(); !found.empty()) {
    say(fmt::format("using existing chromium at {}", found));
    // Only builds from the cache get the library check; a system candidate is returned as found.
    // The added slash keeps a sibling such as ".../browser2/x" from passing as a path inside
    // ".../browser".
    if (found.compare(0, cache.size() + 1, cache + "/") == 0) ensureSystemLibs(ctx, found, log);
    return found;
  }
  try {
    base::ensureDir(cache, 0755);
  } catch (...) {
    wrapError("create browser cache dir", std::current_exception());
  }
  StableBuild build;
  try {
    build = resolveStableChrome(ctx);
  } catch (...) {
    wrapError("resolve Chrome-for-Testing stable build", std::current_exception());
  }
  say(fmt::format("no chromium found — downloading Chrome {} to {} (first run only, ~150MB)…", build.version, cache));
  // This layout must match the one Detect searches: version 131.0.1 ends up as
  // chrome/linux-131.0.1/chrome-linux64/chrome, and a later run finds it there without a download.
  std::string target = cache + "/chrome/linux-" + build.version;
  try {
    downloadAndExtractZip(ctx, build.url, target, "Chrome " + build.version);
  } catch (...) {
    wrapError("download/extract chromium", std::current_exception());
  }
  std::string bin = target + "/chrome-linux64/chrome";
  struct stat st {};
  // stat alone would also accept a folder of that name, hence the test for a regular file.
  if (::stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(fmt::format("chromium extracted but binary not found at {}", bin));
  }
  // Detect takes only executable files, so the mode is set here whatever the extraction left.
  // Helpers that this build does not contain are skipped.
  for (const char* name : {"chrome", "chrome_crashpad_handler", "chrome_sandbox"}) {
    std::string p = target + "/chrome-linux64/" + name;
    if (fileExists(p)) ::chmod(p.c_str(), 0755);
  }
  ensureSystemLibs(ctx, bin, log);
  say(fmt::format("downloaded chromium to {}", bin));
  return bin;
}

}  // namespace vandu::browser
