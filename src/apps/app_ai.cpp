// Token file, page tag and proxy reload of the per-app AI tokens.
#include "apps/app_ai.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/app_ai_tokens.hpp"
#include "apps/app_name.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"

namespace vandu::apps {

namespace {

constexpr std::string_view kTagStart = "<meta name=\"vandu-ai-token\"";
// What injectMetaTag adds before the tag's line break: removed again with the tag.
constexpr std::string_view kInjectIndent = "    \n  ";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Writes a page back: a new one 0644, an existing one keeps its mode.
void writePage(const std::string& path, const std::string& bytes) {
  base::atomicWrite(path, bytes, 0644, {.keepExistingMode = true});
}

}  // namespace

std::string appAiDir(const std::string& home, const std::string& app) { return identity::vanduPath(home, "apps/" + app); }
std::string appAiJSONPath(const std::string& home, const std::string& app) { return appAiDir(home, app) + "/ai.json"; }

VANDU_JSON_CODEC(aiJSONFile)

std::string appAiJSONText(const std::string& app, const api::AppAiToken& token) {
  aiJSONFile f;
  f.Token = token.Token;
  f.App = app;
  f.Public = token.Public;
  if (token.DailyCapCents) f.DailyCapEur = static_cast<double>(*token.DailyCapCents) / 100.0;
  if (token.MonthlyBudgetCents) f.MonthlyBudgetEur = static_cast<double>(*token.MonthlyBudgetCents) / 100.0;
  f.RateLimitPerHour = token.RateLimitPerHour;
  f.SyncedAt = token.CreatedAt;
  return base::toJSONText(f, base::JsonStyle{.indent = true}) + "\n";
}

void writeAppAiJSON(const std::string& home, const std::string& app, const api::AppAiToken& token) {
  identity::ensureVanduDir(home);
  base::ensureDir(appAiDir(home, app), 0700);
  base::atomicWrite(appAiJSONPath(home, app), appAiJSONText(app, token), 0600, {.keepExistingMode = true});
}

void removeAppAiJSON(const std::string& home, const std::string& app) {
  std::string path = appAiJSONPath(home, app);
  if (::unlink(path.c_str()) != 0) base::throwSystemError("remove", path, errno);
}

std::string findAppIndexHTML(const std::string& home, const std::string& app) {
  std::string dir = appDir(home, app);
  for (const char* rel : {"/public/index.html", "/index.html"}) {
    if (exists(dir + rel)) return dir + rel;
  }
  throw Error(fmt::format("no index.html under {}/{{public,}}", dir));
}

bool injectMetaTagText(std::string& page, const std::string& token) {
  std::string tag = fmt::format("<meta name=\"vandu-ai-token\" content=\"{}\">", token);
  if (auto at = page.find(kTagStart); at != std::string::npos) {
    if (auto end = page.find('>', at); end != std::string::npos) {
      page.replace(at, end - at + 1, tag);
      return true;
    }
  }
  auto head = lower(page).find("</head>");
  if (head == std::string::npos) return false;
  page.insert(head, "    " + tag + "\n  ");
  return true;
}

std::string stripMetaTagText(std::string page) {
  for (;;) {
    auto at = page.find(kTagStart);
    if (at == std::string::npos) break;
    auto end = page.find('>', at);
    if (end == std::string::npos) break;
    page.erase(at, end - at + 1);
    if (auto indent = page.find(kInjectIndent); indent != std::string::npos) page.erase(indent, kInjectIndent.size());
  }
  return page;
}

void injectMetaTag(const std::string& home, const std::string& app, const std::string& token) {
  std::string path = findAppIndexHTML(home, app);
  std::string page = base::readFile(path);
  if (!injectMetaTagText(page, token)) {
    throw Error(fmt::format("no </head> in {} — meta tag must be injected manually", path));
  }
  writePage(path, page);
}

void stripMetaTag(const std::string& home, const std::string& app) {
  std::string path;
  std::optional<std::string> page;
  try {
    path = findAppIndexHTML(home, app);
    page = base::tryReadFile(path);
  } catch (const std::exception&) {
    return;
  }
  if (!page) return;
  writePage(path, stripMetaTagText(*page));
}

void reloadDashboardProxy() {
  base::RunOptions o = host::userManagerOptions();
  o.combineOutput = true;
  o.timeout = std::chrono::seconds(30);
  // The unit may have no reload action; the server reloads on SIGHUP, which kill delivers.
  if (!base::runSucceeds(host::systemctlUserArgv({"reload", "vandu-api.service"}), o)) {
    base::runIgnoringFailure(host::systemctlUserArgv({"kill", "-s", "HUP", "vandu-api.service"}), o);
  }
}

std::string buildPublicTokenBanner(double monthlyBudgetEur) {
  std::string b = "⚠️  PUBLIC AI ACCESS\n\n";
  b += "Anyone on the internet can call your AI endpoint. A scraper\n";
  b += "can drain your budget in hours. Consider these alternatives first:\n";
  b += "  - Web Speech API for TTS (free, browser-side)\n";
  b += "  - Browser SpeechRecognition for transcribe (free, Chrome/Edge)\n\n";
  if (monthlyBudgetEur <= 0) {
    b += "You haven't set a monthly budget cap. Strongly recommended:\n";
    b += "  --monthly-budget-eur 5    (cap at €5/month for this token only)\n\n";
  } else {
    b += fmt::format("Monthly cap: €{:.2f}. Per-IP rate limit: 20/hour by default.\n\n", monthlyBudgetEur);
  }
  b += "You can revoke this token instantly with:\n";
  b += "  vandu app ai deactivate <app>";
  return b;
}

std::vector<std::string> listAiApps(const std::string& home, const std::string& scope) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(identity::vanduPath(home, "apps"), ec);
  if (ec) return names;
  for (const auto& e : it) {
    std::error_code ec2;
    if (!e.is_directory(ec2)) continue;
    std::string name = e.path().filename().string();
    if (!exists(e.path().string() + "/ai.json")) continue;
    if (!scope.empty() && name != scope) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

aiDiagnoseApp inspectApp(const std::string& home, const std::string& name) {
  aiDiagnoseApp a;
  if (auto text = base::tryReadFile(appAiJSONPath(home, name))) {
    a.AIJSONPresent = true;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    auto nonEmpty = [&](const char* k) {
      return doc.is_object() && doc.contains(k) && doc[k].is_string() && !doc[k].get<std::string>().empty();
    };
    if (nonEmpty("token") && nonEmpty("app")) {
      a.AIJSONValid = true;
      std::string token = doc["token"].get<std::string>();
      if (token.size() >= 12) a.TokenPrefix = token.substr(0, 12);
    }
  }
  a.IndexScriptRef = "unknown";
  for (const char* rel : {"/index.html", "/public/index.html"}) {
    std::string path = home + "/apps/" + name + rel;
    auto page = base::tryReadFile(path);
    if (!page) continue;
    a.IndexHTMLLocation = path;
    auto has = [&](std::string_view s) { return page->find(s) != std::string::npos; };
    if (has("src=\"/_/lib/vandu-ai.js\"") || has("src='/_/lib/vandu-ai.js'")) a.IndexScriptRef = "central";
    else if (has("src=\"vandu-ai.js\"") || has("src='vandu-ai.js'")) a.IndexScriptRef = "local";
    else a.IndexScriptRef = "missing";
    break;
  }
  return a;
}

nlohmann::ordered_json aiDiagnoseJSON(const aiDiagnoseReport& r) {
  nlohmann::ordered_json doc;
  doc["timestamp"] = r.timestamp;
  doc["checks"] = nlohmann::ordered_json::array();
  for (const auto& c : r.checks) {
    nlohmann::ordered_json j;
    j["name"] = c.name;
    j["status"] = c.status;
    if (!c.detail.empty()) j["detail"] = c.detail;
    doc["checks"].push_back(std::move(j));
  }
  doc["apps"] = nlohmann::ordered_json::object();
  for (const auto& [name, a] : r.apps) {
    nlohmann::ordered_json j;
    j["ai_json_present"] = a.AIJSONPresent;
    j["ai_json_valid"] = a.AIJSONValid;
    if (!a.TokenPrefix.empty()) j["token_prefix"] = a.TokenPrefix;
    if (!a.IndexScriptRef.empty()) j["index_script_ref"] = a.IndexScriptRef;
    if (!a.IndexHTMLLocation.empty()) j["index_html_location"] = a.IndexHTMLLocation;
    doc["apps"][name] = std::move(j);
  }
  doc["summary"] = {{"pass", r.pass}, {"fail", r.fail}, {"warn", r.warn}};
  return doc;
}

}  // namespace vandu::apps
