/*
 * Runs a loaded plan against a web app in one browser page and returns the outcome as JSON. runE2E
 * starts the browser, registers the event listeners, and then takes the scenarios in plan order
 * through runScenario, which opens the app's root and hands each step to executeStep. Meanwhile
 * the listeners collect console, exception and network errors in one errorCapture, which is reset
 * before each attempt and read after it, so an attempt is judged only after flushEvents has
 * drained the pending events. A step reports failure by throwing. A failed scenario gets one
 * second attempt, whose result replaces the first.
 */
#include "browser/e2e_runner.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/text.hpp"
#include "browser/devtools_pipe.hpp"
#include "browser/e2e_scripts.hpp"
#include "browser/page_run.hpp"

namespace vandu::browser {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- errorCapture ---------------------------------------------------------------------------------

void errorCapture::reset() {
  // One assignment under the lock empties all three lists together, so a concurrent snapshot never
  // sees some lists cleared and others not.
  std::lock_guard<std::mutex> hold(mu);
  lists_ = Lists{};
}

errorCapture::Lists errorCapture::snapshot() const {
  std::lock_guard<std::mutex> hold(mu);
  // The copy is made while the lock is still held; the caller can then move entries out of it
  // without touching what later events append.
  return lists_;
}

void errorCapture::addConsole(consoleEntry e) {
  std::lock_guard<std::mutex> hold(mu);
  lists_.consoleErrors.push_back(std::move(e));
}

void errorCapture::addPageError(pageErrorEntry e) {
  std::lock_guard<std::mutex> hold(mu);
  lists_.pageErrors.push_back(std::move(e));
}

void errorCapture::addNetwork(networkEntry e) {
  std::lock_guard<std::mutex> hold(mu);
  lists_.networkFailures.push_back(std::move(e));
}

// Counts exact matches of the level. The capture also holds "warning" entries, which reach the
// report but must not fail a scenario, so the plain list size would be the wrong number.
int countErrorLevel(const std::vector<consoleEntry>& items, const std::string& level) {
  return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const consoleEntry& e) { return e.level == level; }));
}

// Copies the captured lists into the result whether the steps passed or not, then turns a pass
// into a failure if the page raised errors meanwhile. Must run after the attempt's last event has
// been read.
void applyRuntimeErrors(scenarioResult& result, const errorCapture& capture) {
  errorCapture::Lists lists = capture.snapshot();
  result.consoleErrors = std::move(lists.consoleErrors);
  result.pageErrors = std::move(lists.pageErrors);
  result.networkFailures = std::move(lists.networkFailures);
  // A step's failure is the more precise verdict, so its index, action and error are kept; the
  // runtime errors then only accompany it as lists.
  if (!result.passed) return;
  std::vector<std::string> parts;
  if (!result.pageErrors.empty()) parts.push_back(fmt::format("{} uncaught exception(s)", result.pageErrors.size()));
  if (int n = countErrorLevel(result.consoleErrors, "error"); n >= 1) parts.push_back(fmt::format("{} console error(s)", n));
  if (!result.networkFailures.empty()) parts.push_back(fmt::format("{} 5xx response(s)", result.networkFailures.size()));
  if (parts.empty()) return;
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? ", " : "") + parts[i];
  // No single step is to blame, hence the index -1 and the action "runtime". With one exception
  // and two console errors the message reads "assertions passed but 1 uncaught exception(s), 2
  // console error(s) fired during the run".
  result.passed = false;
  result.failedStep = -1;
  result.failedAction = "runtime";
  result.failedValue = "";
  result.failedError = "assertions passed but " + joined + " fired during the run";
}

// ---- steps ----------------------------------------------------------------------------------------

namespace {

// Whole milliseconds, rounded down, on the steady clock, so a change of the system time cannot
// distort a duration.
milliseconds sinceMs(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A deadline `d` from now, never later than the run's.
Clock::time_point within(const e2eContext& ctx, milliseconds d) { return std::min(Clock::now() + d, ctx.deadline); }

std::string selectorFor(const std::string& dataTest) { return "[data-test=" + base::quote(dataTest) + "]"; }

// Navigates and waits for the load and a body, then lets the page settle for 300 ms.
void openPage(e2eContext& ctx, const std::string& url, Clock::time_point deadline) {
  // The navigation, the wait for the body and the pause share one deadline: a slow load leaves
  // less time for the rest instead of extending the step.
  ctx.cdp.navigate(ctx.session, url, deadline);
  ctx.cdp.waitSelector(ctx.session, "body", deadline);
  pauseWithin(milliseconds(300), deadline);
}

// Evaluates `script` every 200 ms until it answers true or `timeout` (within the run's deadline)
// has passed; a failed evaluation only leads to the next poll.
bool poll(e2eContext& ctx, const std::string& script, milliseconds timeout) {
  Clock::time_point deadline = within(ctx, timeout);
  for (;;) {
    try {
      // A page that is navigating loses its script context, which can make an evaluation throw;
      // that counts as "not yet" and not as a failed expectation.
      if (ctx.cdp.evaluateBool(ctx.session, script, deadline)) return true;
    } catch (const std::exception&) {
    }
    // Tested after the evaluation, so the condition is tried at least once even with a time-out of
    // 0. With 500 ms and instant answers the tries come at about 0, 200, 400 and 600 ms, the last
    // one already past the deadline it is given.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// Reads the events the browser sent so far (a round trip answers after every earlier event), so
// an attempt's lists hold what happened before its end.
void flushEvents(e2eContext& ctx) {
  // With the run's time used up there is nothing left to wait with; the attempt is then judged on
  // the events read so far.
  if (Clock::now() >= ctx.deadline) return;
  try {
    // The expression is irrelevant, only the reply matters. A failure is swallowed because this
    // call must not change the outcome of an attempt that has already ended.
    ctx.cdp.call("Runtime.evaluate", {{"expression", "0"}}, ctx.session, within(ctx, milliseconds(1000)));
  } catch (const std::exception&) {
  }
}

}  // namespace

// Performs the first verb present, tested in the same order as describe, so the label in the
// report names the action that ran. Returning normally means the step passed; every failure leaves
// as an exception, whose text becomes the step's error.
void executeStep(e2eContext& ctx, const std::string& baseURL, const e2eStep& step, milliseconds timeout) {
  Clock::time_point deadline = within(ctx, timeout);
  if (!step.visit.empty()) {
    std::string path = step.visit;
    // The base URL carries no trailing slash, so "cart" and "/cart" both lead to baseURL +
    // "/cart". Reading path[0] is fine because the verb is present only when not empty.
    if (path[0] != '/') path.insert(0, "/");
    openPage(ctx, baseURL + path, deadline);
    return;
  }
  if (!step.click.empty()) {
    std::string sel = selectorFor(step.click);
    // The script answers false when it found nothing to click. Clicks and fills are tried once,
    // without polling; a plan that needs to wait for an element puts an expect step before them.
    if (!ctx.cdp.evaluateBool(ctx.session, jsClickSelector(sel), deadline)) throw Error("element not found: " + sel);
    // Gives handlers and rendering triggered by the click a moment before the next step looks at
    // the page.
    pauseWithin(milliseconds(200), deadline);
    return;
  }
  if (!step.clickText.empty()) {
    if (!ctx.cdp.evaluateBool(ctx.session, jsClickByText(step.clickText), deadline)) {
      throw Error("no clickable element found containing text " + base::quote(step.clickText));
    }
    pauseWithin(milliseconds(200), deadline);
    return;
  }
  if (step.fill) {
    std::string sel = selectorFor(step.fill->test);
    if (!ctx.cdp.evaluateBool(ctx.session, jsFill(sel, step.fill->value), deadline)) throw Error("input not found: " + sel);
    return;
  }
  if (step.fillByLabel) {
    if (!ctx.cdp.evaluateBool(ctx.session, jsFillByLabel(step.fillByLabel->label, step.fillByLabel->value), deadline)) {
      throw Error("no input found for label " + base::quote(step.fillByLabel->label));
    }
    return;
  }
  if (!step.expectText.empty()) {
    // Expectations poll, since text may appear only after a request or a render; the step fails
    // only once the whole time-out has passed.
    if (!poll(ctx, jsHasText(step.expectText), timeout)) {
      throw Error("expected text " + base::quote(step.expectText) + " not found on page");
    }
    return;
  }
  if (!step.expectVisible.empty()) {
    std::string sel = selectorFor(step.expectVisible);
    if (!poll(ctx, jsIsVisible(sel), timeout)) throw Error("expected element " + sel + " not visible");
    return;
  }
  if (step.waitMs > 0) {
    // Not bound by the step's time-out, but by the run's: a long wait ends at the run's deadline
    // with its error instead of outliving --timeout.
    pauseWithin(milliseconds(step.waitMs), ctx.deadline);
    return;
  }
  throw Error("step has no action");
}

// Gathers context for a failure report. Any error here yields an empty string, so it can't
// displace the step error that is being reported.
std::string capturePageText(e2eContext& ctx) {
  try {
    // Array.from splits by code point, so cutting at 500 never halves a surrogate pair as slicing
    // the string itself could.
    return ctx.cdp.evaluateString(
        ctx.session, "(() => { const t = document.body ? document.body.innerText : ''; return Array.from(t).slice(0, 500).join(''); })()",
        within(ctx, milliseconds(2000)));
  } catch (const std::exception&) {
    return "";
  }
}

std::string capturePageURL(e2eContext& ctx) {
  try {
    return ctx.cdp.evaluateString(ctx.session, "location.href", within(ctx, milliseconds(2000)));
  } catch (const std::exception&) {
    return "";
  }
}

// One attempt at a scenario: opens the app's root, then runs the steps until one throws.
// Exceptions derived from std::exception are turned into fields of the result, so one broken
// scenario does not end the run. Runtime errors are not considered here; the caller adds them with
// applyRuntimeErrors.
scenarioResult runScenario(e2eContext& ctx, const std::string& baseURL, const e2eScenario& scenario,
                           milliseconds perStep) {
  scenarioResult r;
  auto start = Clock::now();
  try {
    openPage(ctx, baseURL + "/", within(ctx, perStep));
  } catch (const std::exception& e) {
    r.failedStep = -1;
    r.failedAction = "scenario_init";
    r.failedValue = "";
    r.failedError = std::string("initial navigation failed: ") + e.what();
    // The intended address is reported instead of asking the page, which may not have got
    // anywhere. The step list stays empty, as no step was tried.
    r.pageURL = baseURL + "/";
    r.durationMs = sinceMs(start).count();
    return r;
  }
  bool allPassed = true;
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const e2eStep& step = scenario.steps[i];
    auto [action, value] = describe(step);
    auto stepStart = Clock::now();
    std::string err;
    bool ok = true;
    try {
      executeStep(ctx, baseURL, step, perStep);
    } catch (const std::exception& e) {
      ok = false;
      err = e.what();
    }
    // The record is added before the failure is handled, so the failing step is the last entry. If
    // the third of five steps fails, the list has three entries and failedStep is 2, counted from
    // 0.
    r.steps.push_back({.action = action, .value = value, .passed = ok, .durationMs = sinceMs(stepStart).count(),
                       .error = err});
    if (!ok) {
      allPassed = false;
      r.failedStep = static_cast<int>(i);
      r.failedAction = action;
      r.failedValue = value;
      r.failedError = err;
      // Read before anything else moves the page, so text and address show the state in which the
      // step failed.
      r.pageText = capturePageText(ctx);
      r.pageURL = capturePageURL(ctx);
      break;
    }
  }
  r.passed = allPassed;
  r.durationMs = sinceMs(start).count();
  return r;
}

// ---- records --------------------------------------------------------------------------------------

namespace {

nlohmann::json consoleJSON(const std::vector<consoleEntry>& items) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : items) a.push_back({{"level", e.level}, {"text", e.text}});
  return a;
}
nlohmann::json pageErrorsJSON(const std::vector<pageErrorEntry>& items) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : items) a.push_back({{"text", e.text}, {"url", e.url}});
  return a;
}
nlohmann::json networkJSON(const std::vector<networkEntry>& items) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : items) a.push_back({{"url", e.url}, {"status", e.status}});
  return a;
}

}  // namespace

nlohmann::json scenarioRecord(const std::string& name, const scenarioResult& r) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& s : r.steps) {
    nlohmann::json rec = {{"action", s.action}, {"value", s.value}, {"passed", s.passed}, {"duration_ms", s.durationMs}};
    // The "error" key exists only on failed steps; readers of the record must not expect it on
    // passed ones.
    if (!s.passed) rec["error"] = s.error;
    steps.push_back(std::move(rec));
  }
  return {{"name", name},
          {"passed", r.passed},
          {"retried", r.retried},
          {"duration_ms", r.durationMs},
          {"steps", std::move(steps)},
          {"console_errors", consoleJSON(r.consoleErrors)},
          {"page_errors", pageErrorsJSON(r.pageErrors)},
          {"network_failures", networkJSON(r.networkFailures)}};
}

// Built only for scenarios that failed their final attempt. A step_index of -1 means no step
// failed by itself: the action is then "scenario_init" or "runtime", and "page_text" was not
// captured.
nlohmann::json failureRecord(const std::string& name, const scenarioResult& r) {
  return {{"scenario", name},
          {"step_index", r.failedStep},
          {"action", r.failedAction},
          {"value", r.failedValue},
          {"error", r.failedError},
          {"page_text", r.pageText},
          {"page_url", r.pageURL},
          {"console_errors", consoleJSON(r.consoleErrors)},
          {"page_errors", pageErrorsJSON(r.pageErrors)},
          {"network_failures", networkJSON(r.networkFailures)}};
}

// ---- the run --------------------------------------------------------------------------------------

namespace {

// A console argument's text: its value's JSON with the double quotes around it stripped, else its
// description.
std::string consoleArgText(const nlohmann::json& arg) {
  if (!arg.is_object()) return "";
  if (arg.contains("value")) {
    // The replace handler puts a substitute character in place of invalid UTF-8, where dump would
    // otherwise throw inside an event listener.
    std::string s = arg["value"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    size_t b = s.find_first_not_of('"');
    // An empty string dumps as two quotes and nothing else, so no other character is found and the
    // text is empty.
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of('"');
    return s.substr(b, e - b + 1);
  }
  if (arg.contains("description") && arg["description"].is_string()) return arg["description"].get<std::string>();
  return "";
}

// Reads a string member, giving "" for a non-object, a missing key or another type. The check with
// contains has to come first: operator[] on a const json with an absent key is undefined
// behaviour.
std::string textOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// The three events of a scenario attempt, appended to the capture as they are read.
void listen(DevToolsPipe& cdp, errorCapture& capture, const std::string& baseURL) {
  // Only "error" and "warning" calls are kept. The capture is held by reference and must therefore
  // outlive the pipe's use of this listener.
  cdp.addListener("Runtime.consoleAPICalled", [&capture](const nlohmann::json& ev) {
    const auto& p = ev.contains("params") ? ev["params"] : nlohmann::json();
    std::string type = textOf(p, "type");
    if (type != "error" && type != "warning") return;
    std::string text;
    if (p.contains("args") && p["args"].is_array()) {
      // Arguments are joined with single spaces, as a console shows them: console.error("load",
      // 42) becomes "load 42".
      bool first = true;
      for (const auto& a : p["args"]) {
        if (!first) text += ' ';
        first = false;
        text += consoleArgText(a);
      }
    }
    capture.addConsole({.level = type, .text = text});
  });
  cdp.addListener("Runtime.exceptionThrown", [&capture](const nlohmann::json& ev) {
    const auto& p = ev.contains("params") ? ev["params"] : nlohmann::json();
    const auto& d = p.is_object() && p.contains("exceptionDetails") ? p["exceptionDetails"] : nlohmann::json();
    // For a thrown Error the description holds the message and the stack. Other thrown values,
    // such as a plain string, may have none; the general text of the details is used then.
    std::string text = d.is_object() && d.contains("exception") ? textOf(d["exception"], "description") : "";
    if (text.empty()) text = textOf(d, "text");
    capture.addPageError({.text = text, .url = textOf(d, "url")});
  });
  cdp.addListener("Network.responseReceived", [&capture, baseURL](const nlohmann::json& ev) {
    const auto& p = ev.contains("params") ? ev["params"] : nlohmann::json();
    const auto& resp = p.is_object() && p.contains("response") ? p["response"] : nlohmann::json();
    if (!resp.is_object() || !resp.contains("status") || !resp["status"].is_number()) return;
    auto status = static_cast<std::int64_t>(resp["status"].get<double>());
    std::string url = textOf(resp, "url");
    // Only server errors under the app's own address count: a 500 from the app is recorded, a 404
    // or a failing third-party host is not.
    if (status >= 500 && url.rfind(baseURL, 0) == 0) capture.addNetwork({.url = url, .status = status});
  });
}

std::string base64(const std::string& bytes) {
  // Four output characters for every three input bytes begun, plus one for the terminating NUL
  // that EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the function returns 8, without
  // the NUL, and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "http://127.0.0.1:3085" of "http://127.0.0.1:3085/apps/shop".
std::string originOf(const std::string& url) {
  // The search for the slash starts behind "://", or it would stop at the scheme's own slashes. In
  // the example "://" is at 4, the search begins at 7 and finds the slash at 21. Without a scheme
  // or a path the input comes back unchanged.
  size_t scheme = url.find("://");
  size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Answers the page's requests for `scripts` on the origin with their text; the browser pauses
// only those requests (the interception's patterns name them).
void serveScripts(DevToolsPipe& cdp, const std::string& session, const std::string& origin,
                  const servedScripts& scripts, Clock::time_point deadline) {
  if (scripts.empty()) return;
  // Registered before Fetch.enable, so no request can be paused without a listener to answer it.
  // The listener refers to the caller's script map, which has to live as long as the pipe delivers
  // events.
  cdp.addListener("Fetch.requestPaused", [&cdp, origin, &scripts](const nlohmann::json& ev) {
    const auto& p = ev.contains("params") ? ev["params"] : nlohmann::json();
    std::string id = textOf(p, "requestId");
    std::string url = p.is_object() && p.contains("request") ? textOf(p["request"], "url") : "";
    std::string path = url.rfind(origin, 0) == 0 ? url.substr(origin.size()) : "";
    // The map is keyed by bare path, so "/lib/a.js?v=3" is looked up as "/lib/a.js".
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    std::string session = textOf(ev, "sessionId");
    try {
      auto it = scripts.find(path);
      // The patterns end in "*" and so also match longer paths such as "/lib/a.js.map". Those must
      // be continued explicitly, since a paused request hangs until it is answered.
      if (it == scripts.end()) {
        cdp.send("Fetch.continueRequest", {{"requestId", id}}, session);
        return;
      }
      cdp.send("Fetch.fulfillRequest",
               {{"requestId", id},
                {"responseCode", 200},
                {"responseHeaders",
                 {{{"name", "Content-Type"}, {"value", "application/javascript; charset=utf-8"}},
                  {{"name", "Cache-Control"}, {"value", "no-store"}}}},
                {"body", base64(it->second)}},
               session);
    } catch (const std::exception&) {
      // The browser went away: the run's next command reports it.
    }
  });
  nlohmann::json patterns = nlohmann::json::array();
  for (const auto& [path, text] : scripts) patterns.push_back({{"urlPattern", origin + path + "*"}});
  cdp.call("Fetch.enable", {{"patterns", patterns}}, session, deadline);
}

}  // namespace

// Runs every scenario of the plan and returns the report. If the browser can't be set up, the
// object has only "url", "app" and "error", so callers should check for "error" before reading
// "scenarios".
nlohmann::json runE2E(const std::string& baseURL, const std::string& name, const e2ePlan& plan,
                      const std::string& chromiumPath, milliseconds total, milliseconds perStep,
                      const servedScripts& scripts, const e2eProgress& progress) {
  // Taken before the launch, so time spent starting the browser comes out of the total. The
  // reported duration_ms, by contrast, starts only once the setup is done.
  const Clock::time_point deadline = Clock::now() + total;
  // Declared before the browser run, so it is destroyed after it: the listeners hold a reference
  // to the capture and must not outlast it.
  errorCapture capture;
  std::unique_ptr<PageRun> run;
  std::string session;
  try {
    run = std::make_unique<PageRun>(chromiumPath, probeFlags(), "vandu-e2e-");
    // Listeners go in before the Network and Runtime domains are enabled, because events begin to
    // flow as soon as those commands take effect.
    listen(run->cdp(), capture, baseURL);
    session = run->newPage(deadline);
    run->cdp().call("Network.enable", nlohmann::json::object(), session, deadline);
    run->cdp().call("Runtime.enable", nlohmann::json::object(), session, deadline);
    serveScripts(run->cdp(), session, originOf(baseURL), scripts, deadline);
  } catch (const std::exception& e) {
    return {{"url", baseURL + "/"}, {"app", name}, {"error", std::string("browser launch failed: ") + e.what()}};
  }
  const auto start = Clock::now();
  e2eContext ctx{run->cdp(), session, deadline};

  nlohmann::json scenarios = nlohmann::json::array();
  nlohmann::json failures = nlohmann::json::array();
  const std::size_t count = plan.scenarios.size();
  for (std::size_t index = 0; index < count; ++index) {
    const e2eScenario& sc = plan.scenarios[index];
    if (progress.started) progress.started(index, count, sc.name);
    // Drops whatever the page emitted since the previous scenario was judged, so that errors are
    // not charged to the wrong one.
    capture.reset();
    scenarioResult r = runScenario(ctx, baseURL, sc, perStep);
    flushEvents(ctx);
    applyRuntimeErrors(r, capture);
    // Covers all kinds of failure: the first navigation, a step, or runtime errors after passing
    // steps. The fresh reset keeps the first attempt's errors from failing the second.
    if (!r.passed) {
      capture.reset();
      r = runScenario(ctx, baseURL, sc, perStep);
      flushEvents(ctx);
      applyRuntimeErrors(r, capture);
      // Set after the assignment above, which would overwrite it. A scenario that passes only on
      // its second attempt is thus reported as passed and retried, and does not appear among the
      // failures.
      r.retried = true;
    }
    scenarios.push_back(scenarioRecord(sc.name, r));
    if (!r.passed) failures.push_back(failureRecord(sc.name, r));
    // Called once per scenario with its final record, after any second attempt, to match the
    // single call to started.
    if (progress.ended) progress.ended(index, count, scenarios.back());
  }
  return {{"url", baseURL + "/"},
          {"app", name},
          {"plan", plan.scenarios.size()},
          {"duration_ms", sinceMs(start).count()},
          {"scenarios", std::move(scenarios)},
          {"failures", std::move(failures)}};
}

}  // namespace vandu::browser
