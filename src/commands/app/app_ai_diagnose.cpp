// `vandu app ai diagnose [<app>]`: a local health check of the per-app AI plumbing (dashboard
// unit, library endpoint, proxy auth path, recent journal lines, token files, page script
// references), without any call to the service.
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "apps/app_ai.hpp"
#include "base/error.hpp"
#include "base/http_get.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "host/systemd.hpp"
#include "output/json.hpp"
#include "output/style.hpp"

namespace vandu::commands {

namespace {

// Runs five checks against the local machine and collects them, together with a look at each app,
// into one report. Each check catches the errors of its own probe and returns a name, a status and
// a detail text, so one broken part does not keep the others from running. runAiDiagnose gathers
// the results and counts them; the command prints the report as JSON or as text and then turns a
// failed check into an error.
constexpr const char* kDashboard = "http://127.0.0.1:3081";
// Applies to each HTTP probe on its own, so a hanging dashboard can cost this wait twice in a run.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Searched in the unit's recent log lines, in this order.
const std::vector<std::string> errorPatterns = {"EmptyContentError", "invalid_token", "upstream_unreachable",
                                                "app-ai upstream error", "Failed to load", "ECONNREFUSED",
                                                "Cannot find module"};

using apps::aiDiagnoseCheck;
using apps::aiDiagnoseReport;

// Takes the host's options for the user manager and replaces the timeout alone; the systemctl and
// journalctl calls share it.
base::RunOptions userUnitOptions() {
  base::RunOptions o = host::userManagerOptions();
  o.timeout = std::chrono::seconds(30);
  return o;
}

// Judges by the printed state and not by the exit code. A stopped unit therefore shows up as
// "state=inactive" in the detail, and a systemctl that cannot be run as an empty state.
aiDiagnoseCheck checkVanduApiActive() {
  std::string state;
  try {
    // The trim is required: the command's output ends in a line break, and "active" with one
    // attached would not equal the word compared below.
    state = std::string(base::trimSpace(host::systemctlUser({"is-active", "vandu-api"}, userUnitOptions()).out));
  } catch (const std::exception&) {
    // not runnable: the state stays empty
  }
  if (state == "active") return {"vandu-api service", "pass", "active"};
  return {"vandu-api service", "fail", fmt::format("state={} — try: systemctl --user restart vandu-api", state)};
}

// Fails when there is no answer or a status other than 200, and warns when the answer does not
// look like the expected script.
aiDiagnoseCheck checkLibEndpoint() {
  const char* name = "/_/lib/vandu-ai.js endpoint";
  base::HttpResponse r;
  try {
    r = base::httpGet(std::string(kDashboard) + "/_/lib/vandu-ai.js", {.timeout = kProbeTimeout});
  } catch (const std::exception& e) {
    return {name, "fail", e.what()};
  }
  if (r.status != 200) {
    return {name, "fail", fmt::format("HTTP {} (expected 200) — is ~/.openclaw/lib/vandu-ai.js present?", r.status)};
  }
  // Limits the search to the first 4096 bytes, so a marker that first appears later in the script
  // gives the warning.
  std::string head = r.body.substr(0, 4096);
  if (head.find("window.vandu") == std::string::npos) {
    return {name, "warn", "200 OK but body doesn't contain 'window.vandu' — wrong file served?"};
  }
  return {name, "pass", fmt::format("HTTP 200, {} bytes", head.size())};
}

// Sends a request that must be refused and passes on the refusal: 401 is the good result, while
// 200 or 500 is a failure. It looks through all apps and not the requested scope, because any app
// with an ai.json will do for the probe.
aiDiagnoseCheck checkProxyAuthRejection(const std::string& home) {
  const char* name = "AI proxy auth rejection";
  auto all = apps::listAiApps(home, "");
  if (all.empty()) return {name, "skip", "no apps with ai.json — nothing to probe against"};
  const std::string& app = all.front();
  base::HttpResponse r;
  try {
    // The bearer has the real prefix but a fixed, invalid remainder, so no stored token is sent.
    r = base::httpPost(fmt::format("{}/api/_vandu/{}/chat", kDashboard, app), "{}",
                       {"Content-Type: application/json",
                        fmt::format("Authorization: Bearer {}diagnose-deliberately-invalid", buildinfo::AppAiTokenPrefix)},
                       {.timeout = kProbeTimeout});
  } catch (const std::exception& e) {
    return {name, "fail", e.what()};
  }
  if (r.status == 401) return {name, "pass", fmt::format("HTTP 401 on bad bearer (probed {})", app)};
  return {name, "fail", fmt::format("HTTP {} on bad bearer (expected 401)", r.status)};
}

// Can yield a pass or a warning but no failure, so old log lines or a missing journal do not make
// the command exit with an error.
aiDiagnoseCheck checkRecentErrors() {
  const char* name = "Recent vandu-api errors";
  base::RunResult r;
  try {
    r = host::journalctlUser({"-u", "vandu-api", "-n", "300", "--no-pager"}, userUnitOptions());
  } catch (const std::exception& e) {
    return {name, "warn", std::string("journalctl unavailable: ") + e.what()};
  }
  if (!r.ok()) return {name, "warn", "journalctl unavailable: " + r.statusText()};
  std::vector<std::string> matches;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& p : errorPatterns) {
      if (line.find(p) != std::string::npos) {
        matches.push_back(line);
        // Stops at the first pattern found, so a line containing two of them is counted once.
        break;
      }
    }
  }
  if (matches.empty()) return {name, "pass", "no matching error patterns in last 300 lines"};
  // Keeps the newest three at most. With 5 matches it copies the third to the fifth; with 1 the
  // minimum keeps the start from moving in front of the vector.
  std::vector<std::string> last(matches.end() - std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(matches.size())),
                                matches.end());
  return {name, "warn", fmt::format("{} matches; last: {}", matches.size(), fmt::join(last, " | "))};
}

aiDiagnoseCheck checkAtLeastOneApp(const std::vector<std::string>& apps, const std::string& scope) {
  const char* name = "ai.json present";
  // The scoped case has to come first: a missing ai.json is a failure for an app the user named,
  // and just a warning when no app was asked for.
  if (apps.empty() && !scope.empty()) {
    return {name, "fail", fmt::format("no ai.json for app {} — run: vandu app ai generate {}", scope, scope)};
  }
  if (apps.empty()) return {name, "warn", "no apps with ai.json (no AI features enabled yet)"};
  return {name, "pass", fmt::format("{} app(s): {}", apps.size(), fmt::join(apps, ", "))};
}

// The scope narrows the app list and the ai.json check; the other four checks look at the whole
// machine.
aiDiagnoseReport runAiDiagnose(const std::string& home, const std::string& scope, const base::Clock& clock) {
  aiDiagnoseReport report;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch()).count();
  // Removes the fraction of a second: 1700000000123456789 becomes 1700000000000000000 before
  // formatting.
  report.timestamp = base::formatRFC3339(base::inUTC(base::fromUnixNanos(nanos - nanos % 1000000000)));
  auto apps = apps::listAiApps(home, scope);
  // A braced list is evaluated from left to right, so the checks run in the order in which they
  // are reported.
  report.checks = {checkVanduApiActive(), checkLibEndpoint(), checkProxyAuthRejection(home), checkRecentErrors(),
                   checkAtLeastOneApp(apps, scope)};
  // The local variable `apps` does not hide the namespace here, because a name in front of :: is
  // not looked up among variables. These per-app findings are not part of the totals below.
  for (const auto& name : apps) report.apps.emplace_back(name, apps::inspectApp(home, name));
  // "skip" matches none of the three, so the totals can add up to less than the number of checks.
  for (const auto& c : report.checks) {
    if (c.status == "pass") report.pass++;
    if (c.status == "fail") report.fail++;
    if (c.status == "warn") report.warn++;
  }
  return report;
}

// Any status other than the three named ones, such as "skip", gets the faint dot.
std::string aiStatusIcon(const std::string& status, bool color) {
  if (status == "fail") return output::Red.render("✗", color);
  if (status == "pass") return output::Green.render("✓", color);
  if (status == "warn") return output::Yellow.render("⚠", color);
  return output::Faint.render("·", color);
}

void renderAiDiagnoseHuman(const aiDiagnoseReport& r, const base::IO& io) {
  auto& out = io.out();
  const bool color = io.color();
  out << output::Bold.render("vandu app ai diagnose", color) << "\n";
  out << "  " << output::Faint.render(r.timestamp, color) << "\n\n";
  for (const auto& c : r.checks) {
    out << fmt::format("  {} {}\n", aiStatusIcon(c.status, color), c.name);
    if (!c.detail.empty()) out << fmt::format("      {}\n", output::Faint.render(c.detail, color));
  }
  if (!r.apps.empty()) {
    out << "\n" << output::Bold.render("Apps", color) << "\n";
    for (const auto& [name, a] : r.apps) {
      out << fmt::format("  {} — ai.json:{}, index.html:{}", name, a.AIJSONValid ? "ok" : "missing", a.IndexScriptRef);
      // Left out when the prefix is empty, which avoids a bare pair of brackets.
      if (!a.TokenPrefix.empty()) out << " (" << a.TokenPrefix << "…)";
      out << "\n";
    }
  }
  out << fmt::format("\nSummary: {} pass, {} warn, {} fail\n", r.pass, r.warn, r.fail);
}

}  // namespace

cli::CommandPtr newAppAiDiagnoseCmd() {
  // Shared so that the flag's storage is still there when the run lambda reads it.
  auto asJSON = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "diagnose [<app>]",
      .short_ = "Run a local health check on the per-app AI subsystem",
      .long_ = "Checks the AI plumbing on this VM end-to-end without a Rails round-trip:\n"
               "  - vandu-api service status + lib endpoint reachable\n"
               "  - Each app's ai.json present + parseable\n"
               "  - Proxy auth path returns 401 on a bad token (not 5xx)\n"
               "  - Recent vandu-api journal lines for error patterns\n"
               "  - Each app's index.html references vandu-ai.js in a supported form\n\n"
               "Pass an app name to scope to one app; otherwise checks every app under\n"
               "~/.vandu/apps/.",
      .args = cli::MaximumNArgs(1),
      .run = [asJSON](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        // An argument of nothing but spaces is trimmed to an empty scope and so checks all apps.
        std::string scope = args.empty() ? "" : std::string(base::trimSpace(args[0]));
        auto report = runAiDiagnose(ctx.requireHome(), scope, ctx.clock);
        if (*asJSON) {
          output::PrintJSON(ctx.io, apps::aiDiagnoseJSON(report));
        } else {
          renderAiDiagnoseHuman(report, ctx.io);
        }
        // Thrown after the report is printed, so the user sees the details and a script still gets
        // the error. Warnings alone do not trigger it.
        if (report.fail > 0) throw Error(fmt::format("{} check(s) failed", report.fail));
      },
  });
  cmd->flags().boolVar(asJSON.get(), "json", "", false, "Output as JSON for scripting");
  return cmd;
}

}  // namespace vandu::commands
