// Per-app AI tokens on the instance: the token file ~/.vandu/apps/<app>/ai.json that the
// dashboard's AI proxy reads, the token meta tag in the app's page, the proxy's reload, and the
// local inspection that `app ai diagnose` reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record.hpp"

namespace vandu::api {
struct AppAiToken;
}

namespace vandu::apps {

// ~/.vandu/apps/<app>/ai.json, in this key order.
struct aiJSONFile {
  std::int64_t Version = 1;
  std::string Token{};
  std::string App{};
  bool Public = false;
  std::optional<double> DailyCapEur{};
  std::optional<double> MonthlyBudgetEur{};
  std::int64_t RateLimitPerHour = 0;
  std::string SyncedAt{};
};
VANDU_JSON_RECORD(aiJSONFile, field(&aiJSONFile::Version, "version"), field(&aiJSONFile::Token, "token"),
                  field(&aiJSONFile::App, "app"), field(&aiJSONFile::Public, "public"),
                  field(&aiJSONFile::DailyCapEur, "daily_cap_eur", omitEmpty),
                  field(&aiJSONFile::MonthlyBudgetEur, "monthly_budget_eur", omitEmpty),
                  field(&aiJSONFile::RateLimitPerHour, "rate_limit_per_hour"),
                  field(&aiJSONFile::SyncedAt, "synced_at"))

// ~/.vandu/apps/<app> and its ai.json under `home`.
std::string appAiDir(const std::string& home, const std::string& app);
std::string appAiJSONPath(const std::string& home, const std::string& app);

// The ai.json text of a minted token: two-space JSON and a line feed, keys version, token, app,
// public, daily_cap_eur and monthly_budget_eur (only when the token has the cents), 
// rate_limit_per_hour, synced_at (the token's created_at).
std::string appAiJSONText(const std::string& app, const api::AppAiToken& token);
// Writes it (folder 0700, file 0600; an existing folder keeps its mode, an existing file its
// mode and owner, except that bits beyond 0600 are removed first).
void writeAppAiJSON(const std::string& home, const std::string& app, const api::AppAiToken& token);
void removeAppAiJSON(const std::string& home, const std::string& app);

// The app's page: the first of public/index.html and index.html under ~/apps/<app> that can be
// examined. Errors: appDir's, or "no index.html under <folder>/{public,}".
std::string findAppIndexHTML(const std::string& home, const std::string& app);

// Whether the service's answer is a token that may be stored and put into a page: the build's
// token prefix (VANDU_APP_AI_TOKEN_PREFIX) followed by letters, digits, "-" and "_" only, 512 bytes
// at most.
bool isAppAiToken(std::string_view token);

// Pure forms of the page edits (for tests): the page with the token tag set, or with every
// token tag and the indentation the injection added removed. A tag runs to its closing ">" as a
// browser reads it (a ">" inside a quoted attribute value does not close it), and the token is
// written HTML-escaped. injectMetaTagText returns false when the page has neither a token tag
// nor a </head>.
bool injectMetaTagText(std::string& page, const std::string& token);
std::string stripMetaTagText(std::string page);

// The page edits hold the app's page lock (page_lock.hpp) for their whole read-modify-write.
// Sets the token tag in the app's page (replacing the first one, else before </head>). Throws
// "no </head> in <page> — meta tag must be injected manually" when it cannot.
void injectMetaTag(const std::string& home, const std::string& app, const std::string& token);
// Removes every token tag; a page that cannot be found or read is left alone.
void stripMetaTag(const std::string& home, const std::string& app);
// A rotation's edit under one hold of the lock: every old token tag removed and the new one set,
// written once. Without a </head> the page is written without any tag and the error of
// injectMetaTag is thrown; the errors of finding and reading the page are thrown as they are.
void replaceMetaTag(const std::string& home, const std::string& app, const std::string& token);

// Asks the dashboard server to reload its token table: `systemctl --user reload
// vandu-api.service`, and when that fails (the unit has no reload action) `systemctl --user kill
// -s HUP vandu-api.service`. Outcomes are ignored; the server also reloads every 60 s.
void reloadDashboardProxy();

// The warning shown before a public token is minted.
std::string buildPublicTokenBanner(double monthlyBudgetEur);

// ---- Diagnosis ----------------------------------------------------------------------------------

// What diagnosis finds for one app.
struct aiDiagnoseApp {
  bool AIJSONPresent = false;
  bool AIJSONValid = false;
  std::string TokenPrefix{};
  std::string IndexScriptRef{};
  std::string IndexHTMLLocation{};
};

// The folders under ~/.vandu/apps holding an ai.json (only `scope` when it is not empty), sorted.
std::vector<std::string> listAiApps(const std::string& home, const std::string& scope);
aiDiagnoseApp inspectApp(const std::string& home, const std::string& name);

// One check of the AI plumbing.
struct aiDiagnoseCheck {
  std::string name;
  std::string status;  // "pass", "warn", "fail", "skip"
  std::string detail;
};

// The whole diagnosis: the checks in their order, each app's findings and the counts.
struct aiDiagnoseReport {
  std::string timestamp;
  std::vector<aiDiagnoseCheck> checks;
  std::vector<std::pair<std::string, aiDiagnoseApp>> apps;  // sorted by name
  int pass = 0, fail = 0, warn = 0;
};

// The report as one JSON object in this key order: timestamp, checks (name, status, detail when
// not empty), apps by name (ai_json_present, ai_json_valid, then token_prefix, index_script_ref
// and index_html_location when not empty) and summary (pass, fail, warn).
nlohmann::ordered_json aiDiagnoseJSON(const aiDiagnoseReport& report);

}  // namespace vandu::apps
