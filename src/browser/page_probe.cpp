/*
 * Opens one page in a headless browser, records what goes wrong while it loads, and then searches
 * its visible text for signs of broken rendering. Four DevTools listeners in runBrowserProbe
 * filter events by session and ignore list and store them in one Captures behind a lock. After the
 * load and a pause the page's text goes to scanForSmellTokens, and everything is copied into a
 * BrowserProbeResult that browserProbeJSON can print. Findings caught before a time-out or a
 * failure are kept. When a sign-in URL is loaded, texts and URLs pass through replacements that
 * put the bare URL in its place before they are stored.
 */
#include "browser/page_probe.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "browser/page_run.hpp"

namespace vandu::browser {

namespace {

// ASCII only: a byte of a multi-byte UTF-8 character is no word byte, so "NaN" directly followed
// by "€" still counts as a whole word.
bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A case-sensitive substring test. Empty patterns are skipped because find would locate them in
// every text, and one of them would silence all findings.
bool ignoredBy(const std::string& text, const std::vector<std::string>& ignore) {
  return std::any_of(ignore.begin(), ignore.end(),
                     [&](const std::string& p) { return !p.empty() && text.find(p) != std::string::npos; });
}

// Protocol events are read leniently: a missing key, a value of another type or a parent that is
// no object all give "".
std::string stringAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into obj, or to a static empty object, so calls can be nested without checks
// in between. The caller must keep obj alive for as long as it uses the result; a temporary must
// not be passed.
const nlohmann::json& objectAt(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : empty;
}

// The text of a console call: its arguments joined by one blank. An argument with a value gives
// the value's JSON text without leading and trailing double quotes (inner escapes stay); one
// without gives its description when it has one.
std::string consoleText(const nlohmann::json& params) {
  std::vector<std::string> parts;
  auto args = params.find("args");
  if (args != params.end() && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_object() && a.contains("value")) {
        std::string v = a["value"].dump();
        size_t b = v.find_first_not_of('"');
        // An empty string dumps as two quotes and nothing else. It still adds an empty part, so
        // the arguments "x", "" and 3 give "x  3" with two blanks.
        if (b == std::string::npos) {
          parts.emplace_back();
          continue;
        }
        size_t e = v.find_last_not_of('"');
        parts.push_back(v.substr(b, e - b + 1));
      } else if (std::string d = stringAt(a, "description"); !d.empty()) {
        parts.push_back(d);
      }
    }
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ' ';
    text += parts[i];
  }
  return text;
}

// What the listener has caught, under one lock.
struct Captures {
  std::mutex mu;
  std::vector<ConsoleFinding> console;
  std::vector<PageErrorFinding> pageErrors;
  std::vector<NetworkFinding> network;
};

}  // namespace

// Warnings count too, since consoleErrors holds both levels. An error that is set but empty does
// not count.
bool BrowserProbeResult::anySignal() const {
  return !consoleErrors.empty() || !pageErrors.empty() || !networkFailures.empty() || !smellTokens.empty() ||
         (error && !error->empty());
}

std::vector<SmellToken> scanForSmellTokens(const std::string& text, const std::vector<std::string>& ignore) {
  struct Token {
    std::string text;
    bool wholeWord;
  };
  static const Token tokens[] = {{"Invalid Date", false}, {"NaN", true}, {"undefined", true}, {"[object Object]", false}};
  std::vector<SmellToken> out;
  for (const auto& t : tokens) {
    for (size_t from = 0;;) {
      size_t at = text.find(t.text, from);
      if (at == std::string::npos) break;
      size_t end = at + t.text.size();
      // Moved on before the checks below, so that each continue makes progress. In "NaNNaN" both
      // occurrences are rejected, each for touching the other.
      from = end;
      // Looks at one byte on each side, where there is one: "NaN%" is reported, "NaNs" and
      // "is_undefined" are not.
      if (t.wholeWord && ((at > 0 && wordByte(text[at - 1])) || (end < text.size() && wordByte(text[end])))) continue;
      // The comparison comes before the subtraction because size_t would wrap below zero: an
      // occurrence at 12 starts its snippet at 0, one at 100 starts it at 70.
      size_t a = at >= 30 ? at - 30 : 0;
      size_t b = std::min(text.size(), end + 30);
      std::string snippet = text.substr(a, b - a);
      std::replace(snippet.begin(), snippet.end(), '\n', ' ');
      // The patterns are tried on the snippet, after its newlines have become blanks, so a pattern
      // that contains a newline never matches here.
      if (ignoredBy(snippet, ignore)) continue;
      out.push_back({t.text, "\u2026" + snippet + "\u2026"});
    }
  }
  return out;
}

// The clock starts before the browser does, so a slow start leaves less time for the page.
BrowserProbeResult runBrowserProbe(const BrowserProbeRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + req.timeout;
  // Declared outside the try block, so that what the listeners stored survives an exception and
  // still reaches the result.
  Captures cap;
  const bool signedIn = req.loadURL != req.bareURL;
  // A URL of the sign-in navigation carries the ticket: the bare URL stands for it.
  auto reported = [&](const std::string& url) {
    // A prefix match: whatever follows the sign-in URL is dropped with it.
    return signedIn && url.rfind(req.loadURL, 0) == 0 ? req.bareURL : url;
  };
  // The same in a text (an exception's stack names the sign-in page's address as the browser
  // spelt it): every address that begins like the sign-in URL, up to the end of its query.
  const std::string signInPage = req.loadURL.substr(0, req.loadURL.find('?'));
  auto scrubbed = [&](std::string text) {
    if (!signedIn || signInPage.empty()) return text;
    for (size_t at = 0; (at = text.find(signInPage, at)) != std::string::npos;) {
      size_t end = at + signInPage.size();
      // Stops at the first character outside this set, such as the colon before a line number:
      // with a sign-in page ending in "/login", the text "/login?t=a1:10:5" keeps its ":10:5"
      // after the bare URL.
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                   std::strchr("-._~%/?=&+", text[end]) != nullptr)) {
        ++end;
      }
      text.replace(at, end - at, req.bareURL);
      // Steps over the inserted text. A bare URL that itself begins with the sign-in page's
      // address would otherwise be found and replaced without end.
      at += req.bareURL.size();
    }
    return text;
  };

  std::string sequenceError;
  std::string visibleText;
  try {
    PageRun run(req.browserBin, probeFlags(req.ignoreCertificateErrors), "vandu-probe-");
    DevToolsPipe& cdp = run.cdp();
    std::string session;
    auto onPage = [&](const nlohmann::json& ev) { return !session.empty() && ev.value("sessionId", "") == session; };
    cdp.addListener("Network.loadingFailed", [&](const nlohmann::json& ev) {
      if (!onPage(ev)) return;
      const auto& p = objectAt(ev, "params");
      std::string err = scrubbed(stringAt(p, "errorText"));
      // The browser reports this error for requests that were cancelled, for instance by a
      // navigation, which is no failure of the page.
      if (err == "net::ERR_ABORTED" || ignoredBy(err, req.ignore)) return;
      std::lock_guard lock(cap.mu);
      // The event names no URL, so the request id stands for it. The status stays 0, by which
      // browserProbeJSON tells this kind from an answer.
      cap.network.push_back({.requestId = stringAt(p, "requestId"), .error = err, .type = stringAt(p, "type")});
    });
    cdp.addListener("Network.responseReceived", [&](const nlohmann::json& ev) {
      if (!onPage(ev)) return;
      const auto& p = objectAt(ev, "params");
      const auto& resp = objectAt(p, "response");
      auto st = resp.find("status");
      std::int64_t status = st != resp.end() && st->is_number() ? static_cast<std::int64_t>(st->get<double>()) : 0;
      // A missing or non-numeric status was read as 0 and leaves here too. The ignore list is not
      // consulted for answers.
      if (status < 400) return;
      std::lock_guard lock(cap.mu);
      cap.network.push_back({.url = reported(stringAt(resp, "url")), .status = status, .type = stringAt(p, "type")});
    });
    cdp.addListener("Runtime.consoleAPICalled", [&](const nlohmann::json& ev) {
      if (!onPage(ev)) return;
      const auto& p = objectAt(ev, "params");
      std::string type = stringAt(p, "type");
      if (type != "error" && type != "warning") return;
      std::string text = scrubbed(consoleText(p));
      if (ignoredBy(text, req.ignore)) return;
      std::lock_guard lock(cap.mu);
      cap.console.push_back({type, text});
    });
    cdp.addListener("Runtime.exceptionThrown", [&](const nlohmann::json& ev) {
      if (!onPage(ev)) return;
      const auto& d = objectAt(objectAt(ev, "params"), "exceptionDetails");
      std::string text = stringAt(objectAt(d, "exception"), "description");
      // The description usually carries the stack. A thrown value that has none, such as a plain
      // string, leaves the general text of the details.
      if (text.empty()) text = stringAt(d, "text");
      text = scrubbed(std::move(text));
      if (ignoredBy(text, req.ignore)) return;
      auto ln = d.find("lineNumber");
      std::int64_t line = ln != d.end() && ln->is_number() ? static_cast<std::int64_t>(ln->get<double>()) : 0;
      std::lock_guard lock(cap.mu);
      cap.pageErrors.push_back({text, reported(stringAt(d, "url")), line});
    });

    // From this assignment on onPage lets events through. Both domains are enabled before the
    // navigation, since the protocol sends their events only once they are on.
    session = run.newPage(deadline);
    cdp.call("Network.enable", nlohmann::json::object(), session, deadline);
    cdp.call("Runtime.enable", nlohmann::json::object(), session, deadline);
    cdp.navigate(session, req.loadURL, deadline);
    cdp.waitSelector(session, "body", deadline);
    // Gives scripts time to fetch and render after the body appears. A time-out below 1500 ms
    // always ends in DeadlineExceeded, with no text to scan.
    pauseWithin(std::chrono::milliseconds(1500), deadline);
    visibleText = scrubbed(cdp.evaluateString(session, "document.body ? document.body.innerText : \"\"", deadline));
  } catch (const DeadlineExceeded&) {
    // Running out of time is not reported as an error: the captured events stay, and just the text
    // scan has nothing to find.
    visibleText.clear();
  } catch (const std::exception& e) {
    sequenceError = e.what();
    visibleText.clear();
  }

  BrowserProbeResult r;
  r.url = req.bareURL;
  r.smellTokens = scanForSmellTokens(visibleText, req.ignore);
  {
    std::lock_guard lock(cap.mu);
    r.consoleErrors = cap.console;
    r.pageErrors = cap.pageErrors;
    r.networkFailures = cap.network;
  }
  if (!sequenceError.empty()) {
    if (signedIn) {
      // The exact URL goes first, because scrubbed stops at characters such as a colon and could
      // leave the rest of a query behind.
      for (size_t at; (at = sequenceError.find(req.loadURL)) != std::string::npos;) {
        sequenceError.replace(at, req.loadURL.size(), req.bareURL);
      }
    }
    r.error = scrubbed(sequenceError);
  }
  r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// The result as one JSON object (keys sorted when printed); `smell_tokens` is null when empty,
// `error` present only for a failed run.
nlohmann::json browserProbeJSON(const BrowserProbeResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["url"] = r.url;
  j["duration_ms"] = r.durationMs;
  j["console_errors"] = nlohmann::json::array();
  for (const auto& c : r.consoleErrors) j["console_errors"].push_back({{"level", c.level}, {"text", c.text}});
  j["page_errors"] = nlohmann::json::array();
  for (const auto& p : r.pageErrors) j["page_errors"].push_back({{"text", p.text}, {"url", p.url}, {"line", p.line}});
  j["network_failures"] = nlohmann::json::array();
  for (const auto& n : r.networkFailures) {
    // Failed requests and error answers share one array; the status picks the keys, so a reader
    // has to expect both shapes.
    if (n.status > 0) j["network_failures"].push_back({{"url", n.url}, {"status", n.status}, {"type", n.type}});
    else j["network_failures"].push_back({{"request_id", n.requestId}, {"error", n.error}, {"type", n.type}});
  }
  // push_back turns a null value into an array, so the key stays null only when there is no token,
  // while the three lists above print as [].
  j["smell_tokens"] = nullptr;
  for (const auto& s : r.smellTokens) j["smell_tokens"].push_back({{"token", s.token}, {"snippet", s.snippet}});
  if (r.error) j["error"] = *r.error;
  return j;
}

}  // namespace vandu::browser
