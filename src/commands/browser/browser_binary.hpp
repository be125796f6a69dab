// What the commands that drive a headless browser share: its progress lines on the run's
// standard error, and the browser to use (the one given, or the managed one made ready).
#pragma once

#include <chrono>
#include <string>

#include "browser/browser.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

// Each message of the browser package as one line on the standard error of `ctx.io`, flushed.
browser::Logger browserProgress(RunContext& ctx);

// `given` when it is not empty; otherwise the managed browser, fetched or checked within
// `timeout` with its progress on standard error (browser::Ensure).
std::string browserBinary(RunContext& ctx, const std::string& given, std::chrono::seconds timeout);

}  // namespace vandu::commands
