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
#include "apps/page_lock.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "buildinfo.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"

namespace vandu::apps {

namespace {

// Ends after the closing quote of the name, so a tag is found whatever attributes follow. The
// match is byte for byte, in the spelling that injectMetaTagText writes.
constexpr std::string_view kTagStart = "<meta name=\"vandu-ai-token\"";
// What injectMetaTag adds before the tag's line break: removed again with the tag.
constexpr std::string_view kInjectIndent = "    \n  ";
// Longer answers are not tokens (and are not pasted into a page).
constexpr std::size_t kMaxTokenSize = 512;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed. The length stays the same, so an offset found in
// the result also fits the original text.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Writes a page back: a new one 0644, an existing one keeps its mode.
void writePage(const std::string& path, const std::string& bytes) {
  base::atomicWrite(path, bytes, 0644, {.keepExistingMode = true});
}

// The text for a double-quoted attribute value: the five characters that could end the value or
// start markup are written as character references.
std::string escapeAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on the input one character at a time, so the "&" of a reference just written is not
  // escaped again: a"b becomes a&quot;b.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The offset just past the token tag that starts at `at`: its closing ">" read as a browser
// reads it, so a ">" inside a quoted attribute value does not end the tag. When a quoted value
// never closes, the first ">" after the tag's start; npos when there is none.
std::size_t tokenTagEnd(std::string_view page, std::size_t at) {
  // Scanning starts after the name attribute. In <meta name="vandu-ai-token" content="a>b"> the
  // "=" of content leads to its opening quote, i jumps to the closing quote, and the next step
  // meets the ">" that really ends the tag.
  for (std::size_t i = at + kTagStart.size(); i < page.size(); ++i) {
    char c = page[i];
    if (c == '>') return i + 1;
    if (c != '=') continue;
    std::size_t v = page.find_first_not_of(" \t\n\r\f", i + 1);
    if (v == std::string_view::npos) break;
    // An unquoted value gets no special handling: the scan goes on behind the "=", and the first
    // ">" it meets ends the tag.
    if (page[v] != '"' && page[v] != '\'') continue;
    std::size_t close = page.find(page[v], v + 1);
    if (close == std::string_view::npos) break;
    i = close;
  }
  std::size_t first = page.find('>', at);
  return first == std::string_view::npos ? first : first + 1;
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
  // The token counts in cents and the file in euros, so 250 becomes 2.5. Without a value the field
  // stays unset and its key is left out of the file.
  if (token.DailyCapCents) f.DailyCapEur = static_cast<double>(*token.DailyCapCents) / 100.0;
  if (token.MonthlyBudgetCents) f.MonthlyBudgetEur = static_cast<double>(*token.MonthlyBudgetCents) / 100.0;
  f.RateLimitPerHour = token.RateLimitPerHour;
  f.SyncedAt = token.CreatedAt;
  return base::toJSONText(f, base::JsonStyle{.indent = true}) + "\n";
}

void writeAppAiJSON(const std::string& home, const std::string& app, const api::AppAiToken& token) {
  identity::ensureVanduDir(home);
  base::ensureDir(appAiDir(home, app), 0700);
  const std::string path = appAiJSONPath(home, app);
  // The rewrite keeps the file's mode and owner, but never bits beyond 0600: an ai.json that others
  // may read is made private first, so the new token is never readable by them.
  struct stat st {};
  // The mask 07177 covers every mode bit except owner read and write. For 0644 it leaves 044, so
  // the file becomes 0600; for 0400 it leaves 0 and chmod is not called. When stat fails, as for a
  // file not there yet, the step is skipped. A failed chmod throws before the token is written.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07177) != 0 && ::chmod(path.c_str(), st.st_mode & 0600) != 0) {
    base::throwSystemError("chmod", path, errno);
  }
  base::atomicWrite(path, appAiJSONText(app, token), 0600, {.keepExistingMode = true});
}

void removeAppAiJSON(const std::string& home, const std::string& app) {
  std::string path = appAiJSONPath(home, app);
  // A missing file is an error here too, so a caller that accepts its absence has to handle the
  // exception.
  if (::unlink(path.c_str()) != 0) base::throwSystemError("remove", path, errno);
}

std::string findAppIndexHTML(const std::string& home, const std::string& app) {
  std::string dir = appDir(home, app);
  for (const char* rel : {"/public/index.html", "/index.html"}) {
    if (base::pathExists(dir + rel)) return dir + rel;
  }
  // The doubled braces are fmt's escape: the message shows a literal {public,}.
  throw Error(fmt::format("no index.html under {}/{{public,}}", dir));
}

bool isAppAiToken(std::string_view token) {
  const std::string_view prefix = buildinfo::AppAiTokenPrefix;
  // The size comparison refuses a bare prefix, so at least one character must follow it.
  if (!token.starts_with(prefix) || token.size() == prefix.size() || token.size() > kMaxTokenSize) return false;
  // The ranges are spelled out instead of using std::isalnum, so the locale has no say in what
  // passes.
  return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(prefix.size()), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool injectMetaTagText(std::string& page, const std::string& token) {
  std::string tag = fmt::format("<meta name=\"vandu-ai-token\" content=\"{}\">", escapeAttribute(token));
  // Only the first tag is replaced, in place, so the text around it keeps its layout. A tag with
  // no ">" anywhere after its start cannot be measured and falls through to the insertion before
  // </head>.
  if (auto at = page.find(kTagStart); at != std::string::npos) {
    if (auto end = tokenTagEnd(page, at); end != std::string::npos) {
      page.replace(at, end - at, tag);
      return true;
    }
  }
  // The search runs on a lowercased copy so that </HEAD> is found too; the insertion below uses
  // the offset in the unchanged page.
  auto head = lower(page).find("</head>");
  if (head == std::string::npos) return false;
  // The four spaces before the tag and the line break with two spaces after it join up to
  // kInjectIndent once the tag is erased. Change the two together, or stripMetaTagText no longer
  // recognises the indentation.
  page.insert(head, "    " + tag + "\n  ");
  return true;
}

std::string stripMetaTagText(std::string page) {
  // Each pass erases one tag, so the page shrinks and the loop ends. A tag that has no closing ">"
  // stops it and stays in the page.
  for (;;) {
    auto at = page.find(kTagStart);
    if (at == std::string::npos) break;
    auto end = tokenTagEnd(page, at);
    if (end == std::string::npos) break;
    page.erase(at, end - at);
    if (auto indent = page.find(kInjectIndent); indent != std::string::npos) page.erase(indent, kInjectIndent.size());
  }
  return page;
}

void injectMetaTag(const std::string& home, const std::string& app, const std::string& token) {
  auto lock = lockAppPages(home + "/apps/" + app);
  std::string path = findAppIndexHTML(home, app);
  std::string page = base::readFile(path);
  // The edit happens in memory, so on failure the file still has its old content.
  if (!injectMetaTagText(page, token)) {
    throw Error(fmt::format("no </head> in {} — meta tag must be injected manually", path));
  }
  writePage(path, page);
}

void stripMetaTag(const std::string& home, const std::string& app) {
  auto lock = lockAppPages(home + "/apps/" + app);
  std::string path;
  std::optional<std::string> page;
  // A missing app folder or page makes findAppIndexHTML throw, which here just means there is
  // nothing to strip. Taking the lock and writing the page stay outside the try, so their errors
  // reach the caller.
  try {
    path = findAppIndexHTML(home, app);
    page = base::tryReadFile(path);
  } catch (const std::exception&) {
    return;
  }
  if (!page) return;
  writePage(path, stripMetaTagText(*page));
}

void replaceMetaTag(const std::string& home, const std::string& app, const std::string& token) {
  auto lock = lockAppPages(home + "/apps/" + app);
  std::string path = findAppIndexHTML(home, app);
  std::string page = base::readFile(path);
  page = stripMetaTagText(std::move(page));
  bool injected = injectMetaTagText(page, token);
  // The write comes before the throw on purpose of order: throwing first would leave the old token
  // in the page when the new one has no place to go.
  writePage(path, page);
  if (!injected) throw Error(fmt::format("no </head> in {} — meta tag must be injected manually", path));
}

void reloadDashboardProxy() {
  // Both commands below get these options, so the 30 second limit applies to each of them
  // separately.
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
  // Zero and negative budgets count as no cap. A budget of 12.5 takes the other branch and is
  // shown as €12.50; the rate limit in that sentence is fixed text and is not read from a token.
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
  // With the error code the constructor does not throw when the folder is missing or cannot be
  // opened, and the list is simply empty.
  std::filesystem::directory_iterator it(identity::vanduPath(home, "apps"), ec);
  if (ec) return names;
  for (const auto& e : it) {
    std::error_code ec2;
    // An entry whose type cannot be determined counts as no directory and is skipped.
    if (!e.is_directory(ec2)) continue;
    std::string name = e.path().filename().string();
    if (!base::pathExists(e.path().string() + "/ai.json")) continue;
    if (!scope.empty() && name != scope) continue;
    names.push_back(name);
  }
  // Directory iteration has no specified order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

aiDiagnoseApp inspectApp(const std::string& home, const std::string& name) {
  aiDiagnoseApp a;
  if (auto text = base::tryReadFile(appAiJSONPath(home, name))) {
    a.AIJSONPresent = true;
    // With exceptions turned off, broken JSON gives a discarded value. That is not an object, so
    // nonEmpty answers false and the file is reported as present but not valid.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    auto nonEmpty = [&](const char* k) {
      return doc.is_object() && doc.contains(k) && doc[k].is_string() && !doc[k].get<std::string>().empty();
    };
    // Valid means that both keys hold non-empty strings; the other keys of the file are not looked
    // at.
    if (nonEmpty("token") && nonEmpty("app")) {
      a.AIJSONValid = true;
      std::string token = doc["token"].get<std::string>();
      // A token under 12 characters leaves the prefix empty, and aiDiagnoseJSON then omits its
      // key.
      if (token.size() >= 12) a.TokenPrefix = token.substr(0, 12);
    }
  }
  // Stays "unknown" when neither page can be read, whereas "missing" below means that a page was
  // read and has none of the references searched for.
  a.IndexScriptRef = "unknown";
  for (const char* rel : {"/index.html", "/public/index.html"}) {
    std::string path = home + "/apps/" + name + rel;
    auto page = base::tryReadFile(path);
    if (!page) continue;
    a.IndexHTMLLocation = path;
    auto has = [&](std::string_view s) { return page->find(s) != std::string::npos; };
    // These are plain text searches for the exact attribute in either quote style. The central
    // path is tested first, so it wins when a page has both references.
    if (has("src=\"/_/lib/vandu-ai.js\"") || has("src='/_/lib/vandu-ai.js'")) a.IndexScriptRef = "central";
    else if (has("src=\"vandu-ai.js\"") || has("src='vandu-ai.js'")) a.IndexScriptRef = "local";
    else a.IndexScriptRef = "missing";
    break;
  }
  return a;
}

// The ordered JSON type keeps keys in insertion order, so the order of the assignments is the
// order in the output.
nlohmann::ordered_json aiDiagnoseJSON(const aiDiagnoseReport& r) {
  nlohmann::ordered_json doc;
  doc["timestamp"] = r.timestamp;
  // Set before the loop so that a report without checks still has an empty array; the apps object
  // below is created early for the same reason.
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
  // The counts are copied from the report and not recounted from its checks, so whoever fills the
  // report must keep them in step.
  doc["summary"] = {{"pass", r.pass}, {"fail", r.fail}, {"warn", r.warn}};
  return doc;
}

}  // namespace vandu::apps
