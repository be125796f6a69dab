// The browser probe: one page run whose listener collects console errors and warnings, uncaught
// exceptions, failed requests and answers of status 400 or more as they arrive, then the page's
// visible text scanned for rendering smells ("Invalid Date", "NaN" …) that throw no error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vandu::browser {

struct ConsoleFinding {
  std::string level{};  // "error" or "warning"
  std::string text{};
};

struct PageErrorFinding {
  std::string text{};
  std::string url{};      // the script's URL
  std::int64_t line = 0;  // counted from 0, as the DevTools protocol reports it
};

// A request that failed (requestId and error set, status 0) or an answer with status 400 or more
// (url and status set).
struct NetworkFinding {
  std::string requestId{};
  std::string error{};
  std::string url{};
  std::int64_t status = 0;
  std::string type{};  // the resource type ("Document", "Script", "Fetch" …)
};

struct SmellToken {
  std::string token{};
  std::string snippet{};  // "…" + up to 30 bytes on each side of the occurrence + "…"
};

// The rendering smells "Invalid Date", "NaN" (whole word), "undefined" (whole word) and
// "[object Object]" in the text, grouped by token in that order, then by position; an occurrence
// whose snippet contains a non-empty ignore pattern is skipped.
std::vector<SmellToken> scanForSmellTokens(const std::string& text, const std::vector<std::string>& ignore);

struct BrowserProbeResult {
  std::string url{};  // the bare URL, never the sign-in URL
  std::int64_t durationMs = 0;
  std::vector<ConsoleFinding> consoleErrors{};
  std::vector<PageErrorFinding> pageErrors{};
  std::vector<NetworkFinding> networkFailures{};
  std::vector<SmellToken> smellTokens{};
  std::optional<std::string> error{};  // a failure of the run other than the end of its time-out

  // Whether anything was found or the run failed.
  bool anySignal() const;
};

struct BrowserProbeRequest {
  // What the browser opens: the sign-in URL, or the bare URL.
  std::string loadURL{};
  // What is reported. A recorded URL or error text never shows the sign-in URL: where it would,
  // the bare URL stands instead.
  std::string bareURL{};
  std::string browserBin{};
  std::chrono::milliseconds timeout{20000};  // for the whole sequence, the browser's start included
  std::vector<std::string> ignore{};           // substrings of console, exception and failure texts
  // Off for a navigation that carries a sign-in ticket: the ticket goes only to a site whose
  // certificate the machine trusts.
  bool ignoreCertificateErrors = true;
};

BrowserProbeResult runBrowserProbe(const BrowserProbeRequest& req);

// The result as one JSON object (keys sorted when printed); `smell_tokens` is null when empty,
// `error` present only for a failed run.
nlohmann::json browserProbeJSON(const BrowserProbeResult& r);

}  // namespace vandu::browser
