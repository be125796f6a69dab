// `vandu app probe e2e <name>`: runs the agent's end-to-end plan for an app in a headless Chromium
// (browser/e2e_runner.hpp) against the app's own port and reports every scenario; exits 1 after
// the report when a scenario failed for good.
#include "commands/app/app_probe_e2e.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/app_name.hpp"
#include "apps/probe.hpp"
#include "base/text.hpp"
#include "browser/browser.hpp"
#include "browser/e2e_plan.hpp"
#include "browser/e2e_runner.hpp"
#include "commands/commands.hpp"
#include "commands/exit_status.hpp"
#include "output/json.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

// Runs a written plan of user journeys against an app's own local port and reports on each
// scenario. The run function settles the plan, port and browser, then hands them to the runner
// together with two progress callbacks that write to standard error while it works. The runner's
// answer is one JSON record, which is the sole source for the JSON output, the text report and the
// exit status. The small readers for strings, numbers and lists let the report cope with fields
// that are absent or of another type.
cli::CommandPtr newAppProbeE2ECmd() {
  // Shared by the flag pointers below and the run callback, which may both use it after this
  // function has returned.
  auto o = std::make_shared<appProbeE2EOptions>();
  auto cmd = cli::Command::make({
      .use = "e2e <name>",
      .short_ = "Run agent-authored E2E scenarios from ~/apps/<name>/e2e/plan.yaml in a real browser",
      .long_ =
          "Drive the app through the user journeys of its end-to-end plan in a headless Chromium and\n"
          "check what a user would see.\n\n"
          "The browser talks to the app directly on its internal port (http://127.0.0.1:<port>/apps/<name>/),\n"
          "past the Caddy front and its login gate; the app template strips the /apps/<name> prefix, so\n"
          "links and the base reference /apps/<name>/ still resolve as they do behind the front.\n\n"
          "Plan file (YAML), one verb per step:\n\n"
          "  version: 1\n"
          "  scenarios:\n"
          "    - name: Sign up\n"
          "      steps:\n"
          "        - visit: /signup\n"
          "        - fill: { test: email, value: \"ann@example.com\" }\n"
          "        - fill_label: { label: Password, value: \"s3cret!\" }\n"
          "        - click_text: Create account\n"
          "        - expect_text: Welcome\n"
          "        - expect_visible: dashboard\n"
          "        - wait_ms: 500\n\n"
          "Verbs: visit (a path under the app), click (the element with that data-test attribute),\n"
          "click_text (a button or link whose text contains it), fill (data-test and value), fill_label\n"
          "(a field found by its label or placeholder), expect_text (wait for text on the page),\n"
          "expect_visible (wait for a data-test element to be visible), wait_ms (pause).\n\n"
          "Selectors: data-test attributes first; then visible text (click_text) or label association\n"
          "and placeholders (fill_label), case ignored.\n\n"
          "Each scenario starts at the app's home page. Besides the steps, uncaught exceptions, console\n"
          "errors and 5xx answers from the app fail a scenario. A failed scenario is retried once\n"
          "automatically; any failure the retry did not recover ends the command with a non-zero exit\n"
          "status after the full report.",
      .example = "  vandu app probe e2e shop\n"
                 "  vandu app probe e2e shop --plan ./e2e/checkout.yaml --step-timeout 10000\n"
                 "  vandu app probe e2e shop -o json",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppProbeE2E(ctx, args[0], *o);
      },
  });
  // The default stays empty here because the real one depends on the app name, which is known only
  // when the command runs.
  cmd->flags().stringVar(&o->plan, "plan", "", "", "Path to plan.yaml (default: ~/apps/<name>/e2e/plan.yaml)");
  cmd->flags().intVar(&o->timeoutS, "timeout", "", 120, "Total run timeout in seconds");
  cmd->flags().intVar(&o->stepTimeoutMs, "step-timeout", "", 5000, "Per-step timeout in milliseconds");
  cmd->flags().stringVar(&o->chromium, "chromium", "", "", "Path to chromium binary (auto-detect if empty)");
  return cmd;
}

void runAppProbeE2E(RunContext& ctx, const std::string& nameArg, const appProbeE2EOptions& opts) {
  std::string name(base::trimSpace(nameArg));
  // Must come before the name is put into the plan path and the base URL below.
  apps::validateAppName(name);
  std::string planPath = opts.plan;
  // For the app "shop" and a home of /home/ann this gives /home/ann/apps/shop/e2e/plan.yaml. A
  // --plan value is used just as it was given.
  if (planPath.empty()) planPath = ctx.requireHome() + "/apps/" + name + "/e2e/plan.yaml";
  // Loaded before the port is looked up and a browser is sought, so an exception over the plan
  // ends the command before any of that work.
  browser::e2ePlan plan = browser::loadPlan(planPath);
  std::int64_t port = apps::resolveAppPort(ctx.requireHome(), name);
  std::string baseURL = fmt::format("http://127.0.0.1:{}/apps/{}", port, name);
  // A path from --chromium wins and skips detection altogether; it is not checked here.
  std::string chromium = opts.chromium.empty() ? detectChromium() : opts.chromium;
  if (chromium.empty()) throw Error("chromium binary not found — install via `snap install chromium` or pass --chromium");

  // The app's page loads the AI library from the path the public front sends to the dashboard;
  // the app's own port would answer it with the page itself.
  browser::servedScripts scripts = {{"/_/lib/vandu-ai.js", apps::appLibraryScript(ctx.requireHome())}};
  // A plan runs for a minute or more and the report comes at its end: each scenario's outcome
  // goes to standard error as it ends, above a progress line naming the running one on a
  // terminal.
  output::Spinner line(ctx.io, "E2E: starting the browser", output::kProgressLine);
  // Both callbacks capture the progress line and the context by reference. They stay valid because
  // the line, the callbacks and the run itself all live within this call.
  browser::e2eProgress progress;
  progress.started = [&](std::size_t index, std::size_t total, const std::string& scenario) {
    // The index counts from zero, so the first of three scenarios shows as "E2E 1/3".
    line.setMessage(output::OutsideTextErr(ctx.io, fmt::format("E2E {}/{}: {}", index + 1, total, scenario)));
  };
  progress.ended = [&](std::size_t index, std::size_t total, const nlohmann::json& sc) {
    // The outcome is printed from inside printAbove, so the line of the running scenario and the
    // finished one do not get mixed up on the terminal.
    line.printAbove([&] { printE2EProgress(ctx, index, total, sc); });
  };
  nlohmann::json record = browser::runE2E(baseURL, name, plan, chromium, std::chrono::seconds(opts.timeoutS),
                                          std::chrono::milliseconds(opts.stepTimeoutMs), scripts, progress);
  // The progress line has to be gone before the report starts, or the two would share the
  // terminal.
  line.stop();
  if (ctx.json) output::PrintJSON(ctx.io, record);
  else renderE2E(ctx, record);

  // Failed scenarios and a run that broke as a whole are recorded under different keys, so either
  // one is enough. Each key is tested with contains first, because indexing this non-const record
  // with a missing key would add it, and is_string guards the conversion, which throws on another
  // type. A record with an empty "failures" list and an empty "error" counts as passed.
  bool failed = (record.contains("failures") && !record["failures"].empty()) ||
                (record.contains("error") && record["error"].is_string() && !record["error"].get<std::string>().empty());
  if (failed) throw ExitStatus(1);
}

std::string detectChromium() { return browser::Detect(); }

namespace {

// Gives "" for a missing key and for a value that is not a string. The contains test must come
// first, since indexing a const JSON object with an absent key is undefined behaviour.
std::string str(const nlohmann::json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : "";
}
std::int64_t num(const nlohmann::json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_number() ? obj[key].get<std::int64_t>() : 0;
}
// Returns a reference and copies nothing, so the result is valid only as long as `obj` is. The
// fallback is static for the same reason: a reference to a local empty array would dangle.
const nlohmann::json& list(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  return obj.contains(key) && obj[key].is_array() ? obj[key] : empty;
}

// Up to three entries joined by "; ", then "…and <n> more".
template <class F>
std::string joinEntries(const nlohmann::json& items, F entry) {
  std::string out;
  // Five items give three entries and then "; …and 2 more"; exactly three give no tail, and an
  // empty list gives "". The size test below also keeps the unsigned subtraction from wrapping.
  size_t shown = std::min<size_t>(items.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += "; ";
    out += entry(items[i]);
  }
  if (items.size() > 3) out += fmt::format("; …and {} more", items.size() - 3);
  return out;
}

}  // namespace

void printE2EProgress(const RunContext& ctx, std::size_t index, std::size_t total, const nlohmann::json& scenario) {
  // A record without the flag counts as failed, so a gap in the data is not shown as a pass.
  const bool passed = scenario.value("passed", false);
  ctx.io.err() << output::StepPrefix(static_cast<int>(index + 1), static_cast<int>(total), ctx.io.color()) << " "
               << output::OutsideTextErr(ctx.io, fmt::format("{} {} — {}ms{}", passed ? "✓" : "✗", str(scenario, "name"),
                                                             num(scenario, "duration_ms"),
                                                             scenario.value("retried", false) ? " (retried)" : ""))
               << "\n";
  // Makes the line appear when its scenario ends and not when a buffer happens to fill.
  ctx.io.err().flush();
}

void renderRuntimeErrors(RunContext& ctx, const nlohmann::json& failure, const std::string& indent) {
  auto& out = ctx.io.out();
  const auto& pageErrors = list(failure, "page_errors");
  if (!pageErrors.empty()) {
    out << indent << "page:    "
        << output::OutsideText(ctx.io, joinEntries(pageErrors, [](const nlohmann::json& e) { return "! " + str(e, "text"); }))
        << "\n";
  }
  const auto& console = list(failure, "console_errors");
  if (!console.empty()) {
    out << indent << "console: " << output::OutsideText(ctx.io, joinEntries(console, [](const nlohmann::json& e) {
          return fmt::format("[{}] {}", str(e, "level"), str(e, "text"));
        })) << "\n";
  }
  const auto& network = list(failure, "network_failures");
  if (!network.empty()) {
    out << indent << "network: " << output::OutsideText(ctx.io, joinEntries(network, [](const nlohmann::json& e) {
          // An entry with no numeric status prints 0 in its place, followed by the URL.
          return fmt::format("{} {}", num(e, "status"), str(e, "url"));
        })) << "\n";
  }
  out.flush();
}

void renderE2E(RunContext& ctx, const nlohmann::json& record) {
  auto& out = ctx.io.out();
  // An error for the whole run replaces the report: only the URL and the error are printed, and
  // scenarios in the record are left out.
  if (std::string err = str(record, "error"); !err.empty()) {
    output::Error(ctx.io, output::OutsideTextErr(ctx.io, fmt::format("{} — {}", str(record, "url"), err)));
    return;
  }
  const auto& scenarios = list(record, "scenarios");
  out << fmt::format("E2E run: {} ({}ms, {} scenarios)\n", str(record, "url"), num(record, "duration_ms"),
                     scenarios.size());
  for (const auto& sc : scenarios) {
    bool passed = sc.value("passed", false);
    out << output::OutsideText(ctx.io, fmt::format("{} {} — {}ms{}", passed ? "  ✓" : "  ✗", str(sc, "name"),
                                           num(sc, "duration_ms"), sc.value("retried", false) ? " (retried)" : ""))
        << "\n";
    // A passed scenario takes one line; the steps are listed only for a failed one, where they
    // show how far it got.
    if (passed) continue;
    for (const auto& st : list(sc, "steps")) {
      if (st.value("passed", false)) {
        out << output::OutsideText(ctx.io, fmt::format("      ✓ {} {}", str(st, "action"), str(st, "value"))) << "\n";
      } else {
        out << output::OutsideText(ctx.io, fmt::format("      ✗ {} {} — {}", str(st, "action"), str(st, "value"), str(st, "error")))
            << "\n";
      }
    }
  }
  // Written out before the verdict below, so that the scenario lines come ahead of it.
  out.flush();
  const auto& failures = list(record, "failures");
  if (failures.empty()) {
    output::Success(ctx.io, fmt::format("All {} scenario(s) passed", scenarios.size()));
    return;
  }
  out << "\n";
  out.flush();
  output::Error(ctx.io, fmt::format("{} scenario(s) failed:", failures.size()));
  // The details come from the record's own list of failures and not from the scenarios above, so
  // the count in the heading matches the entries that follow.
  for (const auto& f : failures) {
    out << output::OutsideText(ctx.io, fmt::format("\n  ▸ {}\n    failed: {} {}\n    error:  {}\n    url:    {}\n",
                                           str(f, "scenario"), str(f, "action"), base::quote(str(f, "value")),
                                           str(f, "error"), str(f, "page_url")));
    if (std::string text = str(f, "page_text"); !text.empty()) {
      // Trimmed before the line breaks are replaced, so the excerpt has no separator at either
      // end. The text "Cart", a line break and "Empty" then becomes "Cart | Empty" and fits on the
      // report's one line.
      std::string page(base::trimSpace(text));
      std::string joined;
      for (char c : page) {
        if (c == '\n') joined += " | ";
        else joined += c;
      }
      if (joined.size() > 300) joined = joined.substr(0, 300) + "…";
      out << "    page:   " << output::OutsideText(ctx.io, joined) << "\n";
    }
    renderRuntimeErrors(ctx, f, "    ");
  }
  out.flush();
}

}  // namespace vandu::commands
