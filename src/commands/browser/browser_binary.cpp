/*
 * Turns the browser package's messages and steps into progress output on standard error, and picks
 * the browser binary to use. The plain logger prints lines; BrowserProgress wraps it around a
 * spinner. Their callbacks hold pointers to the context's output or the BrowserProgress, which
 * must outlive them.
 */
#include "commands/browser/browser_binary.hpp"

#include <ostream>

namespace vandu::commands {

browser::Logger browserProgress(RunContext& ctx) {
  base::IO* io = &ctx.io;
  return [io](const std::string& message) {
    io->err() << message << '\n';
    io->err().flush();
  };
}

BrowserProgress::BrowserProgress(RunContext& ctx) : ctx_(ctx), line_(ctx.io, "Preparing the browser", output::kProgressLine) {}

browser::Logger BrowserProgress::logger() {
  return [this, print = browserProgress(ctx_)](const std::string& message) {
    line_.printAbove([&] { print(message); });
  };
}

browser::Context BrowserProgress::context(std::chrono::milliseconds timeout) {
  browser::Context c = browser::Context::withTimeout(timeout);
  c.onStep = [this](const std::string& step) { line_.setMessage(step); };
  return c;
}

std::string browserBinary(RunContext& ctx, const std::string& given, std::chrono::seconds timeout) {
  // A given path is returned as it is, without a check.
  if (!given.empty()) return given;
  BrowserProgress progress(ctx);
  return browser::Ensure(progress.context(timeout), progress.logger());
}

}  // namespace vandu::commands
