// The headless Chromium of an instance: finding a system browser or downloading a
// Chrome-for-Testing build into the cache (with the system libraries it needs), the one shared
// browser with a DevTools endpoint that outlives the tool (Start, Status, Stop and its
// time-to-live watchdog), and printing a page to PDF with a throw-away browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vandu::browser {

// Receives one progress message (without a line break); an empty logger means silent.
using Logger = std::function<void(const std::string& message)>;

// The bound of a call's outside work (downloads, package installs): a deadline, none by default.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Receives the step of long work as it goes ("Downloading Chrome 131.0.1: 12.3 MB") for a
  // progress line; none by default. Unlike the Logger it never adds a line of its own.
  std::function<void(const std::string& step)> onStep{};

  static Context background() { return {}; }
  static Context withTimeout(std::chrono::milliseconds d) {
    return {std::chrono::steady_clock::now() + d};
  }
  bool hasDeadline() const { return deadline != std::chrono::steady_clock::time_point::max(); }
  // Time left before the deadline (at least 1 ms while one is set); zero without a deadline.
  std::chrono::milliseconds remaining() const;
};

// Where the package looks and downloads. The defaults come from the build; tests point them at
// their own folders and loopback servers.
struct Settings {
  // System browsers, tried in this order.
  std::vector<std::string> systemCandidates;
  // Origin of the Chrome-for-Testing index (https://host[:port]).
  std::string chromeForTestingOrigin;
  // The one host (host[:port]) that downloaded Chrome builds may come from, over HTTPS.
  std::string chromeDownloadHost;
};
Settings& settings();
Settings defaultSettings();

// The shared browser's state file (managed.json).
struct ManagedState {
  int PID = 0;          // the browser, leader of its own process group
  int WatchdogPID = 0;  // the time-to-live watchdog; 0 without one
  int Port = 0;         // remote-debugging port
  std::string WSEndpoint{};
  std::string BrowserBin{};
  std::string UserDataDir{};
  std::int64_t StartedAt = 0;  // Unix seconds
  int TTLSeconds = 0;          // 0 or less: no time-to-live

  // Time left before the watchdog fires; zero without a time-to-live or once it has passed.
  std::chrono::seconds RemainingTTL() const;
};

// The cache folder: $XDG_CACHE_HOME/vandu/browser, else ~/.cache/vandu/browser ("/tmp" for an
// unknown home).
std::string CacheDir();

// An installed browser (system candidates first, then the lexically first cached build), or "".
std::string Detect();

// An existing or freshly downloaded browser whose system libraries are present.
std::string Ensure(const Context& ctx, const Logger& log);

// Starts the shared browser, or returns the state of the one already running (whatever port and
// time-to-live were asked for).
ManagedState Start(const Context& ctx, int port, int ttlSeconds, const Logger& log);

// Stops the shared browser and its watchdog; whether a running browser was stopped.
bool Stop(const Logger& log);

struct StatusResult {
  std::optional<ManagedState> state;  // none without a readable state file
  bool running = false;
};
// The recorded state and whether its browser lives; a stale state file is deleted.
StatusResult Status();

struct RenderResult {
  std::string Bytes;       // the PDF document
  std::string BrowserBin;  // the browser that printed it
};

// Prints the page at `url` to PDF with a browser started only for this job. An empty
// `browserBin` uses Ensure (silently) under `ctx`; the render itself is bounded by `timeout`.
RenderResult RenderPDF(const Context& ctx, const std::string& browserBin, const std::string& url,
                       std::chrono::milliseconds timeout);

// Where the page to print comes from: given the render's own profile folder (private to the
// user, 0700, and removed with the profile however the run ends), it may write the page there
// and returns the page's address. Its errors are passed on unchanged.
using PageSource = std::function<std::string(const std::string& folder)>;
RenderResult RenderPDF(const Context& ctx, const std::string& browserBin, const PageSource& page,
                       std::chrono::milliseconds timeout);

}  // namespace vandu::browser
