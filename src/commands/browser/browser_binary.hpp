// What the commands that drive a headless browser share: its progress lines on the run's
// standard error, and the browser to use (the one given, or the managed one made ready).
#pragma once

#include <chrono>
#include <string>

#include "browser/browser.hpp"
#include "commands/context.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

// Each message of the browser package as one line on the standard error of `ctx.io`, flushed.
browser::Logger browserProgress(RunContext& ctx);

// The progress of one call that may fetch the browser: the browser package's messages as
// browserProgress prints them, and, when standard error is a terminal, a progress line under
// them with the step, the bytes downloaded so far and the time taken. Pipes see only the
// messages. Stop it (or let it go) before printing the result.
class BrowserProgress {
 public:
  explicit BrowserProgress(RunContext& ctx);
  // The messages, printed above the progress line.
  browser::Logger logger();
  // A context of `timeout` whose steps feed the progress line.
  browser::Context context(std::chrono::milliseconds timeout);
  void stop() { line_.stop(); }

 private:
  RunContext& ctx_;
  output::Spinner line_;
};

// `given` when it is not empty; otherwise the managed browser, fetched or checked within
// `timeout` with its progress on standard error (browser::Ensure).
std::string browserBinary(RunContext& ctx, const std::string& given, std::chrono::seconds timeout);

}  // namespace vandu::commands
