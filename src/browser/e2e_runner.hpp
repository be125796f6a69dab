// The end-to-end runner: one headless browser with one page drives an app through the scenarios
// of its plan (e2e_plan.hpp), each scenario at most twice, while a listener on the page collects
// uncaught exceptions, console errors and 5xx answers from the app, which fail a scenario whose
// steps all passed. The result is the run record that `app probe e2e` prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "browser/e2e_plan.hpp"

namespace vandu::browser {

class DevToolsPipe;

struct consoleEntry {
  std::string level{};  // the console call's type: "error" or "warning"
  std::string text{};
};
struct pageErrorEntry {
  std::string text{};
  std::string url{};  // the script's URL as the browser reports it; may be empty
};
struct networkEntry {
  std::string url{};
  std::int64_t status = 0;
};

// What the browser reported during one scenario attempt. The DevTools client's listeners append
// and the runner resets and copies, always under the lock.
class errorCapture {
 public:
  struct Lists {
    std::vector<consoleEntry> consoleErrors{};
    std::vector<pageErrorEntry> pageErrors{};
    std::vector<networkEntry> networkFailures{};
  };

  void reset();
  Lists snapshot() const;

  void addConsole(consoleEntry e);
  void addPageError(pageErrorEntry e);
  void addNetwork(networkEntry e);

 private:
  mutable std::mutex mu;
  Lists lists_;
};

struct stepRecord {
  std::string action{};
  std::string value{};
  bool passed = false;
  std::int64_t durationMs = 0;
  std::string error{};  // only when it failed
};

// The outcome of one scenario attempt.
struct scenarioResult {
  bool passed = false;
  bool retried = false;
  std::int64_t durationMs = 0;
  std::vector<stepRecord> steps{};
  int failedStep = -1;  // 0-based; -1 when no step failed or the failure is not a step's
  std::string failedAction{};
  std::string failedValue{};
  std::string failedError{};
  std::string pageText{};
  std::string pageURL{};
  std::vector<consoleEntry> consoleErrors{};
  std::vector<pageErrorEntry> pageErrors{};
  std::vector<networkEntry> networkFailures{};
};

// How many console entries have that level.
int countErrorLevel(const std::vector<consoleEntry>& items, const std::string& level);

// Attaches the capture's lists to `result`; a passed result with an uncaught exception, a console
// error (warnings alone never count) or a 5xx answer becomes the failure "runtime" (step -1):
// "assertions passed but <n> uncaught exception(s), <n> console error(s), <n> 5xx response(s)
// fired during the run" with the parts that apply.
void applyRuntimeErrors(scenarioResult& result, const errorCapture& capture);

// What a step runs against: the page's session and the run's deadline, which bounds every
// browser command, pause and poll.
struct e2eContext {
  DevToolsPipe& cdp;
  std::string session;
  std::chrono::steady_clock::time_point deadline;
};

// Runs one step under a deadline of `timeout` (within the run's); throws its failure.
void executeStep(e2eContext& ctx, const std::string& baseURL, const e2eStep& step, std::chrono::milliseconds timeout);

// One attempt at a scenario: the navigation to the base URL, then the steps up to the first
// failure.
scenarioResult runScenario(e2eContext& ctx, const std::string& baseURL, const e2eScenario& scenario,
                           std::chrono::milliseconds perStep);

// The page's visible text (at most 500 characters) and address; "" on any failure.
std::string capturePageText(e2eContext& ctx);
std::string capturePageURL(e2eContext& ctx);

// Scripts the public front serves beside the app, by path under the base URL's origin
// ("/_/lib/vandu-ai.js" → its text): the app's own port does not serve them.
using servedScripts = std::map<std::string, std::string>;

// Told of each scenario as it starts and once it has ended (after its retry, with the record the
// run record holds for it), so that a long run shows its progress; either may be empty. `index`
// counts from 0 up to `total` (the plan's scenarios).
struct e2eProgress {
  std::function<void(std::size_t index, std::size_t total, const std::string& name)> started{};
  std::function<void(std::size_t index, std::size_t total, const nlohmann::json& scenario)> ended{};
};

// Runs the plan against `baseURL` (http://127.0.0.1:<port>/apps/<name>, no trailing "/") with the
// browser at `chromiumPath`, everything bounded by `total`, each step by `perStep`. Requests for
// the paths of `scripts` on the base URL's origin are answered with their text, as the public
// front answers them. The run record: url, app, plan, duration_ms, scenarios, failures; or, when
// the browser could not be started, only url, app and error ("browser launch failed: <cause>").
nlohmann::json runE2E(const std::string& baseURL, const std::string& name, const e2ePlan& plan,
                      const std::string& chromiumPath, std::chrono::milliseconds total,
                      std::chrono::milliseconds perStep, const servedScripts& scripts = {},
                      const e2eProgress& progress = {});

// The scenario record and the failure record of one result, as the run record holds them.
nlohmann::json scenarioRecord(const std::string& name, const scenarioResult& r);
nlohmann::json failureRecord(const std::string& name, const scenarioResult& r);

}  // namespace vandu::browser
