// OpenClaw's metrics collectors; see metrics.hpp.
#include "openclaw/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::openclaw {

namespace fs = std::filesystem;
using base::trimSpace;

namespace {

// Walks one object member per key and gives nullptr as soon as a step is not an object or lacks
// the key, so callers need no shape checks of their own. The pointer refers into `j` and is valid
// only while `j` lives unchanged. A JSON null at the end of the path is still found, so callers
// test the type.
const nlohmann::json* at(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::int64_t> integerAt(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const auto* v = at(j, path);
  if (!v) return std::nullopt;
  auto d = base::jsonNumberValue(*v);
  // Whole numbers only: 12.0 gives 12, 12.5 gives nothing. The bound sits just below 2^63 (about
  // 9.223e18), so the cast below cannot overflow; NaN fails the trunc comparison and infinity
  // fails the bound.
  if (!d || *d != std::trunc(*d) || std::fabs(*d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

// A missing member, a non-text member and an empty text all come back as the same empty string.
std::string textAt(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const auto* v = at(j, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string collectOpenClawVersion() {
  // The shell is needed to expand `~`. Its `|| echo unknown` covers a failing openclaw, while the
  // fallback below covers a failed run of bash itself.
  base::RunOutcome r = base::runOutcome({"bash", "-c", "~/.npm-global/bin/openclaw --version 2>/dev/null || echo unknown"});
  return r.ok ? std::string(trimSpace(r.output)) : "unknown";
}

// Each value is read on its own, so a missing or mistyped member leaves out that value and no
// other.
openClawHealth parseOpenClawHealth(const std::string& statusJSON) {
  openClawHealth h;
  auto j = base::tryParseJSON(statusJSON);
  if (!j || !j->is_object()) return h;
  // Only a real boolean is stored, which keeps "not reported" distinct from a reported false.
  if (const auto* v = at(*j, {"gateway", "reachable"}); v && v->is_boolean()) h.GatewayReachable = v->get<bool>();
  h.GatewayLatencyMs = integerAt(*j, {"gateway", "connectLatencyMs"});
  h.ServiceState = textAt(*j, {"gatewayService", "runtime", "state"});
  h.ServiceSubState = textAt(*j, {"gatewayService", "runtime", "subState"});
  h.LastExitStatus = integerAt(*j, {"gatewayService", "runtime", "lastExitStatus"});
  h.AgentLastActiveAge = integerAt(*j, {"agents", "lastActiveAgeMs"});
  h.BootstrapPending = integerAt(*j, {"agents", "bootstrapPendingCount"});
  h.HeartbeatState = textAt(*j, {"heartbeat", "state"});
  return h;
}

openClawHealth collectOpenClawHealth() {
  base::RunOutcome r = base::runOutcome({"bash", "-c", "timeout 5 ~/.npm-global/bin/openclaw status --json 2>/dev/null"});
  if (!r.ok || trimSpace(r.output).empty()) return {};
  return parseOpenClawHealth(r.output);
}

std::string detectOpenClawReleaseTag(const std::string& home) {
  auto text = base::tryReadFile(home + "/.npm-global/lib/node_modules/openclaw/dist/vandu-release.json");
  if (!text) return {};
  auto j = base::tryParseJSON(*text);
  if (!j || !j->is_object()) return {};
  return std::string(trimSpace(textAt(*j, {"tag"})));
}

std::string detectOpenClawInstallSource(const std::string& home) {
  const std::string dist = home + "/.npm-global/lib/node_modules/openclaw/dist";
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code a dist folder that cannot be opened yields no entries instead of throwing,
  // and ends in the empty result below. Subfolders are not searched.
  for (const auto& e : fs::directory_iterator(dist, ec)) {
    if (e.path().extension() == ".js") files.push_back(e.path().string());
  }
  if (files.empty()) return {};
  // Directory order is unspecified; sorting makes the scan order repeatable, though the answer
  // does not depend on it.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
      if (line.size() > 1024 * 1024) break;  // a line beyond 1 MiB ends the reading of the file
      if (line.find("Quintarel/openclaw") != std::string::npos) return "fork";
    }
  }
  return "upstream";
}

std::optional<nlohmann::json> collectOpenClawConfig(const std::string& home) {
  auto j = tryReadOpenclawJson(home, kMaxConfigBytes);
  if (!j) return std::nullopt;
  // Must come before the return: the parsed copy is changed in place, so no caller gets the raw
  // values.
  base::redactSecrets(*j);
  return j;
}

LOCCount collectLOC(const std::string& home) {
  LOCCount count;
  // A relative home is resolved against the current directory; the normalising is purely textual
  // and follows no symbolic links.
  std::string workspace = fs::absolute(home + "/.openclaw/workspace").lexically_normal().string();
  std::string out;
  try {
    base::RunOptions o;
    o.err = base::Stdio::Null;
    base::RunResult r = base::run({"scc", workspace, "-f", "json", "--exclude-dir",
                                   "node_modules,.git,.npm-global,.claude,.local,.cache,.nvm,.config,dist,build,.next,"
                                   ".nuxt,__pycache__,coverage,vendor,.venv,env,projects"},
                                  o);
    if (!r.ok()) return {};
    out = r.out;
  } catch (const std::exception&) {
    return {};
  }
  auto j = base::tryParseJSON(out);
  if (!j || !j->is_array()) return {};
  for (const auto& rec : *j) {
    // One malformed record discards the totals gathered so far, so a partial count is never
    // reported.
    if (!rec.is_object()) return {};
    std::string name = base::toLower(textAt(rec, {"Name"}));
    std::int64_t code = integerAt(rec, {"Code"}).value_or(0);
    std::int64_t files = integerAt(rec, {"Count"}).value_or(0);
    count.Breakdown[name] = {code, files};
    count.Lines += code;
    count.Files += files;
  }
  return count;
}

SecurityAudit collectSecurityAudit() {
  try {
    base::RunOptions o;
    o.combineOutput = true;
    // The exit status is masked by `|| true` and not looked at; the status comes from the text
    // alone, which includes stderr.
    base::RunResult r = base::run({"bash", "-c", "~/.npm-global/bin/openclaw security audit 2>&1 || true"}, o);
    SecurityAudit a{"", std::string(trimSpace(r.out))};
    std::string lower = base::toLower(a.Output);
    // The most severe words are tested first, so a report with both "warn" and "critical" is a
    // "fail". Lower-casing beforehand makes the match ignore case.
    if (lower.find("critical") != std::string::npos || lower.find("fail") != std::string::npos) {
      a.Status = "fail";
    } else if (lower.find("warn") != std::string::npos) {
      a.Status = "warn";
    } else {
      a.Status = "pass";
    }
    return a;
  } catch (const std::exception& e) {
    return {"error", e.what()};
  }
}

}  // namespace vandu::openclaw
