// `vandu screenshot <url>`: a PNG of a web page rendered by the tool's own headless Chromium, so
// the agent can show the customer what it built without any Node tooling on the machine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "browser/browser.hpp"
#include "browser/screenshot.hpp"
#include "commands/browser/browser_binary.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/print.hpp"

namespace vandu::commands {

namespace {

struct screenshotOptions {
  std::string out;
  std::string viewport = "1440x900";
  int waitMs = 2500;
  int timeoutS = 45;
  bool fullPage = true;
};

void runScreenshot(RunContext& ctx, const std::string& url, const screenshotOptions& o) {
  const std::string out(base::trimSpace(o.out));
  if (out.empty()) throw Error("--out is required");
  browser::Viewport vp = browser::parseViewport(o.viewport);

  std::string bin;
  try {
    bin = browserBinary(ctx, "", std::chrono::minutes(3));
  } catch (...) {
    wrapError("could not get a headless browser", std::current_exception());
  }

  std::string png = browser::Screenshot(bin, {.url = url,
                                              .viewport = vp,
                                              .wait = std::chrono::milliseconds(o.waitMs),
                                              .timeout = std::chrono::seconds(o.timeoutS),
                                              .fullPage = o.fullPage});
  if (png.empty()) throw Error(fmt::format("screenshot produced no data for {} (page may have failed to load)", url));

  // The path as given (trimmed); the folder must exist. The image replaces the file whole (a
  // temporary file beside it renamed over it): a killed run or a full disk leaves the old one.
  try {
    base::atomicWrite(out, png, 0644, {.keepExistingMode = true});
  } catch (const std::exception& e) {
    throw Error("write " + out + ": " + e.what(), std::current_exception());
  }
  output::Success(ctx.io, fmt::format("Screenshot saved: {} ({}x{}, {} bytes)", out, vp.width, vp.height, png.size()));
}

}  // namespace

cli::CommandPtr newScreenshotCmd() {
  auto o = std::make_shared<screenshotOptions>();
  auto cmd = cli::Command::make({
      .use = "screenshot <url>",
      .short_ = "Capture a PNG screenshot of a URL (headless Chromium — no Node deps)",
      .long_ = "Render the URL in the tool's own headless Chromium and save a PNG to --out.\n\n"
               "No Node, browser-automation package or scraping skill is needed, only this tool, which\n"
               "downloads Chromium on first use (as `vandu browser ensure` does). This is the reliable way\n"
               "to capture a built site for the user; pair it with `vandu send-image` to show the result.\n\n"
               "Capture an app on its own local port rather than its public URL: the local app server\n"
               "serves the page without the login gate.",
      .example = "  vandu screenshot http://127.0.0.1:3082/ --out /tmp/app.png\n"
                 "  vandu screenshot http://127.0.0.1:3082/ --out /tmp/app-mobile.png --viewport 390x844",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runScreenshot(ctx, args[0], *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->out, "out", "", "", "Output PNG path (required)").required = true;
  f.stringVar(&o->viewport, "viewport", "", "1440x900", "Viewport WxH, e.g. 390x844 for mobile");
  f.intVar(&o->waitMs, "wait", "", 2500, "Milliseconds to wait after load (fonts, lazy images)");
  f.intVar(&o->timeoutS, "timeout", "", 45, "Total timeout in seconds");
  f.boolVar(&o->fullPage, "full-page", "", true, "Capture the full scrollable page (false = viewport only)");
  return cmd;
}

}  // namespace vandu::commands
